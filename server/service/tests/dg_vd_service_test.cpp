// Drive groups and virtual drives over the management API, on the whole
// service in-process on the emulated machine (four NVMe drives of 1 GiB).
//
// Sizes used below, from the emulated drive: usable size = 1 GiB less the
// 64 MiB metadata area = 1,966,080 sectors, i.e. 245,760 blocks of 4 KiB a
// member.
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/win32/device.h"
#include "kavro/driver_records.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/service_fixture.h"
#include "service_calls.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {
namespace {

using grpc::StatusCode;

// Counted in 4 KiB blocks, the unit of the block_num() family. MEMBER_SECTORS is the same size in
// 512-byte sectors, eight to a block, so the two must not be mixed in one comparison.
constexpr uint64_t MEMBER_BLOCKS = 245760;
using service_calls::MEMBER_SECTORS;

// Binary mode keeps the bytes as they lie on disk, so comparing two results shows whether the file
// changed at all. A file that cannot be opened gives an empty string, not an error.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using service_calls::saved_config;

// The helpers that return a Status leave judging it to the test. The delete helpers check the
// Status themselves and return the reply, because a refused item is reported inside the reply
// while the call as a whole succeeds.
class DgVdServiceTest : public ::testing::Test {
 protected:
  // PDs over nvme0 .. nvme<n-1>; their PD ids in that order.
  std::vector<uint32_t> add_pds(int n) { return service_calls::add_nvme_pds(f_, n); }

  // The reply is optional: without one, a local takes its place, since the stub needs somewhere to
  // write and many tests look at the status alone.
  grpc::Status create_dg(kvapi::DriveGroupMode mode, const std::vector<uint32_t>& ids,
                         kvapi::DriveGroupCreateReply* reply = nullptr) {
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(mode);
    for (uint32_t id : ids) req.add_pd_ids(id);
    kvapi::DriveGroupCreateReply local;
    // A gRPC ClientContext serves a single call, so each helper makes its own and none is kept in
    // the fixture.
    grpc::ClientContext ctx;
    return f_.stub().DriveGroupCreate(&ctx, req, reply ? reply : &local);
  }

  // The size is in bytes. With all_size set it does not count: the RAID5 test sends 12345 with it
  // and gets the whole remaining space.
  grpc::Status create_vd(int dg_id, uint64_t size, bool all_size, kvapi::VirtualDriveCreateReply* reply = nullptr) {
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(size);
    req.set_all_size(all_size);
    kvapi::VirtualDriveCreateReply local;
    grpc::ClientContext ctx;
    return f_.stub().VirtualDriveCreate(&ctx, req, reply ? reply : &local);
  }

