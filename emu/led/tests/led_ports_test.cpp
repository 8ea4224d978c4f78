/*
 * Checks the emulated LED ports and the sample files on a temporary host. The port tests take the
 * booted machine's driver, add or attach ports, then compare registers read through peek() and the
 * log of writes made through the driver. The last test looks only at what the boot left on disk.
 */
#include "kavro/emu/led_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kavro/emu/led_samples.h"
#include "kavro/emu/temp_host.h"

using kavro::emu::EmuDriver;
using kavro::emu::EmuLedPorts;
using kavro::emu::LedPortOptions;

namespace {

// The driver is a part of the host's machine, so the ports made here join the functions that
// machine already has.
std::shared_ptr<EmuDriver> driver_of(kavro::emu::TempHost& host) {
  return host.machine()->part<EmuDriver>("driver");
}

}  // namespace

TEST(EmuLedPorts, SlotPortLayout) {
  kavro::emu::TempHost host;
  EmuLedPorts ports(driver_of(host));
  ports.add_port(0x170000, LedPortOptions{.slot = 7});
  EXPECT_EQ(ports.peek(0x170000, 0x06, 2) & 0x10, 0x10u);  // capabilities list
  EXPECT_EQ(ports.peek(0x170000, 0x34, 1), 0x40u);         // first: power management
  EXPECT_EQ(ports.peek(0x170000, 0x41, 1), 0x70u);         // next: PCI Express
  EXPECT_EQ(ports.peek(0x170000, 0x70, 1), 0x10u);
  EXPECT_EQ(ports.peek(0x170000, 0x84, 4), (7u << 19) | 0x18u);  // slot 7, both indicators
  EXPECT_EQ(ports.peek(0x170000, 0x88, 2), 0x03C0u);             // both indicators off
  EXPECT_EQ(ports.peek(0x170000, 0x100, 4) >> 20, 0u);           // AER is the last

  // With npem set, the AER header's upper 12 bits point to 0x150, where the port without it has 0
  // and so ends the list.
  ports.add_port(0x170200, LedPortOptions{.npem = true});
  EXPECT_EQ(ports.peek(0x170200, 0x100, 4) >> 20, 0x150u);
  EXPECT_EQ(ports.peek(0x170200, 0x150, 4) & 0xFFFF, 0x29u);
  EXPECT_EQ(ports.peek(0x170200, 0x154, 4) & 1, 1u);

  ports.add_port(0x170300, LedPortOptions{.pcie_capability = false});
  EXPECT_EQ(ports.peek(0x170300, 0x06, 2) & 0x10, 0u);
  ports.add_port(0x170400, LedPortOptions{.slot_indicators = false});
  EXPECT_EQ(ports.peek(0x170400, 0x84, 4) & 0x18, 0u);
}

TEST(EmuLedPorts, WritesThroughTheDriverAreLoggedInOrderWithTheirTime) {
  kavro::emu::TempHost host;
  auto driver = driver_of(host);
  EmuLedPorts ports(driver);
  int64_t now = 1000;
  // The clock reads the local variable by reference, so each assignment to it sets the time of the
  // writes that follow.
  ports.set_time_source([&] { return now; });
  ports.add_port(0x170000);
  // The encoding flag above the domain does not name another function.
  auto flagged = driver->pci_function((1ull << 40) | 0x170000);
  ASSERT_NE(flagged, nullptr);
  EXPECT_EQ(flagged->write(0x89, 1, 0x01), 0);
  now = 2000;
  EXPECT_EQ(driver->pci_function(0x170000)->write(0x88, 1, 0x40), 0);

  // A port the machine brings (the first drive's) is logged once attached.
  EXPECT_TRUE(ports.attach(0x000100));
  // No function has this bdf, so attach() reports false and hooks nothing.
  EXPECT_FALSE(ports.attach(0x990000));
  EXPECT_EQ(driver->pci_function(0x000100)->write(0x88, 1, 0x80), 0);

  auto log = ports.write_log();
  // Three writes were made after hooking; the setup done by add_port() is not counted.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time_ns, 1000);
  EXPECT_EQ(log[0].offset, 0x89u);
  EXPECT_EQ(log[0].value, 0x01u);
  EXPECT_EQ(log[1].time_ns, 2000);
  EXPECT_EQ(log[1].offset, 0x88u);
  EXPECT_EQ(log[2].bdf, 0x000100u);
  // The register started as 0x03C0. Writing 01 at 0x89 replaced the high byte and 40 at 0x88 the
  // low one, which leaves 0x0140.
  EXPECT_EQ(ports.peek(0x170000, 0x88, 2), 0x0140u);
}

TEST(EmuLedSamples, InstalledIntoTheLedFolderAtBoot) {
  // Constructing the host is enough: the test makes no install call of its own.
  kavro::emu::TempHost host;
  std::filesystem::path dir = host.program_files() + "/Stellamarch/led_conf";
  EXPECT_TRUE(std::filesystem::exists(dir / "vendor.yaml"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kavro" / "default.yaml"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kavro" / "Emulated" / "index.yaml"));
}
