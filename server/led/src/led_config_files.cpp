/*
 * Finds the YAML files that describe this machine's LEDs and fills a LedConfig from them. The
 * system vendor text is looked up in vendor.yaml to get a folder; that folder's default.yaml is
 * loaded first and the product's own file on top of it. The product file is found by its name, or
 * through the index.yaml of a matching product folder, whose rules test machine facts. Lookups and
 * loads return 0 or a negative code, and YAML errors are caught and logged here instead of
 * reaching the caller.
 */
#include "kavro/led/led_config_files.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>
#include <vector>

#include "kavro/os/pci_config.h"
#include "kavro/storage/state_text.h"
#include "kavro/led/led_tick_table.h"
#include "kavro/base/logger.h"

namespace kavro::led {

using storage::str_to_led_pattern;
using storage::str_to_led_state;
using storage::str_to_led_type;

namespace fs = std::filesystem;

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// A path whose state cannot be read counts as absent, because the error code is dropped.
bool accessible(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Folder entries in byte order of their names, with "." and ".." as a folder
// listing returns them (a product name with a dot matches "." and so consults
// the vendor folder's own index).
int list_folder(const std::string& dir, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logger()->warn("Failed to open {}: {}", dir, ec.value());
    return -(ec.value() ? ec.value() : 5);
  }
  names = {".", ".."};
  // The iterator itself skips "." and "..", which is why they are put in by hand. A listing that
  // fails midway keeps the names read so far and still returns 0.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // find_led_config takes the first name that fits, so the sort keeps its choice independent of
  // the order in which the file system lists entries.
  std::sort(names.begin(), names.end());
  return 0;
}

// The pattern has to cover the whole text: "X1.*" matches "X100", but "X10" does not. A malformed
// pattern throws std::regex_error, a runtime_error that match_led_index catches.
bool whole_match(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
}

// Key readers: the value, or the form's default when the key is missing.
void missing_key(bool quiet, const char* key) {
  if (!quiet) logger()->warn("Missing LED config key \"{}\"", key);
}

// The fallback covers a missing key only. A value that does not convert to T throws, and
// load_led_document turns that into -5.
template <typename T>
T read_key(const YAML::Node& doc, bool quiet, const char* key, T fallback) {
  const YAML::Node node = doc[key];
  if (!node.IsDefined()) {
    missing_key(quiet, key);
    return fallback;
  }
  return node.as<T>();
}

// Goes down one level at a time, because yaml-cpp throws when an undefined node is indexed. A gap
// at any of the three levels gives the fallback and one warning with the full key path.
template <typename T>
T read_key3(const YAML::Node& doc, bool quiet, const char* k1, const char* k2, const char* k3,
            T fallback) {
  const YAML::Node a = doc[k1];
  if (a.IsDefined()) {
    const YAML::Node b = a[k2];
    if (b.IsDefined()) {
      const YAML::Node c = b[k3];
      if (c.IsDefined()) return c.as<T>();
    }
  }
  if (!quiet) logger()->warn("Missing LED config key \"[{}][{}][{}]\"", k1, k2, k3);
  return fallback;
}

// Each pattern name maps to a list of steps, and a step is a map with one entry: the LED type as
// key and a [state, milliseconds] pair as value. One bad step discards the whole pattern, not just
// that step, and parsing goes on with the next name.
void parse_special_patterns(kvapi::LedConfig& conf, const YAML::Node& node) {
  for (const auto& entry : node) {
    const std::string name = entry.first.as<std::string>();
    const kvapi::LedPattern pattern = str_to_led_pattern(name);
    kvapi::LedPatternSteps steps;
    uint32_t total = 0;
    int index = 0;
    for (const auto& step : entry.second) {
      if (!step.IsMap() || step.size() != 1) {
        logger()->warn("Unknown format of \"{}\" special pattern", name);
        steps.clear_pattern_steps();
        break;
      }
      const auto item = *step.begin();
      const YAML::Node args = item.second;
      if (!args.IsSequence() || args.size() != 2) {
        logger()->warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
        steps.clear_pattern_steps();
        break;
      }
      // Rounded up to whole ticks in 64 bits: a duration near the 32-bit limit
      // must not wrap into a short one.
      const int64_t ms = args[1].as<int32_t>();
      // 300 ms becomes (300 + 124) / 125 = 3 ticks, so 375 ms, while 250 stays 250. Zero gives 0,
      // and negative input gives 0 or less, so both are refused by the check below.
      const int64_t rounded = (ms + 124) / 125 * 125;
      if (rounded < LED_TICK_MS) {
        logger()->warn("\"{}\" special pattern step{} lasts {}ms, less than one {}ms tick", name,
                        index, ms, LED_TICK_MS);
        steps.clear_pattern_steps();
        break;
      }
      total += static_cast<uint32_t>(rounded);
      // Testing after each addition stops at the step that crosses the limit, before that step is
      // stored.
      if (rounded > LED_MAX_PATTERN_MS || total > LED_MAX_PATTERN_MS) {
        logger()->warn("\"{}\" special pattern period exceed {}ms", name, LED_MAX_PATTERN_MS);
        steps.clear_pattern_steps();
        break;
      }
      auto* s = steps.add_pattern_steps();
      s->set_type(str_to_led_type(item.first.as<std::string>()));
      s->set_stat(str_to_led_state(args[0].as<std::string>()));
      s->set_ms(static_cast<uint32_t>(rounded));
      ++index;
    }
    // A rejected pattern has no steps left and writes nothing, so an entry already loaded for it
    // from the default file stays. An accepted one replaces that entry as a whole.
    if (steps.pattern_steps_size() > 0) (*conf.mutable_special_pattern())[pattern] = steps;
  }
}

}  // namespace

