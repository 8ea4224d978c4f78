#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kavro/emu/led_ports.h"
#include "kavro/emu/led_samples.h"

using kavro::emu::EmuLedPorts;
using kavro::emu::LedPortOptions;

TEST(EmuLedPorts, SlotPortLayoutIsAPciExpressCapabilityList) {
  EmuLedPorts ports;
  ports.add_port(0x170000);
  EXPECT_EQ(ports.peek(0x170000, 0x06, 2) & 0x10, 0x10u);      // capabilities list
  EXPECT_EQ(ports.peek(0x170000, 0x34, 1), 0x40u);             // first: power management
  EXPECT_EQ(ports.peek(0x170000, 0x41, 1), 0x50u);             // next: PCI Express
  EXPECT_EQ(ports.peek(0x170000, 0x50, 1), 0x10u);
  EXPECT_EQ(ports.peek(0x170000, 0x64, 4) & 0x18, 0x18u);      // both indicators present
  EXPECT_EQ(ports.peek(0x170000, 0x68, 2), 0x03C0u);           // both indicators off
  EXPECT_EQ(ports.peek(0x170000, 0x100, 4), 0u);               // no extended capability

  ports.add_port(0x170200, LedPortOptions{.npem = true});
  EXPECT_EQ(ports.peek(0x170200, 0x100, 4) & 0xFFFF, 0x29u);
  EXPECT_EQ(ports.peek(0x170200, 0x104, 4) & 1, 1u);
}

TEST(EmuLedPorts, WritesAreLoggedInOrderWithTheirTime) {
  EmuLedPorts ports;
  int64_t now = 1000;
  ports.set_time_source([&] { return now; });
  ports.add_port(0x170000);
  // The encoding flag above the domain does not name another function.
  EXPECT_TRUE(ports.write((1ull << 40) | 0x170000, 0x69, 1, 0x01));
  now = 2000;
  EXPECT_TRUE(ports.write(0x170000, 0x68, 1, 0x40));
  EXPECT_FALSE(ports.write(0x180000, 0x68, 1, 0x40));  // no such function
  EXPECT_FALSE(ports.write(0x170000, 0xFFF, 2, 0));     // leaves the space
  ports.fail_writes(0x170000, true);
  EXPECT_FALSE(ports.write(0x170000, 0x68, 1, 0xC0));

  auto log = ports.write_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].time_ns, 1000);
  EXPECT_EQ(log[0].offset, 0x69u);
  EXPECT_EQ(log[0].value, 0x01u);
  EXPECT_EQ(log[1].time_ns, 2000);
  EXPECT_EQ(log[1].offset, 0x68u);
  EXPECT_EQ(ports.peek(0x170000, 0x68, 2), 0x0140u);
}

TEST(EmuLedSamples, InstallCopiesTheSampleTree) {
  auto dir = std::filesystem::temp_directory_path() / ("emu_led_samples_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(kavro::emu::install_led_samples(dir.string()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "vendor.yaml"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kavro" / "default.yaml"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kavro" / "Emulated" / "index.yaml"));
  std::filesystem::remove_all(dir);
}