  // Refused groups come back in failed_dgs with their own code and message, so a test must look at
  // failed_dgs_size() to learn whether a group really went.
  kvapi::DriveGroupDeleteReply delete_dgs(const std::vector<uint32_t>& ids) {
    kvapi::DriveGroupDeleteRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    kvapi::DriveGroupDeleteReply reply;
    grpc::ClientContext ctx;
    auto status = f_.stub().DriveGroupDelete(&ctx, req, &reply);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // The ids are sent in the order given. That order matters to the tests, as a VD with a later one
  // behind it is refused.
  kvapi::VirtualDriveDeleteReply delete_vds(int dg_id, const std::vector<uint32_t>& ids, bool force = false) {
    kvapi::VirtualDriveDeleteRequest req;
    req.set_dg_id(dg_id);
    for (uint32_t id : ids) req.add_vd_ids(id);
    req.set_force(force);
    kvapi::VirtualDriveDeleteReply reply;
    grpc::ClientContext ctx;
    auto status = f_.stub().VirtualDriveDelete(&ctx, req, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  kvapi::DriveGroupInfo describe_dg(int dg_id) { return service_calls::describe_dg(f_, dg_id); }

  // Attribute and value go out as plain text, unchecked, so that the tests can send unknown names
  // and odd letter case.
  grpc::Status edit_dg(int dg_id, const std::string& attr, const std::string& val) {
    kvapi::DriveGroupEditRequest req;
    req.set_dg_id(dg_id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::DriveGroupEditReply reply;
    grpc::ClientContext ctx;
    return f_.stub().DriveGroupEdit(&ctx, req, &reply);
  }

  grpc::Status edit_vd(int dg_id, int vd_id, const std::string& attr, const std::string& value, bool force = false) {
    kvapi::VirtualDriveEditRequest req;
    req.set_dg_id(dg_id);
    req.set_vd_id(vd_id);
    req.set_attr(attr);
    req.set_value(value);
    req.set_force(force);
    kvapi::VirtualDriveEditReply reply;
    grpc::ClientContext ctx;
    return f_.stub().VirtualDriveEdit(&ctx, req, &reply);
  }

  // An empty id list puts no restriction on that id, and all overrides both lists;
  // ListingsFollowGroupAndDriveIds holds the combinations.
  kvapi::VirtualDriveListReply list_vds(const std::vector<int>& dgs, const std::vector<int>& vds, bool all) {
    kvapi::VirtualDriveListRequest req;
    for (int id : dgs) req.add_dg_ids(id);
    for (int id : vds) req.add_vd_ids(id);
    req.set_all(all);
    kvapi::VirtualDriveListReply reply;
    grpc::ClientContext ctx;
    EXPECT_TRUE(f_.stub().VirtualDriveList(&ctx, req, &reply).ok());
    return reply;
  }

  kvapi::VirtualDriveInfo describe_vd(int dg_id, int vd_id) {
    return service_calls::describe_vd(f_, dg_id, vd_id);
  }

  // The map is keyed by guid, so finding a PD id takes a walk over it. The lock ends with the
  // function, while the shared_ptr keeps the drive alive for the caller. This function takes the
  // hold itself, so tests fetch their drives before taking their own. An unknown id gives nullptr,
  // which the tests do not check for, so pass ids that exist.
  std::shared_ptr<storage::KavroPhysicalDrive> pd(uint32_t pd_id) {
    auto lock = f_.service().hold();
    for (const auto& [guid, drive] : lock.pds()) {
      if (drive->pd_id() == static_cast<int>(pd_id)) return drive;
    }
    return nullptr;
  }

  // Events of one code with their keys, oldest first.
  std::vector<std::map<std::string, std::string>> events(uint64_t code) {
    std::vector<EventRecord> rows;
    // The second argument is 2^63 - 1, the largest value that also fits a signed 64-bit integer.
    EXPECT_EQ(f_.service().events()->list_events(0, ~0ull >> 1, 0, rows), 0);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& row : rows) {
      // Events of other codes are left out, so a size check counts one kind of event whatever else
      // the service has recorded.
      if (row.event_type == code) out.push_back(row.event_keys);
    }
    return out;
  }

  // Arms a single failure in the process-wide device registry. The next service request to the
  // emulated driver uses it up and later ones pass again, so call this directly before the call
  // that is meant to fail.
  void fail_next_driver_service_request() {
    emu::win32::DeviceRegistry::instance().fail_next(emu::EmuDriver::DEVICE, driver::IOCTL_MINIPORT_PROCESS_SERVICE_IRP_CODE);
  }

  // Declared before the service fixture, so it is built first and destroyed last, and exists for
  // the service's whole life.
  kavro::testing::LogCapture log_;
  testing::ServiceFixture f_;
};

// One pass through the life of a group, in which each part builds on the state left by the one
// before. Results are checked in several places: the reply, the saved file, the driver and the
// events.
TEST_F(DgVdServiceTest, Raid5WithTwoVirtualDrivesFromCreationToDeletion) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(4);

  kvapi::DriveGroupCreateReply created;
  auto status = create_dg(kvapi::DGM_RAID5, pd_ids, &created);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(created.dg_id(), 0);
  const auto stored = saved_config(f_.config_path());
  // ASSERT, because at(0) below needs the key to be present.
  ASSERT_EQ(stored.dg_map().count(0), 1u);
  EXPECT_EQ(created.dg_uuid(), stored.dg_map().at(0).uuid());
  EXPECT_NE(created.dg_uuid(), 0u);
  // The group must be known to the driver too, not just to the service's own configuration.
  EXPECT_EQ(f_.driver()->drive_groups(), std::set<uint32_t>{0});
  ASSERT_EQ(events(20009).size(), 1u);
  EXPECT_EQ(events(20009)[0], (std::map<std::string, std::string>{{"dg_id", "0"}}));

  // Three data drives: B x (n - 1) blocks; the head stripe (3 blocks) is skipped.
  auto info = describe_dg(0);
  EXPECT_EQ(info.mode(), kvapi::DGM_RAID5);
  // 245,760 x 3 = 737,280 blocks in total, of which 737,277 stay free after the head stripe.
  EXPECT_EQ(info.block_num(), MEMBER_BLOCKS * 3);
  EXPECT_EQ(info.used_block_num(), 3u);
  EXPECT_EQ(info.free_block_num(), MEMBER_BLOCKS * 3 - 3);
  EXPECT_EQ(std::vector<int>(info.pd_ids().begin(), info.pd_ids().end()), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(info.vd_num(), 0);
  // The sync position counts sectors on one member, so it ends at the member size and not at the
  // capacity of the group.
  EXPECT_EQ(info.sync_end_pos(), MEMBER_SECTORS);
  EXPECT_EQ(info.rebuilding_dg_id(), -1);
  EXPECT_EQ(info.attrs().size(), 1u);
  // A new group starts at high; GroupEditTable relies on this when it expects a change to high to
  // be refused.
  EXPECT_EQ(info.attrs().at("rebuild_speed"), "high");
  for (uint32_t id : pd_ids) EXPECT_EQ(pd(id)->state(), kvapi::PDS_ONLINE) << "PD" << id;

  // 100 MiB rounded up to whole stripes of 3 x 4 KiB: 8,534 stripes = 25,602 blocks.
  kvapi::VirtualDriveCreateReply vd0;
  status = create_vd(0, 104857600, false, &vd0);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(vd0.vd_id(), 0);
  // One stripe of data is 3 x 4096 = 12,288 bytes. 104,857,600 / 12,288 is about 8,533.3, so 8,534
  // stripes are taken, which makes 104,865,792 bytes.
  EXPECT_TRUE(log_.has("info Align VD size from 104857600 bytes to 104865792 bytes"));
  kvapi::VirtualDriveCreateReply vd1;
  // 12345 is no multiple of a block or a stripe, which would show if it were used. VD1 gets the
  // rest instead: 737,277 - 25,602 = 711,675 blocks.
  status = create_vd(0, 12345, true, &vd1);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(vd1.vd_id(), 1);
  EXPECT_NE(vd0.vd_uuid(), vd1.vd_uuid());
  EXPECT_EQ(describe_dg(0).free_block_num(), 0u);

  auto listed = list_vds({}, {}, false);
  ASSERT_EQ(listed.virtual_drives_size(), 2);
  EXPECT_EQ(listed.virtual_drives(0).block_num(), 25602u);
  EXPECT_EQ(listed.virtual_drives(1).block_num(), MEMBER_BLOCKS * 3 - 3 - 25602);
  EXPECT_EQ(listed.virtual_drives(0).uuid(), vd0.vd_uuid());
  // Each VD is a Windows disk of the emulated machine.
  auto drives = f_.driver()->virtual_drives();
  ASSERT_EQ(drives.size(), 2u);
  for (const auto& vd : drives) EXPECT_FALSE(vd.disk.empty()) << "VD" << vd.vd_id;
  for (int v = 0; v < 2; ++v) {
    auto described = describe_vd(0, v);
    // rfind with start position 0 can match nowhere but at the beginning, so a result of 0 means
    // that the path starts with this prefix. The disk number behind it is left open.
    EXPECT_EQ(described.dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << described.dev_path();
    EXPECT_EQ(described.dev_path(), listed.virtual_drives(v).dev_path());
    EXPECT_EQ(described.model(), "SER0001");
    EXPECT_EQ(described.state(), kvapi::DGS_OPTIMAL);
  }
  const auto with_vds = saved_config(f_.config_path());
  EXPECT_EQ(with_vds.dg_map().at(0).virtual_drives_map().size(), 2u);
  // One event 30002 for each of the two VDs; 30003 is its counterpart on deletion.
  EXPECT_EQ(events(30002).size(), 2u);

  // A group with VDs stays; VDs go from the last one.
  auto dg_refused = delete_dgs({0});
  ASSERT_EQ(dg_refused.failed_dgs_size(), 1);
  // The codes inside a delete reply are gRPC status numbers: 9 is FAILED_PRECONDITION, and 5, seen
  // in a later test, is NOT_FOUND.
  EXPECT_EQ(dg_refused.failed_dgs(0).code(), 9u);
  EXPECT_EQ(dg_refused.failed_dgs(0).error_message(), "DG0 still has 2VD(s)");
  // VDs lie one behind the other, so removing VD0 while VD1 exists would leave a gap in front of
  // VD1.
  auto vd_refused = delete_vds(0, {0});
  ASSERT_EQ(vd_refused.failed_vds_size(), 1);
  EXPECT_EQ(vd_refused.failed_vds(0).code(), 9u);
  EXPECT_EQ(vd_refused.failed_vds(0).error_message(), "Need to delete from last VD1");

  EXPECT_EQ(delete_vds(0, {1}).failed_vds_size(), 0);
  EXPECT_EQ(f_.driver()->virtual_drives().size(), 1u);
  // The blocks of VD1 are free again, 711,675 of them, while those of VD0 stay taken.
  EXPECT_EQ(describe_dg(0).free_block_num(), MEMBER_BLOCKS * 3 - 3 - 25602);
  EXPECT_EQ(delete_vds(0, {0}).failed_vds_size(), 0);
  EXPECT_TRUE(f_.driver()->virtual_drives().empty());
  // The events follow the order of deletion, VD1 before VD0.
  EXPECT_EQ(events(30003), (std::vector<std::map<std::string, std::string>>{{{"dg_id", "0"}, {"vd_id", "1"}},
                                                                             {{"dg_id", "0"}, {"vd_id", "0"}}}));

  EXPECT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
  EXPECT_TRUE(f_.driver()->drive_groups().empty());
  EXPECT_EQ(saved_config(f_.config_path()).dg_map_size(), 0);
  EXPECT_EQ(events(20010).size(), 1u);
  // Deleting the group must also release its members; a drive still marked online could not join a
  // new group.
  for (uint32_t id : pd_ids) EXPECT_EQ(pd(id)->state(), kvapi::PDS_UNCONFIGURED_GOOD) << "PD" << id;

  // The freed id and members are taken again at once.
  kvapi::DriveGroupCreateReply again;
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {pd_ids[0], pd_ids[1]}, &again).ok());
  EXPECT_EQ(again.dg_id(), 0);
}

// The ids are literal PD ids. The message is the bare status text, and the loop puts the log
// prefix in front of it. The name serves failure output alone.
struct CreateCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  std::vector<uint32_t> ids;
  StatusCode code;
  std::string message;
};

// The setup leaves PD0 and PD1 free, PD2 a hot spare and PD3 a member of DG0, so the cases can
// pick free and busy drives by number.
TEST_F(DgVdServiceTest, CreateRefusals) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(4);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids[3]}).ok());
  {
    // PD2 is a spare for any group.
    auto spare = pd(2);
    // The inner scope releases the hold before the create calls below are sent. PD2 was looked up
    // beforehand, since pd() takes the hold itself.
    auto lock = f_.service().hold();
    lock.hotspares().add(spare, {-1});
  }
  const std::string nqn2 = f_.nqn("nvme2");
  const std::string nqn3 = f_.nqn("nvme3");
  // The number of PDs is checked before their state. The RAID10 and RAID6 lists contain PD2, a
  // spare, and still get the count message; the last case does the same with both busy drives. The
  // two cases about state therefore need a count their mode accepts: two for RAID1, three for
  // RAID5. An unknown mode also fails at the count.
  const std::vector<CreateCase> cases = {
      {"same PD twice", kvapi::DGM_RAID5, {0, 1, 0}, StatusCode::INVALID_ARGUMENT, "PD0 listed more than once"},
      {"raid10 odd", kvapi::DGM_RAID10, {0, 1, 2}, StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 3"},
      {"raid6 of three", kvapi::DGM_RAID6, {0, 1, 2}, StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID6: 3"},
      {"raid1 of one", kvapi::DGM_RAID1, {0}, StatusCode::FAILED_PRECONDITION, "Invalid number of PDs for RAID1: 1"},
      {"unknown mode", kvapi::DGM_UNKNOWN, {0, 1}, StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for UNKNOWN: 2"},
      {"hot spare member", kvapi::DGM_RAID1, {0, 2}, StatusCode::FAILED_PRECONDITION,
       "PD2 guid " + nqn2 + " not in valid state: hotspare"},
      {"member of a group", kvapi::DGM_RAID5, {3, 0, 1}, StatusCode::FAILED_PRECONDITION,
       "PD3 guid " + nqn3 + " not in valid state: online"},
      {"count before state", kvapi::DGM_RAID6, {3, 2, 1}, StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID6: 3"},
  };
  // Taken after the setup, so that any later difference comes from a refused request.
  const std::string before = file_bytes(f_.config_path());
  for (const auto& c : cases) {
    auto status = create_dg(c.mode, c.ids);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    // The log line carries the same text as the status, behind the level and the name of the step.
    EXPECT_TRUE(log_.has("error CreateDG: " + c.message)) << c.name;
  }
  EXPECT_EQ(file_bytes(f_.config_path()), before);
  // PD0 and PD1 appear in several refused requests. They must still be free, so a refusal may not
  // leave a member half claimed.
  EXPECT_EQ(pd(0)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd(1)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// The driver is asked last to be told of a group the service has already prepared, so its refusal
// must undo that work in each place: the file, the drives, the record in memory and the group map.
TEST_F(DgVdServiceTest, DriverRefusalRollsTheGroupBack) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(2);
  const std::string before = file_bytes(f_.config_path());
  // Armed after the drives are added, so that no request of the setup can use up the failure.
  fail_next_driver_service_request();
  auto status = create_dg(kvapi::DGM_RAID1, pd_ids);
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Failed to create DG0 in kernel module");
  EXPECT_TRUE(log_.has("error CreateDG: Failed to create DG0 in kernel module"));
  EXPECT_EQ(file_bytes(f_.config_path()), before);
  // No creation event may stay behind for a group that never came to exist.
  EXPECT_TRUE(events(20009).empty());
  for (uint32_t id : pd_ids) {
    EXPECT_EQ(pd(id)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd(id)->dg_id(), -1);
    // The drive object and its entry in the configuration record are separate copies of dg_id, so
    // both must be back at -1.
    EXPECT_EQ(f_.config()->record().pd_map_v3().at(static_cast<int>(id)).dg_id(), -1);
  }
  EXPECT_EQ(f_.config()->record().dg_map_size(), 0);
  {
    auto lock = f_.service().hold();
    EXPECT_TRUE(lock.dgs().empty());
  }
  // The same request now passes, because the armed failure is spent. It gets id 0 again, so the
  // failed attempt used up neither the id nor the members.
  kvapi::DriveGroupCreateReply reply;
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, pd_ids, &reply).ok());
  EXPECT_EQ(reply.dg_id(), 0);
}

// Four groups of one drive reach the limit. An empty list and the unknown PD 99 then get the same
// message about the limit, which shows that the ids were not looked at.
TEST_F(DgVdServiceTest, FifthGroupIsRefusedBeforeTheRequestIsRead) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(4);
  for (uint32_t id : pd_ids) ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {id}).ok());
  // Drops what the setup logged, so the check after the loop sees the refused calls alone.
  log_.clear();
  for (const auto& ids : {std::vector<uint32_t>{}, std::vector<uint32_t>{99}}) {
    auto status = create_dg(kvapi::DGM_RAID0, ids);
    EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "Only support four DGs currently");
  }
  // Unlike the refusals in CreateRefusals, this one writes no CreateDG line to the log.
  EXPECT_FALSE(log_.contains("CreateDG: "));

  // Two groups deleted in one call: two events, ids named twice count once.
  auto reply = delete_dgs({2, 1, 2, 7});
  // Of {2, 1, 2, 7}, groups 2 and 1 are deleted, the second 2 is neither a failure nor another
  // event, and 7 is reported as not found. The unknown id does not undo the other deletions.
  ASSERT_EQ(reply.failed_dgs_size(), 1);
  EXPECT_EQ(reply.failed_dgs(0).id(), 7u);
  EXPECT_EQ(reply.failed_dgs(0).code(), 5u);
  EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG7 not found");
  // The events follow the order of the request, 2 before 1, and not the order of the ids.
  EXPECT_EQ(events(20010), (std::vector<std::map<std::string, std::string>>{{{"dg_id", "2"}}, {{"dg_id", "1"}}}));
  EXPECT_EQ(f_.driver()->drive_groups(), (std::set<uint32_t>{0, 3}));
  kvapi::DriveGroupCreateReply created;
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, {pd_ids[1], pd_ids[2]}, &created).ok());
  // Ids 1 and 2 are both free here, and the lower one is given out.
  EXPECT_EQ(created.dg_id(), 1);
}

