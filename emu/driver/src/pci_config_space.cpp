/*
 * Models the configuration space of an emulated PCI device as a byte array with a read-only flag
 * per byte. The two factories lay out a header and linked capability lists through the raw
 * writers, which ignore the flags, and protect what a guest must not change. Later accesses
 * through read and write are checked, and a write ends by calling an optional hook. mu_ guards the
 * bytes, the flags and the hook.
 */
#include "kavro/emu/driver/pci_config_space.h"

#include <cstring>

namespace kavro::emu {

namespace {

constexpr std::uint16_t VENDOR = 0x7A5E;  // the emulated machine's own vendor id

// Low byte first, as PCI lays out registers: 0x7A5E is stored as 5E, 7A.
void put16(PciConfigSpace& s, std::uint32_t off, std::uint16_t v) {
  s.raw_write(off, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

// Protects just the id and the next pointer, so the capability's own registers stay writable.
void std_cap(PciConfigSpace& s, std::uint32_t off, std::uint8_t id, std::uint8_t next) {
  s.raw_write(off, {id, next});
  s.protect(off, 2);
}

// Packs id, version 1 and the next offset into one dword: id 1 with next 0x150 gives 0x15010001. A
// next of 0 ends the list.
void ext_cap(PciConfigSpace& s, std::uint32_t off, std::uint16_t id, std::uint32_t next) {
  s.raw_write32(off, id | (1u << 16) | (next << 20));
  s.protect(off, 4);
}

void header(PciConfigSpace& s, std::uint16_t device, std::uint32_t class_rev, std::uint8_t type) {
  put16(s, 0x00, VENDOR);
  put16(s, 0x02, device);
  put16(s, 0x04, 0x0006);  // memory space, bus master
  put16(s, 0x06, 0x0010);  // capability list
  s.raw_write32(0x08, class_rev);
  s.raw_write(0x0E, {type});
  s.raw_write(0x34, {PciConfigSpace::PM_CAP});
  s.protect(0x00, 0x04);
  // Covers 0x08 to 0x3F, BARs included; command and status at 0x04 to 0x07 stay writable.
  s.protect(0x08, 0x38);
}

}  // namespace

std::shared_ptr<PciConfigSpace> PciConfigSpace::nvme_endpoint(std::uint64_t bar, std::uint64_t serial) {
  auto s = std::make_shared<PciConfigSpace>();
  header(*s, 0x0001, 0x01080200, 0x00);  // mass storage, NVM, NVMe
  // The low four bits of a BAR are flags, so bar must be at least 16-byte aligned.
  s->raw_write32(0x10, static_cast<std::uint32_t>(bar) | 0x4);  // 64-bit memory BAR
  s->raw_write32(0x14, static_cast<std::uint32_t>(bar >> 32));
  std_cap(*s, PM_CAP, 0x01, MSIX_CAP);
  put16(*s, PM_CAP + 2, 0x0003);
  std_cap(*s, MSIX_CAP, 0x11, PCIE_CAP);
  put16(*s, MSIX_CAP + 2, 63);  // 64 vectors
  std_cap(*s, PCIE_CAP, 0x10, 0x00);
  put16(*s, PCIE_CAP + 2, 0x0002);          // version 2, endpoint
  s->raw_write32(PCIE_CAP + 0x0C, 0x44);    // link capabilities: gen4, x4
  put16(*s, PCIE_CAP + 0x12, 0x0044);       // link status: gen4, x4
  ext_cap(*s, AER_EXT_CAP, 0x0001, DSN_EXT_CAP);
  ext_cap(*s, DSN_EXT_CAP, 0x0003, 0);
  s->raw_write32(DSN_EXT_CAP + 4, static_cast<std::uint32_t>(serial));
  s->raw_write32(DSN_EXT_CAP + 8, static_cast<std::uint32_t>(serial >> 32));
  return s;
}

std::shared_ptr<PciConfigSpace> PciConfigSpace::downstream_port(int slot) {
  auto s = std::make_shared<PciConfigSpace>();
  header(*s, 0x0002, 0x06040000, 0x01);  // PCI-to-PCI bridge
  std_cap(*s, PM_CAP, 0x01, PCIE_CAP);
  put16(*s, PM_CAP + 2, 0x0003);
  std_cap(*s, PCIE_CAP, 0x10, 0x00);
  put16(*s, PCIE_CAP + 2, 0x0002 | (6u << 4) | (1u << 8));  // downstream port, slot implemented
  // A negative slot is reported as 0. Slot 3 gives (3 << 19) | 0x18 = 0x180018.
  std::uint32_t slot_nr = slot < 0 ? 0 : static_cast<std::uint32_t>(slot);
  s->raw_write32(PCIE_CAP + 0x14, (slot_nr << 19) | 0x18);  // attention + power indicators present
  put16(*s, PCIE_CAP + 0x18, 0x03C0);                        // both indicators off
  ext_cap(*s, AER_EXT_CAP, 0x0001, 0);
  return s;
}

int PciConfigSpace::read(std::uint32_t offset, std::uint32_t width, std::uint32_t& value) const {
  // Subtracting from SIZE avoids overflow for large offsets. On -22 (EINVAL) value is left
  // untouched.
  if ((width != 1 && width != 2 && width != 4) || offset >= SIZE || width > SIZE - offset) return -22;
  std::scoped_lock lock(mu_);
  value = 0;
  std::memcpy(&value, bytes_.data() + offset, width);
  return 0;
}

// Protected bytes are skipped silently and the call still returns 0, so one write may change only
// some of its bytes.
int PciConfigSpace::write(std::uint32_t offset, std::uint32_t width, std::uint32_t value) {
  if ((width != 1 && width != 2 && width != 4) || offset >= SIZE || width > SIZE - offset) return -22;
  WriteHook hook;
  {
    std::scoped_lock lock(mu_);
    for (std::uint32_t i = 0; i < width; ++i)
      if (!read_only_[offset + i]) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    hook = write_hook_;
  }
  // Called on a copy with mu_ released, so the hook may access this space itself. It gets the
  // value as written, including bytes that protection kept out, and a hook just replaced may still
  // run once for a write in progress.
  if (hook) hook(offset, width, value);
  return 0;
}

void PciConfigSpace::set_write_hook(WriteHook hook) {
  std::scoped_lock lock(mu_);
  write_hook_ = std::move(hook);
}

// Ignores protection and does not call the hook; bytes beyond SIZE are dropped.
void PciConfigSpace::raw_write(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
  std::scoped_lock lock(mu_);
  for (std::size_t i = 0; i < bytes.size() && offset + i < SIZE; ++i) bytes_[offset + i] = bytes[i];
}

void PciConfigSpace::raw_write32(std::uint32_t offset, std::uint32_t value) {
  raw_write(offset, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

// Yields 0 for an offset that read rejects, since v then keeps its initial value.
std::uint32_t PciConfigSpace::raw_read32(std::uint32_t offset) const {
  std::uint32_t v = 0;
  read(offset, 4, v);
  return v;
}

void PciConfigSpace::protect(std::uint32_t offset, std::uint32_t length) {
  std::scoped_lock lock(mu_);
  for (std::uint32_t i = 0; i < length && offset + i < SIZE; ++i) read_only_[offset + i] = true;
}

}  // namespace kavro::emu
