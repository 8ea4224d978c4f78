/*
 * Checks facts read through WMI (system names, BIOS version, CPU brand), the HwSchMode registry
 * setting and the CPU die kind read from PCI config space. Tests plant WMI properties, registry
 * values or config bytes in the emulated machine, then call the function and compare its output.
 * API faults are planted by function name and make one call fail, after which calls work again.
 */
#include "kavro/os/wmi_facts.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "storage_host.h"

using namespace kavro::os;
using namespace storage_test;
using kavro::emu::win32::ApiFaults;

namespace {

class WmiFactsTest : public StorageHostTest {
 protected:
  WmiFactsTest() : StorageHostTest(1, 64ull << 20) {}
  // Registry key that holds HwSchMode, as the storage stack's registry calls expect it.
  const std::string key_ = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
};

// Four keys are mapped to a WMI class and property of another name. "SystemFamily" has no such
// alias and is used directly as the property name.
TEST_F(WmiFactsTest, SystemFactsByKey) {
  stack_->set_wmi("Win32_ComputerSystem", "Manufacturer", "Acme");
  stack_->set_wmi("Win32_ComputerSystem", "Model", "R-2000");
  stack_->set_wmi("Win32_ComputerSystem", "SystemFamily", "Rack");
  stack_->set_wmi("Win32_ComputerSystemProduct", "Version", "Rev B");
  stack_->set_wmi("Win32_BIOS", "SMBIOSBIOSVersion", "2.4.1");
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"sys_vendor", "Acme"},
               {"product_name", "R-2000"},
               {"product_version", "Rev B"},
               {"bios_version", "2.4.1"},
               {"SystemFamily", "Rack"}};
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(0, get_sysinfo(value, c.key)) << c.key;
    EXPECT_EQ(c.value, value) << c.key;
  }
}

// A result of 0 does not prove that the value was filled: with no object or no such property the
// caller's old text stays, so callers should clear it or preset a default.
TEST_F(WmiFactsTest, QueryWithoutObjectsLeavesTheValue) {
  stack_->remove_wmi_class("Win32_BIOS");
  std::string value = "before";
  EXPECT_EQ(0, get_sysinfo(value, "bios_version"));
  EXPECT_EQ("before", value);
  // A property the object lacks leaves it as well.
  EXPECT_EQ(0, get_sysinfo(value, "NoSuchProperty"));
  EXPECT_EQ("before", value);
}

TEST_F(WmiFactsTest, EveryQuerySetsUpComAgain) {
  std::string value;
  for (int i = 0; i < 3; ++i) {
    // Cleared in each round, since a query that finds nothing would leave the text of the round
    // before.
    value.clear();
    EXPECT_EQ(0, get_sysinfo(value, "sys_vendor"));
    EXPECT_EQ("Kavro", value);
  }
}

TEST_F(WmiFactsTest, ComFailuresAreLoggedWithTheirResult) {
  LogCapture log;
  std::string value;
  // Each fault hits a different stage of the query, and each stage has its own message but the
  // same result of -1.
  ApiFaults::instance().fail("ConnectServer", 0x8004100E);
  EXPECT_EQ(-1, get_sysinfo(value, "sys_vendor"));
  // Signed 32-bit in hex: 0x8004100E is -0x7ffbeff2.
  EXPECT_TRUE(log.has("Could not connect. Error code = 0x-7ffbeff2"));
  EXPECT_TRUE(log.has("Failed to get sysinfo sys_vendor error:"));

  ApiFaults::instance().fail("CoInitializeEx", 0x80010106);
  EXPECT_EQ(-1, get_sysinfo(value, "sys_vendor"));
  EXPECT_TRUE(log.has("Failed to initialize COM library. Error code = 0x-7ffefefa"));
  ApiFaults::instance().fail("ExecQuery", 0x80041017);
  EXPECT_EQ(-1, get_sysinfo(value, "sys_vendor"));
  EXPECT_TRUE(log.has("Query for operating system name failed.. Error code = 0x-7ffbefe9"));
  ApiFaults::instance().fail("CoSetProxyBlanket", 0x80070005);
  EXPECT_EQ(-1, get_sysinfo(value, "sys_vendor"));
  EXPECT_TRUE(log.has("Could not set proxy blanket. Error code = 0x-7ff8fffb"));
  ApiFaults::instance().fail("CoCreateInstance", 0x80040154);
  EXPECT_EQ(-1, get_sysinfo(value, "sys_vendor"));
  EXPECT_TRUE(log.has("Failed to create IWbemLocator object. Error code = 0x-7ffbfeac"));
  // COM is left uninitialised after each failure: the next query works.
  EXPECT_EQ(0, get_sysinfo(value, "sys_vendor"));
}