// A spare that serves several groups must outlive the deletion of one of them, while a spare left
// without a group becomes an ordinary free drive. Both outcomes are checked in memory and in the
// saved file.
TEST_F(DgVdServiceTest, DeletedGroupsDedicatedSparesDoNotComeBack) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(4);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids[0]}).ok());  // DG0
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids[1]}).ok());  // DG1
  const std::string guid2 = f_.nqn("nvme2");
  const std::string guid3 = f_.nqn("nvme3");
  {
    // PD2 serves DG0 only, PD3 serves both groups.
    auto pd2 = pd(2);
    auto pd3 = pd(3);
    auto lock = f_.service().hold();
    lock.hotspares().add(pd2, {0});
    lock.hotspares().add(pd3, {0, 1});
    // The spare lists and the flags of the drives are separate parts of the configuration record,
    // so both are updated here. save_config() comes last, so that the file holds the two together.
    lock.hotspares().save(*f_.config());
    f_.config()->update_pd(*pd2);
    f_.config()->update_pd(*pd3);
    lock.save_config();
  }
  // Makes sure that PD2 really is a spare beforehand; otherwise the state expected after the
  // deletion would prove nothing.
  ASSERT_EQ(pd(2)->state(), kvapi::PDS_HOTSPARE);

  EXPECT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
  // PD2 served DG0 alone and is released. PD3 still has DG1 and stays a spare.
  EXPECT_EQ(pd(2)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd(3)->state(), kvapi::PDS_HOTSPARE);

  const auto stored = saved_config(f_.config_path());
  // Group ids are given out again, so a list left under 0 would also fit the next group that gets
  // this id.
  EXPECT_EQ(stored.hotspares().count(0), 0u);
  ASSERT_EQ(stored.hotspares().count(1), 1u);
  EXPECT_EQ(std::vector<std::string>(stored.hotspares().at(1).pd_guids().begin(),
                                     stored.hotspares().at(1).pd_guids().end()),
            std::vector<std::string>{guid3});
  // The flag in the drive's own record must go along with the list, or the two parts of the file
  // would contradict each other.
  EXPECT_EQ(stored.pd_map_v3().at(2).flags() & kvapi::PDF_HOTSPARE, 0u);
  EXPECT_NE(stored.pd_map_v3().at(3).flags() & kvapi::PDF_HOTSPARE, 0u);
}

