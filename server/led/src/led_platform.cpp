#include "kavro/led/led_platform.h"

#include "kavro/led/driver_led_pci_access.h"
#include "kavro/os/install_paths.h"

#if !defined(_WIN32)
#include <cpuid.h>

#include <cstring>

#include "kavro/emu/machine.h"
#endif

namespace kavro::led {

namespace {

#if !defined(_WIN32)
// The emulated host's machine facts, read from its description's WMI table the
// way the computer-system, product and BIOS classes name them.
class EmulatedHostFacts : public LedSystemFacts {
 public:
  explicit EmulatedHostFacts(std::shared_ptr<LedPciAccess> pci) : pci_(std::move(pci)) {}

  int get_sysinfo(std::string& value, const std::string& key) override {
    std::string name = key == "sys_vendor"        ? "Win32_ComputerSystem.Manufacturer"
                       : key == "product_name"    ? "Win32_ComputerSystem.Model"
                       : key == "product_version" ? "Win32_ComputerSystemProduct.Version"
                       : key == "bios_version"    ? "Win32_BIOS.SMBIOSBIOSVersion"
                                                  : "Win32_ComputerSystem." + key;
    const auto& wmi = emu::Machine::instance()->description().wmi;
    auto it = wmi.find(name);
    if (it == wmi.end()) return -1;
    value = it->second;
    return 0;
  }

  std::string get_cpu_brand() override {
    char brand[49] = {};
#if defined(__x86_64__) || defined(__i386__)
    for (unsigned i = 0; i < 3; ++i) {
      unsigned regs[4] = {};
      if (!__get_cpuid(0x80000002u + i, &regs[0], &regs[1], &regs[2], &regs[3])) return "";
      std::memcpy(brand + 16 * i, regs, 16);
    }
#endif
    return brand;
  }

  int get_cpu_sku(std::string& sku) override {
    // Die kind register of the uncore function 0000:ff:1e.3.
    uint8_t b = pci_ ? pci_->read8(0xFF1E03, 0x94) : 0xFF;
    sku = b == 0xC0 ? "xcc" : b == 0x40 ? "mcc" : "none";
    return 0;
  }

 private:
  std::shared_ptr<LedPciAccess> pci_;
};
#endif

}  // namespace

KavroLedManager::Platform machine_platform(std::shared_ptr<os::KavroHandle> handle) {
  KavroLedManager::Platform platform;
  if (handle) platform.pci = std::make_shared<DriverLedPciAccess>(std::move(handle));
  platform.ipmi = make_system_ipmi_provider();
  platform.clock = system_clock();
  platform.led_dir = os::get_led_conf_dir();
#if !defined(_WIN32)
  platform.facts = std::make_shared<EmulatedHostFacts>(platform.pci);
#endif
  return platform;
}

}  // namespace kavro::led
