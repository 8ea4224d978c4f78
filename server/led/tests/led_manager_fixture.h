/*
 * Gives the LED tests a manager wired to emulated parts, helpers that build its input, and the
 * list of register writes it produced. The manager's waits and the time stamps of the port log
 * come from one clock, so a write can be tied to the tick that caused it. A test typically adds
 * its ports, makes a manager, applies a configuration and then compares writes().
 */
#pragma once
// A LED manager on the emulated machine: slot ports reached through the kernel
// driver's configuration requests, the emulated baseboard controller, and a
// clock the test advances.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kavro/emu/ipmi_bmc.h"
#include "kavro/emu/led_ports.h"
#include "kavro/emu/temp_host.h"
#include "kavro/led/driver_led_pci_access.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/kavro_handle.h"
#include "led_test_support.h"

namespace kavro::led::testing {

// PCI Express Slot Control starts at 0x18 of the capability, with the attention indicator in bits
// 7:6 and the power indicator in bits 9:8. Hence attention values look like 0x40 or 0xC0, and
// power values, in the upper byte, like 0x01 or 0x03.
inline constexpr uint32_t PWR_BYTE = emu::EmuLedPorts::PCIE_CAP_OFFSET + 0x19;   // 0x89
inline constexpr uint32_t ATTN_BYTE = emu::EmuLedPorts::PCIE_CAP_OFFSET + 0x18;  // 0x88
inline constexpr uint32_t NPEM_CONTROL = emu::EmuLedPorts::NPEM_CONTROL_OFFSET;  // 0x158
inline constexpr uint64_t ENCODING_FLAG = 1ull << 40;
// The slot port (its configuration address) of the one-slot tests.
inline constexpr uint64_t PORT = 0x170000;

struct Write {
  uint64_t bdf;
  uint32_t offset;
  uint32_t value;
  bool operator==(const Write&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << std::hex << "{" << w.bdf << ", 0x" << w.offset << ", 0x" << w.value << "}";
}

class LedManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulated controller is shared by the whole process, so state from an earlier test has to
    // be cleared.
    emu::EmuIpmiBmc::machine().reset();
    // The callback holds its own reference to the clock and so does not depend on the fixture's
    // lifetime.
    ports_.set_time_source([c = clock_] { return c->now_ns(); });
  }
  std::unique_ptr<KavroLedManager> make_manager() {
    KavroLedManager::Platform platform;
    platform.pci = std::make_shared<DriverLedPciAccess>(handle_);
    platform.ipmi = make_system_ipmi_provider();
    platform.clock = clock_;
    return std::make_unique<KavroLedManager>(std::move(platform));
  }
  // A configuration naming the given slot ports (full packed addresses).
  static kvapi::LedConfig config_for(const std::vector<uint64_t>& ports, uint32_t offset = 0) {
    kvapi::LedConfig conf;
    conf.set_slot_id_offset(offset);
    for (uint64_t p : ports) {
      // Splits at bit 24, so ENCODING_FLAG, bit 40, travels as 0x10000 in the domain.
      conf.add_led_bdf(static_cast<uint32_t>(p & 0xFFFFFF));
      conf.add_led_domain(static_cast<uint32_t>(p >> 24));
    }
    return conf;
  }
  static void add_special(kvapi::LedConfig& conf, kvapi::LedPattern pattern,
                          std::vector<std::tuple<kvapi::LedType, kvapi::LedState, uint32_t>> steps) {
    auto& s = (*conf.mutable_special_pattern())[pattern];
    // Makes a second call for the same pattern replace its steps instead of adding to them.
    s.clear_pattern_steps();
    for (auto [type, state, ms] : steps) {
      auto* step = s.add_pattern_steps();
      step->set_type(type);
      step->set_stat(state);
      step->set_ms(ms);
    }
  }
  static PdLedLocation at_slot(uint64_t slot_bdf, kvapi::PhysicalDriveState state = kvapi::PDS_ONLINE) {
    PdLedLocation loc;
    loc.slot_bdf = slot_bdf;
    // Puts the drive on the bus after its port: slot 0x170000 gets drive 0x180000. Flag bits above
    // the address are dropped.
    loc.dev_bdf = (slot_bdf & 0xFFFFFF) + 0x10000;
    loc.devpath = "pci-drive";
    loc.state = state;
    return loc;
  }
  std::vector<Write> writes() {
    std::vector<Write> out;
    // Keeps the low 40 bits, so a port reached with ENCODING_FLAG set compares equal to its plain
    // address.
    for (const auto& r : ports_.write_log()) out.push_back({r.bdf & 0xFFFFFFFFFFull, r.offset, r.value});
    return out;
  }

  LogCapture log_;
  std::shared_ptr<TickClock> clock_ = std::make_shared<TickClock>();
  // Declaration order matters: ports_ takes its driver from host_, and handle_ is opened once the
  // emulated machine exists and released before it goes.
  emu::TempHost host_;
  emu::EmuLedPorts ports_{host_.machine()->part<emu::EmuDriver>("driver")};
  std::shared_ptr<os::KavroHandle> handle_ = os::open_kavro_interface();
};

}  // namespace kavro::led::testing
