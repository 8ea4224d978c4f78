/*
 * Builds emulated PCI port functions with LED registers and records the writes made to them. A
 * port is either made here and handed to the driver, or looked up in the driver by its bdf; both
 * ways put the same kind of write hook on its config space. The hooks share one log, whose mutex
 * guards both the records and the replaceable clock.
 */
#include "kavro/emu/led_ports.h"

#include <chrono>

namespace kavro::emu {

namespace {

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A bridge header whose Status register announces no capability list.
std::shared_ptr<PciConfigSpace> bare_bridge() {
  auto s = std::make_shared<PciConfigSpace>();
  s->raw_write32(0x00, 0x00027A5E);
  s->raw_write32(0x08, 0x06040000);
  s->raw_write(0x0E, {0x01});
  return s;
}

}  // namespace

EmuLedPorts::EmuLedPorts(std::shared_ptr<EmuDriver> driver)
    : driver_(std::move(driver)), log_(std::make_shared<Log>()) {
  log_->now_ns = steady_now_ns;
}

void EmuLedPorts::add_port(uint64_t bdf, const LedPortOptions& options) {
  if (!driver_) return;
  std::shared_ptr<PciConfigSpace> space;
  if (!options.pcie_capability) {
    space = bare_bridge();
  } else {
    space = PciConfigSpace::downstream_port(options.slot);
    uint32_t slot_nr = options.slot < 0 ? 0 : static_cast<uint32_t>(options.slot);
    // The slot number starts at bit 19, so slot 7 with indicators gives 0x380018; a negative slot
    // is stored as 0.
    space->raw_write32(SLOT_CAP_OFFSET, (slot_nr << 19) | (options.slot_indicators ? 0x18u : 0u));
    if (options.npem) {
      // AER, then NPEM (id 0x29, version 1, last): capable with OK, locate,
      // fail, rebuild and hot-spare indications; control cleared.
      space->raw_write32(PciConfigSpace::AER_EXT_CAP, 0x0001u | (1u << 16) | (NPEM_CAP_OFFSET << 20));
      space->raw_write32(NPEM_CAP_OFFSET, 0x0029u | (1u << 16));
      space->protect(NPEM_CAP_OFFSET, 4);
      space->raw_write32(NPEM_CAP_OFFSET + 4, 0x000000BDu);
      space->raw_write32(NPEM_CONTROL_OFFSET, 0);
    }
  }
  // The hook goes on after the register setup, which keeps the setup writes out of the log, and
  // before the driver gets the function.
  hook(bdf, space);
  driver_->add_pci_function(bdf, space);
}

bool EmuLedPorts::attach(uint64_t bdf) {
  auto space = driver_ ? driver_->pci_function(bdf) : nullptr;
  if (!space) return false;
  hook(bdf, space);
  return true;
}

void EmuLedPorts::hook(uint64_t bdf, const std::shared_ptr<PciConfigSpace>& space) {
  // The hook shares ownership of the log, so it stays usable if the space outlives this object.
  // The clock runs under the log's lock, so a time source must not call back into the log methods.
  space->set_write_hook([log = log_, bdf](uint32_t offset, uint32_t width, uint32_t value) {
    std::scoped_lock lock(log->mutex);
    log->records.push_back({log->now_ns(), bdf, offset, width, value});
  });
}

void EmuLedPorts::poke(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t value) {
  auto space = driver_ ? driver_->pci_function(bdf) : nullptr;
  if (!space) return;
  std::vector<uint8_t> bytes;
  // Low byte first, as config space is laid out: 0x0140 with width 2 becomes 40 01.
  for (uint32_t i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  space->raw_write(offset, bytes);
}

uint32_t EmuLedPorts::peek(uint64_t bdf, uint32_t offset, uint32_t width) const {
  auto space = driver_ ? driver_->pci_function(bdf) : nullptr;
  uint32_t v = 0xFFFFFFFFu;
  // All ones is returned for a missing function or a failed read, whatever the width.
  if (!space || space->read(offset, width, v) != 0) return 0xFFFFFFFFu;
  return v;
}

std::vector<PciWriteRecord> EmuLedPorts::write_log() const {
  std::scoped_lock lock(log_->mutex);
  return log_->records;
}

void EmuLedPorts::clear_log() {
  std::scoped_lock lock(log_->mutex);
  log_->records.clear();
}

void EmuLedPorts::set_time_source(std::function<int64_t()> now_ns) {
  std::scoped_lock lock(log_->mutex);
  log_->now_ns = now_ns ? std::move(now_ns) : std::function<int64_t()>(steady_now_ns);
}

}  // namespace kavro::emu
