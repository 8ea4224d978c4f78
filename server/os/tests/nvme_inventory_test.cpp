/*
 * Tests the inventory that turns the disks Windows shows into NVMe subsystems, and the search for
 * a virtual drive's disk by NQN. list_nvme_disks fills two maps that belong together: subsystems
 * by NQN, and an index from a disk's WWID to its NQN and namespace number. A disk is listed only
 * while Windows shows it and its controller is found on the inbox driver. The virtual drive search
 * compares disk identifiers with the NQN; its disks are made either directly in the emulated stack
 * or through the driver's own requests.
 */
#include "kavro/os/nvme_inventory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kavro/os/driver_requests.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/os/nvme_binding.h"
#include "log_capture.h"
#include "storage_host.h"

using namespace kavro::os;
using namespace kavro::driver;
using namespace storage_test;

namespace {

class NvmeInventoryTest : public StorageHostTest {
 protected:
  NvmeInventoryTest() : StorageHostTest(3, 96ull << 20) {}
};

TEST_F(NvmeInventoryTest, OneSubsystemPerNamespaceDisk) {
  NvmeDiskList list;
  ASSERT_EQ(0, list_nvme_disks(list));
  ASSERT_EQ(3u, list.subsystems.size());
  const NvmeSubsysInfo& s = list.subsystems.at(nqn(1));
  EXPECT_EQ(nqn(1), s.nqn);
  EXPECT_EQ("Kavro Emulated NVMe", s.model);  // the disk's product id
  // Serial and firmware revision keep their trailing blanks, while the model has none.
  EXPECT_EQ("EMU00000002         ", s.serial);
  EXPECT_EQ("1.0     ", s.fw_rev);
  ASSERT_EQ(1u, s.namespaces.size());
  const NvmeNsInfo& ns = s.namespaces.at(1);
  EXPECT_EQ("ns", ns.name);
  EXPECT_EQ(1, ns.nsid);
  EXPECT_EQ("eui.002538B000000002", ns.wwid);
  EXPECT_EQ(96ull << 20, ns.size);
  EXPECT_EQ(stack_->nvme_disk_path("nvme1"), ns.path);
  ASSERT_EQ(1u, s.controllers.size());
  // The key is the fixed text "ctrl", so a subsystem holds one controller here and a second disk
  // with the same NQN replaces it.
  const NvmeCtrlInfo& c = s.controllers.at("ctrl");
  EXPECT_EQ("0000:11:00.0", c.address);
  EXPECT_EQ("pcie", c.transport);
  // This is the disk's path, not that of the controller's own interface.
  EXPECT_EQ(stack_->nvme_disk_path("nvme1"), c.path);
  EXPECT_EQ(0, c.numa_node);
  EXPECT_EQ("0000:11:00.0", s.first_ctrl_address());
  EXPECT_EQ(0, s.first_ctrl_numa_node());
  EXPECT_FALSE(s.has_no_pcie_ctrl());
  // The pair holds the two keys needed to reach the namespace: first into subsystems, then into
  // namespaces.
  EXPECT_EQ((std::pair<std::string, int>{nqn(1), 1}), list.index.at("eui.002538B000000002"));
}

TEST_F(NvmeInventoryTest, ControllersHeldByTheKernelDriverAreNotListed) {
  // A bound controller's disk disappears from Windows, so with all three bound there is nothing to
  // list. That is an empty result, not an error.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, kavro_os_nvme_bind(nqn(i)));
  NvmeDiskList list;
  EXPECT_EQ(0, list_nvme_disks(list));
  EXPECT_TRUE(list.subsystems.empty());
  EXPECT_TRUE(list.index.empty());
}

TEST_F(NvmeInventoryTest, DiskWhoseControllerIsNotFoundIsLeftOut) {
  LogCapture log;
  // The controller's interface goes inactive: no inbox controller carries the NQN.
  kavro::emu::win32::DeviceRegistry::instance().set_interface_active(
      "nvme2.ctrl", multibyte_to_wide(stack_->nvme_controller_path("nvme2").c_str(), CP_UTF8), false);
  NvmeDiskList list;
  // One disk that cannot be placed does not fail the call: it is logged and skipped, and the other
  // two are still listed.
  EXPECT_EQ(0, list_nvme_disks(list));
  EXPECT_EQ(2u, list.subsystems.size());
  EXPECT_FALSE(list.subsystems.count(nqn(2)));
  EXPECT_TRUE(log.has("Failed to get slot bdf: " + nqn(2)));
}

TEST_F(NvmeInventoryTest, TwoDisksWithOneNqnShareOneEntry) {
  std::string shared = nqn(0);
  stack_->edit_nvme("nvme1", [&](std::uint8_t* ctrl, std::uint8_t*, std::uint8_t*) {
    // Clears the whole field first, so nothing of the old name can follow the shared one.
    std::memset(ctrl + 768, 0, 256);
    std::memcpy(ctrl + 768, shared.data(), shared.size());
  });
  NvmeDiskList list;
  ASSERT_EQ(0, list_nvme_disks(list));
  EXPECT_EQ(2u, list.subsystems.size());
  const NvmeSubsysInfo& s = list.subsystems.at(shared);
  // The disk later in path order wins the namespace and controller entries.
  std::string later = std::max(stack_->nvme_disk_path("nvme0"), stack_->nvme_disk_path("nvme1"));
  EXPECT_EQ(later, s.namespaces.at(1).path);
  EXPECT_EQ(later, s.controllers.at("ctrl").path);
  // Both WWIDs stay in the index although one namespace entry is left, so the earlier disk's WWID
  // now leads to the later disk's path.
  EXPECT_EQ((std::pair<std::string, int>{shared, 1}), list.index.at("eui.002538B000000001"));
  EXPECT_EQ((std::pair<std::string, int>{shared, 1}), list.index.at("eui.002538B000000002"));
}

TEST(NvmeSubsysInfoTest, EmptyControllerMap) {
  NvmeSubsysInfo s;
  // An empty map has no first controller to read, so the answers are an empty address and node -1.
  EXPECT_EQ("", s.first_ctrl_address());
  EXPECT_EQ(-1, s.first_ctrl_numa_node());
  EXPECT_TRUE(s.has_no_pcie_ctrl());
  s.controllers["ctrl"] = NvmeCtrlInfo{"ctrl", "0000:01:00.0", "tcp", "", 1};
  // The transport text decides, not the address: a PCI address together with "tcp" still counts as
  // no PCIe controller.
  EXPECT_TRUE(s.has_no_pcie_ctrl());
  s.controllers["ctrl"].transport = "pcie";
  EXPECT_FALSE(s.has_no_pcie_ctrl());
}

// Texts match when they are equal, when they differ only in the first character, or when the
// wanted text follows exactly 12 characters. "t10.", KAVRO and three blanks are 4 + 5 + 3 = 12;
// with one blank less the name comes after 11 and is not found.
TEST(WwidMatchTest, Rules) {
  struct Case {
    const char* found;
    const char* wanted;
    bool match;
  } cases[] = {
      {"nqn.2024-01.org.kavro:vd1", "nqn.2024-01.org.kavro:vd1", true},
      {"iqn.2024-01.org.kavro:vd1", "nqn.2024-01.org.kavro:vd1", true},   // differs only in its first character
      {"i", "", false},                                                   // empty wanted text fails that rule
      {"t10.KAVRO   nqn.2024-01.org.kavro:vd1", "nqn.2024-01.org.kavro:vd1", true},  // any 12 characters, then it
      {"t10.KAVRO  nqn.2024-01.org.kavro:vd1", "nqn.2024-01.org.kavro:vd1", false},
      {"eui.1234", "fui.1234", false},  // shorter than 12, differs beyond its first character
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, wwid_match(c.found, c.wanted)) << c.found << " / " << c.wanted;
}

TEST_F(NvmeInventoryTest, VirtualDriveDiskLookup) {
  DiskSpec vd;
  vd.name = "vd0_1";
  vd.vendor = "KAVRO";
  vd.model = "Virtual Drive";
  vd.friendly_name = "KAVRO Virtual Drive";
  vd.size = 1 << 20;
  // The vendor is padded to eight characters. With "t10." in front, as in WwidMatchTest, the NQN
  // follows 12 characters, where the match looks for it.
  vd.identifiers = {ident(1, bytes_of("KAVRO   nqn.2024-01.org.kavro:dg0vd1"))};
  std::uint32_t number = 0;
  ASSERT_EQ(0, stack_->add_disk(vd, &number));

  std::string text;
  get_vd_physicaldrive("nqn.2024-01.org.kavro:dg0vd1", text);
  EXPECT_EQ("\\\\.\\PHYSICALDRIVE" + std::to_string(number), text);
  // Cleared before each search, so a result left from the one before cannot pass for a new one.
  text.clear();
  get_vd_physicaldrive("nqn.2024-01.org.kavro:dg0vd2", text);
  // No match gives this text rather than an empty one, so a caller has to compare with it before
  // using the result as a path.
  EXPECT_EQ("N/A", text);

  // The number cannot be read: the disk's interface path.
  LogCapture log;
  kavro::emu::win32::DeviceRegistry::instance().fail_next("vd0_1", IOCTL_STORAGE_GET_DEVICE_NUMBER);
  text.clear();
  get_vd_physicaldrive("nqn.2024-01.org.kavro:dg0vd1", text);
  EXPECT_EQ(stack_->disk_path("vd0_1"), text);
  EXPECT_TRUE(log.has("error: 31"));
}

}  // namespace

