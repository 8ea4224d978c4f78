// Physical drive creation, listing, description, deletion and editing over
// gRPC against the emulated machine.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kavro/base/testing/test_support.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/server/nvme_pd_caps.h"
#include "kavro/storage/state_text.h"
#include "pd_service_rig.h"

namespace kavro::server {
namespace {

using testing::PdServiceRig;

// This is the text form of the eight identifier bytes the fixture constructor gives disk sas0: 50
// 00 C5 00 1A 2B 3C 4D after the "naa." prefix. Change the two together, or requests by WWID no
// longer find the disk.
const char* const SAS_WWID = "naa.5000C5001A2B3C4D";
const char* const SYSTEM_WWID = "naa.600140550000000000000000000000AA";
// 256 MiB, used both for the disk's reported size and for its backing image, which have to agree.
constexpr uint64_t SAS_SIZE = 256ull << 20;
constexpr int EMU_NVME_QUEUES = 8;  // the emulated driver gives one I/O queue per CPU (8)

// Requests go through the gRPC stub, while the checks also look straight at the service, the
// configuration and the emulated storage stack in the same process. A test can therefore compare
// what a reply claims with the state behind it.
class PdMethods : public ::testing::Test {
 protected:
  // The rig is built before this body runs, so its host directory and storage stack are there to
  // take the extra SCSI disk. Each test thus starts with that disk present but not yet made a
  // drive.
  PdMethods() {
    emu::storage::DiskSpec spec;
    spec.name = "sas0";
    spec.model = "Emulated SAS";
    spec.size = SAS_SIZE;
    sas_image = emu::ImageFile::open(rig.host.root() + "/sas0.img", SAS_SIZE);
    spec.image = sas_image;
    emu::storage::Identifier naa;
    // In SCSI device identification, designator type 3 is NAA, which is why the identity reads
    // "naa." followed by these bytes in hex.
    naa.type = 3;
    naa.bytes = {0x50, 0x00, 0xC5, 0x00, 0x1A, 0x2B, 0x3C, 0x4D};
    spec.identifiers = {naa};
    // An ASSERT macro returns from the function it stands in and so cannot be used in a
    // constructor; a failure here is recorded and the test still runs.
    EXPECT_EQ(rig.stack->add_disk(spec), 0);
  }

  // Returns the status unchecked because many callers expect a refusal. The reply is dropped; the
  // effects of an edit are read from the drive, its configuration entry or describe().
  grpc::Status edit(int pd_id, const std::string& attr, const std::string& val) {
    grpc::ClientContext ctx;
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    return rig.stub->PhysicalDriveEdit(&ctx, req, &reply);
  }
  // The call itself has to succeed even when ids are refused: refusals come back one by one in
  // failed_pds of the reply, so callers check that list.
  kvapi::PhysicalDriveDeleteReply remove(const std::vector<uint32_t>& ids) {
    grpc::ClientContext ctx;
    kvapi::PhysicalDriveDeleteRequest req;
    for (auto id : ids) req.add_pd_ids(id);
    kvapi::PhysicalDriveDeleteReply reply;
    EXPECT_TRUE(rig.stub->PhysicalDriveDelete(&ctx, req, &reply).ok());
    return reply;
  }
  // Pass null for `out` when only the status matters. Otherwise it is overwritten whether or not
  // the call succeeded, so check the status before reading it.
  grpc::Status describe(int pd_id, kvapi::PhysicalDriveInfo* out) {
    grpc::ClientContext ctx;
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(pd_id);
    kvapi::PhysicalDriveDescribeReply reply;
    auto st = rig.stub->PhysicalDriveDescribe(&ctx, req, &reply);
    if (out) *out = reply.physical_drive();
    return st;
  }
  // All three filters are sent each time; -1 stands for no group. The status is left to the
  // caller, since a group id nobody has is an error in some combinations and not in others.
  grpc::Status list(int dg_id, bool all, bool free, kvapi::PhysicalDriveListReply* out) {
    grpc::ClientContext ctx;
    kvapi::PhysicalDriveListRequest req;
    req.set_dg_id(dg_id);
    req.set_all(all);
    req.set_free(free);
    return rig.stub->PhysicalDriveList(&ctx, req, out);
  }

