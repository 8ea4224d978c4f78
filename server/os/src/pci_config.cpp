/*
 * Reads and writes PCI configuration space through requests to the kavro driver and walks the two
 * capability lists found there. The sized accessors all go through config_read and config_write,
 * which mask values to the requested width. A failed read yields all ones, as a read from an
 * absent PCI device does, and the list walks count on this to stop.
 */
#include "kavro/os/pci_config.h"

#include <bitset>
#include <cstdio>

#include "kavro/driver_records.h"
#include "os_log.h"

namespace kavro::os {

namespace {

constexpr std::uint32_t PCI_STATUS = 0x06;
constexpr std::uint16_t PCI_STATUS_CAP_LIST = 0x10;
constexpr std::uint32_t PCI_CAPABILITY_LIST = 0x34;
constexpr std::uint32_t PCI_STD_CAP_START = 0x40;
constexpr std::uint8_t PCI_CAP_ID_EXP = 0x10;
constexpr std::uint32_t PCI_EXT_CAP_START = 0x100;

// Width is in bytes: 1 gives 0xFF and 2 gives 0xFFFF. Width 4 is handled apart because shifting a
// 32-bit value by 32 is undefined.
std::uint32_t all_ones(std::uint32_t width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

}  // namespace

HANDLE pci_config_accessor::native() const { return handle_ ? handle_->native_handle() : nullptr; }

// A caller cannot tell a failed read from a register that really holds all ones, as no error is
// returned.
std::uint32_t pci_config_accessor::config_read(std::uint32_t offset, std::uint32_t width) const {
  HANDLE h = native();
  if (h == nullptr) {
    os_log()->warn("{}: Failed to get kavro handle", "__pci_config_read");
    return all_ones(width);
  }
  driver::PciConfigRequest req{address_, offset, 0, width, 0};
  std::uint32_t value = 0;
  std::int32_t err = 0;
  if (!win_ioctl(h, driver::IOCTL_PCI_CONFIG_READ, &req, sizeof(req), &value, sizeof(value), nullptr, &err))
    return all_ones(width);
  return value & all_ones(width);
}

// Returns -2 without a driver handle and -5 when the request fails. Bits of value above the width
// are dropped before sending.
int pci_config_accessor::config_write(std::uint32_t offset, std::uint32_t value, std::uint32_t width) const {
  HANDLE h = native();
  if (h == nullptr) {
    os_log()->warn("{}: Failed to get kavro handle", "__pci_config_write");
    return -2;
  }
  driver::PciConfigRequest req{address_, offset, value & all_ones(width), width, 0};
  std::int32_t err = 0;
  if (!win_ioctl(h, driver::IOCTL_PCI_CONFIG_WRITE, &req, sizeof(req), nullptr, 0, nullptr, &err)) {
    os_log()->debug("Failed to write pci config of {}, error = {}", bdf_to_string(address_), err);
    return -5;
  }
  return 0;
}

std::uint8_t pci_config_accessor::read8(std::uint32_t offset) const {
  return static_cast<std::uint8_t>(config_read(offset, 1));
}
std::uint16_t pci_config_accessor::read16(std::uint32_t offset) const {
  return static_cast<std::uint16_t>(config_read(offset, 2));
}
std::uint32_t pci_config_accessor::read32(std::uint32_t offset) const { return config_read(offset, 4); }
int pci_config_accessor::write8(std::uint32_t offset, std::uint8_t value) const { return config_write(offset, value, 1); }
int pci_config_accessor::write16(std::uint32_t offset, std::uint16_t value) const {
  return config_write(offset, value, 2);
}
int pci_config_accessor::write32(std::uint32_t offset, std::uint32_t value) const {
  return config_write(offset, value, 4);
}

// Returns the offset of the capability or -1. If reads fail, the status word comes back as 0xFFFF
// and passes the first test, the pointer becomes 0xFC, and the id read there is 0xFF, which ends
// the walk.
int pci_config_accessor::find_capability(std::uint8_t id) const {
  if (!(read16(PCI_STATUS) & PCI_STATUS_CAP_LIST)) return -1;
  std::bitset<256> visited;
  std::uint32_t p = read8(PCI_CAPABILITY_LIST) & ~3u;
  while (p != 0) {
    // Capabilities follow the 64-byte header: a pointer into it is corrupt.
    if (p < PCI_STD_CAP_START) return -1;
    std::uint8_t cap_id = read8(p);
    // The low two bits of a pointer are masked off, as capabilities are aligned to 4 bytes. An
    // 8-bit pointer also keeps p within the 256 entries of visited.
    std::uint32_t next = read8(p + 1) & ~3u;
    if (visited[p]) return -1;  // the list loops
    visited[p] = true;
    if (cap_id == 0xFF) return -1;
    if (cap_id == id) return static_cast<int>(p);
    p = next;
  }
  return -1;
}

int pci_config_accessor::find_ext_capability(std::uint16_t id) const {
  // Extended capabilities exist only on PCI Express devices, so the PCI Express capability must be
  // present first.
  if (find_capability(PCI_CAP_ID_EXP) < 0) return -1;
  std::bitset<4096> visited;
  std::uint32_t p = PCI_EXT_CAP_START;
  while (p != 0) {
    if (native() == nullptr) {
      os_log()->warn("{}: Failed to get kavro handle", "__pci_config_read");
      return -1;
    }
    std::uint32_t header = read32(p);
    // Zero means the list is empty, and all ones is what a failed read returns.
    if (header == 0 || header == 0xFFFFFFFFu) return -1;
    if (visited[p]) return -1;
    visited[p] = true;
    if ((header & 0xFFFF) == id) return static_cast<int>(p);
    // The id sits in the low 16 bits and the next offset in the top 12. Header 0x14820001 has id 1
    // and next offset 0x148. The mask aligns p and keeps it below 4096, the size of visited.
    p = (header >> 20) & 0xFFC;
    // Extended capabilities live at 0x100 and above: a pointer below that is
    // corrupt, not a capability to read.
    if (p != 0 && p < PCI_EXT_CAP_START) return -1;
  }
  return -1;
}

std::string bdf_to_string(std::uint32_t domain, std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.4x:%.2x:%.2x.%.1x", domain, bus, device, function);
  return text;
}

// Splits a packed address with the domain from bit 24, so 0x13B0000 gives "0001:3b:00.0".
std::string bdf_to_string(std::uint64_t address) {
  return bdf_to_string(static_cast<std::uint32_t>((address >> 24) & 0x1FFFF),
                       static_cast<std::uint32_t>((address >> 16) & 0xFF),
                       static_cast<std::uint32_t>((address >> 8) & 0xFF), static_cast<std::uint32_t>(address & 0xFF));
}

}  // namespace kavro::os
