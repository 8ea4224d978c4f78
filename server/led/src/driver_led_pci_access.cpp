/*
 * Forwards each configuration-space read, write and capability search to an accessor built for
 * that one call from the packed address and handle_. No accessor is kept between calls, so calls
 * for different ports share nothing here but the handle. Offsets, values and results pass through
 * unchanged, so the failure values that LedPciAccess promises have to come from the accessor.
 */
#include "kavro/led/driver_led_pci_access.h"

#include "kavro/os/pci_config.h"

namespace kavro::led {

uint8_t DriverLedPciAccess::read8(uint64_t bdf, uint32_t offset) {
  return os::pci_config_accessor(bdf, handle_).read8(offset);
}
uint16_t DriverLedPciAccess::read16(uint64_t bdf, uint32_t offset) {
  return os::pci_config_accessor(bdf, handle_).read16(offset);
}
uint32_t DriverLedPciAccess::read32(uint64_t bdf, uint32_t offset) {
  return os::pci_config_accessor(bdf, handle_).read32(offset);
}
int DriverLedPciAccess::write8(uint64_t bdf, uint32_t offset, uint8_t value) {
  return os::pci_config_accessor(bdf, handle_).write8(offset, value);
}
int DriverLedPciAccess::write16(uint64_t bdf, uint32_t offset, uint16_t value) {
  return os::pci_config_accessor(bdf, handle_).write16(offset, value);
}
int DriverLedPciAccess::write32(uint64_t bdf, uint32_t offset, uint32_t value) {
  return os::pci_config_accessor(bdf, handle_).write32(offset, value);
}
int DriverLedPciAccess::find_capability(uint64_t bdf, uint8_t id) {
  return os::pci_config_accessor(bdf, handle_).find_capability(id);
}
int DriverLedPciAccess::find_ext_capability(uint64_t bdf, uint16_t id) {
  return os::pci_config_accessor(bdf, handle_).find_ext_capability(id);
}

}  // namespace kavro::led
