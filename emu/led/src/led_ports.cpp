#include "kavro/emu/led_ports.h"

#include <chrono>

namespace kavro::emu {

namespace {

void put(std::vector<uint8_t>& s, uint32_t off, uint32_t width, uint32_t v) {
  for (uint32_t i = 0; i < width; ++i) s[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get(const std::vector<uint8_t>& s, uint32_t off, uint32_t width) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(s[off + i]) << (8 * i);
  return v;
}

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EmuLedPorts::EmuLedPorts() : now_ns_(steady_now_ns) {}

EmuLedPorts& EmuLedPorts::machine() {
  static EmuLedPorts ports;
  return ports;
}

bool EmuLedPorts::in_range(uint32_t offset, uint32_t width) {
  return (width == 1 || width == 2 || width == 4) && offset < CONFIG_SIZE &&
         width <= CONFIG_SIZE - offset;
}

void EmuLedPorts::add_port(uint64_t bdf, const LedPortOptions& options) {
  Port port;
  port.space.assign(CONFIG_SIZE, 0);
  auto& s = port.space;
  put(s, 0x00, 2, 0x4B56);  // vendor id of the emulated host
  put(s, 0x02, 2, 0x0001);
  put(s, 0x0A, 2, 0x0604);  // PCI-to-PCI bridge
  put(s, 0x0E, 1, 0x01);    // type 1 header
  if (options.pcie_capability) {
    put(s, 0x06, 2, 0x0010);  // Status: capabilities list
    put(s, 0x34, 1, PM_CAP_OFFSET);
    // Power management first, so finding the PCI Express capability walks the list.
    put(s, PM_CAP_OFFSET, 1, 0x01);
    put(s, PM_CAP_OFFSET + 1, 1, PCIE_CAP_OFFSET);
    put(s, PCIE_CAP_OFFSET, 1, 0x10);
    put(s, PCIE_CAP_OFFSET + 1, 1, 0x00);
    put(s, PCIE_CAP_OFFSET + 2, 2, 0x0162);  // version 2, downstream port, slot implemented
    uint32_t slot_cap = options.slot_indicators ? 0x18u : 0x00u;
    put(s, SLOT_CAP_OFFSET, 4, slot_cap);
    // Both indicators off.
    put(s, SLOT_CONTROL_OFFSET, 2, 0x03C0);
    if (options.npem) {
      put(s, NPEM_CAP_OFFSET, 4, 0x00010029);  // id 0x29, version 1, last
      put(s, NPEM_CAP_OFFSET + 4, 4, 0x000000BD);  // capable, OK, locate, fail, rebuild, hot spare
      put(s, NPEM_CONTROL_OFFSET, 4, 0);
    }
  }
  std::scoped_lock lock(mutex_);
  ports_[key_of(bdf)] = std::move(port);
}

void EmuLedPorts::remove_all() {
  std::scoped_lock lock(mutex_);
  ports_.clear();
  log_.clear();
}

bool EmuLedPorts::has_port(uint64_t bdf) const {
  std::scoped_lock lock(mutex_);
  return ports_.count(key_of(bdf)) != 0;
}

bool EmuLedPorts::read(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t& value) const {
  std::scoped_lock lock(mutex_);
  auto it = ports_.find(key_of(bdf));
  if (it == ports_.end() || !in_range(offset, width)) return false;
  value = get(it->second.space, offset, width);
  return true;
}

bool EmuLedPorts::write(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t value) {
  std::scoped_lock lock(mutex_);
  auto it = ports_.find(key_of(bdf));
  if (it == ports_.end() || !in_range(offset, width) || it->second.fail_writes) return false;
  put(it->second.space, offset, width, value);
  log_.push_back({now_ns_(), bdf, offset, width, value});
  return true;
}

void EmuLedPorts::poke(uint64_t bdf, uint32_t offset, uint32_t width, uint32_t value) {
  std::scoped_lock lock(mutex_);
  auto it = ports_.find(key_of(bdf));
  if (it != ports_.end() && in_range(offset, width)) put(it->second.space, offset, width, value);
}

uint32_t EmuLedPorts::peek(uint64_t bdf, uint32_t offset, uint32_t width) const {
  uint32_t v = 0xFFFFFFFFu;
  read(bdf, offset, width, v);
  return v;
}

void EmuLedPorts::fail_writes(uint64_t bdf, bool fail) {
  std::scoped_lock lock(mutex_);
  auto it = ports_.find(key_of(bdf));
  if (it != ports_.end()) it->second.fail_writes = fail;
}

std::vector<PciWriteRecord> EmuLedPorts::write_log() const {
  std::scoped_lock lock(mutex_);
  return log_;
}

void EmuLedPorts::clear_log() {
  std::scoped_lock lock(mutex_);
  log_.clear();
}

void EmuLedPorts::set_time_source(std::function<int64_t()> now_ns) {
  std::scoped_lock lock(mutex_);
  now_ns_ = now_ns ? std::move(now_ns) : std::function<int64_t()>(steady_now_ns);
}

}  // namespace kavro::emu
