// Every kind of drive brought up through the platform layer alone, on the
// emulated machine: the driver port with no stand-in for Windows, so the
// controller moves, disk listings, identity queries and raw transfers are the
// platform layer's own against the emulated storage stack.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/image_file.h"
#include "kavro/emu/temp_host.h"
#include "kavro/os/kavro_handle.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/storage/disk_drives.h"
#include "kavro/server/ports/driver_pd_platform.h"
#include "kavro/storage/physical_drive.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

// The NVMe drives have 1 GiB and the SCSI disk 512 MiB, so a size taken from the wrong kind of
// disk would show.
constexpr uint64_t DRIVE_SIZE = 1ull << 30;
constexpr uint64_t SCSI_SIZE = 512ull << 20;
// Text form of the identifier bytes that the fixture gives the SAS disk; the two must be changed
// together.
const char* const SCSI_WWID = "naa.5000C5001A2B3C4D";

// Sets up two NVMe drives and one SAS disk on an emulated host, with a drive context whose
// platform is the real driver port.
class PdPlatformWiring : public ::testing::Test {
 protected:
  PdPlatformWiring() {
    // The host is a member, so it is already running when the constructor body asks for the
    // current stack.
    stack = emu::storage::StorageStack::current();
    emu::storage::DiskSpec spec;
    spec.name = "sas0";
    spec.model = "Emulated SAS";
    spec.size = SCSI_SIZE;
    // The fixture keeps the image too, so a test can read the disk's bytes without going through
    // the drive.
    sas_image = emu::ImageFile::open(host.root() + "/sas0.img", SCSI_SIZE);
    spec.image = sas_image;
    emu::storage::Identifier naa;
    naa.type = 3;  // NAA
    naa.bytes = {0x50, 0x00, 0xC5, 0x00, 0x1A, 0x2B, 0x3C, 0x4D};
    spec.identifiers = {naa};
    // A constructor cannot use the ASSERT forms, which return from the function, so a failure here
    // is recorded and the test still runs.
    EXPECT_EQ(stack->add_disk(spec), 0);
    ctx = rig.ctx();
    ctx.platform = std::make_shared<server::DriverPdPlatform>(os::open_kavro_interface());
  }

  const emu::HostDevice& dev(int i) const { return host.machine()->description().devices[i]; }

  // Must stay declared before drv, whose initializer calls host.machine(); members are initialized
  // in declaration order.
  emu::TempHost host{{.nvme_count = 2, .nvme_size = DRIVE_SIZE}};
  std::shared_ptr<emu::storage::StorageStack> stack;
  std::shared_ptr<emu::ImageFile> sas_image;
  std::shared_ptr<emu::EmuDriver> drv = host.machine()->part<emu::EmuDriver>("driver");
  PdRig rig;
  PdContext ctx;
};

// Creating the drive is what moves the controller: the stack names "inbox" as its driver before
// and "kavro" after.
TEST_F(PdPlatformWiring, NvmeDriveTakesItsControllerFromTheInboxDriver) {
  const auto& d = dev(0);
  // Checked first, since otherwise the later "kavro" would not prove that a move took place.
  ASSERT_EQ(stack->nvme_driver(d.name), "inbox");
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(0, kvapi::PDT_NVME_PCI, d.nqn));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(stack->nvme_driver(d.name), "kavro");
  ASSERT_TRUE(drv->controller(d.nqn)->held);
  EXPECT_EQ(pd->instance(), drv->controller(d.nqn)->instance);
  // The drive counts 512-byte sectors while usable_size works in bytes.
  EXPECT_EQ(pd->nr_sects() * 512, emu::usable_size(DRIVE_SIZE));
  // The controller's own interface on the kernel driver, and its PCI places.
  EXPECT_EQ(pd->devpath(), stack->nvme_controller_path(d.name));
  EXPECT_EQ(pd->slot_bdf(), d.port_addr);
  EXPECT_EQ(pd->dev_bdf(), d.pci_addr);
}

TEST_F(PdPlatformWiring, NvmeDriveOfAnUnknownNqnEndsMissing) {
  ctx.platform = std::make_shared<server::DriverPdPlatform>(os::open_kavro_interface(), nullptr);
  // No controller carries the NQN: binding fails at once, without the retries.
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(0, kvapi::PDT_NVME_PCI, "nqn.2014-08.org.example:none"));
  // Creation still returns an object for a drive that is not found; the failure shows in its
  // state.
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
}

// The WWID is resolved to the disk's path, and the driver instance is of the BLOCK kind, unlike
// the NVMe case, where the controller itself is held.
TEST_F(PdPlatformWiring, ScsiDriveFoundByWwidBecomesADriverBlockDevice) {
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(1, kvapi::PDT_SCSI, SCSI_WWID));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->devpath(), stack->disk_path("sas0"));
  EXPECT_EQ(pd->model(), "Emulated SAS");
  EXPECT_EQ(pd->nr_sects(), disk_usable_sectors(SCSI_SIZE, 0));
  EXPECT_FALSE(pd->is_slow_media());
  ASSERT_TRUE(drv->instance(pd->instance()));
  EXPECT_EQ(drv->instance(pd->instance())->kind, emu::EmuDriver::InstanceKind::BLOCK);
}