TEST_F(DgVdServiceTest, DriverThatKeepsAVirtualDriveKeepsItsBlocks) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(1);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, pd_ids).ok());
  // 100 << 20 bytes are exactly 25,600 blocks. A RAID0 of one drive has stripes of one block, so
  // nothing is rounded up.
  ASSERT_TRUE(create_vd(0, 100 << 20, false).ok());
  ASSERT_TRUE(create_vd(0, 100 << 20, false).ok());
  // 245,759 - 2 x 25,600 = 194,559 blocks, the figure that must still hold after the failed
  // deletion.
  const auto free_before = describe_dg(0).free_block_num();

  // VD1 is the last VD, so the service's own order rule lets it through and the refusal comes from
  // the driver.
  fail_next_driver_service_request();
  auto reply = delete_vds(0, {1});
  ASSERT_EQ(reply.failed_vds_size(), 1);
  EXPECT_EQ(reply.failed_vds(0).id(), 1u);
  EXPECT_EQ(reply.failed_vds(0).code(), static_cast<uint32_t>(StatusCode::UNAVAILABLE));
  EXPECT_EQ(reply.failed_vds(0).error_message(), "Failed to delete VD1 in kernel module");
  EXPECT_TRUE(log_.has("error DG0: Destroying running VD1!!!!!!!!!!!!!!!!"));
  EXPECT_TRUE(events(30003).empty());

  // Still served, still configured, its blocks still taken.
  EXPECT_EQ(f_.driver()->virtual_drives().size(), 2u);
  EXPECT_EQ(describe_dg(0).free_block_num(), free_before);
  // The entry must survive in memory and in the file alike; otherwise the service would forget a
  // VD that the driver still serves.
  EXPECT_EQ(f_.config()->record().dg_map().at(0).virtual_drives_map().count(1), 1u);
  EXPECT_EQ(saved_config(f_.config_path()).dg_map().at(0).virtual_drives_map().count(1), 1u);

  // A new VD lies behind it, not over it.
  kvapi::VirtualDriveCreateReply vd2;
  // Id 1 is still taken, so the new VD becomes VD2.
  ASSERT_TRUE(create_vd(0, 100 << 20, false, &vd2).ok());
  EXPECT_EQ(vd2.vd_id(), 2);
  const auto entries = f_.config()->record().dg_map().at(0).virtual_drives_map();
  // Had the blocks of VD1 been given back, VD2 would start at the same offset and the two disks
  // would write over each other.
  EXPECT_EQ(entries.at(2).block_offset(), entries.at(1).block_offset() + entries.at(1).block_num());

  // Listed last first, so that each VD has none behind it when its turn comes. VD1 now goes too,
  // as the driver failure was good for one request.
  EXPECT_EQ(delete_vds(0, {2, 1, 0}).failed_vds_size(), 0);
  EXPECT_TRUE(f_.driver()->virtual_drives().empty());
}

