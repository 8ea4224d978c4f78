#pragma once
// LedSystemFacts: the machine facts that select the LED configuration files:
// system facts by key ("sys_vendor", "product_name", "product_version",
// "bios_version" or any computer-system property), the CPU brand text and the
// CPU die kind ("xcc", "mcc" or "none"). get_sysinfo and get_cpu_sku give 0 or
// a negative value; on failure the output is left as it was.
#include <string>

namespace kavro::led {

class LedSystemFacts {
 public:
  virtual ~LedSystemFacts() = default;
  virtual int get_sysinfo(std::string& value, const std::string& key) = 0;
  virtual std::string get_cpu_brand() = 0;
  virtual int get_cpu_sku(std::string& sku) = 0;
};

}  // namespace kavro::led