  // Declared before the image so that it is constructed first; the constructor body needs its host
  // root and stack.
  PdServiceRig rig;
  // Kept so that a test can read the disk's bytes directly, even after the drive over it has been
  // deleted.
  std::shared_ptr<emu::ImageFile> sas_image;
};

TEST_F(PdMethods, CreatesNvmeDrivesFromEmulatedControllersAndListsThem) {
  auto reply = rig.create({rig.nqn(0), rig.nqn(1)});
  ASSERT_EQ(reply.pds_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& r = reply.pds(i);
    EXPECT_EQ(r.code(), 0) << r.error_message();
    EXPECT_EQ(r.error_message(), "");
    EXPECT_EQ(r.reqname(), rig.nqn(i));
    EXPECT_EQ(r.guid(), rig.nqn(i));
    EXPECT_EQ(r.pd_id(), i);
    const auto& entry = rig.config->record().pd_map_v3().at(i);
    // A refused device answers with uuid 0, so a non-zero value marks a drive that was really
    // created.
    EXPECT_NE(r.pd_uuid(), 0u);
    EXPECT_EQ(r.pd_uuid(), entry.uuid());
    EXPECT_EQ(entry.guid(), rig.nqn(i));
    EXPECT_EQ(entry.pd_type(), kvapi::PDT_NVME_PCI);
    EXPECT_EQ(entry.dg_id(), -1);
    // The controller moved from the inbox driver to the kernel driver.
    EXPECT_EQ(rig.stack->nvme_driver(rig.name(i)), "kavro");
  }
  // hold() gives a guard that lives until the end of this statement, so the service mutex is free
  // again before the next call. A named guard kept here would still hold it while the list request
  // below needs it.
  EXPECT_EQ(rig.service->hold().queues_per_pd(), EMU_NVME_QUEUES);

  kvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(list(-1, true, false, &listed).ok());
  ASSERT_EQ(listed.physical_drives_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const auto& d = listed.physical_drives(i);
    EXPECT_EQ(d.guid(), rig.nqn(i));
    EXPECT_EQ(d.pd_id(), static_cast<uint32_t>(i));
    EXPECT_EQ(d.dg_id(), -1);
    EXPECT_EQ(d.state(), kvapi::PDS_UNCONFIGURED_GOOD);
    // The last 64 MiB of the drive are metadata: 1,073,741,824 - 67,108,864 = 1,006,632,960 bytes,
    // which is 1,966,080 sectors of 512 bytes.
    EXPECT_EQ(d.sector_num() * 512, emu::usable_size(1ull << 30));
    EXPECT_EQ(d.rebuilding_dg_id(), -1);
    // No group: state 0 and all ones in the group positions.
    EXPECT_EQ(d.dg_state(), kvapi::DGS_UNKNOWN);
    EXPECT_EQ(d.sync_cur_pos(), ~0ull);
    EXPECT_EQ(d.sync_end_pos(), ~0ull);
    EXPECT_EQ(d.rebuild_end_pos(), ~0ull);
    EXPECT_EQ(d.devpath(), rig.stack->nvme_controller_path(rig.name(i)));
    EXPECT_EQ(d.uuid(), reply.pds(i).pd_uuid());
    EXPECT_FALSE(d.is_locating());
  }
  grpc::ClientContext ctx;
  kvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(rig.stub->PhysicalDriveListID(&ctx, {}, &ids).ok());
  // Compared as vectors, so the order of the ids counts as well as their values.
  EXPECT_EQ(std::vector<uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()), (std::vector<uint32_t>{0, 1}));
}

TEST_F(PdMethods, CreatesScsiBlockAndFakeDrivesAndTrimsTheRequestText) {
  // The block device goes over a disk of its own, not the SCSI drive's.
  emu::storage::DiskSpec spec;
  spec.name = "blk0";
  spec.size = SAS_SIZE;
  spec.image = emu::ImageFile::open(rig.host.root() + "/blk0.img", SAS_SIZE);
  ASSERT_EQ(rig.stack->add_disk(spec), 0);
  // The whole text, prefix included, becomes the drive's guid, and the lookup further down uses it
  // as the key.
  const std::string blk_text = "kavro.blk:" + rig.stack->disk_path("blk0");
  // The blanks and line end after the WWID are cut before the device is looked up and before the
  // name is echoed, so both reqname and guid come back without them.
  auto reply = rig.create({std::string(SAS_WWID) + " \t\r\n", blk_text, "kavro.fake:f0"});
  ASSERT_EQ(reply.pds_size(), 3);
  EXPECT_EQ(reply.pds(0).reqname(), SAS_WWID);
  EXPECT_EQ(reply.pds(0).guid(), SAS_WWID);
  for (const auto& r : reply.pds()) EXPECT_EQ(r.code(), 0) << r.reqname() << ": " << r.error_message();
  auto scsi = rig.pd(SAS_WWID);
  ASSERT_TRUE(scsi);
  EXPECT_EQ(scsi->pd_type(), kvapi::PDT_SCSI);
  EXPECT_EQ(scsi->devpath(), rig.stack->disk_path("sas0"));
  auto b = rig.pd(blk_text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pd_type(), kvapi::PDT_GENERIC_BLK);
  auto fake = rig.pd("kavro.fake:f0");
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->pd_type(), kvapi::PDT_FAKE);
  EXPECT_EQ(fake->devpath(), "kavrodev:fake2");  // the drive's own path carries its PD id
}

// The reply keeps the two names apart: reqname repeats the path that was asked for, while guid is
// the NQN read from the device. The drive is then found under the NQN, not under the path.
TEST_F(PdMethods, CreateByDevicePathTakesTheIdentityFromTheDevice) {
  const std::string path = rig.stack->nvme_disk_path(rig.name(2));
  auto reply = rig.create({path});
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(0).reqname(), path);
  EXPECT_EQ(reply.pds(0).guid(), rig.nqn(2));
  ASSERT_TRUE(rig.pd(rig.nqn(2)));
}

// One row of the refusal table: a whole create request and the expected answer for one of its
// devices.
struct BadCreate {
  const char* what;
  std::vector<std::string> devs;  // "@N" is drive N's NQN, "@sas" the SCSI disk's path
  // Runs parallel to devs, one id for each device; -1 asks for the lowest free id.
  std::vector<int> ids;
  int index;  // the result checked
  // The number of a gRPC status code: 5 is NOT_FOUND, 6 ALREADY_EXISTS, 8 RESOURCE_EXHAUSTED and 9
  // FAILED_PRECONDITION.
  int code;
  // Goes through the same "@N" expansion as the devices before it is compared.
  std::string message;
};