TEST_F(DgVdServiceTest, VirtualDriveCreateRefusals) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(1);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, pd_ids).ok());
  // RAID0 of one: the head stripe is one block.
  const uint64_t free_blocks = MEMBER_BLOCKS - 1;
  struct Case {
    const char* name;
    uint64_t size;
    bool all_size;
    std::string message;
  };
  // One block too many asks for 1,006,632,960 bytes with 1,006,628,864 free. In the last case,
  // rounding 2^64 - 1 up to a whole block would wrap around to 0 and seem to fit, so the size must
  // be refused before that; the message names the size as requested.
  const std::vector<Case> cases = {
      {"size zero", 0, false, "DG0: No enough size, free = 0"},
      {"one block too many", (free_blocks + 1) * 4096, false,
       "DG0: No enough size, free = " + std::to_string(free_blocks * 4096) + ", need = " +
           std::to_string((free_blocks + 1) * 4096)},
      {"rounding past 2^64", ~0ull, false,
       "DG0: No enough size, free = " + std::to_string(free_blocks * 4096) + ", need = 18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto status = create_vd(0, c.size, c.all_size);
    EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    EXPECT_TRUE(log_.has("error CreateVD: " + c.message)) << c.name;
  }
  EXPECT_TRUE(list_vds({}, {}, true).virtual_drives().empty());

  // Every free block in one VD; then there is nothing left to give.
  ASSERT_TRUE(create_vd(0, 0, true).ok());
  EXPECT_EQ(describe_dg(0).free_block_num(), 0u);
  // A full group refuses all_size instead of making an empty VD. No size was asked for, so the
  // message has no need part, unlike the one for 4096 bytes below.
  auto status = create_vd(0, 0, true);
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "DG0: No enough size, free = 0");
  status = create_vd(0, 4096, false);
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "DG0: No enough size, free = 0, need = 4096");
  // Empties the group again, so that the next part runs into the limit on the number of VDs and
  // not into missing space.
  EXPECT_EQ(delete_vds(0, {0}).failed_vds_size(), 0);

  // Eight VDs at most, free space or not.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(create_vd(0, 4096, false).ok());
  // The ninth VD is refused although 245,751 blocks are free, so the number of VDs alone decides.
  status = create_vd(0, 4096, false);
  EXPECT_EQ(status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "DG0: Exceed max VD number 8");
  EXPECT_EQ(describe_dg(0).free_block_num(), free_blocks - 8);

  // The id of the deleted last VD is given out again.
  EXPECT_EQ(delete_vds(0, {7}).failed_vds_size(), 0);
  kvapi::VirtualDriveCreateReply again;
  ASSERT_TRUE(create_vd(0, 8192, false, &again).ok());
  EXPECT_EQ(again.vd_id(), 7);
}

