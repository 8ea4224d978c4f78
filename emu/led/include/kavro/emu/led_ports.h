#pragma once
// EmuLedPorts: the PCI Express downstream ports above the emulated machine's
// drive bays as the LED code sees them through the emulated kernel driver: a
// slot (attention and power indicators in Slot Control) and, optionally, an
// enclosure-management (NPEM) extended capability. Every configuration write
// to a port added or attached here is kept in a time-stamped log, so tests
// assert what was asked of the hardware, in order.
// Thread-safe: one mutex guards the log.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/pci_config_space.h"

namespace kavro::emu {

struct LedPortOptions {
  bool pcie_capability = true;  // without it: no capability list at all
  bool slot_indicators = true;  // Slot Capabilities: attention and power indicator present
  bool npem = false;            // NPEM extended capability with NPEM Capable set
  int slot = -1;                // physical slot number in Slot Capabilities
};

struct PciWriteRecord {
  int64_t time_ns;  // from the log's time source
  uint64_t bdf;     // the port
  uint32_t offset;
  uint32_t width;  // 1, 2 or 4
  uint32_t value;
};

class EmuLedPorts {
 public:
  static constexpr uint32_t PCIE_CAP_OFFSET = PciConfigSpace::PCIE_CAP;
  static constexpr uint32_t SLOT_CAP_OFFSET = PCIE_CAP_OFFSET + 0x14;
  static constexpr uint32_t SLOT_CONTROL_OFFSET = PCIE_CAP_OFFSET + 0x18;
  static constexpr uint32_t NPEM_CAP_OFFSET = 0x150;
  static constexpr uint32_t NPEM_CONTROL_OFFSET = NPEM_CAP_OFFSET + 8;

  explicit EmuLedPorts(std::shared_ptr<EmuDriver> driver);

  // A new port among the driver's PCI functions (replacing one at that address).
  void add_port(uint64_t bdf, const LedPortOptions& options = {});
  // Logs the writes of a function the machine already has; false when it has none.
  bool attach(uint64_t bdf);

  // Test set-up: register bytes changed or read without a log entry.
  void poke(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t value);
  uint32_t peek(uint64_t bdf, uint32_t offset, uint32_t width) const;

  std::vector<PciWriteRecord> write_log() const;
  void clear_log();
  // Time stamps of the log; default: the steady clock in nanoseconds.
  void set_time_source(std::function<int64_t()> now_ns);

 private:
  void hook(uint64_t bdf, const std::shared_ptr<PciConfigSpace>& space);

  // Shared with the hooks, which the driver's spaces may outlive us with.
  struct Log {
    std::mutex mutex;
    std::vector<PciWriteRecord> records;
    std::function<int64_t()> now_ns;
  };

  std::shared_ptr<EmuDriver> driver_;
  std::shared_ptr<Log> log_;
};

}  // namespace kavro::emu
