// Drive groups on the running service: start-up from the configuration and
// restart over the same install root, what the GPU reports about members
// (failure, rebuild progress) turned into drive and group state by the worker,
// hot-spare replacement, members that leave and come back, and the routes of
// device events (driver events, disk arrivals and removals).
//
// The worker runs on an injected clock, so each check pass is one advance of
// it; the GPU's reports are written into the IPC page as the GPU writes them.
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/clock.h"
#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/raw_transfer.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/win32/device.h"
#include "kavro/os/nvme_binding.h"
#include "kavro/os/win.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/ping_seed_mask.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/service_fixture.h"
#include "service_calls.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/identifiers.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"

namespace kavro::server {
namespace {

using grpc::StatusCode;
using testing::ServiceFixture;

// The emulated 1 GiB drive less its 64 MiB metadata area, in 512-byte sectors.
using service_calls::MEMBER_SECTORS;
constexpr uint32_t GPU_PDS_FAILED = 3;
constexpr uint32_t GPU_PDS_MISSING = 6;

using service_calls::saved_config;

class GroupServiceTest : public ::testing::Test {
 protected:
  ServiceFixture::Options options(int nvme_count) {
    ServiceFixture::Options o;
    o.nvme_count = nvme_count;
    o.clock = clock_;
    // A GPU pool with no room for the engine's background buffers: the engine
    // runs no rebuild of its own, so a test that plays the GPU's part of one
    // plays it alone (it moves no VD data then).
    if (gpu_plays_no_job_) o.edit = [](emu::HostDescription& d) { d.dma_gpu_pool = 128 * 4096; };
    return o;
  }

  void start(int nvme_count) {
    f_ = std::make_unique<ServiceFixture>(options(nvme_count));
    ASSERT_EQ(f_->init_result(), 0);
    clock_->await_waiters(1);
  }

  bool gpu_plays_no_job_ = false;

  // One worker pass: the clock moves a second and the worker is back asleep.
  void pass() {
    clock_->advance(std::chrono::seconds(1));
    clock_->await_waiters(1);
  }

  // PDs over nvme0 .. nvme<n-1> with PD ids 0 .. n-1.
  void add_pds(int n) { service_calls::add_nvme_pds(*f_, n); }