// A refused device does not fail the call. The reply holds one result per requested device, and a
// refused one carries its own code and message, pd_id -1 and uuid 0.
TEST_F(PdMethods, RefusedDevicesAreReportedPerDevice) {
  rig.create({rig.nqn(2), "kavro.fake:dup"});  // PD0 and PD1 exist
  const std::string kavro_disk = "\\\\?\\scsi#disk&ven_kavro&prod_virtual_drive#0&1#{53f56307}";
  const BadCreate cases[] = {
      {"own driver's disk", {kavro_disk}, {-1}, 0, 5, "Invalid device path " + kavro_disk},
      {"unknown identity", {"nqn.2014-08.org.example:nothing"}, {-1}, 0, 5,
       "Invalid GUID nqn.2014-08.org.example:nothing"},
      {"unknown WWID", {"eui.0000000000000000"}, {-1}, 0, 5, "Invalid GUID eui.0000000000000000"},
      {"same device twice", {"@0", "@0"}, {-1, -1}, 1, 9, "Device @0 is being created (duplicated operation)."},
      {"system disk", {SYSTEM_WWID}, {-1}, 0, 9, std::string("Device ") + SYSTEM_WWID + " is used by rootfs."},
      {"already a drive", {"kavro.fake:dup"}, {-1}, 0, 6, "Device kavro.fake:dup has already been created"},
      // A controller that became a drive has left the inbox driver's disks.
      {"NVMe drive already taken", {"@2"}, {-1}, 0, 5, "Invalid GUID @2"},
      {"fabric namespace has no drive kind", {"kavro.nvmeof:x"}, {-1}, 0, 9,
       "Failed to create PD with \"kavro.nvmeof:x\""},
      {"id beyond 31", {"@0"}, {32}, 0, 8, "Exceed max PD number: 32"},
      {"id below -1", {"@0"}, {-2}, 0, 8, "Exceed max PD number: 32"},
      {"id held by another drive", {"@0"}, {0}, 0, 6, "PD0 already exists"},
  };
  // Replaces each "@0", "@1" and "@2" with that controller's NQN; other text passes through
  // unchanged. The search restarts from the beginning after each replacement, so it ends only as
  // long as an NQN does not itself contain the key.
  auto expand = [&](std::string text) {
    for (int i = 0; i < 3; ++i) {
      const std::string key = "@" + std::to_string(i);
      for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, key.size(), rig.nqn(i));
    }
    return text;
  };
  for (const auto& c : cases) {
    std::vector<std::string> devs;
    for (const auto& d : c.devs) devs.push_back(expand(d));
    // Taken anew for each row rather than once, so that a row is measured only against the state
    // it started from.
    const auto before = rig.config->record().pd_map_v3_size();
    auto reply = rig.create(devs, nullptr, c.ids);
    ASSERT_EQ(reply.pds_size(), static_cast<int>(devs.size())) << c.what;
    const auto& r = reply.pds(c.index);
    EXPECT_EQ(r.code(), c.code) << c.what;
    EXPECT_EQ(r.error_message(), expand(c.message)) << c.what;
    EXPECT_EQ(r.pd_id(), -1) << c.what;
    EXPECT_EQ(r.pd_uuid(), 0u) << c.what;
    // With index 0 the request holds just the refused device, so the map must not grow. In the
    // duplicate row the first "@0" does become a drive, with PD2 as the lowest free id, and is
    // removed again below so that later rows can still ask for "@0".
    if (c.index == 0) {
      EXPECT_EQ(rig.config->record().pd_map_v3_size(), before) << c.what;
    }
    // Undo a successful first entry of the duplicate case.
    if (c.index == 1 && reply.pds(0).code() == 0) remove({static_cast<uint32_t>(reply.pds(0).pd_id())});
  }
  EXPECT_FALSE(rig.pd("kavro.nvmeof:x"));
}

// A volume on the disk makes it busy, and the replace flag in a create request does not get round
// that check: both rounds end in the same refusal.
TEST_F(PdMethods, DeviceWithAVolumeIsBusyEvenWhenTheRequestClaimsReplacement) {
  rig.stack->add_volume({{"sas0", 0, 1 << 20}});
  for (bool replace : {false, true}) {
    kvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(SAS_WWID);
    req.add_pd_ids(-1);
    req.set_replace(replace);
    auto reply = rig.create(req);
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 9);
    EXPECT_EQ(reply.pds(0).error_message(), std::string("Device ") + SAS_WWID + " is busy");
  }
  EXPECT_FALSE(rig.pd(SAS_WWID));
}

// Two devices are sent with none, one and three ids. Unlike a refused device, a wrong id count
// fails the whole call with INVALID_ARGUMENT, and nothing is created.
TEST_F(PdMethods, IdListMustMatchTheDevices) {
  for (std::vector<int> ids : {std::vector<int>{}, std::vector<int>{-1}, std::vector<int>{-1, -1, -1}}) {
    kvapi::PhysicalDriveCreateRequest req;
    req.add_nvme_devs(rig.nqn(0));
    req.add_nvme_devs(rig.nqn(1));
    for (int id : ids) req.add_pd_ids(id);
    grpc::Status st;
    auto reply = rig.create(req, &st);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << ids.size();
    EXPECT_EQ(st.error_message(), "Expect 2 PD IDs but got " + std::to_string(ids.size()));
  }
  EXPECT_TRUE(rig.service->hold().pds().empty());
  EXPECT_EQ(rig.config->record().pd_map_v3_size(), 0);
}

