#pragma once
// KavroLedManager: the one object of the service that shows drive states on the
// drive-bay LEDs. It holds the applied LED configuration, the table of slot
// ports (PCI Express ports whose slot indicators or enclosure-management
// register show a bay), and the pattern last set for every drive. A pattern
// reaches a bay through the slot port's registers, over IPMI on servers whose
// configuration names the vendor "Dell Inc.", or, for a drive without a slot
// port, is only recorded. Blink sequences are played by one lighter thread, one
// tick every 125 ms of the injected clock while a port blinks (it sleeps while
// none does), started by the first applied configuration that has blink
// sequences and joined at destruction.
//
// Locks: the state mutex guards the configuration values, the slot table and
// the recorded patterns (and serialises IPMI requests); the special mutex
// guards the blink tables (tick tables, playing ports, their register copies
// and the register values the lighter uses). Order: state, then special; the
// lighter thread takes only the special mutex. The lighter mutex only guards
// the lighter's sleep and is taken with no other lock under it. Every public
// operation takes what it needs; callers hold nothing.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kavro/base/clock.h"
#include "kavro/led/ipmi_session.h"
#include "kavro/led/led_pci_access.h"
#include "kavro/led/led_system_facts.h"
#include "kavro/led/led_tick_table.h"
#include "kavro/led/pd_led_location.h"
#include "kavro/os/kavro_handle.h"
#include "kavroapi.pb.h"

namespace kavro::led {

// One slot port's LED registers as found by probing its capabilities.
struct SlotLedReg {
  int32_t slot = -1;
  bool regs_loaded = false;
  uint32_t pwr_addr = 0;   // byte holding Power Indicator Control (PCIe cap + 0x19)
  uint32_t attn_addr = 0;  // byte holding Attention Indicator Control (PCIe cap + 0x18)
  uint32_t pwr_mask = 0x03;
  uint32_t attn_mask = 0xC0;
  bool standard_encoding = false;  // bit 40 of the configured address
  bool led_supported = false;
  bool npem = false;
  uint32_t npem_control_addr = 0;  // NPEM cap + 8
};

class KavroLedManager {
 public:
  static constexpr int MAX_LED_SLOTS = 32;
  static constexpr const char* IPMI_VENDOR = "Dell Inc.";

  // What the manager reaches of the machine.
  struct Platform {
    std::shared_ptr<LedPciAccess> pci;  // empty: every register access fails
    std::unique_ptr<IpmiProvider> ipmi;
    std::shared_ptr<Clock> clock;  // empty: the system clock
    std::shared_ptr<LedSystemFacts> facts;
    std::string led_dir;  // the "led_conf" folder
  };

  // The process-wide manager, created on the first call under the singleton
  // mutex (over the machine with this driver handle, or on the platform given);
  // its reset joins the process clean-up list. Later calls ignore the argument.
  static std::shared_ptr<KavroLedManager> instance(std::shared_ptr<os::KavroHandle> handle = nullptr);
  static std::shared_ptr<KavroLedManager> instance(Platform platform);
  // Drops the process-wide manager (it is destroyed when its last holder lets go).
  static void reset_instance();

  explicit KavroLedManager(Platform platform);
  ~KavroLedManager();
  KavroLedManager(const KavroLedManager&) = delete;
  KavroLedManager& operator=(const KavroLedManager&) = delete;

  // The LED files of this server into conf: 0 or negative (conf used only on 0).
  int read_led_config(kvapi::LedConfig& conf);
  // Checks and applies a configuration (files or ConfigEdit). 0, or -22 with the
  // reason in *why and nothing applied.
  int set_led_config(const kvapi::LedConfig& conf, std::string* why = nullptr);
  void clear_led_config();
  bool config_applied() const;

  void set_pd_led(const PdLedLocation& loc, kvapi::LedPattern pattern);
  void update_pd_led(const PdLedLocation& loc);
  void locate_pd_led(const PdLedLocation& loc);
  void release_pd_led(const PdLedLocation& loc);