LedConfigFiles::LedConfigFiles(std::string led_dir, LedSystemFacts& facts)
    : led_dir_(std::move(led_dir)), facts_(facts) {}

// Loads the vendor default first, then the product file into the same config. The default is read
// quietly, so keys it lacks are not logged. The order matters because the second load overwrites
// values of the first.
int LedConfigFiles::read_led_config(kvapi::LedConfig& conf) {
  std::string path;
  bool have_default = false;
  if (find_led_config(path, true) == 0) {
    have_default = true;
    std::string vendor;
    if (facts_.get_sysinfo(vendor, "sys_vendor") == 0) {
      logger()->info("Read {} default LED config", vendor);
      load_led_document(conf, path, true);
    }
  }
  int rc = find_led_config(path, false);
  // Without a product file the vendor default is enough; only when neither was found does the
  // caller get the lookup's error.
  if (rc != 0) return have_default ? 0 : rc;
  logger()->info("Read product LED config: {}", path);
  return load_led_document(conf, path, false);
}

// Gives the path of the vendor's default file or of the product's file. Both need the vendor and
// the product name, so a machine without a readable product name gets no default either. Returns
// -2 when nothing fits, and path is set only on a match.
int LedConfigFiles::find_led_config(std::string& path, bool want_default) {
  std::string sys_vendor, product;
  int rc = facts_.get_sysinfo(sys_vendor, "sys_vendor");
  if (rc != 0) return rc;
  rc = facts_.get_sysinfo(product, "product_name");
  if (rc != 0) return rc;
  std::string folder;
  rc = find_led_vendor(folder, sys_vendor);
  if (rc != 0) return rc;

  std::vector<std::string> names;
  rc = list_folder(led_dir_, names);
  if (rc != 0) return rc;
  // The folder named by vendor.yaml must appear in the listing with exactly the same spelling,
  // including case.
  if (std::find(names.begin(), names.end(), folder) == names.end()) return -2;
  const std::string vendor_dir = join(led_dir_, folder);

  if (want_default) {
    const std::string def = join(vendor_dir, "default.yaml");
    if (!accessible(def)) return -2;
    path = def;
    return 0;
  }

  rc = list_folder(vendor_dir, names);
  if (rc != 0) return rc;
  // The first hit in name order wins, so when two names both occur in the product text, the one
  // that sorts first is used.
  for (const auto& name : names) {
    const std::string entry = join(vendor_dir, name);
    std::error_code ec;
    const fs::file_status st = fs::status(entry, ec);
    if (ec) {
      logger()->warn("Failed to stat {}: {}", entry, ec.message());
      continue;
    }
    if (fs::is_regular_file(st)) {
      const auto pos = name.find(".yaml");
      if (pos == std::string::npos) continue;
      // The part before ".yaml" only has to occur somewhere in the product name: "X100.yaml"
      // serves a product called "Server X100 G2". The comparison is case-sensitive.
      if (product.find(name.substr(0, pos)) != std::string::npos) {
        path = entry;
        return 0;
      }
    } else if (fs::is_directory(st)) {
      // A matching folder ends the search: if its index has no fitting rule, that error is
      // returned and later names are not tried.
      if (product.find(name) != std::string::npos) return match_led_index(path, entry);
    }
  }
  return -2;
}