TEST_F(PdMethods, LowestFreeIdsAreTakenAndExplicitFreeIdsKept) {
  // These entries exist only in the configuration, with no drive object behind them, yet their ids
  // count as taken. With 0, 1 and 3 held, the two new drives get 2 and then 4.
  for (int id : {0, 1, 3}) rig.config->add_pd("kavro.fake:held" + std::to_string(id), kvapi::PDT_FAKE, 0, id, 20000, 0, 0);
  auto reply = rig.create({rig.nqn(0), rig.nqn(1)});
  EXPECT_EQ(reply.pds(0).pd_id(), 2);
  EXPECT_EQ(reply.pds(1).pd_id(), 4);
  reply = rig.create({rig.nqn(2)}, nullptr, {17});
  EXPECT_EQ(reply.pds(0).code(), 0);
  EXPECT_EQ(reply.pds(0).pd_id(), 17);
}

TEST_F(PdMethods, ThirtyTwoHeldIdsExhaustTheSpace) {
  // Fills ids 0 to 31, the whole range, through the configuration alone; no device is needed for
  // it.
  for (int id = 0; id < 32; ++id) rig.config->add_pd("kavro.fake:h" + std::to_string(id), kvapi::PDT_FAKE, 0, id, 20000, 0, 0);
  auto reply = rig.create({rig.nqn(0), rig.nqn(1)});
  for (const auto& r : reply.pds()) {
    EXPECT_EQ(r.code(), 8);
    EXPECT_EQ(r.error_message(), "Exceed max PD number: 32");
  }
  EXPECT_EQ(rig.config->record().pd_map_v3_size(), 32);
  // The refusal comes without the controller having changed hands: it is still with the inbox
  // driver.
  EXPECT_EQ(rig.stack->nvme_driver(rig.name(0)), "inbox");
}

TEST_F(PdMethods, EmptyRequestAnswersAnEmptyList) {
  // The vector type is spelled out because create() also accepts a request message, and bare
  // braces would not say which is meant.
  auto reply = rig.create(std::vector<std::string>{});
  EXPECT_EQ(reply.pds_size(), 0);
}

TEST_F(PdMethods, CreateFlagsUuidAndSizeCapGoIntoTheEntry) {
  kvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(rig.nqn(0));
  req.add_pd_ids(-1);
  req.set_door_bell_forward(true);
  req.set_no_metadata(true);
  req.set_uuid(0xABCDEF);
  // The cap is given in bytes and stored in whole sectors, rounded down: 536,871,012 / 512 leaves
  // 1,048,576 sectors, and the odd 100 bytes are lost.
  req.set_restricted_size((512ull << 20) + 100);
  auto reply = rig.create(req);
  ASSERT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(0).pd_uuid(), 0xABCDEFu);
  const auto& entry = rig.config->record().pd_map_v3().at(0);
  EXPECT_EQ(entry.uuid(), 0xABCDEFu);
  EXPECT_EQ(entry.restricted_nr_sects(), (512ull << 20) / 512);
  EXPECT_EQ(entry.flags() & (kvapi::PDF_DBLFWD | kvapi::PDF_NO_METADATA),
            static_cast<uint32_t>(kvapi::PDF_DBLFWD | kvapi::PDF_NO_METADATA));
  // The request sets no timeout, so the entry has to carry the one the drive object itself uses.
  EXPECT_EQ(entry.timeout_ms(), rig.pd(rig.nqn(0))->timeout_ms());
}

// Calls the check directly, without a device. The row 1/0/5/0 breaks every rule at once and must
// name MDTS, which shows that rule comes first; the 255 and 256 rows mark both sides of the queue
// length limit.
TEST_F(PdMethods, CapabilityRulesInOrder) {
  struct Case {
    // The first three are powers of two. An mdts of 3 means 8 pages and of 5 means 32, while 0
    // means no limit in NVMe and so passes. An lba of 9 is 512 bytes, 12 is 4096 and 10 is the
    // refused 1024. An mpsmin of 0 is a 4 KiB page.
    uint32_t mdts, lba, mpsmin, qlen;
    // Empty when the controller is accepted.
    std::string reason;
  } cases[] = {
      {3, 7, 1, 0xDEADBEEF, ""},  // not read: no reason whatever else
      {5, 12, 0, 256, ""},
      {3, 12, 0, 256, "MDTS is too small: 8 pages"},
      {1, 0, 5, 0, "MDTS is too small: 2 pages"},
      {4, 9, 0, 1024, "MDTS is too small: 16 pages"},
      {0, 9, 1, 1024, "MPSMIN is not supported: 1"},
      {0, 9, 0, 255, "queue len is too small: 255"},
      {0, 10, 0, 1024, "LBA size is not supported: 1024"},
      {0, 9, 0, 256, ""},
  };
  for (const auto& c : cases) {
    // Value-initialised, so limits the table does not set are zero rather than leftovers.
    os::NvmeCtrlLimits caps{};
    caps.max_transfer_shift = c.mdts;
    caps.lba_shift = c.lba;
    caps.min_page_size = c.mpsmin;
    caps.queue_len = c.qlen;
    EXPECT_EQ(check_nvme_pd_caps(caps), c.reason) << c.mdts << "/" << c.lba << "/" << c.mpsmin << "/" << c.qlen;
  }
}