// A VD is treated differently from a group: when the driver refuses it, the call still succeeds
// and the VD stays configured without a disk. Compare DriverRefusalRollsTheGroupBack.
TEST_F(DgVdServiceTest, VirtualDriveThatTheDriverRefusesStaysConfigured) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(1);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, pd_ids).ok());
  fail_next_driver_service_request();
  kvapi::VirtualDriveCreateReply reply;
  ASSERT_TRUE(create_vd(0, 1 << 20, false, &reply).ok());
  EXPECT_EQ(reply.vd_id(), 0);
  EXPECT_TRUE(f_.driver()->virtual_drives().empty());
  EXPECT_EQ(saved_config(f_.config_path()).dg_map().at(0).virtual_drives_map().count(0), 1u);
  {
    auto lock = f_.service().hold();
    // Both sets are keyed by the pair of DG id and VD id. After the refusal the VD remains in the
    // write-back set but not in the clean set.
    EXPECT_EQ(lock.vd_pending_clean().count({0, 0}), 0u);
    EXPECT_EQ(lock.vd_pending_write_back().count({0, 0}), 1u);
  }
  // Deletion must also work for a VD that the driver does not have, or its entry could not be
  // removed.
  EXPECT_EQ(delete_vds(0, {0}).failed_vds_size(), 0);
  EXPECT_TRUE(f_.config()->record().dg_map().at(0).virtual_drives_map().empty());
}

