/*
 * Drives of each kind are created through the factory from a configuration entry, against a
 * platform double that holds the disks and records calls. Creation looks up the device, checks its
 * size and registers it. A step that fails leaves a drive object in the missing state, not a null
 * pointer. Destruction and hot removal undo the registration, which the tests see in the recorded
 * calls. Disks must be added to the platform before the drive is created, since the lookup happens
 * during creation.
 */
#include "kavro/storage/disk_drives.h"

#include <gtest/gtest.h>

#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

constexpr uint64_t GIB = 1ull << 30;

// Both maps have to agree: the index leads from the WWID to the subsystem and namespace number,
// and the entry is then found there. The size given here is separate from the disk's own, so
// callers also add "fabric#disk3" as a disk.
void add_fabric(testing::FakePlatform& p, const std::string& wwid, uint64_t size) {
  NvmeSubsysInfo s;
  s.nqn = "nqn.2014-08.org.emu:tcp1";
  s.model = "Emu Fabric NS";
  s.transports = {"tcp"};
  s.namespaces[3] = {wwid, size, "fabric#disk3"};
  p.nvme_list.subsystems[s.nqn] = s;
  p.nvme_list.ns_index[wwid] = {s.nqn, 3};
}

TEST(DiskKinds, EachKindBuiltFromItsConfigurationEntry) {
  PdRig rig;
  auto& p = *rig.platform;
  // A SCSI drive is found in steps, from the WWID to a path and from the path to model and size. A
  // generic block drive carries its path in the identifier after "kavro.blk:".
  p.scsi_paths["naa.5000c500a1b2c3d4"] = "scsi#disk1";
  p.scsi_models["scsi#disk1"] = "EmuSCSI";
  p.add_disk("scsi#disk1", GIB);
  p.add_disk("/dev/b0", GIB);
  add_fabric(p, "eui.0003", GIB);
  p.add_disk("fabric#disk3", GIB);

  struct Case {
    kvapi::PhysicalDriveType type;
    std::string guid;
    std::string devpath;
    std::string model;
    uint64_t nr_sects;
  } cases[] = {
      {kvapi::PDT_SCSI, "naa.5000c500a1b2c3d4", "scsi#disk1", "EmuSCSI", 1966080},
      {kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/b0", "/dev/b0", "KAVRO_Generic_Blk", 1966080},
      {kvapi::PDT_NVME_FABRIC, "eui.0003", "fabric#disk3", "Emu Fabric NS", 1966080},
      {kvapi::PDT_FAKE, "kavro.fake:9", "kavrodev:fake4", "KAVRO_Fake_PD", 1ull << 31},
  };
  int pd_id = 1;
  for (const auto& c : cases) {
    // The drive is released at the end of each pass, yet numbers go on from 0 to 3, so a freed
    // number is not handed out again here. The sector count of 1966080 is 1 GiB less 64 MiB, in
    // units of 512 bytes.
    auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(pd_id, c.type, c.guid));
    ASSERT_NE(pd, nullptr) << c.guid;
    EXPECT_EQ(pd->pd_type(), c.type);
    EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD) << c.guid;
    EXPECT_EQ(pd->instance(), pd_id - 1) << c.guid;
    EXPECT_EQ(pd->devpath(), c.devpath);
    EXPECT_EQ(pd->model(), c.model);
    EXPECT_EQ(pd->serial(), "N/A");
    EXPECT_EQ(pd->nr_sects(), c.nr_sects) << c.guid;
    EXPECT_EQ(pd->nrq(), 65);
    EXPECT_EQ(pd->qlen(), 9);
    EXPECT_EQ(pd->lba_shift(), 9);
    EXPECT_FALSE(pd->is_slow_media());
    EXPECT_EQ(pd->get_doorbell_stride(), 4u);
    // The fake kind has no device to register. It only takes a number, which is why the end of the
    // test expects three blk_destroy calls and one free_id.
    if (c.type != kvapi::PDT_FAKE) {
      EXPECT_EQ(p.count("blk_create " + c.devpath + " 65"), 1u) << c.guid;
    }
    ++pd_id;
  }
  // Every kind released what it registered.
  EXPECT_EQ(p.count("blk_destroy"), 3u);
  EXPECT_EQ(p.count("free_id 3"), 1u);
}