// vendor.yaml maps a folder name to the list of vendor texts it serves. The text must equal a list
// entry exactly. The std::map is walked in key order, so a text listed under two folders goes to
// the one that sorts first.
int LedConfigFiles::find_led_vendor(std::string& folder, const std::string& sys_vendor) {
  if (!accessible(led_dir_)) {
    logger()->info("Missing vendor list in {}", led_dir_);
    return -2;
  }
  const std::string list_path = join(led_dir_, "vendor.yaml");
  // yaml-cpp's exceptions derive from std::runtime_error, so an unreadable file, bad syntax and a
  // table of the wrong shape all end in the catch below as -5.
  try {
    const YAML::Node doc = YAML::LoadFile(list_path);
    const YAML::Node vendors = doc["vendors"];
    if (!vendors.IsDefined()) {
      logger()->info("Not a LED supported vendor \"{}\"", sys_vendor);
      return -2;
    }
    const auto table = vendors.as<std::map<std::string, std::vector<std::string>>>();
    for (const auto& [name, texts] : table) {
      if (std::find(texts.begin(), texts.end(), sys_vendor) != texts.end()) {
        folder = name;
        return 0;
      }
    }
    logger()->info("Not a LED supported vendor \"{}\"", sys_vendor);
    return -2;
  } catch (const std::runtime_error& e) {
    logger()->error("Failed to parse {}: {}", list_path, e.what());
    return -5;
  }
}

// Picks the product file by testing the rules of index.yaml one after another; the first whose
// conditions all hold gives its key as the file name. A rule may carry sysinfo, cpu_sku and
// cpu_gen, and one it leaves out counts as met, so a rule with none of the three fits every
// machine.
int LedConfigFiles::match_led_index(std::string& path, const std::string& product_folder) {
  const std::string index_path = join(product_folder, "index.yaml");
  if (!accessible(index_path)) {
    logger()->warn("Missing index.yaml in {}", product_folder);
    return -2;
  }
  try {
    const YAML::Node doc = YAML::LoadFile(index_path);
    const YAML::Node index = doc["index"];
    if (!index.IsDefined()) {
      logger()->warn("Invalid index.yaml header format in {}", product_folder);
      return -22;
    }
    if (!index.IsMap()) {
      logger()->warn("Invalid index.yaml index format in {}", product_folder);
      return -22;
    }
    for (const auto& entry : index) {
      const std::string key = entry.first.as<std::string>();
      const YAML::Node rule = entry.second;
      // A malformed rule ends the whole lookup with -22, even if a later rule would fit.
      if (!rule.IsMap() || rule.size() == 0) {
        logger()->warn("Invalid index.yaml attribute format in {}", product_folder);
        return -22;
      }
      bool holds = true;
      const YAML::Node sysinfo = rule["sysinfo"];
      if (sysinfo.IsDefined()) {
        for (const auto& fact : sysinfo) {
          const std::string name = fact.first.as<std::string>();
          const std::string pattern = fact.second.as<std::string>();
          std::string value;
          int rc = facts_.get_sysinfo(value, name);
          // A fact that cannot be read is an error for the whole lookup, unlike a fact that merely
          // differs, which only rules out this rule.
          if (rc != 0) {
            logger()->warn("Failed to get sysinfo attr {}, {}", name, rc);
            return -22;
          }
          if (!whole_match(value, pattern)) {
            holds = false;
            break;
          }
        }
      }
      // The SKU must be equal as text, while cpu_gen below is a regular expression over the whole
      // brand string. If the SKU cannot be read, the condition is passed over and the rule can
      // still hold.
      const YAML::Node cpu_sku = rule["cpu_sku"];
      if (holds && cpu_sku.IsDefined()) {
        std::string sku;
        int rc = facts_.get_cpu_sku(sku);
        if (rc != 0)
          logger()->debug("Failed to get cpu sku {}", rc);
        else if (sku != cpu_sku.as<std::string>())
          holds = false;
      }
      const YAML::Node cpu_gen = rule["cpu_gen"];
      if (holds && cpu_gen.IsDefined() &&
          !whole_match(facts_.get_cpu_brand(), cpu_gen.as<std::string>()))
        holds = false;
      if (holds) {
        // Whether this file exists is not tested here; load_led_document reports a missing one as
        // -5.
        path = join(product_folder, key + ".yaml");
        return 0;
      }
    }
    logger()->warn("No matched LED config in {}", product_folder);
    return -2;
  } catch (const std::runtime_error& e) {
    logger()->error("Failed to parse {}: {}", index_path, e.what());
    return -5;
  }
}