TEST_F(DgVdServiceTest, GroupEditTable) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(2);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID1, pd_ids).ok());
  struct Case {
    const char* attr;
    const char* val;
    StatusCode code;
    std::string message;
  };
  // Attribute names must match exactly, and so must the values of locating. The speed ignores
  // letter case: HiGh is understood as high and refused merely because high is already set. The
  // last two rows have valid words but need a failed group, which this one is not yet.
  const std::vector<Case> refusals = {
      {"Rebuild_speed", "low", StatusCode::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed"},
      {"rebuild_speed", "fast", StatusCode::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: fast"},
      {"rebuild_speed", "HiGh", StatusCode::FAILED_PRECONDITION, "DriveGroupEdit: rebuild_speed is already high"},
      {"locating", "Start", StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {"rescue_mode", "off", StatusCode::INVALID_ARGUMENT, "Invalid value: off"},
      {"rescue_mode", "on", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
      {"marker", "forced_online", StatusCode::FAILED_PRECONDITION, "DG0 is not in failed state"},
  };
  const std::string before = file_bytes(f_.config_path());
  for (const auto& c : refusals) {
    auto status = edit_dg(0, c.attr, c.val);
    EXPECT_EQ(status.error_code(), c.code) << c.attr << "=" << c.val;
    EXPECT_EQ(status.error_message(), c.message) << c.attr << "=" << c.val;
  }
  EXPECT_TRUE(log_.has("warning DriveGroupEdit: rebuild_speed is already high"));
  EXPECT_TRUE(log_.has("warning DriveGroupEdit: invalid speed value: fast"));
  // Accepted on a healthy group, unlike forced_online, and without a change to the file, which is
  // why it stands before the byte comparison.
  EXPECT_TRUE(edit_dg(0, "marker", "forced_offline").ok());
  EXPECT_EQ(file_bytes(f_.config_path()), before);

  // Sent in capitals, reported in lower case and stored as an enum value.
  ASSERT_TRUE(edit_dg(0, "rebuild_speed", "NORMAL").ok());
  EXPECT_TRUE(log_.has("info DG0: rebuild speed changed to normal"));
  EXPECT_EQ(describe_dg(0).attrs().at("rebuild_speed"), "normal");
  EXPECT_EQ(saved_config(f_.config_path()).dg_map().at(0).rebuild_speed(), kvapi::RBS_NORMAL);

  // Locating a group is recorded on its members: the flag sits in the record of each drive, not in
  // that of the group.
  ASSERT_TRUE(edit_dg(0, "locating", "start").ok());
  for (uint32_t id : pd_ids) {
    EXPECT_NE(saved_config(f_.config_path()).pd_map_v3().at(static_cast<int>(id)).flags() & kvapi::PDF_LOCATING, 0u);
  }
  ASSERT_TRUE(edit_dg(0, "locating", "stop").ok());
  for (uint32_t id : pd_ids) {
    EXPECT_EQ(saved_config(f_.config_path()).pd_map_v3().at(static_cast<int>(id)).flags() & kvapi::PDF_LOCATING, 0u);
  }

  {
    // As the state derivation marks a group whose members are lost.
    auto lock = f_.service().hold();
    // The flag is added with |=, so other flags of the group stay set. With it the group counts as
    // failed, and the two requests refused above for that reason go through.
    lock.dgs().at(0)->flags |= kvapi::DGF_INCONSISTENT;
  }
  ASSERT_TRUE(edit_dg(0, "rescue_mode", "on").ok());
  EXPECT_TRUE(describe_dg(0).is_rescue_mode_enabled());
  EXPECT_NE(saved_config(f_.config_path()).dg_map().at(0).flags() & kvapi::DGF_RESCUE, 0u);
  // Switching on what is already on is refused, as with the rebuild speed, and not quietly
  // accepted.
  auto status = edit_dg(0, "rescue_mode", "on");
  EXPECT_EQ(status.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "DG0 is already in rescue mode");
  // Clears the very flag that makes the group count as failed, so it has to come after the rescue
  // mode requests.
  ASSERT_TRUE(edit_dg(0, "marker", "forced_online").ok());
  EXPECT_EQ(saved_config(f_.config_path()).dg_map().at(0).flags() & kvapi::DGF_INCONSISTENT, 0u);
}

TEST_F(DgVdServiceTest, ListingsFollowGroupAndDriveIds) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(2);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids[0]}).ok());
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, {pd_ids[1]}).ok());
  // VD0 exists in both groups, so a filter on the VD id alone has two matches to find.
  ASSERT_TRUE(create_vd(0, 1 << 20, false).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20, false).ok());
  ASSERT_TRUE(create_vd(1, 1 << 20, false).ok());

  // Keeps the order of the reply, so the comparisons below check the sorting as well as the
  // selection.
  auto keys = [](const kvapi::VirtualDriveListReply& reply) {
    std::vector<std::pair<int, int>> out;
    for (const auto& vd : reply.virtual_drives()) out.emplace_back(vd.dg_id(), vd.vd_id());
    return out;
  };
  using Keys = std::vector<std::pair<int, int>>;
  EXPECT_EQ(keys(list_vds({}, {}, false)), (Keys{{0, 0}, {0, 1}, {1, 0}}));
  // Both filters must match: group 1 and VD 0 leave one row. A group that does not exist, as in
  // the last line, gives an empty list and no error.
  EXPECT_EQ(keys(list_vds({1}, {0}, false)), (Keys{{1, 0}}));
  EXPECT_EQ(keys(list_vds({}, {0}, false)), (Keys{{0, 0}, {1, 0}}));
  EXPECT_EQ(keys(list_vds({1}, {5}, true)), (Keys{{0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(keys(list_vds({7}, {}, false)), Keys{});

  kvapi::VirtualDriveListIDRequest ids_req;
  ids_req.set_dg_id(0);
  kvapi::VirtualDriveListIDReply ids;
  grpc::ClientContext ctx;
  ASSERT_TRUE(f_.stub().VirtualDriveListID(&ctx, ids_req, &ids).ok());
  EXPECT_EQ(std::vector<uint32_t>(ids.vd_ids().begin(), ids.vd_ids().end()), (std::vector<uint32_t>{0, 1}));

  kvapi::VirtualDriveDescribeRequest missing;
  missing.set_dg_id(0);
  missing.set_vd_id(5);
  kvapi::VirtualDriveDescribeReply described;
  grpc::ClientContext ctx2;
  auto status = f_.stub().VirtualDriveDescribe(&ctx2, missing, &described);
  // Asking for one particular VD that does not exist is an error, while a list filter without a
  // match is not.
  EXPECT_EQ(status.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG0/VD5 not found");

  // Takes the expected status along, because a group listing can fail as a whole, which the VD
  // listing helper does not allow for.
  auto dg_rows = [&](const std::vector<int>& ids, bool all, StatusCode expected) {
    kvapi::DriveGroupListRequest req;
    for (int id : ids) req.add_dg_ids(id);
    req.set_all(all);
    kvapi::DriveGroupListReply reply;
    grpc::ClientContext c;
    EXPECT_EQ(f_.stub().DriveGroupList(&c, req, &reply).error_code(), expected);
    std::vector<int> out;
    for (const auto& row : reply.drive_groups()) out.push_back(row.dg_id());
    return out;
  };
  // Repeated ids give one row each, sorted by id. One unknown id fails the whole call and returns
  // no rows, unless all is set. An empty list without all selects nothing, whereas the VD listing
  // then returns everything.
  EXPECT_EQ(dg_rows({1, 0, 1}, false, StatusCode::OK), (std::vector<int>{0, 1}));
  EXPECT_EQ(dg_rows({0, 9}, false, StatusCode::NOT_FOUND), std::vector<int>{});
  EXPECT_EQ(dg_rows({9}, true, StatusCode::OK), (std::vector<int>{0, 1}));
  EXPECT_EQ(dg_rows({}, false, StatusCode::OK), std::vector<int>{});

  kvapi::DriveGroupListRequest one;
  one.add_dg_ids(1);
  kvapi::DriveGroupListReply row;
  grpc::ClientContext ctx3;
  ASSERT_TRUE(f_.stub().DriveGroupList(&ctx3, one, &row).ok());
  ASSERT_EQ(row.drive_groups_size(), 1);
  EXPECT_EQ(row.drive_groups(0).vd_num(), 1);
  EXPECT_EQ(row.drive_groups(0).rebuilding_dg_id(), -1);
  EXPECT_EQ(std::vector<int>(row.drive_groups(0).pd_ids().begin(), row.drive_groups(0).pd_ids().end()),
            std::vector<int>{static_cast<int>(pd_ids[1])});
  EXPECT_FALSE(row.drive_groups(0).cc_running());
}

// The rows go through the checks in turn: the VD, the attribute name, the value. None of them may
// leave a trace in the file or in the cache relations.
TEST_F(DgVdServiceTest, StripeCacheRequestsThatThisPlatformRefuses) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(2);
  // Two members are needed for space: the three VDs take 1 + 100 + 1024 MiB, and a single member
  // offers 960 MiB.
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, pd_ids).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20, false).ok());    // VD0, small
  ASSERT_TRUE(create_vd(0, 100 << 20, false).ok());  // VD1, below 1 GiB
  ASSERT_TRUE(create_vd(0, 1ull << 30, false).ok()); // VD2, exactly 1 GiB
  // The disk numbers are assigned at run time, so the paths are asked for before the table is
  // built.
  const std::string path0 = describe_vd(0, 0).dev_path();
  const std::string path1 = describe_vd(0, 1).dev_path();
  const std::string path2 = describe_vd(0, 2).dev_path();

  // The log field holds the level and the prefix, which differ from row to row; the message
  // follows it directly.
  struct Case {
    int vd;
    const char* attr;
    std::string value;
    bool force;
    StatusCode code;
    std::string message;
    std::string log;
  };
  // The word none must be in lower case; None is taken for a device path and not found. VD1 fails
  // on its size of 100 MiB. VD2 has exactly 1 GiB, passes that check and fails at the next one, so
  // the limit itself is allowed.
  const std::vector<Case> cases = {
      {7, "stripecache", "none", false, StatusCode::NOT_FOUND, "DG0/VD7 not found", "warning EditVD: "},
      {0, "StripeCache", "none", false, StatusCode::INVALID_ARGUMENT, "Unknown VD attribute StripeCache",
       "error Edit VD: "},
      {0, "stripe_cache", "none", false, StatusCode::INVALID_ARGUMENT, "Unknown VD attribute stripe_cache",
       "error Edit VD: "},
      {0, "stripecache", "none", true, StatusCode::NOT_FOUND, "No stripe cache configured", "error EditVD: "},
      {0, "stripecache", "None", false, StatusCode::FAILED_PRECONDITION,
       "Failed to find the corresponding VD of None", "error Edit VD: "},
      {0, "stripecache", path0, false, StatusCode::FAILED_PRECONDITION, "Cannot add self as the stripe cache",
       "error Edit VD: "},
      {0, "stripecache", path1, false, StatusCode::FAILED_PRECONDITION, "sripe cache cannot be smaller than 1 GiB",
       "error EditVD: "},
      // A Windows disk path never names a device-mapper device.
      {0, "stripecache", path2, false, StatusCode::FAILED_PRECONDITION, path2 + " is not a KAVRO virtual drive",
       "error EditVD: "},
  };
  const std::string before = file_bytes(f_.config_path());
  for (const auto& c : cases) {
    auto status = edit_vd(0, c.vd, c.attr, c.value, c.force);
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(log_.has(c.log + c.message)) << c.log + c.message;
  }
  EXPECT_EQ(file_bytes(f_.config_path()), before);
  // Taken after the last call to the service and kept until the test ends.
  auto lock = f_.service().hold();
  EXPECT_TRUE(lock.stripe_caches().empty());
  EXPECT_TRUE(lock.stripe_cache_users().empty());
}

