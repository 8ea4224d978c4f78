// PCI configuration access through the kernel driver.
//
// A pci_config_accessor binds one PCI function (packed address: bits 0-7
// function, 8-15 device, 16-23 bus, 24 and up domain) to the shared driver
// handle. Reads never fail visibly: a missing handle or a refused request reads
// as all ones, like an absent function. Writes give 0, -2 (no handle) or -5
// (refused). It holds no mutable state; a read then a write is not atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kavro/os/kavro_handle.h"

namespace kavro::os {

class pci_config_accessor {
 public:
  pci_config_accessor(std::uint64_t address, std::shared_ptr<KavroHandle> handle)
      : address_(address), handle_(std::move(handle)) {}

  std::uint8_t read8(std::uint32_t offset) const;
  std::uint16_t read16(std::uint32_t offset) const;
  std::uint32_t read32(std::uint32_t offset) const;
  int write8(std::uint32_t offset, std::uint8_t value) const;
  int write16(std::uint32_t offset, std::uint16_t value) const;
  int write32(std::uint32_t offset, std::uint32_t value) const;

  // Offset of the first capability with this id in the standard list, or -1.
  int find_capability(std::uint8_t id) const;
  // Offset (0x100 or above) of the first PCI Express extended capability with
  // this id, or -1. Both walks end on loops and bad pointers.
  int find_ext_capability(std::uint16_t id) const;

  std::uint64_t address() const { return address_; }

 private:
  std::uint32_t config_read(std::uint32_t offset, std::uint32_t width) const;
  int config_write(std::uint32_t offset, std::uint32_t value, std::uint32_t width) const;
  HANDLE native() const;

  std::uint64_t address_;
  std::shared_ptr<KavroHandle> handle_;
};

// "%.4x:%.2x:%.2x.%.1x" of the four numbers.
std::string bdf_to_string(std::uint32_t domain, std::uint32_t bus, std::uint32_t device, std::uint32_t function);
// The text form of a packed PCI address (domain from bits 24-40).
std::string bdf_to_string(std::uint64_t address);

}  // namespace kavro::os
