// Configuration spaces of the emulated PCI functions (4 KiB each), as the
// driver's IOCTL_PCI_CONFIG_READ / _WRITE see them.
//
// The header (first 64 bytes) and the capability headers are read-only, except
// the command and status registers; everything else takes writes. Tests and
// emulated devices may also poke bytes directly with raw(). Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kavro::emu {

class PciConfigSpace {
 public:
  static constexpr std::uint32_t SIZE = 4096;
  // Offsets of the capabilities the builders below place.
  static constexpr std::uint32_t PM_CAP = 0x40;
  static constexpr std::uint32_t MSIX_CAP = 0x50;
  static constexpr std::uint32_t PCIE_CAP = 0x70;
  static constexpr std::uint32_t AER_EXT_CAP = 0x100;
  static constexpr std::uint32_t DSN_EXT_CAP = 0x150;

  // An NVMe controller: 64-bit BAR0 at `bar`, PM -> MSI-X -> PCI Express
  // (endpoint, x4 gen4 link), extended AER -> serial number.
  static std::shared_ptr<PciConfigSpace> nvme_endpoint(std::uint64_t bar, std::uint64_t serial);
  // A downstream port above a drive bay: PCI Express capability with a slot
  // (attention and power indicators present, physical slot number `slot`,
  // indicators off), extended AER.
  static std::shared_ptr<PciConfigSpace> downstream_port(int slot);

  // 0 and the value, or -22 for a bad width or a range past the end.
  int read(std::uint32_t offset, std::uint32_t width, std::uint32_t& value) const;
  // Bytes in read-only places keep their value.
  int write(std::uint32_t offset, std::uint32_t width, std::uint32_t value);

  // Direct access for set-up and tests.
  void raw_write(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
  void raw_write32(std::uint32_t offset, std::uint32_t value);
  std::uint32_t raw_read32(std::uint32_t offset) const;
  // Marks [offset, offset + length) read-only (capability headers).
  void protect(std::uint32_t offset, std::uint32_t length);
  // Called after every write() with what was asked, without the space's lock
  // (emulated devices keep their own time-stamped logs this way).
  using WriteHook = std::function<void(std::uint32_t offset, std::uint32_t width, std::uint32_t value)>;
  void set_write_hook(WriteHook hook);

 private:
  mutable std::mutex mu_;
  std::array<std::uint8_t, SIZE> bytes_{};
  std::array<bool, SIZE> read_only_{};
  WriteHook write_hook_;
};

}  // namespace kavro::emu