TEST_F(PdMethods, ListFiltersByGroupFreeAndAll) {
  rig.create({rig.nqn(0), rig.nqn(1)});
  kvapi::PhysicalDriveListReply reply;
  // With neither all nor free set, the group has to exist.
  auto st = list(0, false, false, &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "DG0 not found");
  // Emptied between calls so that a count cannot be left over from the call before.
  reply.Clear();
  ASSERT_TRUE(list(-1, false, true, &reply).ok());
  EXPECT_EQ(reply.physical_drives_size(), 2);
  // With free set, a group id nobody has is no error.
  reply.Clear();
  ASSERT_TRUE(list(2, false, true, &reply).ok());
  EXPECT_EQ(reply.physical_drives_size(), 2);
  reply.Clear();
  // With all set, the group id is not looked up: group 3 does not exist, and both drives are still
  // listed.
  ASSERT_TRUE(list(3, true, false, &reply).ok());
  EXPECT_EQ(reply.physical_drives_size(), 2);
}

TEST_F(PdMethods, ListsAreEmptyWithoutDrives) {
  kvapi::PhysicalDriveListReply reply;
  ASSERT_TRUE(list(-1, true, false, &reply).ok());
  EXPECT_EQ(reply.physical_drives_size(), 0);
  grpc::ClientContext ctx;
  kvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(rig.stub->PhysicalDriveListID(&ctx, {}, &ids).ok());
  EXPECT_EQ(ids.pd_ids_size(), 0);
}

TEST_F(PdMethods, DescribeShowsAttributesAndTheSmartLog) {
  // A SMART page with recognisable values at the offsets the reply reads.
  rig.stack->edit_nvme(rig.name(0), [](uint8_t*, uint8_t*, uint8_t* smart) {
    // Clears the whole page first, so that a field not set below must read as zero; the low half
    // of data units written is checked for just that.
    std::memset(smart, 0, 512);
    smart[0] = 0x04;                       // critical warning
    // Bytes 1 and 2 form one little-endian number: 0x013A is 314 kelvin, which the reply turns
    // into 314 - 273 = 41 degrees Celsius.
    smart[1] = 0x3A;                       // 314 K
    smart[2] = 0x01;
    smart[3] = 97;                         // available spare
    smart[4] = 10;                         // threshold
    smart[5] = 3;                          // percent used
    smart[6] = 1;
    smart[32] = 0x11;                      // data units read, low
    // The counters are 16 bytes wide and reported as two 8-byte halves. Data units read start at
    // 32 with the high half at 40; data units written start at 48 with the high half at 56.
    smart[40] = 0x22;                      // data units read, high
    smart[56] = 0x33;                      // data units written, high
    smart[128] = 0x44;                     // power-on hours, low
    smart[160] = 0x55;                     // media errors, low
    smart[192] = 0x66;                     // warning temperature time
    smart[228] = 0x77;                     // thermal 2 total time
  });
  rig.create({rig.nqn(0)});
  kvapi::PhysicalDriveInfo info;
  ASSERT_TRUE(describe(0, &info).ok());
  EXPECT_EQ(info.pd_id(), 0);
  EXPECT_EQ(info.guid(), rig.nqn(0));
  EXPECT_EQ(info.state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // The count pins the set of attributes, so adding one to the reply has to be matched here.
  EXPECT_EQ(info.attrs().size(), 2u);
  EXPECT_EQ(info.attrs().at("hotspare"), "");
  EXPECT_EQ(info.attrs().at("locating"), "false");
  const auto& s = info.smart_log();
  EXPECT_EQ(s.critical_warning(), 4u);
  EXPECT_EQ(s.temperature(), 314u - 273u);
  EXPECT_EQ(s.available_spare(), 97u);
  EXPECT_EQ(s.spare_thresh(), 10u);
  EXPECT_EQ(s.percent_used(), 3u);
  EXPECT_EQ(s.endurance_group_critical_warning_summary(), 1u);
  EXPECT_EQ(s.data_units_read_low(), 0x11u);
  EXPECT_EQ(s.data_units_read_high(), 0x22u);
  EXPECT_EQ(s.data_units_written_low(), 0u);
  EXPECT_EQ(s.data_units_written_high(), 0x33u);
  EXPECT_EQ(s.power_on_hours_low(), 0x44u);
  EXPECT_EQ(s.media_errors_low(), 0x55u);
  EXPECT_EQ(s.warning_composite_temperature_time(), 0x66u);
  EXPECT_EQ(s.thermal_temperature_2_total_time(), 0x77u);
}

// PD4 has an entry but no drive object, while 7 and -1 have neither; describe gives the same
// answer for the three. Delete, by contrast, words the two situations differently.
TEST_F(PdMethods, DescribeOfAnUnknownOrAbsentDriveIsNotFound) {
  rig.config->add_pd("kavro.fake:absent", kvapi::PDT_FAKE, 0, 4, 20000, 0, 0);  // no drive object
  for (int id : {4, 7, -1}) {
    auto st = describe(id, nullptr);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND) << id;
    EXPECT_EQ(st.error_message(), "PD" + std::to_string(id) + " not found");
  }
}