// 128 MiB is the smallest size accepted and leaves 64 MiB, or 131072 sectors; one byte less is
// refused. A restriction in sectors is rounded down to a multiple of 8, so 100 gives 96 and 1003
// gives 1000. A disk end that is not on a 4 KiB boundary is rounded down, so 4095 extra bytes add
// nothing and 4096 add 8 sectors.
TEST(DiskKinds, SizeRuleTable) {
  struct Case {
    uint64_t size;
    uint64_t restricted;
    bool up;
    uint64_t sects;
  } cases[] = {
      {134217728, 0, true, 131072},
      {134217727, 0, false, 0},
      {GIB, 100, true, 96},
      {GIB, 1003, true, 1000},
      {GIB + 4095, 0, true, 1966080},  // area starts 64 MiB before the 4 KiB-aligned end
      {GIB + 4096, 0, true, 1966088},
  };
  for (const auto& c : cases) {
    PdRig rig;
    rig.platform->add_disk("/dev/s", c.size);
    auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/s", 0,
                                                                  c.restricted));
    EXPECT_EQ(pd->state() != kvapi::PDS_MISSING, c.up) << c.size;
    if (c.up) EXPECT_EQ(pd->nr_sects(), c.sects) << c.size << " " << c.restricted;
    else EXPECT_EQ(rig.platform->count("blk_create"), 0u);
  }
}

