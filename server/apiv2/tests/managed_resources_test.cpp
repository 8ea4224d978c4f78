// The managed-resources snapshot over gRPC, on the whole service on the
// emulated machine, checked against what the version 1 methods report and
// against sizes worked out by hand.
//
// Sizes: an emulated drive of 1 GiB gives its group 1 GiB less the 64 MiB
// metadata area = 1,966,080 sectors = 245,760 blocks of 4 KiB.
#include "kavro/apiv2/managed_resources.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/emu/emu_gpu.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/temp_host.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/hotspare_table.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/base/testing/resource_change_testing.h"
#include "service_rig.h"

namespace kavro::apiv2 {
namespace {

using namespace test_support;
using namespace kavro::testing;

// Lets the process's LED manager go at the end of a test that made a service by
// hand, while its machine still exists (declared after the test's TempHost).
struct LedManagerReset {
  ~LedManagerReset() { led::KavroLedManager::reset_instance(); }
};

constexpr uint64_t MEMBER_SECTORS = 1966080;
constexpr uint64_t MEMBER_BLOCKS = 245760;
constexpr uint64_t ALL_ONES = 18446744073709551615ull;
constexpr uint64_t MIB = 1ull << 20;

std::map<std::string, std::string> attrs_of(const kvapiv2::DriveGroup& dg) {
  return {dg.attrs().begin(), dg.attrs().end()};
}

// The version 1 list rows of every drive, by PD id.
std::map<uint32_t, kvapi::PhysicalDriveAbstract> v1_pds(ServiceRig& rig) {
  kvapi::PhysicalDriveListRequest req;
  req.set_all(true);
  std::map<uint32_t, kvapi::PhysicalDriveAbstract> rows;
  const auto reply = rig.v1(&kvapi::KavroAPI::Stub::PhysicalDriveList, req);
  for (const auto& row : reply.physical_drives()) rows[row.pd_id()] = row;
  return rows;
}

const kvapiv2::PhysicalDrive* snapshot_pd(const kvapiv2::ManagedResourcesInfo& info, int pd_id) {
  for (const auto& pd : info.pds())
    if (pd.pd_id() == pd_id) return &pd;
  return nullptr;
}

TEST(ManagedResources, SnapshotAfterCreatingDrivesAGroupAndAVirtualDrive) {
  ServiceRig rig;
  ASSERT_EQ(rig.fixture().init_result(), 0);
  // The SMART page is read when the drive is taken over: percentage used is
  // byte 5, the critical-warning bits byte 0.
  emu::storage::StorageStack::current()->edit_nvme("nvme1", [](uint8_t*, uint8_t*, uint8_t* smart) {
    smart[0] = 0x04;
    smart[5] = 37;
  });
  rig.add_pds(0, 4);
  const kvapi::DriveGroupCreateReply dg_reply = rig.create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
  ASSERT_EQ(dg_reply.dg_id(), 0);
  ASSERT_NE(dg_reply.dg_uuid(), 0u);
  // 100 MiB in whole stripes of three 4 KiB blocks: 8,534 stripes.
  const kvapi::VirtualDriveCreateReply vd_reply = rig.create_vd(0, 100 * MIB);
  ASSERT_EQ(vd_reply.vd_id(), 0);
  const kvapi::DriveGroupInfo v1_dg = rig.describe_dg(0);
  const kvapi::VirtualDriveInfo v1_vd = rig.describe_vd(0, 0);
  const auto v1_rows = v1_pds(rig);
  ASSERT_EQ(v1_rows.size(), 4u);

  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();

  // Drives in identity-text order, each with its group's facts.
  ASSERT_EQ(info.pds_size(), 4);
  std::vector<std::string> guids;
  for (const auto& pd : info.pds()) guids.push_back(pd.guid());
  EXPECT_TRUE(std::is_sorted(guids.begin(), guids.end()));
  std::map<int, uint64_t> pd_uuids;
  for (const auto& pd : info.pds()) {
    SCOPED_TRACE("PD" + std::to_string(pd.pd_id()));
    ASSERT_EQ(v1_rows.count(pd.pd_id()), 1u);
    const auto& row = v1_rows.at(pd.pd_id());
    EXPECT_EQ(pd.guid(), rig.fixture().nqn("nvme" + std::to_string(pd.pd_id())));
    EXPECT_NE(pd.uuid(), 0u);
    EXPECT_EQ(pd.uuid(), row.uuid());
    pd_uuids[pd.pd_id()] = pd.uuid();
    EXPECT_EQ(pd.dg_id(), 0);
    EXPECT_EQ(pd.dg_uuid(), dg_reply.dg_uuid());
    EXPECT_EQ(pd.dg_state(), v1_dg.state());
    EXPECT_EQ(pd.state(), kvapi::PDS_ONLINE);
    EXPECT_EQ(pd.type(), kvapi::PDT_NVME_PCI);
    EXPECT_EQ(pd.sector_num(), MEMBER_SECTORS);
    EXPECT_EQ(pd.slot_id(), row.slot_id());
    EXPECT_EQ(pd.model(), row.model());
    EXPECT_EQ(pd.serial(), row.serial());
    EXPECT_EQ(pd.dev_path(), row.devpath());
    EXPECT_FALSE(pd.dev_path().empty());
    EXPECT_EQ(pd.numa_node(), row.numa_node());
    EXPECT_EQ(pd.wearout(), pd.pd_id() == 1 ? 37 : 0);
    EXPECT_EQ(pd.critical_warning(), pd.pd_id() == 1 ? 4 : 0);
    EXPECT_EQ(pd.rebuild_end_pos(), ALL_ONES) << "not rebuilding";
    EXPECT_EQ(pd.rebuilding_dg_id(), -1);
    EXPECT_EQ(pd.rebuilding_dg_uuid(), 0u);
    EXPECT_FALSE(pd.is_locating());
    EXPECT_FALSE(pd.is_global_hotspare());
    EXPECT_EQ(pd.hotspares_size(), 0);
  }

  // The group: three data drives of 245,760 blocks; the head stripe and the VD are used.
  ASSERT_EQ(info.dgs_size(), 1);
  const kvapiv2::DriveGroup& dg = info.dgs(0);
  EXPECT_EQ(dg.uuid(), dg_reply.dg_uuid());
  EXPECT_EQ(dg.dg_id(), 0);
  EXPECT_EQ(dg.mode(), kvapi::DGM_RAID5);
  EXPECT_EQ(dg.state(), v1_dg.state());
  EXPECT_EQ(dg.block_num(), 3 * MEMBER_BLOCKS);
  EXPECT_EQ(dg.used_block_num(), 3u + 25602u);
  EXPECT_EQ(dg.free_block_num(), 3 * MEMBER_BLOCKS - 3 - 25602);
  EXPECT_EQ(std::vector<uint64_t>(dg.pd_uuids().begin(), dg.pd_uuids().end()),
            (std::vector<uint64_t>{pd_uuids[0], pd_uuids[1], pd_uuids[2], pd_uuids[3]}));
  EXPECT_EQ(dg.vd_num(), 1);
  EXPECT_EQ(dg.sync_cur_pos(), v1_dg.sync_cur_pos());
  EXPECT_EQ(dg.sync_end_pos(), MEMBER_SECTORS);
  EXPECT_EQ(attrs_of(dg), (std::map<std::string, std::string>{{"rebuild_speed", v1_dg.attrs().at("rebuild_speed")},
                                                              {"init_speed", "normal"},
                                                              {"cc_speed", "normal"},
                                                              {"resync_speed", "normal"},
                                                              {"copyback_speed", "normal"},
                                                              {"transform_speed", "normal"},
                                                              {"auto_failover", "DISABLE"},
                                                              {"spdk_bdev", "DISABLE"}}));
  EXPECT_FALSE(dg.cc_running());
  EXPECT_FALSE(dg.cc_error());
  EXPECT_TRUE(dg.cur_vwc());
  EXPECT_TRUE(dg.saved_vwc());
  EXPECT_FALSE(dg.cur_pd_vwc());
  EXPECT_EQ(dg.rebuilding_dg_uuid(), 0u);

  ASSERT_EQ(info.vds_size(), 1);
  const kvapiv2::VirtualDrive& vd = info.vds(0);
  EXPECT_EQ(vd.uuid(), vd_reply.vd_uuid());
  EXPECT_EQ(vd.vd_id(), 0);
  EXPECT_EQ(vd.dg_id(), 0);
  EXPECT_EQ(vd.dg_uuid(), dg_reply.dg_uuid());
  EXPECT_EQ(vd.block_num(), 25602u);
  EXPECT_EQ(vd.dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd.dev_path();
  EXPECT_EQ(vd.dev_path(), v1_vd.dev_path());
  EXPECT_EQ(vd.vd_state(), v1_vd.state());

  EXPECT_EQ(info.cxs_size() + info.ets_size() + info.rts_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_EQ(info.cc_info().cur_tasks_size(), 1);
}

// A rebuild writes every sector a member provides. In a RAID10 group without
// zero fill the group reports half of that as its synchronisation end, so a
// drive's rebuild must be measured against the full member size, as version 1
// does, or a watcher would see it run on to 200%.
TEST(ManagedResources, Raid10RebuildEndsAtTheFullMemberSize) {
  ServiceRig rig;
  ASSERT_EQ(rig.fixture().init_result(), 0);
  rig.add_pds(0, 4);
  ASSERT_EQ(rig.create_dg(kvapi::DGM_RAID10, {0, 1, 2, 3}).dg_id(), 0);
  // Two mirrored pairs: 2 x 245,760 blocks; (2 x B / 4) x 8 sectors a member,
  // half of it the synchronisation end.
  ASSERT_EQ(rig.describe_dg(0).block_num(), 2 * MEMBER_BLOCKS);
  ASSERT_EQ(rig.describe_dg(0).sync_end_pos(), MEMBER_SECTORS / 2);
  {
    auto lock = rig.service().hold();
    auto pd = lock.pd(2);
    ASSERT_NE(pd, nullptr);
    pd->bind_dg(0, true);
    ASSERT_EQ(pd->state(), kvapi::PDS_REBUILD);
    pd->update_rebuild_progress(MEMBER_SECTORS - 8);  // the last 4 KiB to go
  }

  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();
  ASSERT_EQ(info.pds_size(), 4);
  for (const auto& pd : info.pds()) {
    SCOPED_TRACE("PD" + std::to_string(pd.pd_id()));
    if (pd.pd_id() == 2) {
      EXPECT_EQ(pd.state(), kvapi::PDS_REBUILD);
      EXPECT_EQ(pd.rebuild_cur_pos(), MEMBER_SECTORS - 8);
      EXPECT_EQ(pd.rebuild_end_pos(), MEMBER_SECTORS);
    } else {
      EXPECT_EQ(pd.rebuild_end_pos(), ALL_ONES);
    }
  }
  ASSERT_EQ(info.dgs_size(), 1);
  EXPECT_EQ(info.dgs(0).sync_end_pos(), MEMBER_SECTORS / 2);
}

// Four groups at most; here three RAID0 groups of one drive each, VDs in
// groups 0 and 2 only, and drives that stand by as spares in different ways.
TEST(ManagedResources, VirtualDrivesFollowGroupThenVdOrderAndSparesNameTheirGroups) {
  ServiceRig::Options options;
  options.nvme_count = 7;
  ServiceRig rig(options);
  ASSERT_EQ(rig.fixture().init_result(), 0);
  rig.add_pds(0, 7);
  std::vector<uint64_t> dg_uuids;
  for (uint32_t g = 0; g < 3; ++g) {
    const auto reply = rig.create_dg(kvapi::DGM_RAID0, {g});
    ASSERT_EQ(reply.dg_id(), static_cast<int>(g));
    dg_uuids.push_back(reply.dg_uuid());
  }
  std::map<std::pair<int, int>, uint64_t> vd_uuids;
  for (int g : {2, 0}) {  // made out of order on purpose
    for (int v = 0; v < 2; ++v) {
      const auto reply = rig.create_vd(g, 4 * MIB);
      ASSERT_EQ(reply.vd_id(), v);
      vd_uuids[{g, v}] = reply.vd_uuid();
    }
  }
  {
    auto lock = rig.service().hold();
    auto& spares = lock.hotspares();
    spares.add(lock.pd(3), {2, 0, 3});  // group 3 does not exist
    spares.add(lock.pd(4), {-1});
    spares.add(lock.pd(5), {1, -1});  // global wins over the dedication
  }

  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();

  ASSERT_EQ(info.vds_size(), 4);
  const std::vector<std::pair<int, int>> order = {{0, 0}, {0, 1}, {2, 0}, {2, 1}};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto& vd = info.vds(static_cast<int>(i));
    EXPECT_EQ(vd.dg_id(), order[i].first);
    EXPECT_EQ(vd.vd_id(), order[i].second);
    EXPECT_EQ(vd.uuid(), vd_uuids.at(order[i]));
    EXPECT_EQ(vd.dg_uuid(), dg_uuids[order[i].first]);
    EXPECT_EQ(vd.block_num(), 1024u);  // 4 MiB in 4 KiB blocks, one-block stripes
  }
  ASSERT_EQ(info.dgs_size(), 3);
  EXPECT_EQ(info.dgs(0).vd_num(), 2);
  EXPECT_EQ(info.dgs(1).vd_num(), 0);
  EXPECT_EQ(info.dgs(2).vd_num(), 2);

  struct SpareCase {
    int pd_id;
    bool global;
    std::vector<uint64_t> hotspares;
  };
  const SpareCase cases[] = {
      {3, false, {dg_uuids[0], dg_uuids[2]}},
      {4, true, {}},
      {5, true, {}},
      {6, false, {}},
      {0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PD" + std::to_string(c.pd_id));
    const kvapiv2::PhysicalDrive* pd = snapshot_pd(info, c.pd_id);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->is_global_hotspare(), c.global);
    EXPECT_EQ(std::vector<uint64_t>(pd->hotspares().begin(), pd->hotspares().end()), c.hotspares);
  }
  // Drives in no group.
  for (int id : {3, 4, 5, 6}) {
    const kvapiv2::PhysicalDrive* pd = snapshot_pd(info, id);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->dg_id(), -1);
    EXPECT_EQ(pd->dg_uuid(), 0u);
    EXPECT_EQ(pd->dg_state(), kvapi::DGS_UNKNOWN);
    EXPECT_EQ(pd->rebuild_end_pos(), ALL_ONES);
  }
}

// The group being rebuilt and the check byte come from the IPC page.
TEST(ManagedResources, RebuildingGroupAndRunningCheckComeFromTheIpcPage) {
  ServiceRig rig;
  ASSERT_EQ(rig.fixture().init_result(), 0);
  rig.add_pds(0, 2);
  const uint64_t dg0 = rig.create_dg(kvapi::DGM_RAID0, {0}).dg_uuid();
  const uint64_t dg1 = rig.create_dg(kvapi::DGM_RAID0, {1}).dg_uuid();
  {
    auto lock = rig.service().hold();
    IPCPage* ipc = lock.ipc_page();
    ASSERT_NE(ipc, nullptr);
    ipc->rebuilding_dg_id = 1;
    ipc->dg[1].cc_policy = kvapi::CCP_AUTO_FIX;
  }
  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();
  {
    auto lock = rig.service().hold();
    lock.ipc_page()->rebuilding_dg_id = -1;
    lock.ipc_page()->dg[1].cc_policy = 0;
  }
  ASSERT_EQ(info.pds_size(), 2);
  for (const auto& pd : info.pds()) {
    EXPECT_EQ(pd.rebuilding_dg_id(), 1);
    EXPECT_EQ(pd.rebuilding_dg_uuid(), dg1);
  }
  ASSERT_EQ(info.dgs_size(), 2);
  EXPECT_EQ(info.dgs(0).uuid(), dg0);
  EXPECT_FALSE(info.dgs(0).cc_running());
  EXPECT_TRUE(info.dgs(1).cc_running());
}

TEST(ManagedResources, SnapshotWithoutResourcesCarriesOnlyTheCheckState) {
  ServiceRig rig;
  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();
  EXPECT_EQ(info.pds_size(), 0);
  EXPECT_EQ(info.dgs_size(), 0);
  EXPECT_EQ(info.vds_size(), 0);
  EXPECT_EQ(info.cxs_size() + info.ets_size() + info.rts_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_TRUE(info.cc_info().has_setting());
  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  ASSERT_TRUE(info.cc_info().cur_tasks().contains(0));
  EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
  EXPECT_EQ(info.cc_info().cur_tasks().at(0).sub_tasks_size(), 0);
  // Set sub-messages are written even when empty: the field 8 tag leads.
  const std::string wire = info.SerializeAsString();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), 0x42);
}

// The check state of an active service from a manager over a record written
// by hand: settings, excluded groups (one naming no group) and a task whose
// sub-tasks name an existing group, a gone one and another existing one.
TEST(ManagedResources, CheckStateComesFromTheManagerAndNamesOnlyExistingGroups) {
  constexpr int64_t BASE = 4102444800;  // 2100-01-01, still ahead
  kvapi::CCConfig record;
  record.set_schedule_mode(kvapi::CCS_WEEKLY);
  record.set_base_epoch(BASE);
  record.set_policy(kvapi::CCP_AUTO_FIX);
  record.add_excluded_dgs(7);
  record.add_excluded_dgs(1);
  kvapi::CCTask* task = record.mutable_cur_task();
  task->set_running(true);
  task->set_started_epoch(1700000100);
  task->set_end_epoch(0);
  task->set_policy(kvapi::CCP_AUTO_FIX);
  task->set_cur_idx(2);
  struct Sub {
    uint32_t dg_id;
    uint64_t cur, end;
    int64_t started, ended;
    bool aborted;
    uint32_t errors;
  };
  const Sub subs[] = {{0, 2000, 2000, 1700000100, 1700000150, false, 3},
                      {7, 10, 900, 1700000150, 1700000160, true, 65},
                      {1, 512, 8000, 1700000160, 0, false, 0}};
  for (const Sub& sub : subs) {
    kvapi::CCSubTask* out = task->add_sub_tasks();
    out->set_dg_id(sub.dg_id);
    out->set_cur_pos(sub.cur);
    out->set_end_pos(sub.end);
    out->set_started_epoch(sub.started);
    out->set_end_epoch(sub.ended);
    out->set_aborted(sub.aborted);
    out->set_nr_cc_errors(sub.errors);
  }

  server::CCManager manager(&record, nullptr, ManualClock::at_epoch(1700000200));
  server::KavroService::DgMap dgs;
  for (int id : {0, 1}) {
    dgs[id] = std::make_shared<storage::KavroDriveGroup>(id, kvapi::DGM_RAID1, 1000, storage::PdList{}, nullptr,
                                                         storage::DgContext{}, 0, 0xA0u + id, 0, kvapi::RBS_NORMAL);
  }

  kvapiv2::ManagedResourcesInfo info;
  collect_cc_info(&manager, dgs, &info);

  const kvapiv2::ConsistencyCheckSetting& setting = info.cc_info().setting();
  EXPECT_EQ(setting.schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(setting.schedule_base_epoch(), BASE);
  EXPECT_EQ(setting.next_schedule_epoch(), BASE);
  EXPECT_EQ(setting.cc_policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(std::vector<uint32_t>(setting.excluded_dg_ids().begin(), setting.excluded_dg_ids().end()),
            (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(std::vector<uint64_t>(setting.excluded_dg_uuids().begin(), setting.excluded_dg_uuids().end()),
            std::vector<uint64_t>{0xA1});

  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  ASSERT_TRUE(info.cc_info().cur_tasks().contains(0));
  const kvapiv2::ConsistencyCheckTaskInfo& t = info.cc_info().cur_tasks().at(0);
  EXPECT_TRUE(t.running());
  EXPECT_FALSE(t.manual());
  EXPECT_EQ(t.ctlr_id(), 0);
  EXPECT_EQ(t.ctlr_uuid(), 0u);
  EXPECT_EQ(t.started_epoch(), 1700000100);
  EXPECT_EQ(t.end_epoch(), 0);
  EXPECT_EQ(t.policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(t.cur_idx(), 2);
  ASSERT_EQ(t.sub_tasks_size(), 2) << "the sub-task of the gone group 7 is left out";
  const Sub* kept[] = {&subs[0], &subs[2]};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("sub-task " + std::to_string(i));
    const kvapiv2::ConsistencyCheckSubTask& out = t.sub_tasks(i);
    EXPECT_EQ(out.dg_id(), kept[i]->dg_id);
    EXPECT_EQ(out.dg_uuid(), 0xA0u + kept[i]->dg_id);
    EXPECT_EQ(out.cur_pos(), kept[i]->cur);
    EXPECT_EQ(out.end_pos(), kept[i]->end);
    EXPECT_EQ(out.started_epoch(), kept[i]->started);
    EXPECT_EQ(out.end_epoch(), kept[i]->ended);
    EXPECT_EQ(out.aborted(), kept[i]->aborted);
    EXPECT_EQ(out.nr_cc_errors(), kept[i]->errors);
    EXPECT_EQ(out.nr_ic_errors(), 0u);
    EXPECT_EQ(out.estimate_time(), 0u);
  }
}

// The check settings made over version 1 and a manual check over two groups
// reach the snapshot; the sub-tasks end where the groups' lists say.
TEST(ManagedResources, CheckMadeOverVersionOneAppearsInTheSnapshot) {
  ServiceRig rig;
  ASSERT_EQ(rig.fixture().init_result(), 0);
  rig.add_pds(0, 3);
  const uint64_t dg0 = rig.create_dg(kvapi::DGM_RAID1, {0, 1}).dg_uuid();
  ASSERT_EQ(rig.create_dg(kvapi::DGM_RAID0, {2}).dg_id(), 1);

  kvapi::CCSetScheduleModeRequest mode;
  mode.set_mode(kvapi::CCS_MONTHLY);
  mode.set_base_epoch(4102444800);
  rig.v1(&kvapi::KavroAPI::Stub::CCSetScheduleMode, mode);
  kvapi::CCSetExcludedDGsRequest excluded;
  excluded.add_dg_ids(3);
  excluded.add_dg_ids(1);
  rig.v1(&kvapi::KavroAPI::Stub::CCSetExcludedDGs, excluded);
  kvapi::CCStartManualTaskRequest start;
  start.add_dg_ids(0);
  start.set_policy(kvapi::CCP_STOP_ON_ERROR);
  rig.v1(&kvapi::KavroAPI::Stub::CCStartManualTask, start);
  const kvapi::CCDescribeReply v1_cc = rig.v1(&kvapi::KavroAPI::Stub::CCDescribe, kvapi::Void());

  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();
  const auto& setting = info.cc_info().setting();
  EXPECT_EQ(setting.schedule_mode(), kvapi::CCS_MONTHLY);
  EXPECT_EQ(setting.schedule_base_epoch(), 4102444800);
  EXPECT_EQ(setting.next_schedule_epoch(), 4102444800);
  EXPECT_EQ(setting.next_schedule_epoch(), v1_cc.next_schedule_epoch());
  EXPECT_EQ(setting.cc_policy(), v1_cc.cc_policy());
  EXPECT_EQ(std::vector<uint32_t>(setting.excluded_dg_ids().begin(), setting.excluded_dg_ids().end()),
            (std::vector<uint32_t>{1, 3}));
  ASSERT_EQ(info.dgs_size(), 2);
  EXPECT_EQ(std::vector<uint64_t>(setting.excluded_dg_uuids().begin(), setting.excluded_dg_uuids().end()),
            std::vector<uint64_t>{info.dgs(1).uuid()});

  const auto& task = info.cc_info().cur_tasks().at(0);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(task.started_epoch(), v1_cc.cur_task().started_epoch());
  ASSERT_EQ(task.sub_tasks_size(), 1);
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  EXPECT_EQ(task.sub_tasks(0).dg_uuid(), dg0);
  // A RAID1 member provides all 245,760 blocks: 1,966,080 sectors.
  EXPECT_EQ(task.sub_tasks(0).end_pos(), MEMBER_SECTORS);
  EXPECT_EQ(info.dgs(0).sync_end_pos(), MEMBER_SECTORS);

  rig.v1(&kvapi::KavroAPI::Stub::CCStopCurrentTask, kvapi::Void());
}

// A service whose start-up never ran has no IPC page and no check manager;
// the snapshot must not reach for them.
TEST(ManagedResources, InactiveServiceIsNotReadBeyondItsMaps) {
  emu::TempHost host({.nvme_count = 1});
  LedManagerReset led_reset;
  server::KavroService service(nullptr, nullptr, nullptr, 1);
  ASSERT_FALSE(service.hold().active());
  kvapiv2::ManagedResourcesInfo info;
  collect_managed_resources(service, &info);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_EQ(info.cc_info().setting().schedule_mode(), kvapi::CCS_OFF);
  EXPECT_EQ(info.cc_info().setting().excluded_dg_ids_size(), 0);
  ASSERT_EQ(info.cc_info().cur_tasks_size(), 1);
  EXPECT_FALSE(info.cc_info().cur_tasks().at(0).running());
  EXPECT_EQ(info.pds_size(), 0);
}

// A start-up that failed at the GPU leaves a served but inactive service:
// both version 2 methods still answer.
TEST(ManagedResources, ServiceThatFailedToStartStillAnswers) {
  ServiceRig::Options options;
  options.start = false;
  ServiceRig rig(options);
  emu_cuda::EmuGpu::instance().fail("cudaSetDevice", 100);
  ASSERT_NE(rig.fixture().start(), 0);
  ASSERT_FALSE(rig.service().hold().active());

  const kvapiv2::ManagedResourcesInfo info = rig.snapshot();
  EXPECT_EQ(info.pds_size() + info.dgs_size() + info.vds_size(), 0);
  ASSERT_TRUE(info.has_cc_info());
  EXPECT_EQ(info.cc_info().cur_tasks_size(), 1);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto reader = rig.stub().ListenResourceChange(&ctx, kvapi::Void());
  ASSERT_TRUE(wait_until([&] { return rig.notifier().listener_count() == 1; }));
  rig.notifier().notify({KAVRO_PD});
  kvapiv2::ResourceChangeInfo change;
  ASSERT_TRUE(reader->Read(&change));
  EXPECT_EQ(types_of(change), Types{KAVRO_PD});
  ctx.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace kavro::apiv2
