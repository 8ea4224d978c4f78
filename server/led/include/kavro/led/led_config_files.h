#pragma once
// LedConfigFiles: finds the LED configuration documents of this server below the
// LED folder ("vendor.yaml", the vendor's "default.yaml", product documents and
// product folders with their "index.yaml") and reads them into one LedConfig.
// Machine facts come from the LedSystemFacts given at construction. Nothing is
// thrown: every failure is a negative result and a log line. Holds no state
// between calls beyond its folder and facts; runs on the caller's thread.
#include <string>

#include "kavro/led/led_system_facts.h"
#include "kavroapi.pb.h"

namespace kavro::led {

class LedConfigFiles {
 public:
  LedConfigFiles(std::string led_dir, LedSystemFacts& facts);

  // The vendor's default document, then the product document over it.
  // 0, -5 (product document unreadable), or the product search's result.
  int read_led_config(kvapi::LedConfig& conf);
  // The document path for this server: 0, -2 (nothing matches), -5, -22, -errno.
  int find_led_config(std::string& path, bool want_default);
  // The vendor folder whose list in "vendor.yaml" names the system vendor: 0, -2, -5.
  int find_led_vendor(std::string& folder, const std::string& sys_vendor);
  // The document chosen by a product folder's "index.yaml": 0, -2, -5, -22.
  int match_led_index(std::string& path, const std::string& product_folder);
  // Reads one document into conf (list and map entries accumulate): 0 or -5.
  static int load_led_document(kvapi::LedConfig& conf, const std::string& path, bool quiet);

 private:
  std::string led_dir_;
  LedSystemFacts& facts_;
};

}  // namespace kavro::led