TEST_F(PdMethods, DeleteReleasesTheDriveAndReportsEachRefusedId) {
  rig.create({rig.nqn(0), rig.nqn(1), "kavro.fake:f"});
  rig.config->add_pd("kavro.fake:absent", kvapi::PDT_FAKE, 0, 9, 20000, 0, 0);
  // Binds the drive object to group 0 although no such group was created. The delete is refused on
  // the drive's own group id, so that is enough here.
  rig.pd(rig.nqn(1))->bind_dg(0, false);  // a group member

  // Five ids give four failures, in request order. The first 0 succeeds and is not reported; the
  // second finds the entry already gone.
  auto reply = remove({0, 0, 9, 1, 20});
  ASSERT_EQ(reply.failed_pds_size(), 4);
  const std::vector<std::tuple<uint32_t, uint32_t, std::string>> expected = {
      {0, 5, "PD0 not in kavro config"},
      {9, 5, "PD9 not in physical_drives"},
      {1, 9, "PD1 is still used by DG0"},
      {20, 5, "PD20 not in kavro config"},
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reply.failed_pds(i).id(), std::get<0>(expected[i]));
    EXPECT_EQ(reply.failed_pds(i).code(), std::get<1>(expected[i]));
    EXPECT_EQ(reply.failed_pds(i).error_message(), std::get<2>(expected[i]));
  }
  EXPECT_FALSE(rig.pd(rig.nqn(0)));
  EXPECT_EQ(rig.config->record().pd_map_v3().count(0), 0u);
  // The controller is back on the inbox driver, its driver number free.
  EXPECT_EQ(rig.stack->nvme_driver(rig.name(0)), "inbox");
  EXPECT_TRUE(rig.pd(rig.nqn(1)));
}

TEST_F(PdMethods, DiskArrivalOfADriveNeverReportedMissingRemovesItFirst) {
  // The arrival is later reported by calling the service directly, as a disk that appears while
  // its drive is still present. The service first takes the drive out and then plugs it in again.
  rig.create({SAS_WWID});
  auto pd = rig.pd(SAS_WWID);
  ASSERT_TRUE(pd);
  const auto state = pd->state();
  ASSERT_NE(state, kvapi::PDS_MISSING);
  const uint64_t epoch = rig.config->record().config_epoch();
  // Started after the creation, so the captured lines come from the arrival alone.
  kavro::testing::LogCapture log;

  rig.service->handle_disk_added(rig.stack->disk_path("sas0"));
  EXPECT_TRUE(log.has("warning PD0: hotplugged while not removed previously; remove it first"));
  EXPECT_TRUE(log.has("info PD0 hot-removed"));
  EXPECT_EQ(pd->state(), state);  // plugged again at once
  // Saved after the removal and again after the return.
  EXPECT_GE(rig.config->record().config_epoch(), epoch + 2);
  std::vector<EventRecord> rows;
  ASSERT_EQ(rig.service->events()->list_events(0, ~0ull >> 1, 0, rows), 0);
  int plugged = 0, removed = 0;
  for (const auto& row : rows) {
    // A comparison adds 0 or 1, so the two sums count the events of each kind.
    plugged += row.event_type == 10009;
    removed += row.event_type == 10010;
  }
  EXPECT_EQ(plugged, 1);
  EXPECT_EQ(removed, 0);  // the forced removal is no removal event
}

TEST_F(PdMethods, DeleteWipesTheStartOfTheMetadataArea) {
  rig.create({SAS_WWID});
  auto pd = rig.pd(SAS_WWID);
  ASSERT_TRUE(pd);
  // The first byte after the sectors the drive offers, which is where its metadata area begins.
  const uint64_t meta = pd->nr_sects() * 512;
  std::vector<uint8_t> junk(32 * 1024, 0xA5);
  ASSERT_EQ(pd->internal_write(junk.data(), meta, junk.size()), 0);
  // Gives up the test's own reference, so that it does not keep the drive object alive through the
  // deletion.
  pd.reset();
  auto reply = remove({0});
  EXPECT_EQ(reply.failed_pds_size(), 0);
  // Filled with ones beforehand, so that a read that leaves the buffer untouched cannot pass for
  // wiped metadata.
  std::vector<uint8_t> back(32 * 1024, 1);
  // Read from the backing image, because the drive that could have read it is gone.
  ASSERT_EQ(sas_image->read(meta, back.data(), back.size()), 0);
  EXPECT_EQ(back, std::vector<uint8_t>(32 * 1024, 0));
}

TEST_F(PdMethods, DeletingAHotSpareDropsItFromTheSpareLists) {
  rig.create({rig.nqn(0)});
  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  ASSERT_EQ(rig.config->record().hotspares_size(), 1);
  EXPECT_EQ(remove({0}).failed_pds_size(), 0);
  std::set<int32_t> dgs;
  // -2 is the answer for a drive that is in no spare list.
  EXPECT_EQ(rig.service->hold().hotspares().get_dgs(rig.nqn(0), dgs), -2);
  int spares = 0;
  // Counts the drives in the lists rather than the lists themselves, because a list may stay
  // behind empty.
  for (const auto& [dg, list] : rig.config->record().hotspares()) spares += list.pd_guids_size();
  EXPECT_EQ(spares, 0);
}

// The service's queue count is the lowest among its drives. It starts at the NVMe drive's, rises
// to the fake drive's once the NVMe drive is deleted, and becomes 65 when no drive is left.
TEST_F(PdMethods, DeletingTheDriveWithFewestQueuesRaisesTheQueueCount) {
  rig.create({rig.nqn(0), "kavro.fake:f"});
  const int fake_queues = rig.pd("kavro.fake:f")->nrq();
  const int nvme_queues = rig.pd(rig.nqn(0))->nrq();
  // If the two were equal, deleting the NVMe drive would raise nothing and the test would show
  // nothing.
  ASSERT_LT(nvme_queues, fake_queues);
  EXPECT_EQ(rig.service->hold().queues_per_pd(), nvme_queues);
  remove({0});
  EXPECT_EQ(rig.service->hold().queues_per_pd(), fake_queues);
  remove({1});
  EXPECT_EQ(rig.service->hold().queues_per_pd(), 65);
}

