#pragma once
// DriverLedPciAccess: slot-port configuration space through the kernel driver
// (one pci_config_accessor per call over the shared driver handle). An empty
// handle makes every access fail the way the accessor reports it.
#include <memory>

#include "kavro/led/led_pci_access.h"
#include "kavro/os/kavro_handle.h"

namespace kavro::led {

class DriverLedPciAccess : public LedPciAccess {
 public:
  explicit DriverLedPciAccess(std::shared_ptr<os::KavroHandle> handle) : handle_(std::move(handle)) {}
  uint8_t read8(uint64_t bdf, uint32_t offset) override;
  uint16_t read16(uint64_t bdf, uint32_t offset) override;
  uint32_t read32(uint64_t bdf, uint32_t offset) override;
  int write8(uint64_t bdf, uint32_t offset, uint8_t value) override;
  int write16(uint64_t bdf, uint32_t offset, uint16_t value) override;
  int write32(uint64_t bdf, uint32_t offset, uint32_t value) override;
  int find_capability(uint64_t bdf, uint8_t id) override;
  int find_ext_capability(uint64_t bdf, uint16_t id) override;

 private:
  std::shared_ptr<os::KavroHandle> handle_;
};

}  // namespace kavro::led
