// Applying LED configurations and choosing how a drive's pattern reaches its bay.
#include "kavro/led/kavro_led_manager.h"

#include <algorithm>

#include "kavro/base/logger.h"
#include "kavro/base/process_state.h"
#include "kavro/led/led_config_check.h"
#include "kavro/led/led_config_files.h"
#include "kavro/led/led_platform.h"
#include "kavro/os/pci_config.h"
#include "kavro/storage/state_text.h"

namespace kavro::led {

using storage::led_pattern_str;
using storage::led_state_str;
using storage::led_type_str;
using storage::str_to_led_pattern;

namespace {

// With use_conf_pattern set, set_led_config reads a pair for every pattern in this list, so a new
// entry here also becomes a required one in such configurations.
constexpr kvapi::LedPattern CONFIGURABLE_PATTERNS[] = {kvapi::LP_NORMAL,   kvapi::LP_FAILURE,
                                                       kvapi::LP_REBUILD,  kvapi::LP_LOCATE,
                                                       kvapi::LP_HOTSPARE, kvapi::LP_MISSING};
constexpr kvapi::LedState LED_STATES[] = {kvapi::LS_OFF, kvapi::LS_ON, kvapi::LS_BLINK};

std::shared_ptr<KavroLedManager> g_led_manager;  // guarded by singleton_mutex()

}  // namespace

std::shared_ptr<KavroLedManager> KavroLedManager::instance(std::shared_ptr<os::KavroHandle> handle) {
  std::scoped_lock lock(singleton_mutex());
  // An existing manager is returned before a platform is built, so the handle of a later call goes
  // unused. The overload called below locks singleton_mutex() again on the same thread, which
  // requires a recursive mutex.
  if (g_led_manager) return g_led_manager;
  return instance(machine_platform(std::move(handle)));
}

std::shared_ptr<KavroLedManager> KavroLedManager::instance(Platform platform) {
  std::scoped_lock lock(singleton_mutex());
  if (!g_led_manager) {
    g_led_manager = std::make_shared<KavroLedManager>(std::move(platform));
    // Registered along with the creation, so that process cleanup drops the global reference and
    // the destructor can set the slots back to LP_NORMAL.
    add_process_cleanup([] { reset_instance(); });
  }
  return g_led_manager;
}

void KavroLedManager::reset_instance() {
  // Declared before the lock and so destroyed after it is released. If this is the last reference,
  // the destructor, which joins a thread and sets slot patterns, runs outside singleton_mutex(). A
  // caller still holding a reference keeps the manager alive.
  std::shared_ptr<KavroLedManager> last;
  std::scoped_lock lock(singleton_mutex());
  last.swap(g_led_manager);
}

KavroLedManager::KavroLedManager(Platform platform)
    : pci_(std::move(platform.pci)),
      clock_(platform.clock ? std::move(platform.clock) : system_clock()),
      facts_(std::move(platform.facts)),
      led_dir_(std::move(platform.led_dir)),
      ipmi_(std::move(platform.ipmi)) {
  if (!pci_) logger()->error("kavro handle is NULL.");
  // Built-in {pwr, attn} pairs, in force until a configuration with use_conf_pattern replaces
  // them. LP_LOCATE, for example, is pwr on and attn off. LP_MISSING has no built-in pair.
  config_.patterns = {{kvapi::LP_NORMAL, {kvapi::LS_OFF, kvapi::LS_OFF}},
                      {kvapi::LP_FAILURE, {kvapi::LS_OFF, kvapi::LS_ON}},
                      {kvapi::LP_REBUILD, {kvapi::LS_ON, kvapi::LS_ON}},
                      {kvapi::LP_LOCATE, {kvapi::LS_ON, kvapi::LS_OFF}},
                      {kvapi::LP_HOTSPARE, {kvapi::LS_BLINK, kvapi::LS_OFF}}};
}

KavroLedManager::~KavroLedManager() {
  // The lighter thread has to end before the final patterns are set, or it could play another tick
  // over LP_NORMAL, and before the members it reads are destroyed. Without blink tables no thread
  // was started and there is nothing to join.
  if (lighter_.joinable()) {
    {
      std::scoped_lock lock(lighter_mutex_);
      // Changed under the mutex so that the change cannot fall between a waiting thread's test of
      // the flag and its wait, which would lose the wake-up.
      running_ = false;
    }
    lighter_cv_.notify_all();
    lighter_.join();
  }
  std::scoped_lock lock(state_mutex_);
  set_all_slot_patterns_locked(kvapi::LP_NORMAL);
}

int KavroLedManager::read_led_config(kvapi::LedConfig& conf) {
  // Without machine facts nothing can select a document, so conf stays untouched.
  if (!facts_) return -2;
  LedConfigFiles files(led_dir_, *facts_);
  return files.read_led_config(conf);
}

int KavroLedManager::set_led_config(const kvapi::LedConfig& conf, std::string* why) {
  std::string reason;
  // Comes before any change to config_, so a refusal leaves the running configuration in force.
  // The code below leans on it: the at() lookups need their keys present, and led_domain(i) needs
  // a list as long as led_bdf.
  if (check_led_config(conf, reason) != 0) {
    logger()->error("LED config refused: {}", reason);
    if (why) *why = reason;
    return -22;
  }
  // Blink tables are built before any lock is taken and swapped in whole.
  std::map<int, LedTickTable> new_tables;
  for (const auto& [pattern, steps] : conf.special_pattern())
    new_tables[pattern] = build_tick_table(steps);

  std::scoped_lock lock(state_mutex_);
  led_count_ = std::min(conf.led_bdf_size(), MAX_LED_SLOTS);
  config_.auto_import = conf.auto_import();
  config_.vendor = conf.vendor();
  config_.product = conf.product();
  config_.enabled_cmd = conf.enabled_cmd();
  config_.init_all_led = conf.init_all_led();
  config_.slot_id_offset = conf.slot_id_offset();
  config_.use_conf_addr = conf.use_conf_addr();
  config_.use_conf_pattern = conf.use_conf_pattern();
  if (config_.use_conf_addr) {
    for (auto s : LED_STATES) {
      config_.values.pwr[s] = conf.pwr_state().at(s);
      config_.values.attn[s] = conf.attn_state().at(s);
    }
  }
  for (int i = 0; i < led_count_; ++i) {
    // Bus, device and function fill the low 24 bits and the domain starts at bit 24: address
    // 0x3A0000 in domain 1 becomes 0x13A0000.
    uint64_t bdf = (static_cast<uint64_t>(conf.led_bdf(i)) & 0xFFFFFF) |
                   (static_cast<uint64_t>(conf.led_domain(i)) << 24);
    // Slot numbers follow list order: with a slot_id_offset of 1 the first entry is slot 1.
    query_led_reg_locked(bdf, static_cast<int>(i + config_.slot_id_offset));
  }
  if (config_.use_conf_pattern) {
    for (auto p : CONFIGURABLE_PATTERNS) {
      const auto& pair = conf.pattern().at(p);
      config_.patterns[p] = {pair.pwr(), pair.attn()};
    }
  }
  for (const auto& [pattern, table] : new_tables)
    for (size_t t = 0; t < table.size(); ++t)
      logger()->debug("{}-{}: {}->{}", led_pattern_str(pattern), t, led_type_str(table[t].type),
                       led_state_str(table[t].state));
  bool have_tables = false;
  {
    // Taken while state_mutex_ is held; code that needs both has to keep this order to avoid a
    // deadlock. Tables and register values change under one lock, so they are published as a
    // matching set. Tables are replaced by pattern, and one that the new configuration does not
    // name stays.
    std::scoped_lock special(special_mutex_);
    for (auto& [pattern, table] : new_tables) tick_tables_[pattern] = std::move(table);
    lighter_values_ = config_.values;
    have_tables = !tick_tables_.empty();
  }
  // One lighter thread for the life of the manager; later configurations only
  // change the tables it reads.
  if (have_tables && !running_) {
    running_ = true;
    lighter_ = std::thread([this] { lighter_main(); });
  }
  // The named pattern is written to a slot ahead of each requested one in set_slot_led_locked;
  // LP_NONE turns that extra write off.
  if (!conf.reset_pattern_before_set().empty()) {
    config_.reset_pattern = str_to_led_pattern(conf.reset_pattern_before_set());
    logger()->debug("led: reset parttern with {} before set", conf.reset_pattern_before_set());
  } else {
    config_.reset_pattern = kvapi::LP_NONE;
  }
  config_.applied = true;
  logger()->info("LED config set");
  // An empty command and the word "null" both mean that there is nothing to send. If a command
  // fails, the failure is logged, the configuration stays applied and the result is still 0.
  if (!config_.enabled_cmd.empty() && config_.enabled_cmd != "null") {
    if (ipmi_.run_ipmi_commands(config_.enabled_cmd) < 0)
      logger()->error("Failed to enable LED. Command: {}", config_.enabled_cmd);
    else
      logger()->info("LED config enabled");
  }
  if (config_.init_all_led) set_all_slot_patterns_locked(kvapi::LP_NORMAL);
  return 0;
}

// Drops just the applied flag; slots, remembered patterns, blink tables and the lighter thread
// stay as they are.
void KavroLedManager::clear_led_config() {
  std::scoped_lock lock(state_mutex_);
  config_.applied = false;
  logger()->info("LED config cleared");
}

bool KavroLedManager::config_applied() const {
  std::scoped_lock lock(state_mutex_);
  return config_.applied;
}

void KavroLedManager::set_pd_led(const PdLedLocation& loc, kvapi::LedPattern pattern) {
  std::scoped_lock lock(state_mutex_);
  set_pd_led_locked(loc, pattern);
}

// The IPMI route is tested first, so there the drive's own address counts even if a slot port is
// known. Otherwise the slot port decides, and the device text is the key when that port names no
// function. The caller holds state_mutex_.
void KavroLedManager::set_pd_led_locked(const PdLedLocation& loc, kvapi::LedPattern pattern) {
  if (ipmi_vendor_locked())
    set_drive_led_ipmi_locked(loc.dev_bdf, pattern);
  else if (no_pci_address(loc.slot_bdf))
    set_text_led_locked(loc.devpath, pattern);
  else
    set_slot_led_locked(loc.slot_bdf, pattern);
}

void KavroLedManager::update_pd_led(const PdLedLocation& loc) {
  // The answer for every state not listed below, among them PDS_UNKNOWN, which a location has
  // until it is filled in.
  kvapi::LedPattern pattern = kvapi::LP_NORMAL;
  switch (loc.state) {
    case kvapi::PDS_FAILED:
    case kvapi::PDS_UNCONFIGURED_BAD: pattern = kvapi::LP_FAILURE; break;
    case kvapi::PDS_REBUILD: pattern = kvapi::LP_REBUILD; break;
    case kvapi::PDS_MISSING: pattern = kvapi::LP_MISSING; break;
    case kvapi::PDS_HOTSPARE: pattern = kvapi::LP_HOTSPARE; break;
    default: break;
  }
  set_pd_led(loc, pattern);
}

void KavroLedManager::locate_pd_led(const PdLedLocation& loc) { set_pd_led(loc, kvapi::LP_LOCATE); }

// Makes the same three-way choice as set_pd_led_locked, so it finds the entry that call stored.
// LP_NORMAL goes out first, through that entry; erasing it afterwards keeps later replays from
// setting this drive again.
void KavroLedManager::release_pd_led(const PdLedLocation& loc) {
  std::scoped_lock lock(state_mutex_);
  if (ipmi_vendor_locked()) {
    set_drive_led_ipmi_locked(loc.dev_bdf, kvapi::LP_NORMAL);
    drive_patterns_.erase(loc.dev_bdf);
  } else if (no_pci_address(loc.slot_bdf)) {
    set_text_led_locked(loc.devpath, kvapi::LP_NORMAL);
    text_patterns_.erase(loc.devpath);
  } else {
    set_slot_led_locked(loc.slot_bdf, kvapi::LP_NORMAL);
    stop_special_pattern(loc.slot_bdf);
    slot_patterns_.erase(loc.slot_bdf);
  }
}

void KavroLedManager::set_slot_led_locked(uint64_t bdf, kvapi::LedPattern pattern) {
  if (no_pci_address(bdf)) return;
  // Unknown and unsupported slots are turned away before anything is remembered, so they gain no
  // entry in slot_patterns_.
  auto it = config_.slots.find(bdf);
  if (it == config_.slots.end()) {
    logger()->warn("BDF ({}) not found in map, skip update led state with {}", os::bdf_to_string(bdf),
                    led_pattern_str(pattern));
    return;
  }
  if (!it->second.led_supported) {
    logger()->warn("BDF ({}) led is not supported, skip update led state with {}",
                    os::bdf_to_string(bdf), led_pattern_str(pattern));
    return;
  }
  // Set directly and not remembered, so a later replay goes straight to the requested pattern.
  if (config_.reset_pattern != kvapi::LP_NONE) set_slot_pattern_locked(bdf, config_.reset_pattern);
  slot_patterns_[bdf] = pattern;
  reapply_patterns_locked(0);
  int slot = it->second.slot;
  logger()->info("Set slot {} LED ({}) to pattern {}",
                  slot < 0 ? std::string("N/A") : std::to_string(slot), os::bdf_to_string(bdf),
                  led_pattern_str(pattern));
}

void KavroLedManager::set_text_led_locked(const std::string& text, kvapi::LedPattern pattern) {
  text_patterns_[text] = pattern;
  reapply_patterns_locked(0);
  logger()->info("Set slot N/A LED ({}) to pattern {}", text, led_pattern_str(pattern));
}

void KavroLedManager::set_drive_led_ipmi_locked(uint64_t bdf, kvapi::LedPattern pattern) {
  drive_patterns_[bdf] = pattern;
  reapply_patterns_locked(bdf);
  logger()->info("Set dev N/A LED ({}) to pattern {}", os::bdf_to_string(bdf), led_pattern_str(pattern));
}

// Replays what the maps remember. A drive is sent again if its address equals key, or if key names
// no function, which selects all drives. The slot and text routes pass 0, which leaves out drives
// at any other address. Remembered slots are set again on each call, whatever the key.
void KavroLedManager::reapply_patterns_locked(uint64_t key) {
  for (const auto& [bdf, pattern] : drive_patterns_) {
    if (bdf != key && !no_pci_address(key)) continue;
    // The casts cut the packed address into bytes and drop the domain: 0x13A0200 gives bus 0x3A,
    // device 2, function 0.
    ipmi_.ipmi_set_drive_state(static_cast<uint8_t>(bdf >> 16), static_cast<uint8_t>(bdf >> 8),
                               static_cast<uint8_t>(bdf), ipmi_drive_state_code(pattern));
  }
  for (const auto& [bdf, pattern] : slot_patterns_) set_slot_pattern_locked(bdf, pattern);
}

}  // namespace kavro::led