// Leading blanks are not trimmed, and a brand of 48 characters comes back without losing its last
// one.
TEST_F(WmiFactsTest, CpuBrandIsTakenUnchanged) {
  stack_->set_wmi("CPU", "Brand", "  Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
  EXPECT_EQ("  Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz", get_cpu_brand());
  std::string longest(48, 'x');
  stack_->set_wmi("CPU", "Brand", longest);
  EXPECT_EQ(longest, get_cpu_brand());
}

TEST_F(WmiFactsTest, HwSchModeAlreadyOnIsLeftAlone) {
  // Starts as true, so the function has to write false itself when there is nothing to do.
  bool changed = true;
  set_hwsch_mode(changed);
  EXPECT_FALSE(changed);
  // An empty journal shows that the value was not written again.
  EXPECT_TRUE(stack_->journal().empty());
}

// A missing value is created and a "1" is raised to "2"; both count as a change.
TEST_F(WmiFactsTest, HwSchModeIsCreatedOrSet) {
  stack_->remove_registry_value(key_, "HwSchMode");
  bool changed = false;
  set_hwsch_mode(changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ("2", stack_->registry_value(key_, "HwSchMode").value_or(""));

  stack_->set_registry_value(key_, "HwSchMode", "1");
  set_hwsch_mode(changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ("2", stack_->registry_value(key_, "HwSchMode").value_or(""));
}

TEST_F(WmiFactsTest, HwSchModeWriteFailures) {
  LogCapture log;
  stack_->set_registry_value(key_, "HwSchMode", "1");
  bool changed = true;
  // Writing the value fails here and opening the key fails further down; both end with changed
  // false and a logged code.
  ApiFaults::instance().fail("RegSetValueExW", 5);
  set_hwsch_mode(changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(log.has("Failed to set reg HwSchMode. rc=5"));
  ApiFaults::instance().fail("RegCreateKeyExW", 5);
  set_hwsch_mode(changed);
  EXPECT_FALSE(changed);
  EXPECT_TRUE(log.has("Failed to open reg HwSchMode. rc=5"));
  // After both failures the old value is still in place.
  EXPECT_EQ("1", stack_->registry_value(key_, "HwSchMode").value_or(""));
}

}  // namespace

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/driver/pci_config_space.h"

namespace {

TEST_F(WmiFactsTest, CpuDieKindFromTheUncoreRegister) {
  auto handle = kavro::os::open_kavro_interface();
  ASSERT_TRUE(handle);
  // Preset to a text the function never gives here, so "none" must have been written by the call.
  std::string sku = "unset";
  EXPECT_EQ(0, get_cpu_sku(handle, sku));
  // 0xFF has its top two bits set just like 0xC0, yet it must not be reported as "xcc".
  EXPECT_EQ("none", sku);  // no such function: the read gives 0xFF

  auto space = std::make_shared<kavro::emu::PciConfigSpace>();
  // The address is 0000:ff:1e.3, and the function reads its byte at 0x94.
  host_.machine()->part<kavro::emu::EmuDriver>("driver")->add_pci_function(0xFF1E03, space);
  for (auto [byte, text] : {std::pair{0xC0, "xcc"}, std::pair{0x40, "mcc"}, std::pair{0x80, "none"}}) {
    space->raw_write(0x94, {static_cast<std::uint8_t>(byte)});
    EXPECT_EQ(0, get_cpu_sku(handle, sku));
    EXPECT_EQ(text, sku) << byte;
  }
  // A null handle is no error either: the result is 0 and the kind is "none".
  EXPECT_EQ(0, get_cpu_sku(nullptr, sku));
  EXPECT_EQ("none", sku);
}

}  // namespace