TEST_F(PdPlatformWiring, ScsiDriveOfAnUnknownWwidEndsMissing) {
  // Differs from SCSI_WWID only in the last digit, 4E for 4D, so a match on part of the identifier
  // would fail this test.
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(1, kvapi::PDT_SCSI, "naa.5000C5001A2B3C4E"));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
}

// Here the configured id carries the disk path itself after "kavro.blk:", so no identifier lookup
// is needed to name the disk.
TEST_F(PdPlatformWiring, BlockDeviceDriveOverTheDiskPathAndItsMetadataOnTheDisk) {
  const std::string path = stack->disk_path("sas0");
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(2, kvapi::PDT_GENERIC_BLK, "kavro.blk:" + path));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->devpath(), path);
  EXPECT_EQ(pd->nr_sects(), disk_usable_sectors(SCSI_SIZE, 0));
  ASSERT_TRUE(drv->instance(pd->instance()));
  EXPECT_EQ(drv->instance(pd->instance())->kind, emu::EmuDriver::InstanceKind::BLOCK);

  // A configuration copy goes through the platform layer's raw transfers onto
  // the disk, right behind the usable sectors, and reads back.
  kvapi::KavroConfig conf;
  conf.set_config_epoch(7);
  conf.set_uuid_low(0x2000000000000031ULL);
  conf.set_uuid_high(0x2000000000000032ULL);
  const std::string bytes = conf.SerializeAsString();
  // The argument order differs between the two calls: make_meta_header takes the low half of the
  // uuid first, check_metadata the high half.
  ASSERT_EQ(pd->write_config_copy(make_meta_header(conf.uuid_low(), conf.uuid_high(), bytes, 7), bytes), 0);
  EXPECT_EQ(pd->check_metadata(7, conf.uuid_high(), conf.uuid_low()), 0);
  char magic[16] = {};
  // Reads the image directly at the first byte after the usable sectors. The 16 bytes compared are
  // the 15 characters of the text and its terminating zero.
  ASSERT_EQ(sas_image->read(pd->nr_sects() * 512, magic, sizeof(magic)), 0);
  EXPECT_EQ(std::memcmp(magic, "KavroTech Magic", 16), 0);
}

TEST_F(PdPlatformWiring, FabricDriveFoundThroughTheNamespaceIndex) {
  const auto& d = dev(1);
  os::NvmeDiskList list;
  ASSERT_EQ(os::list_nvme_disks(list), 0);
  // The WWID comes from the live inventory because the fixture sets none for NVMe drives.
  // Namespace 1 of the second device is used.
  const std::string wwid = list.subsystems.at(d.nqn).namespaces.at(1).wwid;
  auto pd = KavroPhysicalDrive::create_drive(ctx, pd_conf(3, kvapi::PDT_NVME_FABRIC, wwid));
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->devpath(), stack->nvme_disk_path(d.name));
  EXPECT_EQ(pd->nr_sects(), disk_usable_sectors(DRIVE_SIZE, 0));
  // The drive is reached through its namespace's disk, so the driver holds a block instance.
  EXPECT_EQ(drv->instance(pd->instance())->kind, emu::EmuDriver::InstanceKind::BLOCK);
}

// Checks the storage-side copy of the inventory, then uses the same platform to resolve one NQN
// and one WWID to a path and type.
TEST_F(PdPlatformWiring, InventoryConversionKeepsTransportsNamespacesAndIndex) {
  server::DriverPdPlatform platform(os::open_kavro_interface());
  NvmeDiskList list;
  ASSERT_EQ(platform.list_nvme_disks(&list), 0);
  // Two NVMe drives give two subsystems; the SAS disk is not among them.
  ASSERT_EQ(list.subsystems.size(), 2u);
  const auto& s = list.subsystems.at(dev(0).nqn);
  EXPECT_EQ(s.transports, std::vector<std::string>{"pcie"});
  ASSERT_EQ(s.namespaces.size(), 1u);
  const auto& ns = s.namespaces.at(1);
  EXPECT_EQ(ns.size_bytes, DRIVE_SIZE);
  EXPECT_EQ(ns.disk_path, stack->nvme_disk_path(dev(0).name));
  ASSERT_TRUE(list.ns_index.count(ns.wwid));
  // The index leads from a WWID back to the pair of subsystem NQN and namespace id, here 1.
  EXPECT_EQ(list.ns_index.at(ns.wwid), std::make_pair(dev(0).nqn, 1u));

  std::string path;
  int type = 0;
  ASSERT_EQ(KavroPhysicalDrive::resolve_pd_guid(platform, dev(0).nqn, &path, &type, nullptr), 0);
  EXPECT_EQ(type, kvapi::PDT_NVME_PCI);
  EXPECT_EQ(path, stack->nvme_disk_path(dev(0).name));
  // Reuses path and type, so both must be overwritten for the checks below to pass.
  ASSERT_EQ(KavroPhysicalDrive::resolve_pd_guid(platform, SCSI_WWID, &path, &type, nullptr), 0);
  EXPECT_EQ(type, kvapi::PDT_SCSI);
  EXPECT_EQ(path, stack->disk_path("sas0"));
}

}  // namespace
}  // namespace kavro::storage