// Attribute names are matched with their case, so "Marker" is unknown, and so is the locating
// value "Start". Marker values are not: "OFFLINE" and "Online" are accepted in the marker test.
TEST_F(PdMethods, EditRefusalsTable) {
  rig.create({rig.nqn(0)});
  struct Case {
    int pd_id;
    const char* attr;
    const char* val;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {9, "marker", "offline", grpc::StatusCode::NOT_FOUND, "PD9 not found"},
      {0, "Marker", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: Marker"},
      {0, "markers", "offline", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: markers"},
      {0, "marker", "sideways", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {0, "marker", "online", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: unconfigured good"},
      {0, "marker", "good", grpc::StatusCode::FAILED_PRECONDITION, "PD0 not in valid state: unconfigured good"},
      {0, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
  };
  for (const auto& c : cases) {
    auto st = edit(c.pd_id, c.attr, c.val);
    EXPECT_EQ(st.error_code(), c.code) << c.attr << "=" << c.val;
    EXPECT_EQ(st.error_message(), c.message) << c.attr << "=" << c.val;
  }
  EXPECT_EQ(rig.pd(rig.nqn(0))->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// Follows one drive through its states. Repeating a marker is refused, since the drive is already
// there, and a free drive marked bad becomes unconfigured bad, not failed as a group member would.
TEST_F(PdMethods, MarkersMoveAFreeDriveBetweenStates) {
  rig.create({rig.nqn(0)});
  auto pd = rig.pd(rig.nqn(0));
  struct Step {
    const char* val;
    grpc::StatusCode code;
    kvapi::PhysicalDriveState state;
  } steps[] = {
      {"OFFLINE", grpc::StatusCode::OK, kvapi::PDS_OFFLINE},
      {"offline", grpc::StatusCode::FAILED_PRECONDITION, kvapi::PDS_OFFLINE},
      {"Online", grpc::StatusCode::OK, kvapi::PDS_UNCONFIGURED_GOOD},
      {"bad", grpc::StatusCode::OK, kvapi::PDS_UNCONFIGURED_BAD},
      {"bad", grpc::StatusCode::FAILED_PRECONDITION, kvapi::PDS_UNCONFIGURED_BAD},
      {"good", grpc::StatusCode::OK, kvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const auto& s : steps) {
    auto st = edit(0, "marker", s.val);
    EXPECT_EQ(st.error_code(), s.code) << s.val;
    if (!st.ok()) {
      // A refused edit leaves the state as it was, so the state expected after the step is also
      // the one the message names.
      EXPECT_EQ(st.error_message(), "PD0 not in valid state: " + storage::pd_state_str(s.state)) << s.val;
    }
    EXPECT_EQ(pd->state(), s.state) << s.val;
    // Checked after refused steps too: the saved flags must never drift from those of the drive
    // object.
    EXPECT_EQ(rig.config->record().pd_map_v3().at(0).flags(), pd->flags()) << s.val;
  }
}

TEST_F(PdMethods, HotSpareRolesAndTheirTexts) {
  rig.create({rig.nqn(0), rig.nqn(1)});
  kvapi::PhysicalDriveInfo info;
  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  EXPECT_EQ(rig.pd(rig.nqn(0))->state(), kvapi::PDS_HOTSPARE);
  ASSERT_TRUE(describe(0, &info).ok());
  EXPECT_EQ(info.attrs().at("hotspare"), "global");
  // No group 5: logged and skipped; the drive still becomes a spare of none.
  ASSERT_TRUE(edit(0, "hotspare", "5").ok());
  EXPECT_EQ(rig.pd(rig.nqn(0))->state(), kvapi::PDS_HOTSPARE);
  // Naming a group replaces the earlier global role instead of adding to it. As group 5 was
  // skipped, no role is left and the text is empty.
  ASSERT_TRUE(describe(0, &info).ok());
  EXPECT_EQ(info.attrs().at("hotspare"), "");
  ASSERT_TRUE(edit(0, "hotspare", "none").ok());
  EXPECT_EQ(rig.pd(rig.nqn(0))->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // "none" on a drive that is no spare changes nothing and still answers OK.
  ASSERT_TRUE(edit(0, "hotspare", "none").ok());
  // Only an unconfigured-good drive or a spare qualifies.
  ASSERT_TRUE(edit(1, "marker", "offline").ok());
  auto st = edit(1, "hotspare", "global");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "PD1 not in valid state: offline");
}

// The log check puts a line break in front of the captured text, so that a search for a line
// starting with "error " also matches the very first line.
TEST_F(PdMethods, HotSpareSetAndUnsetLogNoError) {
  rig.create({rig.nqn(0)});
  kavro::testing::LogCapture log;
  ASSERT_TRUE(edit(0, "hotspare", "global").ok());
  ASSERT_EQ(rig.pd(rig.nqn(0))->state(), kvapi::PDS_HOTSPARE);
  ASSERT_TRUE(edit(0, "hotspare", "none").ok());
  ASSERT_EQ(rig.pd(rig.nqn(0))->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // A drive becoming a spare is no event; its return to unconfigured good is (10006).
  EXPECT_EQ(("\n" + log.text()).find("\nerror "), std::string::npos) << log.text();
  EXPECT_FALSE(log.contains("Event will NOT be logged")) << log.text();
  EXPECT_TRUE(log.contains("Physical Drive 0")) << log.text();
}

TEST_F(PdMethods, LocatingSetsAndClearsTheFlagInEveryState) {
  rig.create({rig.nqn(0)});
  // Taken out of use first, to show that locating does not depend on the drive's state, unlike the
  // marker and hotspare edits.
  ASSERT_TRUE(edit(0, "marker", "offline").ok());
  ASSERT_TRUE(edit(0, "locating", "start").ok());
  auto pd = rig.pd(rig.nqn(0));
  EXPECT_TRUE(pd->flags() & kvapi::PDF_LOCATING);
  EXPECT_TRUE(rig.config->record().pd_map_v3().at(0).flags() & kvapi::PDF_LOCATING);
  kvapi::PhysicalDriveInfo info;
  ASSERT_TRUE(describe(0, &info).ok());
  EXPECT_EQ(info.attrs().at("locating"), "true");
  kvapi::PhysicalDriveListReply listed;
  ASSERT_TRUE(list(-1, true, false, &listed).ok());
  EXPECT_TRUE(listed.physical_drives(0).is_locating());
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  EXPECT_FALSE(pd->flags() & kvapi::PDF_LOCATING);
  EXPECT_FALSE(rig.config->record().pd_map_v3().at(0).flags() & kvapi::PDF_LOCATING);
}

TEST_F(PdMethods, ManagementMethodsAreRefusedWhileInactive) {
  // The guard ends with this statement; the calls below need the mutex to find out that the
  // service is inactive.
  rig.service->hold().set_standing(false, false, false);
  grpc::Status st;
  rig.create({rig.nqn(0)}, &st);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "Service not activated");
  kvapi::PhysicalDriveListReply listed;
  EXPECT_EQ(list(-1, true, false, &listed).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(describe(0, nullptr).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(edit(0, "marker", "offline").error_code(), grpc::StatusCode::UNAVAILABLE);
  grpc::ClientContext ctx;
  kvapi::PhysicalDriveDeleteReply deleted;
  // Even a delete that names no drive is refused, so the standing is checked before the list of
  // ids matters.
  EXPECT_EQ(rig.stub->PhysicalDriveDelete(&ctx, {}, &deleted).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(rig.stack->nvme_driver(rig.name(0)), "inbox");
}

}  // namespace
}  // namespace kavro::server

namespace kavro::server {
namespace {

// Runs the start-up task once per configuration entry against a fresh service: a real controller,
// a fake drive, a group member whose device is gone, and a type without a drive class.
TEST(InitPdTask, ConfiguredDrivesComeUpAndAnAbsentMemberStaysAsMissing) {
  testing::PdServiceRig rig;
  // A drive made by an earlier run, whose orderly stop saved the configuration
  // (its copy is on the drive) and let the drive go.
  rig.create({rig.nqn(0)});
  rig.service->shutdown();
  // A copy, so the entry handed to the task stays as it was saved, whatever happens to the
  // configuration afterwards.
  const kvapi::PhysicalDriveConfig saved = rig.config->record().pd_map_v3().at(0);
  // The next run's service, as its start-up meets it: no drive entered yet.
  KavroService service(rig.handle, rig.config, nullptr, 8);

  // Builds a configuration entry by hand, as if an earlier run had saved it, with a distinct
  // non-zero uuid for each id.
  auto entry = [](int id, int type, const std::string& guid, uint32_t flags, int dg) {
    kvapi::PhysicalDriveConfig e;
    e.set_pd_id(id);
    e.set_dg_id(dg);
    e.set_guid(guid);
    e.set_flags(flags);
    e.set_rebuild_pos(~0ull);
    e.set_pd_type(static_cast<kvapi::PhysicalDriveType>(type));
    e.set_timeout_ms(20000);
    e.set_uuid(0x100 + id);
    return e;
  };
  std::mutex task_mutex;
  EXPECT_EQ(init_pd_task(service, saved, task_mutex), 0);
  EXPECT_EQ(init_pd_task(service, entry(1, kvapi::PDT_FAKE, "kavro.fake:1", 0, -1), task_mutex), 0);
  const std::string gone = "nqn.2014-08.org.example:gone";
  // The task answers 0 although the device is absent: the entry belongs to group 0, so the drive
  // has to appear in the map as missing rather than vanish from its group.
  EXPECT_EQ(init_pd_task(service, entry(2, kvapi::PDT_NVME_PCI, gone, kvapi::PDF_USED, 0), task_mutex), 0);
  // No drive class for a fabric namespace: the task fails and nothing enters the map.
  EXPECT_EQ(init_pd_task(service, entry(3, kvapi::PDT_NVME_FABRIC_NS, "kavro.nvmeof:3", 0, -1), task_mutex), -5);

  // Named so that the mutex stays held while `pds` refers into the map. It is declared after the
  // service and therefore released before the service is destroyed.
  auto held = service.hold();
  const auto& pds = held.pds();
  // Four tasks ran, but the fabric entry left nothing behind.
  ASSERT_EQ(pds.size(), 3u);
  EXPECT_EQ(pds.at(rig.nqn(0))->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pds.at(rig.nqn(0))->pd_id(), 0);
  EXPECT_EQ(pds.at(gone)->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(pds.count("kavro.nvmeof:3"), 0u);
  // Lowered by the drives that came up, not by the missing one.
  EXPECT_EQ(held.queues_per_pd(), EMU_NVME_QUEUES);
}

}  // namespace
}  // namespace kavro::server
