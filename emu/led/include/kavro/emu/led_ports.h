#pragma once
// EmuLedPorts: the configuration spaces of the emulated machine's PCI Express
// downstream ports above the drive bays. Each port has a capability list with a
// PCI Express capability (slot capabilities and slot control with power and
// attention indicators) and, optionally, an enclosure-management (NPEM)
// extended capability. Every write is kept in a time-stamped log so tests can
// assert what the LED code asked of the hardware, in order.
// Thread-safe: one mutex guards the spaces and the log.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kavro::emu {

struct LedPortOptions {
  bool pcie_capability = true;   // no PCI Express capability: not a usable slot port
  bool slot_indicators = true;   // Slot Capabilities: attention and power indicator present
  bool npem = false;             // NPEM extended capability, NPEM Capable set
};

struct PciWriteRecord {
  int64_t time_ns;  // from the log's time source
  uint64_t bdf;     // packed PCI address as the accessor sent it
  uint32_t offset;
  uint32_t width;  // 1, 2 or 4
  uint32_t value;
};

class EmuLedPorts {
 public:
  static constexpr uint32_t CONFIG_SIZE = 4096;
  static constexpr uint32_t PM_CAP_OFFSET = 0x40;
  static constexpr uint32_t PCIE_CAP_OFFSET = 0x50;
  static constexpr uint32_t SLOT_CAP_OFFSET = PCIE_CAP_OFFSET + 0x14;
  static constexpr uint32_t SLOT_CONTROL_OFFSET = PCIE_CAP_OFFSET + 0x18;
  static constexpr uint32_t NPEM_CAP_OFFSET = 0x100;
  static constexpr uint32_t NPEM_CONTROL_OFFSET = NPEM_CAP_OFFSET + 8;

  EmuLedPorts();

  // The emulated machine's ports (shared by the emulated driver and tests).
  static EmuLedPorts& machine();

  // Adds or rebuilds a port. Only bits 0-39 of the address name the function;
  // bit 40 (the LED configuration's encoding flag) is ignored here.
  void add_port(uint64_t bdf, const LedPortOptions& options = {});
  void remove_all();
  bool has_port(uint64_t bdf) const;

  // Configuration cycles. false: no such function or the access leaves the space.
  bool read(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t& value) const;
  bool write(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t value);

  // Test set-up: changes a register without a log entry.
  void poke(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t value);
  uint32_t peek(uint64_t bdf, uint32_t offset, uint32_t width) const;
  // Writes to this port fail (the driver refuses the request).
  void fail_writes(uint64_t bdf, bool fail);

  std::vector<PciWriteRecord> write_log() const;
  void clear_log();
  // Time stamps of the log; default: the steady clock in nanoseconds.
  void set_time_source(std::function<int64_t()> now_ns);

 private:
  struct Port {
    std::vector<uint8_t> space;
    bool fail_writes = false;
  };
  static uint64_t key_of(uint64_t bdf) { return bdf & 0xFFFFFFFFFFull; }
  static bool in_range(uint32_t offset, uint32_t width);

  mutable std::mutex mutex_;
  std::map<uint64_t, Port> ports_;
  std::vector<PciWriteRecord> log_;
  std::function<int64_t()> now_ns_;
};

}  // namespace kavro::emu