// The virtual drive's disk as the kernel driver makes it: created and removed
// through the driver's own requests, found by the NQN given at creation.
TEST_F(NvmeInventoryTest, VirtualDriveDiskMadeByTheDriverIsFoundByItsNqn) {
  DriverHandle h = open_kavro_interface();
  ASSERT_TRUE(is_valid_handle(h));
  // The group has to exist before the VD that names it in dg_id; at the end they are destroyed in
  // the reverse order.
  ASSERT_EQ(0, kavro_drv_dg_create(h, DgCreatePayload{4096, 0, 0}));
  // Zeroed here because the NQN is copied below without its terminating zero.
  VdCreatePayload vd{};
  vd.first_block = 0;
  vd.blocks = 256;
  vd.dg_id = 0;
  vd.vd_id = 3;
  const std::string vd_nqn = "nqn.2024-01.org.kavro:dg0vd3";
  std::memcpy(vd.nqn, vd_nqn.data(), vd_nqn.size());
  ASSERT_EQ(0, kavro_drv_vd_create(h, vd));

  // The disk's name is built from the group and VD numbers, here 0 and 3.
  const auto number = stack_->disk_number("vd0_3");
  ASSERT_TRUE(number.has_value());
  std::string text;
  get_vd_physicaldrive(vd_nqn, text);
  EXPECT_EQ("\\\\.\\PHYSICALDRIVE" + std::to_string(*number), text);
  // Another group's or VD's NQN does not pick this disk.
  text.clear();
  get_vd_physicaldrive("nqn.2024-01.org.kavro:dg0vd4", text);
  EXPECT_EQ("N/A", text);

  // Once the driver destroys the VD its disk is gone.
  ASSERT_EQ(0, kavro_drv_vd_destroy(h, vd_key(0, 3)));
  text.clear();
  get_vd_physicaldrive(vd_nqn, text);
  EXPECT_EQ("N/A", text);
  EXPECT_EQ(0, kavro_drv_dg_destroy(h, 0));
}
