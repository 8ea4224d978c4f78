// The LED manager of the service on the emulated machine: its facts, its LED
// folder and the sample files the machine brings.
#include <gtest/gtest.h>

#include "kavro/emu/temp_host.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/led/led_platform.h"

namespace kavro::led {
namespace {

TEST(LedOnTheEmulatedMachine, ReadsTheMachinesOwnLedConfiguration) {
  emu::TempHost host;
  KavroLedManager mgr(machine_platform(os::open_kavro_interface()));
  kvapi::LedConfig conf;
  ASSERT_EQ(mgr.read_led_config(conf), 0);
  EXPECT_EQ(conf.vendor(), "Kavro");
  EXPECT_EQ(conf.product(), "Emulated Server");
  ASSERT_EQ(conf.led_bdf_size(), 4);
  EXPECT_EQ(conf.led_bdf(3), 0x000400u);
  EXPECT_TRUE(conf.auto_import());
}

TEST(LedOnTheEmulatedMachine, AnotherVendorHasNoLedConfiguration) {
  emu::TempHost host({.edit = [](emu::HostDescription& d) {
    d.wmi["Win32_ComputerSystem.Manufacturer"] = "Someone Else";
  }});
  KavroLedManager mgr(machine_platform(os::open_kavro_interface()));
  kvapi::LedConfig conf;
  EXPECT_EQ(mgr.read_led_config(conf), -2);
}

}  // namespace
}  // namespace kavro::led