// The timeout is rounded up to whole seconds with one attempt for each, so 3500 ms gives 4. A
// timeout of 0 still tries once.
TEST(DiskKinds, BlockDeviceWaitsUpToItsTimeout) {
  struct Case {
    uint32_t timeout_ms;
    size_t attempts;
  } cases[] = {{3500, 4}, {1000, 1}, {0, 1}};
  for (const auto& c : cases) {
    PdRig rig;
    auto pd = KavroPhysicalDrive::create_drive(
        rig.ctx(), pd_conf(1, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/absent", 0, 0, c.timeout_ms));
    EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
    EXPECT_EQ(rig.platform->count("get_dev_size"), c.attempts) << c.timeout_ms;
    // There is one wait for each attempt, the last one included. The platform double only counts
    // them.
    EXPECT_EQ(static_cast<size_t>(rig.platform->sleeps), c.attempts);
  }
}

TEST(DiskKinds, RegistrationFailureOrBadNumberLeavesDriveMissing) {
  PdRig rig;
  rig.platform->add_disk("/dev/b0", GIB);
  rig.platform->blk_create_rc = -5;
  auto a = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/b0"));
  EXPECT_EQ(a->state(), kvapi::PDS_MISSING);
  rig.platform->blk_create_rc = 0;
  // Registration succeeds but returns a number the drive cannot use. The drive must give 40 back
  // and keep no number, or the device would stay registered with no owner.
  rig.platform->blk_forced_id = 40;
  auto b = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(2, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/b0"));
  EXPECT_EQ(b->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(b->instance(), -1);
  EXPECT_EQ(rig.platform->count("blk_destroy 40"), 1u);
}

TEST(DiskKinds, InternalIoAndHotRemoval) {
  PdRig rig;
  rig.platform->add_disk("/dev/b0", GIB);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/b0"));
  EXPECT_EQ(pd->flush(), -1);  // flush is not a disk request
  EXPECT_EQ(pd->dealloc(), PD_ERR_NOT_SUPPORTED);
  bool vwc = true;
  EXPECT_EQ(pd->get_vwc(&vwc), PD_ERR_NOT_SUPPORTED);
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(pd->instance(), -1);
  // The second removal is reported as already done and does not unregister again, which the single
  // blk_destroy confirms.
  EXPECT_EQ(pd->hot_removed(), PD_ERR_ALREADY);
  EXPECT_EQ(rig.platform->count("blk_destroy"), 1u);
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // Plugging in registers the device anew and brings a new number, 1 instead of 0, so a number
  // kept from before the removal no longer fits.
  EXPECT_EQ(pd->instance(), 1);
}

TEST(DiskKinds, ScsiLedAndRelease) {
  PdRig rig;
  rig.platform->scsi_paths["t10.EMU"] = "scsi#2";
  rig.platform->add_disk("scsi#2", GIB);
  {
    // The inner scope ends the drive's life, so the LED release and the unregistering can be
    // checked after it.
    auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_SCSI, "t10.EMU"));
    EXPECT_EQ(rig.led->ops, std::vector<std::string>{"update 7"});
    bool vwc = true;
    EXPECT_EQ(pd->get_vwc(&vwc), 0);
    // The value starts as true to show that the SCSI kind really writes false and does not just
    // return 0.
    EXPECT_FALSE(vwc);
    EXPECT_EQ(pd->disable_vwc(false), 0);
    EXPECT_EQ(pd->dealloc(), PD_ERR_NOT_SUPPORTED);
  }
  EXPECT_EQ(rig.led->ops.back(), "release");
  EXPECT_EQ(rig.platform->count("blk_destroy 0"), 1u);
  // An unknown WWID leaves the drive missing.
  auto gone = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(2, kvapi::PDT_SCSI, "t10.GONE"));
  EXPECT_EQ(gone->state(), kvapi::PDS_MISSING);
}

TEST(DiskKinds, FabricDeallocAndWriteCache) {
  PdRig rig;
  add_fabric(*rig.platform, "eui.0003", GIB);
  rig.platform->add_disk("fabric#disk3", GIB);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_NVME_FABRIC, "eui.0003"));
  ASSERT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(rig.platform->count("os_dealloc fabric#disk3 1966080 3"), 1u);
  EXPECT_EQ(pd->disable_vwc(false), 0);
  EXPECT_TRUE(pd->flags() & kvapi::PDF_VWC_OFF);
  // The return value is not checked: the removal only sets up the missing state for the next call.
  pd->hot_removed();
  EXPECT_EQ(pd->dealloc(), 0);  // a missing fabric drive: nothing to do, no error
  auto unknown = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(2, kvapi::PDT_NVME_FABRIC, "eui.none"));
  EXPECT_EQ(unknown->state(), kvapi::PDS_MISSING);
}

// The full size is 2^31 sectors. A restriction of 0 means none, a larger one is capped at the full
// size, and a smaller one is rounded down to a multiple of 8.
TEST(FakeKind, SectorsAndOperations) {
  struct Case {
    uint64_t restricted;
    uint64_t sects;
  } cases[] = {{0, 1ull << 31}, {(1ull << 31) + 1, 1ull << 31}, {1003, 1000}, {1ull << 31, 1ull << 31}};
  for (const auto& c : cases) {
    PdRig rig;
    auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(6, kvapi::PDT_FAKE, "kavro.fake:x", 0, c.restricted));
    EXPECT_EQ(pd->nr_sects(), c.sects) << c.restricted;
    EXPECT_EQ(pd->devpath(), "kavrodev:fake6");
  }
  PdRig rig;
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(6, kvapi::PDT_FAKE, "kavro.fake:x"));
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(pd->disable_vwc(false), PD_ERR_NOT_SUPPORTED);
  EXPECT_EQ(pd->hot_plugged(), PD_ERR_NOT_SUPPORTED);
  EXPECT_EQ(pd->hot_removed(), PD_ERR_NOT_SUPPORTED);
  // Flush is refused as unsupported here, unlike the generic block kind, which gives -1. Reset
  // succeeds although there is no device behind the drive.
  EXPECT_EQ(pd->flush(), PD_ERR_NOT_SUPPORTED);
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(pd->get_numa_node(), -1);
}

}  // namespace
}  // namespace kavro::storage
