/*
 * Tests moving NVMe controllers between the Windows inbox driver and the kavro kernel driver, and
 * finding a controller's path, PCI location and NUMA node by its NQN. The controllers start on the
 * inbox driver; bind and unbind look up the device path for an NQN and then switch the driver.
 * Results are checked from several sides: the stack's driver name, the emulated driver's own
 * record and the disks Windows shows. Lookups that take a driver flag find a controller only under
 * the driver it is on at that moment.
 */
#include "kavro/os/nvme_binding.h"

#include <gtest/gtest.h>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/os/disk_identity.h"
#include "log_capture.h"
#include "storage_host.h"

using namespace kavro::os;
using namespace storage_test;

namespace {

class NvmeBindingTest : public StorageHostTest {
 protected:
  NvmeBindingTest() : StorageHostTest(3, 64ull << 20) {}

  std::shared_ptr<kavro::emu::EmuDriver> driver() { return host_.machine()->part<kavro::emu::EmuDriver>("driver"); }
  // Asks the emulated driver itself; a controller it has no record of counts as not held.
  bool held(int i) {
    auto c = driver()->controller(nqn(i));
    return c && c->held;
  }
  std::set<std::string> nvme_disks() {
    std::set<std::string> disks;
    list_disk_interfaces(disks, false, true);
    return disks;
  }
};

TEST_F(NvmeBindingTest, ControllersByDriver) {
  std::set<std::string> inbox, bound;
  EXPECT_EQ(0, kavro_os_nvme_list(inbox, false));
  EXPECT_EQ(0, kavro_os_nvme_list(bound, true));
  EXPECT_EQ(3u, inbox.size());
  EXPECT_TRUE(inbox.count(stack_->nvme_controller_path("nvme1")));
  EXPECT_TRUE(bound.empty());

  std::string path;
  // Blanks and tabs at the end of the wanted NQN do not stop it from matching.
  EXPECT_EQ(0, kavro_os_nvme_get_devpath(nqn(1) + "  \t", path, false));
  EXPECT_EQ(stack_->nvme_controller_path("nvme1"), path);
  // The controller exists but is on the other driver, which gives the same -2 as an unknown NQN.
  EXPECT_EQ(-2, kavro_os_nvme_get_devpath(nqn(1), path, true));
  EXPECT_EQ(-2, kavro_os_nvme_get_devpath("nqn.none", path, false));
}

TEST_F(NvmeBindingTest, BindAndUnbindRoundTripReachesTheDriver) {
  ASSERT_FALSE(held(1));
  ASSERT_EQ(0, kavro_os_nvme_bind(nqn(1)));
  EXPECT_EQ("kavro", stack_->nvme_driver("nvme1"));
  EXPECT_TRUE(held(1));
  EXPECT_FALSE(held(0));
  // Windows no longer shows its disk; the controller is listed on the kernel driver.
  EXPECT_FALSE(nvme_disks().count(stack_->nvme_disk_path("nvme1")));
  std::set<std::string> bound;
  kavro_os_nvme_list(bound, true);
  EXPECT_EQ(std::set<std::string>{stack_->nvme_controller_path("nvme1")}, bound);

  // Already on the kernel driver: nothing is switched.
  stack_->clear_journal();
  EXPECT_EQ(0, kavro_os_nvme_bind(nqn(1)));
  EXPECT_TRUE(stack_->journal().empty());

  ASSERT_EQ(0, kavro_os_nvme_unbind(nqn(1)));
  EXPECT_EQ("inbox", stack_->nvme_driver("nvme1"));
  EXPECT_FALSE(held(1));
  EXPECT_TRUE(nvme_disks().count(stack_->nvme_disk_path("nvme1")));
}

TEST_F(NvmeBindingTest, UnbindOfAControllerOnTheInboxDriver) {
  LogCapture log;
  // Unbind searches only the controllers on the kernel driver, so one already on the inbox driver
  // is not found. Bind differs: repeating it gives 0.
  EXPECT_EQ(-2, kavro_os_nvme_unbind(nqn(0)));
  EXPECT_TRUE(log.has("Failed to get devpath of nqn " + nqn(0)));
  EXPECT_EQ(-2, kavro_os_nvme_bind("nqn.none"));
  EXPECT_TRUE(log.has("Failed to get devpath of nqn nqn.none"));
}

TEST_F(NvmeBindingTest, NoMatchingCompatibleDriverLeavesTheController) {
  stack_->set_compatible_drivers("nvme0", {{"Standard NVM Express Controller", "C:\\Windows\\INF\\stornvme.inf"}});
  // 0 does not prove that the driver changed. With no matching driver on offer the call still
  // succeeds, so a caller that must know has to look at the controller's driver afterwards.
  EXPECT_EQ(0, kavro_os_nvme_bind(nqn(0)));
  EXPECT_EQ("inbox", stack_->nvme_driver("nvme0"));
}

TEST_F(NvmeBindingTest, InstallFailureAndPendingReboot) {
  LogCapture log;
  kavro::emu::win32::ApiFaults::instance().fail("DiInstallDevice", 5);
  EXPECT_EQ(-22, kavro_os_nvme_bind(nqn(0)));
  EXPECT_TRUE(log.has("DiInstallDevice failed: 5"));
  EXPECT_TRUE(log.has("Setting driver failed"));
  EXPECT_TRUE(log.has("bind " + nqn(0) + " failed"));

  stack_->set_reboot_required(true);
  // A switch that waits for a reboot also counts as success, although the controller is still on
  // the inbox driver.
  EXPECT_EQ(0, kavro_os_nvme_bind(nqn(0)));
  EXPECT_TRUE(log.has("Please reboot to finish!!!"));
  EXPECT_EQ("inbox", stack_->nvme_driver("nvme0"));
}

TEST_F(NvmeBindingTest, SwitchOfAnUnknownPath) {
  LogCapture log;
  // Takes the device path directly, without the NQN lookup. A path that cannot be opened gives -2,
  // a later setup failure -22.
  EXPECT_EQ(-2, bind_nvme_driver(multibyte_to_wide("\\\\?\\pci#none", CP_UTF8), true));
  EXPECT_TRUE(log.has("SetupDiOpenDeviceInterface failed"));
  kavro::emu::win32::ApiFaults::instance().fail("SetupDiBuildDriverInfoList", 13);
  EXPECT_EQ(-22, bind_nvme_driver(multibyte_to_wide(stack_->nvme_controller_path("nvme2").c_str(), CP_UTF8), true));
  EXPECT_TRUE(log.has("SetupDiBuildDriverInfoList failed: 13"));
}

TEST_F(NvmeBindingTest, UnusedControllersGoBackAtStart) {
  ASSERT_EQ(0, kavro_os_nvme_bind(nqn(0)));
  ASSERT_EQ(0, kavro_os_nvme_bind(nqn(2)));
  // The set names what is in use: nvme0 stays, nvme2 goes back, and nvme1 was never bound. The naa
  // name belongs to no controller and is passed over.
  EXPECT_EQ(0, kavro_os_nvme_unbind_unused({nqn(0), "naa.5000000000000001"}));
  EXPECT_EQ("kavro", stack_->nvme_driver("nvme0"));
  EXPECT_EQ("inbox", stack_->nvme_driver("nvme1"));
  EXPECT_EQ("inbox", stack_->nvme_driver("nvme2"));
  EXPECT_TRUE(held(0));
  EXPECT_FALSE(held(2));
}

// The packed form is segment << 24 | bus << 16 | device << 8 | function, so bus 16, device 31,
// function 7 gives 0x101F07. A text that lacks one of bus, device and function gives 0 as a whole,
// not the parts that were found.
TEST(PciLocationTest, WindowsLocationTexts) {
  struct Case {
    const char* text;
    std::uint64_t bdf;
  } cases[] = {
      {"PCI bus 3, device 0, function 0", 0x30000},
      {"PCI Segment 1 bus 59, device 0, function 0", (1ull << 24) | (59ull << 16)},
      {"PCI bus 16, device 31, function 7", (16ull << 16) | (31ull << 8) | 7},
      {"Port_#0001.Hub_#0001", 0},
      {"PCI bus 3, device 0", 0},
  };
  for (const auto& c : cases) {
    // No case expects this value, so the cases that expect 0 show that the parser writes its
    // output even for text it cannot read.
    std::uint64_t bdf = 0xDEAD;
    parse_pci_location(multibyte_to_wide(c.text, CP_UTF8), bdf);
    EXPECT_EQ(c.bdf, bdf) << c.text;
  }
}

TEST_F(NvmeBindingTest, LocationsAndNumaNodeByNqn) {
  std::uint64_t bdf = 0;
  EXPECT_EQ(0, get_bdf_by_nqn(nqn(1), bdf, false));
  EXPECT_EQ(0x110000u, bdf);  // 0000:11:00.0
  EXPECT_EQ(0, get_slot_bdf_by_nqn(nqn(1), bdf, false));
  // The slot is another PCI device than the controller: device 2 on bus 0 is 2 << 8, while the
  // controller on bus 0x11 is 0x11 << 16.
  EXPECT_EQ(0x200u, bdf);  // 0000:00:02.0
  EXPECT_EQ(-2, get_bdf_by_nqn(nqn(1), bdf, true));
  int node = -5;
  EXPECT_EQ(0, get_numa_node_by_nqn(nqn(1), node));
  EXPECT_EQ(0, node);
  ASSERT_EQ(0, kavro_os_nvme_bind(nqn(1)));
  EXPECT_EQ(0, get_bdf_by_nqn(nqn(1), bdf, true));
  EXPECT_EQ(0x110000u, bdf);
  // This lookup has no driver flag and finds the controller on either driver, before and after the
  // bind.
  EXPECT_EQ(0, get_numa_node_by_nqn(nqn(1), node));
  EXPECT_EQ(-2, get_numa_node_by_nqn("nqn.none", node));
}

}  // namespace