// Runs twice on the same config when a default exists, so how fields combine matters. Plain values
// are overwritten, and a key missing from the second file puts the reader's fallback there, not
// the default file's value. The led_bdf entries are appended, and special patterns are replaced
// pattern by pattern.
int LedConfigFiles::load_led_document(kvapi::LedConfig& conf, const std::string& path,
                                      bool quiet) {
  static const struct {
    const char* name;
    kvapi::LedState state;
  } states[] = {{"off", kvapi::LS_OFF}, {"on", kvapi::LS_ON}, {"blink", kvapi::LS_BLINK}};
  static const struct {
    const char* name;
    kvapi::LedPattern pattern;
  } patterns[] = {{"normal", kvapi::LP_NORMAL},     {"failure", kvapi::LP_FAILURE},
                  {"rebuild", kvapi::LP_REBUILD},   {"locate", kvapi::LP_LOCATE},
                  {"hotspare", kvapi::LP_HOTSPARE}, {"missing", kvapi::LP_MISSING}};
  try {
    // Parsing comes before the first setter, so an unreadable file leaves conf as it was. A bad
    // value further down leaves it partly filled, with -5 returned.
    const YAML::Node doc = YAML::LoadFile(path);
    conf.set_auto_import(true);
    conf.set_vendor(read_key<std::string>(doc, quiet, "vendor", ""));
    conf.set_product(read_key<std::string>(doc, quiet, "product", ""));
    conf.set_enabled_cmd(read_key<std::string>(doc, quiet, "enabled_cmd", ""));
    conf.set_init_all_led(read_key<bool>(doc, quiet, "init_all_led", false));
    conf.set_slot_id_offset(read_key<uint32_t>(doc, quiet, "slot_id_offset", 0));
    conf.set_use_conf_addr(read_key<bool>(doc, quiet, "use_conf_addr", false));
    conf.set_use_conf_pattern(read_key<bool>(doc, quiet, "use_conf_pattern", false));
    for (uint64_t v : read_key<std::vector<uint64_t>>(doc, quiet, "led_bdf", {})) {
      // The low 24 bits are bus, device and function, one byte each, and the domain sits above
      // them: 0x013B0200 splits into 0x3B0200 and domain 1. Adding to both lists together keeps
      // them at equal length, as check_led_config demands.
      conf.add_led_bdf(static_cast<uint32_t>(v & 0xFFFFFF));
      conf.add_led_domain(static_cast<uint32_t>(v >> 24));
    }
    // Uses the flag set just above from this same file. Missing register values are stored as 0,
    // so the tables have an entry for each of the three states either way.
    if (conf.use_conf_addr()) {
      for (const auto& s : states) {
        (*conf.mutable_pwr_state())[s.state] =
            read_key3<uint32_t>(doc, quiet, "led_state", "pwr", s.name, 0);
        (*conf.mutable_attn_state())[s.state] =
            read_key3<uint32_t>(doc, quiet, "led_state", "attn", s.name, 0);
      }
    }
    if (conf.use_conf_pattern()) {
      for (const auto& p : patterns) {
        auto& pair = (*conf.mutable_pattern())[p.pattern];
        pair.set_pwr(str_to_led_state(
            read_key3<std::string>(doc, quiet, "led_pattern", p.name, "pwr", "")));
        pair.set_attn(str_to_led_state(
            read_key3<std::string>(doc, quiet, "led_pattern", p.name, "attn", "")));
      }
    }
    // Optional, so its absence is not logged even for a product file.
    const YAML::Node special = doc["special_pattern"];
    if (special.IsDefined()) parse_special_patterns(conf, special);
    const YAML::Node reset = doc["reset_pattern_before_set"];
    conf.set_reset_pattern_before_set(reset.IsDefined() ? reset.as<std::string>() : "");
    return 0;
  } catch (const std::runtime_error& e) {
    logger()->error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
}

}  // namespace kavro::led