  void create_dg(kvapi::DriveGroupMode mode, const std::vector<uint32_t>& ids) {
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(mode);
    for (uint32_t id : ids) req.add_pd_ids(id);
    kvapi::DriveGroupCreateReply reply;
    grpc::ClientContext ctx;
    auto status = f_->stub().DriveGroupCreate(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  void create_vd(int dg_id, uint64_t bytes) {
    kvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(dg_id);
    req.set_size(bytes);
    kvapi::VirtualDriveCreateReply reply;
    grpc::ClientContext ctx;
    auto status = f_->stub().VirtualDriveCreate(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  void edit_pd(int pd_id, const std::string& attr, const std::string& val) {
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    grpc::ClientContext ctx;
    auto status = f_->stub().PhysicalDriveEdit(&ctx, req, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  kvapi::DriveGroupInfo describe_dg(int dg_id) { return service_calls::describe_dg(*f_, dg_id); }

  kvapi::VirtualDriveInfo describe_vd(int dg_id, int vd_id) {
    return service_calls::describe_vd(*f_, dg_id, vd_id);
  }

  std::shared_ptr<storage::KavroPhysicalDrive> pd(int pd_id) {
    auto lock = f_->service().hold();
    for (const auto& [guid, drive] : lock.pds())
      if (drive->pd_id() == pd_id) return drive;
    return nullptr;
  }

  storage::KavroDriveGroup& group(int dg_id) { return *f_->service().hold().dgs().at(dg_id); }

  std::vector<std::map<std::string, std::string>> events(uint64_t code) {
    std::vector<EventRecord> rows;
    EXPECT_EQ(f_->service().events()->list_events(0, ~0ull >> 1, 0, rows), 0);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& row : rows)
      if (row.event_type == code) out.push_back(row.event_keys);
    return out;
  }

  uint64_t run_version() { return ipc_load(f_->service().shared_ipc_page()->run_version); }

  // What the GPU writes while it rebuilds `instances` of group `dg_id`.
  void report_rebuild(int dg_id, const std::vector<int>& instances, uint64_t cur, uint64_t end) {
    IPCPage* page = f_->service().shared_ipc_page();
    for (size_t i = 0; i < instances.size(); ++i) ipc_store(page->rebuild_pd_list[i], instances[i]);
    ipc_store(page->rebuild_pd_nr, static_cast<uint32_t>(instances.size()));
    ipc_store(page->progress_pos, cur);
    ipc_store(page->progress_end, end);
    ipc_store(page->rebuilding_dg_id, static_cast<int16_t>(dg_id));
  }

  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(1700000000);
  kavro::testing::LogCapture log_;
  std::unique_ptr<ServiceFixture> f_;
};

TEST_F(GroupServiceTest, PingVersionAndAGroupWithAVirtualDriveSurviveRestarts) {
  start(4);
  {
    kvapi::PingRequest req;
    req.set_seed(0x5A5A1234u);
    kvapi::PingReply reply;
    grpc::ClientContext ctx;
    ASSERT_TRUE(f_->stub().Ping(&ctx, req, &reply).ok());
    EXPECT_EQ(reply.seed(), 0x5A5A1234u ^ PING_SEED_MASK);
  }
  add_pds(4);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
  create_vd(0, 104857600);
  const kvapi::KavroConfig before = saved_config(f_->config_path());
  const kvapi::VirtualDriveInfo vd_before = describe_vd(0, 0);
  const uint64_t dg_uuid = before.dg_map().at(0).uuid();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round + 1));
    ASSERT_EQ(f_->restart(), 0);
    clock_->await_waiters(1);

    kvapi::VersionReply version;
    {
      grpc::ClientContext ctx;
      ASSERT_TRUE(f_->stub().Version(&ctx, kvapi::VersionRequest(), &version).ok());
    }
    EXPECT_EQ(version.server_version(), storage::kavro_version_text());
    EXPECT_EQ(version.uuid_low(), before.uuid_low());
    EXPECT_EQ(version.uuid_high(), before.uuid_high());
    EXPECT_EQ(version.gpu_type(), 13);
    EXPECT_EQ(version.product_line(), "Stellamarch");

    // The group is back in the service and in the driver, with its members
    // in their places and its one virtual drive shown as a Windows disk.
    const kvapi::DriveGroupInfo dg = describe_dg(0);
    EXPECT_EQ(dg.uuid(), dg_uuid);
    EXPECT_EQ(dg.mode(), kvapi::DGM_RAID5);
    EXPECT_EQ(dg.state(), kvapi::DGS_OPTIMAL);
    EXPECT_EQ(std::vector<int>(dg.pd_ids().begin(), dg.pd_ids().end()), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(dg.vd_num(), 1);
    EXPECT_EQ(dg.block_num(), before.dg_map().at(0).block_num());
    EXPECT_EQ(f_->driver()->drive_groups(), std::set<uint32_t>{0});
    for (int id = 0; id < 4; ++id) EXPECT_EQ(pd(id)->state(), kvapi::PDS_ONLINE) << "PD" << id;

    const kvapi::VirtualDriveInfo vd = describe_vd(0, 0);
    EXPECT_EQ(vd.uuid(), vd_before.uuid());
    EXPECT_EQ(vd.nqn(), vd_before.nqn());
    EXPECT_EQ(vd.block_num(), vd_before.block_num());
    EXPECT_EQ(vd.dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd.dev_path();
    auto drives = f_->driver()->virtual_drives();
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_FALSE(drives[0].disk.empty());

    // The stored group is the same one; the start saved it once more.
    const kvapi::KavroConfig now = saved_config(f_->config_path());
    ASSERT_EQ(now.dg_map().count(0), 1u);
    EXPECT_EQ(now.dg_map().at(0).uuid(), dg_uuid);
    using MemberMap = std::map<int32_t, std::string>;
    const auto& now_members = now.dg_map().at(0).physical_drives_map();
    const auto& old_members = before.dg_map().at(0).physical_drives_map();
    EXPECT_EQ(MemberMap(now_members.begin(), now_members.end()), MemberMap(old_members.begin(), old_members.end()));
    ASSERT_EQ(now.dg_map().at(0).virtual_drives_map().size(), 1u);
    // The VD keeps the serial it was made with: 16 upper-case hex digits, also the tail of its NQN.
    const std::string serial = now.dg_map().at(0).virtual_drives_map().at(0).serial();
    EXPECT_EQ(serial, before.dg_map().at(0).virtual_drives_map().at(0).serial());
    EXPECT_EQ(serial.size(), 16u);
    EXPECT_EQ(serial.find_first_not_of("0123456789ABCDEF"), std::string::npos) << serial;
    EXPECT_EQ(vd.nqn().substr(vd.nqn().size() - serial.size()), serial);
    EXPECT_EQ(std::string(drives[0].payload.serial, sizeof(drives[0].payload.serial)), serial + "    ");
    EXPECT_GT(now.config_epoch(), before.config_epoch());
  }
}

TEST_F(GroupServiceTest, AMemberWhoseGroupEntryNamesNoDriveStopsTheStart) {
  start(3);
  add_pds(3);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  f_->stop();
  {
    // The stored group names a drive that is not configured.
    auto rec = saved_config(f_->config_path());
    (*rec.mutable_dg_map())[0].mutable_physical_drives_map()->at(2) = "nqn.2014-08.org.example:absent";
    std::ofstream(f_->config_path(), std::ios::binary | std::ios::trunc) << rec.SerializeAsString();
  }
  EXPECT_EQ(f_->start(), -5);
  EXPECT_TRUE(log_.has("error Device not found: guid = nqn.2014-08.org.example:absent"));
  EXPECT_FALSE(f_->service().hold().active());
  EXPECT_EQ(f_->service().hold().pds().size(), 3u);  // the drives stay
  grpc::ClientContext ctx;
  kvapi::DriveGroupListReply reply;
  auto status = f_->stub().DriveGroupList(&ctx, kvapi::DriveGroupListRequest(), &reply);
  EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");
}

TEST_F(GroupServiceTest, MemberTheGpuReportsFailedIsReplacedByTheHotSpareAndRebuilt) {
  gpu_plays_no_job_ = true;
  start(4);
  add_pds(4);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  edit_pd(3, "hotspare", "global");
  auto failed = pd(1);
  auto spare = pd(3);
  ASSERT_EQ(spare->state(), kvapi::PDS_HOTSPARE);
  const int failed_inst = failed->instance();
  ASSERT_GE(failed_inst, 0);
  const uint64_t version = run_version();

  // The GPU marks the member failed; one pass marks it bad, the degraded
  // group takes the spare in its place and the GPU thread is kicked.
  ipc_store(f_->service().shared_ipc_page()->pd_states[failed_inst], GPU_PDS_FAILED);
  pass();
  EXPECT_TRUE(log_.has("warning DG0/PD1(Inst:" + std::to_string(failed_inst) + ") failed reported by GPU"));
  EXPECT_TRUE(log_.has("info DG0: replace failed PD1 with PD3"));
  // Out of the group, the bad drive is an unconfigured bad one.
  EXPECT_EQ(failed->state(), kvapi::PDS_UNCONFIGURED_BAD);
  EXPECT_EQ(failed->dg_id(), -1);
  EXPECT_EQ(spare->state(), kvapi::PDS_REBUILD);
  EXPECT_EQ(spare->dg_id(), 0);
  EXPECT_EQ(run_version(), version + 1);
  {
    auto lock = f_->service().hold();
    EXPECT_EQ((*lock.dg(0)).members[1], spare);
    EXPECT_EQ((*lock.dg(0)).state, kvapi::DGS_RECOVERY);
    EXPECT_TRUE(lock.gpu_member_pds().empty());  // prepared by the relaunch
    EXPECT_TRUE(lock.retired_pds().empty());
  }
  // The spare is a member now in the stored record, and a spare no more.
  auto stored = saved_config(f_->config_path());
  EXPECT_EQ(stored.dg_map().at(0).physical_drives_map().at(1), spare->guid());
  EXPECT_EQ(stored.pd_map_v3().at(3).dg_id(), 0);
  EXPECT_EQ(stored.pd_map_v3().at(3).flags() & kvapi::PDF_HOTSPARE, 0u);
  EXPECT_EQ(stored.pd_map_v3().at(1).dg_id(), -1);

  // The GPU reports the rebuild of the spare half way, then done.
  const int spare_inst = spare->instance();
  report_rebuild(0, {spare_inst}, MEMBER_SECTORS / 2, MEMBER_SECTORS);
  pass();
  EXPECT_EQ(spare->rebuild_pos(), MEMBER_SECTORS / 2);
  EXPECT_EQ(spare->state(), kvapi::PDS_REBUILD);
  EXPECT_EQ(run_version(), version + 1);  // progress alone does not relaunch

  report_rebuild(0, {spare_inst}, MEMBER_SECTORS, MEMBER_SECTORS);
  pass();
  EXPECT_EQ(spare->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(spare->rebuild_pos(), storage::REBUILD_POS_DONE);
  EXPECT_EQ(run_version(), version + 2);
  EXPECT_EQ(describe_dg(0).state(), kvapi::DGS_OPTIMAL);
  stored = saved_config(f_->config_path());
  EXPECT_EQ(stored.pd_map_v3().at(3).rebuild_pos(), storage::REBUILD_POS_DONE);
  EXPECT_EQ(stored.pd_map_v3().at(3).flags() & kvapi::PDF_DEGRADED, 0u);
}

TEST_F(GroupServiceTest, MemberTheGpuReportsMissingLeavesTheGpusViewOnce) {
  start(3);
  add_pds(3);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  auto gone = pd(1);
  const int inst = gone->instance();
  ASSERT_GE(inst, 0);
  const uint64_t version = run_version();
  const uint64_t epoch = saved_config(f_->config_path()).config_epoch();

  ipc_store(f_->service().shared_ipc_page()->pd_states[inst], GPU_PDS_MISSING);
  pass();
  const std::string tag = "PD1(Inst:" + std::to_string(inst) + ")";
  EXPECT_TRUE(log_.has("warning DG0/" + tag + " missing reported by GPU"));
  EXPECT_TRUE(log_.has("info " + tag + ": hot-removed"));
  EXPECT_EQ(gone->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(gone->dg_id(), 0);  // still the group's member, only missing
  EXPECT_EQ(run_version(), version + 1);
  EXPECT_EQ(describe_dg(0).state(), kvapi::DGS_DEGRADED);
  EXPECT_GT(saved_config(f_->config_path()).config_epoch(), epoch);
  {
    auto lock = f_->service().hold();
    EXPECT_TRUE(lock.retired_pds().empty());  // doorbells cleared after the kernels stopped
  }

  // The page still says missing: a drive that is missing already is left alone.
  pass();
  EXPECT_EQ(log_.count("missing reported by GPU"), 1);
  EXPECT_EQ(run_version(), version + 1);
}

TEST_F(GroupServiceTest, DriverEventsOfOtherKindsAndOfUnconfiguredDrivesChangeNothing) {
  start(3);
  add_pds(2);
  create_dg(kvapi::DGM_RAID1, {0, 1});
  auto member = pd(0);
  const uint64_t version = run_version();
  f_->service().handle_pd_event(2, member->guid());
  f_->service().handle_pd_event(3, member->guid());
  EXPECT_TRUE(log_.has("debug KavroService::handle_pd_reset"));
  EXPECT_TRUE(log_.has("debug KavroService::handle_pd_error"));
  EXPECT_EQ(member->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(run_version(), version);

  // A controller the kernel driver holds for no configured drive goes back to the inbox driver.
  const std::string stray = f_->nqn("nvme2");
  ASSERT_EQ(os::kavro_os_nvme_bind(stray), 0);
  ASSERT_TRUE(f_->driver()->controller(stray)->held);
  f_->service().handle_pd_event(0, stray + "  ");
  EXPECT_TRUE(log_.has("debug Got PD added event of unknown NVMe: " + stray));
  ASSERT_TRUE(f_->driver()->controller(stray));
  EXPECT_FALSE(f_->driver()->controller(stray)->held);
  f_->service().handle_pd_event(1, stray);
  EXPECT_EQ(f_->service().hold().pds().size(), 2u);
  EXPECT_EQ(run_version(), version);
  EXPECT_TRUE(events(10009).empty());
  EXPECT_TRUE(events(10010).empty());
}

TEST_F(GroupServiceTest, RemovedDiskOfAMemberRetiresItAndAPathNoDriveHasIsPassedOver) {
  start(2);
  add_pds(2);
  create_dg(kvapi::DGM_RAID1, {0, 1});
  auto member = pd(1);
  const std::string path = member->devpath();
  ASSERT_FALSE(path.empty());
  const uint64_t version = run_version();

  f_->service().handle_disk_removed(path);
  EXPECT_EQ(member->state(), kvapi::PDS_MISSING);
  EXPECT_TRUE(log_.has("debug event thread: guid '" + member->guid() + "' (" + path + ") got removed"));
  EXPECT_EQ(events(10010), (std::vector<std::map<std::string, std::string>>{{{"pd_id", "1"}}}));
  EXPECT_EQ(run_version(), version + 1);
  EXPECT_EQ(describe_dg(0).state(), kvapi::DGS_DEGRADED);

  log_.clear();
  const std::string unknown = "\\\\?\\scsi#disk&ven_none&prod_gone#7";
  f_->service().handle_disk_removed(unknown);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"debug KavroService::handle_disk_removed: " + unknown,
                                                    "debug KavroService::handle_disk_removed exit"}));
  EXPECT_EQ(run_version(), version + 1);
}

TEST_F(GroupServiceTest, ConfiguredNvmeDriveSeenOnTheInboxDriverIsBoundBack) {
  start(2);
  add_pds(1);
  const std::string nqn = f_->nqn("nvme0");
  ASSERT_EQ(os::kavro_os_nvme_unbind(nqn), 0);  // the controller went back to the inbox driver
  ASSERT_FALSE(f_->driver()->controller(nqn)->held);

  // Its disk arrives: no block-device drive has that disk, so the arrival itself changes nothing ...
  const std::string disk = emu::storage::StorageStack::current()->nvme_disk_path("nvme0");
  f_->service().handle_disk_added(disk);
  EXPECT_TRUE(log_.has("debug event thread: got local nvme disk added"));
  EXPECT_TRUE(log_.has("debug ignore nvme disk"));
  EXPECT_FALSE(log_.has("debug KavroService::handle_disk_added exit"));
  EXPECT_FALSE(f_->driver()->controller(nqn)->held);

  // ... the identity of the subsystem brings the controller back to the kernel driver.
  f_->service().handle_nvme_subsys_added(nqn + " \r\n");
  EXPECT_TRUE(log_.has("debug KavroService::handle_nvme_subsys_added: " + nqn));
  EXPECT_TRUE(f_->driver()->controller(nqn)->held);
}

TEST_F(GroupServiceTest, TwoFailedMembersAndOneSpareReplaceTheFirstOnly) {
  start(6);
  add_pds(6);
  create_dg(kvapi::DGM_RAID6, {0, 1, 2, 3, 4});
  edit_pd(5, "hotspare", "global");
  IPCPage* page = f_->service().shared_ipc_page();
  ipc_store(page->pd_states[pd(3)->instance()], GPU_PDS_FAILED);
  ipc_store(page->pd_states[pd(1)->instance()], GPU_PDS_FAILED);
  pass();
  EXPECT_TRUE(log_.has("info DG0: replace failed PD1 with PD5"));
  EXPECT_FALSE(log_.has("replace failed PD3"));
  EXPECT_EQ(pd(5)->dg_id(), 0);
  EXPECT_EQ(pd(1)->dg_id(), -1);
  EXPECT_EQ(pd(3)->dg_id(), 0);
  EXPECT_EQ(pd(3)->state(), kvapi::PDS_FAILED);
}

TEST_F(GroupServiceTest, InitialisationProgressReachesTheConfigurationAndEnds) {
  start(3);
  add_pds(3);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  {
    // A group still initialising in the background.
    auto lock = f_->service().hold();
    (*lock.dg(0)).flags |= kvapi::DGF_INIT;
    (*lock.dg(0)).sync_pos = 0;
    (*lock.dg(0)).fill_ipc_entry();
    ASSERT_EQ((*lock.dg(0)).state, kvapi::DGS_INIT);
  }
  IPCPage* page = f_->service().shared_ipc_page();
  ipc_store(page->progress_pos, uint64_t{4096});
  ipc_store(page->progress_end, MEMBER_SECTORS);
  ipc_store(page->rebuilding_dg_id, int16_t{0});
  pass();
  EXPECT_TRUE(log_.has("debug DG0: init 4096/" + std::to_string(MEMBER_SECTORS)));
  EXPECT_EQ(describe_dg(0).sync_cur_pos(), 4096u);
  EXPECT_EQ(describe_dg(0).state(), kvapi::DGS_INIT);

  const uint64_t version = run_version();
  ipc_store(page->progress_pos, MEMBER_SECTORS);
  pass();
  EXPECT_EQ(run_version(), version + 1);
  EXPECT_EQ(describe_dg(0).state(), kvapi::DGS_OPTIMAL);
  const auto stored = saved_config(f_->config_path());
  EXPECT_EQ(stored.dg_map().at(0).flags() & kvapi::DGF_INIT, 0u);
  EXPECT_EQ(stored.dg_map().at(0).sync_pos(), storage::SYNC_POS_DONE);
}

TEST_F(GroupServiceTest, MemberRemovedAndReturnedRejoinsItsGroup) {
  start(4);
  add_pds(4);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
  auto member = pd(2);
  const std::string nqn = member->guid();
  uint64_t version = run_version();

  // The kernel driver reports the controller gone.
  f_->service().handle_pd_event(1, nqn + "  ");
  EXPECT_EQ(member->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(member->dg_id(), 0);
  EXPECT_EQ(run_version(), version + 1);
  EXPECT_EQ(describe_dg(0).state(), kvapi::DGS_DEGRADED);
  EXPECT_EQ(events(10010), (std::vector<std::map<std::string, std::string>>{{{"pd_id", "2"}}}));
  {
    auto lock = f_->service().hold();
    EXPECT_TRUE(lock.retired_pds().empty());  // doorbells cleared after the kernels stopped
  }
  // A second report of the same loss changes nothing.
  f_->service().handle_pd_event(1, nqn);
  EXPECT_TRUE(log_.has("warning PD2: already missing"));
  EXPECT_EQ(run_version(), version + 1);

  // It comes back: re-initialised, recorded, prepared for the GPU at the relaunch.
  version = run_version();
  f_->service().handle_pd_event(0, nqn);
  EXPECT_NE(member->state(), kvapi::PDS_MISSING);
  EXPECT_TRUE(storage::pd_state_in_use(member->state())) << member->state();
  EXPECT_EQ(member->dg_id(), 0);
  EXPECT_EQ(run_version(), version + 1);
  EXPECT_EQ(events(10009), (std::vector<std::map<std::string, std::string>>{{{"pd_id", "2"}}}));
  {
    auto lock = f_->service().hold();
    EXPECT_TRUE(lock.gpu_member_pds().empty());
  }
  EXPECT_EQ(saved_config(f_->config_path()).dg_map().at(0).physical_drives_map().at(2), nqn);

  // A driver report for a drive that is present is ignored.
  version = run_version();
  f_->service().handle_pd_event(0, nqn);
  EXPECT_EQ(run_version(), version);
}

TEST_F(GroupServiceTest, MemberReturningDuringAResyncRestartsItFromTheStart) {
  gpu_plays_no_job_ = true;  // the test plays the resync's progress itself
  start(3);
  add_pds(3);
  create_dg(kvapi::DGM_RAID1, {0, 1, 2});
  auto member = pd(2);
  f_->service().handle_pd_event(1, member->guid());
  ASSERT_EQ(member->state(), kvapi::PDS_MISSING);
  {
    // Two copies are left and they resynchronise, half way through.
    auto lock = f_->service().hold();
    (*lock.dg(0)).flags |= kvapi::DGF_RESYNC;
    (*lock.dg(0)).sync_pos = 5000;
    (*lock.dg(0)).fill_ipc_entry();
    ASSERT_EQ((*lock.dg(0)).state, kvapi::DGS_RESYNC);
  }
  f_->service().handle_pd_event(0, member->guid());
  EXPECT_EQ(saved_config(f_->config_path()).dg_map().at(0).sync_pos(), 0u);

  // Until the GPU restarts the resynchronisation, the progress it still
  // reports of the old run is logged but not taken.
  {
    auto lock = f_->service().hold();
    ASSERT_EQ((*lock.dg(0)).state, kvapi::DGS_RESYNC);
    (*lock.dg(0)).sync_restart = true;
  }
  IPCPage* page = f_->service().shared_ipc_page();
  ipc_store(page->progress_pos, uint64_t{6000});
  ipc_store(page->progress_end, MEMBER_SECTORS);
  ipc_store(page->rebuilding_dg_id, int16_t{0});
  pass();
  EXPECT_TRUE(log_.has("debug DG0: resync 6000/" + std::to_string(MEMBER_SECTORS)));
  EXPECT_EQ(describe_dg(0).sync_cur_pos(), 0u);
}

// The requests the VD's emulated disk got of one control code.
size_t disk_requests(const std::string& disk, DWORD code) {
  size_t n = 0;
  for (const auto& op : emu::win32::DeviceRegistry::instance().log(disk)) n += op.kind == "ioctl" && op.code == code;
  return n;
}

std::string vd_interface_path(int dg_id, int vd_id) {
  return "\\\\?\\scsi#disk&ven_kavro&prod_virtual_drive#" + std::to_string(dg_id) + "&" + std::to_string(vd_id) +
         "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

// The clean zeroes the disk's layout on the members, through the engine.
TEST_F(GroupServiceTest, NewVirtualDriveDiskIsCleanedAndGetsItsWriteCacheOnce) {
  start(2);
  add_pds(2);
  create_dg(kvapi::DGM_RAID1, {0, 1});
  constexpr uint64_t VD_BYTES = 104857600;
  create_vd(0, VD_BYTES);
  auto drives = f_->driver()->virtual_drives();
  ASSERT_EQ(drives.size(), 1u);
  const std::string disk = drives[0].disk;
  const std::string path = vd_interface_path(0, 0);
  // A layout someone left: 4 KiB sectors, so MBR, GPT header and entries take
  // blocks 0-5 and the backup the last 5 blocks.
  std::vector<uint8_t> old_layout(4096, 0x5A);
  for (uint64_t block : {uint64_t{0}, uint64_t{5}, uint64_t{6}, VD_BYTES / 4096 - 6, VD_BYTES / 4096 - 1})
    ASSERT_EQ(emu::storage::raw_transfer(path, block * 4096, old_layout.data(), 4096, false), 0u);

  for (int arrival = 0; arrival < 2; ++arrival) f_->service().handle_disk_added(vd_interface_path(0, 0));
  EXPECT_EQ(disk_requests(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT), 1u);
  ASSERT_EQ(disk_requests(disk, IOCTL_DISK_SET_CACHE_INFORMATION), 1u);
  for (const auto& op : emu::win32::DeviceRegistry::instance().log(disk)) {
    if (op.code != IOCTL_DISK_SET_CACHE_INFORMATION) continue;
    // ParametersSavable, ReadCacheEnabled, WriteCacheEnabled; the rest zero.
    std::vector<BYTE> expected(24, 0);
    expected[0] = expected[1] = expected[2] = 1;
    EXPECT_EQ(op.in, expected);
  }
  {
    auto lock = f_->service().hold();
    EXPECT_TRUE(lock.vd_pending_clean().empty());
    EXPECT_TRUE(lock.vd_pending_write_back().empty());
  }
  const std::vector<uint8_t> zeros(4096, 0);
  std::vector<uint8_t> back(4096);
  for (uint64_t block : {uint64_t{0}, uint64_t{5}, VD_BYTES / 4096 - 1}) {
    ASSERT_EQ(emu::storage::raw_transfer(path, block * 4096, back.data(), 4096, true), 0u);
    EXPECT_EQ(back, zeros) << "block " << block;
  }
  for (uint64_t block : {uint64_t{6}, VD_BYTES / 4096 - 6}) {
    ASSERT_EQ(emu::storage::raw_transfer(path, block * 4096, back.data(), 4096, true), 0u);
    EXPECT_EQ(back, old_layout) << "block " << block;
  }
}

TEST_F(GroupServiceTest, ReadOnlyGroupKeepsItsVirtualDriveDisksReadOnly) {
  start(3);
  add_pds(3);
  create_dg(kvapi::DGM_RAID5, {0, 1, 2});
  create_vd(0, 104857600);
  const std::string disk = f_->driver()->virtual_drives().at(0).disk;
  auto stack = emu::storage::StorageStack::current();
  ASSERT_EQ(stack->disk_attributes(disk) & DISK_ATTRIBUTE_READ_ONLY, 0u);
  {
    auto lock = f_->service().hold();
    (*lock.dg(0)).flags |= kvapi::DGF_READONLY;
  }
  f_->service().handle_disk_added(vd_interface_path(0, 0));
  EXPECT_NE(stack->disk_attributes(disk) & DISK_ATTRIBUTE_READ_ONLY, 0u);
  // A disk of a read-only group is never cleaned.
  EXPECT_EQ(disk_requests(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT), 0u);
}

}  // namespace
}  // namespace kavro::server