  // Registers or refreshes a slot port; slot -1 keeps its current number.
  void query_led_reg(uint64_t bdf, int slot);
  // 0 and the port's slot number, or -2 and -1 when the port is not registered.
  int slot_of_bdf(uint64_t bdf, int& slot);

  bool lighter_running() const { return running_; }

 private:
  using StateValues = std::map<int, uint32_t>;  // LedState -> register value
  struct LedValues {
    StateValues pwr{{kvapi::LS_OFF, 3}, {kvapi::LS_ON, 1}, {kvapi::LS_BLINK, 2}};
    StateValues attn{{kvapi::LS_OFF, 0xC0}, {kvapi::LS_ON, 0x40}, {kvapi::LS_BLINK, 0x80}};
  };
  struct AppliedLedConfig {
    bool applied = false;
    bool auto_import = false;
    std::string vendor, product, enabled_cmd;
    bool init_all_led = false;
    uint32_t slot_id_offset = 0;
    bool use_conf_addr = false;
    bool use_conf_pattern = false;
    std::map<uint64_t, SlotLedReg> slots;
    LedValues values;
    std::map<int, std::pair<kvapi::LedState, kvapi::LedState>> patterns;
    kvapi::LedPattern reset_pattern = kvapi::LP_NORMAL;
  };

  bool ipmi_vendor_locked() const { return config_.vendor == IPMI_VENDOR; }
  void set_pd_led_locked(const PdLedLocation& loc, kvapi::LedPattern pattern);
  void set_slot_led_locked(uint64_t bdf, kvapi::LedPattern pattern);
  void set_text_led_locked(const std::string& text, kvapi::LedPattern pattern);
  void set_drive_led_ipmi_locked(uint64_t bdf, kvapi::LedPattern pattern);
  void reapply_patterns_locked(uint64_t key);
  void query_led_reg_locked(uint64_t bdf, int slot);

  // Slot registers (state mutex held unless noted).
  bool probe_slot_led_locked(uint64_t bdf, SlotLedReg& reg);
  void set_slot_pattern_locked(uint64_t bdf, kvapi::LedPattern pattern);
  void set_all_slot_patterns_locked(kvapi::LedPattern pattern);
  // Any thread; `values` belong to the caller's lock.
  void write_led_pair(uint64_t bdf, const SlotLedReg& reg, kvapi::LedState pwr,
                      kvapi::LedState attn, const LedValues& values);
  void write_npem_pattern(uint64_t bdf, const SlotLedReg& reg, kvapi::LedPattern pattern);
  void write_led_reg(uint64_t bdf, uint32_t offset, uint32_t mask, uint32_t value, int width);
  void stop_special_pattern(uint64_t bdf);
  void wake_lighter();
  void lighter_main();

  // The lighter's sleep while nothing blinks: a blink that starts wakes it, so
  // this only bounds the sleep.
  static constexpr std::chrono::hours LIGHTER_IDLE_WAIT{1};

  std::shared_ptr<LedPciAccess> pci_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<LedSystemFacts> facts_;
  std::string led_dir_;

  std::thread lighter_;
  std::atomic<bool> running_{false};
  std::mutex lighter_mutex_;  // with lighter_cv_, wakes the lighter to stop or to blink
  std::condition_variable lighter_cv_;
  std::atomic<bool> blinking_{false};  // some port blinks; written under the special mutex

  mutable std::mutex state_mutex_;
  AppliedLedConfig config_;
  std::map<uint64_t, kvapi::LedPattern> slot_patterns_;
  std::map<std::string, kvapi::LedPattern> text_patterns_;
  std::map<uint64_t, kvapi::LedPattern> drive_patterns_;
  IpmiSession ipmi_;
  int led_count_ = 0;

  std::mutex special_mutex_;
  std::map<int, LedTickTable> tick_tables_;
  std::map<uint64_t, kvapi::LedPattern> active_special_;
  std::map<uint64_t, SlotLedReg> special_regs_;
  LedValues lighter_values_;
};

}  // namespace kavro::led