TEST_F(DgVdServiceTest, CacheVirtualDriveCannotBeDeletedWhileInUse) {
  ASSERT_EQ(f_.init_result(), 0);
  auto pd_ids = add_pds(1);
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID0, pd_ids).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20, false).ok());
  ASSERT_TRUE(create_vd(0, 1 << 20, false).ok());
  {
    // VD0 uses VD1 as its stripe cache (the relation as start-up restores it).
    auto lock = f_.service().hold();
    // The reference and the raw pointers point at objects kept by the service, so they are used
    // inside the hold and dropped with it.
    auto& dg = *lock.dgs().at(0);
    storage::KavroVirtualDrive* backend = dg.find_vd(0);
    storage::KavroVirtualDrive* cache = dg.find_vd(1);
    // The VD being cached comes first, the cache second. The link is made directly because an edit
    // request for a stripe cache is refused on this platform, as the test above shows.
    lock.link_stripe_cache(backend, cache);
  }
  // VD1 is the last VD, so the order rule does not apply and the refusal comes from the cache
  // relation alone. Force does not lift it.
  for (bool force : {false, true}) {
    auto reply = delete_vds(0, {1}, force);
    ASSERT_EQ(reply.failed_vds_size(), 1);
    EXPECT_EQ(reply.failed_vds(0).code(), 9u);
    EXPECT_EQ(reply.failed_vds(0).error_message(), "DG0/VD1 is a cache VD for DG0/VD0");
  }
  auto listed = list_vds({}, {}, false);
  ASSERT_EQ(listed.virtual_drives_size(), 2);
  // For a VD in use as a cache, the listing shows this fixed text in place of a disk path.
  EXPECT_EQ(listed.virtual_drives(1).dev_path(), "= Stripe Cache =");
}

}  // namespace
}  // namespace kavro::server
