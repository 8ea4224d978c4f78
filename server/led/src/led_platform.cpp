/*
 * Assembles the machine's real services for the LED manager: PCI register access and system facts
 * built on the driver handle, plus the IPMI provider, the clock and the config folder. The facts
 * class only forwards to the platform layer.
 */
#include "kavro/led/led_platform.h"

#include "kavro/led/driver_led_pci_access.h"
#include "kavro/os/install_paths.h"
#include "kavro/os/wmi_facts.h"

namespace kavro::led {

namespace {

// The machine facts of the platform layer (WMI, the processor, the die-kind
// register through the driver handle).
class OsSystemFacts : public LedSystemFacts {
 public:
  explicit OsSystemFacts(std::shared_ptr<os::KavroHandle> handle) : handle_(std::move(handle)) {}
  int get_sysinfo(std::string& value, const std::string& key) override {
    return os::get_sysinfo(value, key);
  }
  std::string get_cpu_brand() override { return os::get_cpu_brand(); }
  int get_cpu_sku(std::string& sku) override { return os::get_cpu_sku(handle_, sku); }

 private:
  std::shared_ptr<os::KavroHandle> handle_;
};

}  // namespace

KavroLedManager::Platform machine_platform(std::shared_ptr<os::KavroHandle> handle) {
  KavroLedManager::Platform platform;
  // Without a handle pci stays unset, and the manager's register code tests for that before each
  // access.
  if (handle) platform.pci = std::make_shared<DriverLedPciAccess>(handle);
  platform.ipmi = make_system_ipmi_provider();
  platform.clock = system_clock();
  platform.led_dir = os::get_led_conf_dir();
  // The handle is moved away here, so this line must stay after the one that builds the PCI
  // access.
  platform.facts = std::make_shared<OsSystemFacts>(std::move(handle));
  return platform;
}

}  // namespace kavro::led
