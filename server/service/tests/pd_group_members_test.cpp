// Physical drives that are members of a drive group, over the management API
// on the whole service in-process: the group fields of drive listings, marker
// edits of members and the replacement of a member by a new device.
//
// Sizes used below, from the emulated drive: an NVMe drive of 1 GiB offers
// 1 GiB less the 64 MiB metadata area = 1,966,080 sectors, i.e. 245,760
// blocks of 4 KiB. A RAID5 of four such members holds 3 x 245,760 blocks and
// asks 737,280 / 3 x 8 = 1,966,080 sectors of each member; a RAID10 of two
// holds 245,760 blocks and asks (245,760 x 2 / 2) x 8 = 1,966,080 sectors,
// reported as half of that for its synchronisation.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/clock.h"
#include "kavro/base/event_db.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/storage/storage_stack.h"
#include "kavro/emu/win32/device.h"
#include "kavro/gpu/ipc_access.h"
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
using testing::ServiceFixture;

using service_calls::MEMBER_SECTORS;
constexpr uint64_t ALL_ONES = ~0ull;
constexpr uint32_t EVENT_PD_DELETED = 10008;
constexpr uint32_t EVENT_PD_CREATED = 10007;

ServiceFixture::Options machine(int nvme_count, std::function<void(emu::HostDescription&)> edit = {}) {
  ServiceFixture::Options o;
  o.nvme_count = nvme_count;
  o.edit = std::move(edit);
  // The worker stays still: no tick copies progress over what a test set.
  o.clock = std::make_shared<ManualClock>();
  return o;
}

class PdGroupMembers {
 public:
  explicit PdGroupMembers(ServiceFixture::Options options) : f(std::move(options)) {
    EXPECT_EQ(f.init_result(), 0);
  }

  // PDs over nvme<first> .. nvme<first + n - 1>, with PD ids in that order from `first`.
  void add_pds(int first, int n) {
    kvapi::PhysicalDriveCreateRequest req;
    for (int i = first; i < first + n; ++i) {
      req.add_nvme_devs(nqn(i));
      req.add_pd_ids(i);
    }
    create_pds(req);
  }
  void create_pds(const kvapi::PhysicalDriveCreateRequest& req) {
    const auto reply = call(&kvapi::KavroAPI::Stub::PhysicalDriveCreate, req);
    for (const auto& pd : reply.pds()) {
      EXPECT_EQ(pd.code(), 0) << pd.error_message();
    }
  }
  template <typename Request, typename Reply>
  using Method = grpc::Status (kvapi::KavroAPI::Stub::*)(grpc::ClientContext*, const Request&, Reply*);
  // One call; its status, the reply into `reply`.
  template <typename Request, typename Reply>
  grpc::Status try_call(Method<Request, Reply> method, const Request& req, Reply* reply) {
    grpc::ClientContext ctx;
    return (f.stub().*method)(&ctx, req, reply);
  }
  // One call that must succeed; its reply.
  template <typename Request, typename Reply>
  Reply call(Method<Request, Reply> method, const Request& req) {
    Reply reply;
    auto st = try_call(method, req, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return reply;
  }
  void create_dg(kvapi::DriveGroupMode mode, const std::vector<uint32_t>& ids) {
    kvapi::DriveGroupCreateRequest req;
    req.set_mode(mode);
    for (uint32_t id : ids) req.add_pd_ids(id);
    EXPECT_EQ(call(&kvapi::KavroAPI::Stub::DriveGroupCreate, req).dg_id(), 0);
  }
  grpc::Status edit(int pd_id, const std::string& attr, const std::string& val) {
    kvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(pd_id);
    req.set_attr(attr);
    req.set_val(val);
    kvapi::PhysicalDriveEditReply reply;
    return try_call(&kvapi::KavroAPI::Stub::PhysicalDriveEdit, req, &reply);
  }
  grpc::Status replace(int old_pd, const std::string& dev) {
    kvapi::PhysicalDriveReplaceRequest req;
    req.set_old_pd(old_pd);
    req.set_new_dev_id(dev);
    kvapi::PhysicalDriveReplaceReply reply;
    return try_call(&kvapi::KavroAPI::Stub::PhysicalDriveReplace, req, &reply);
  }
  kvapi::PhysicalDriveInfo describe(int pd_id) {
    kvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(pd_id);
    return call(&kvapi::KavroAPI::Stub::PhysicalDriveDescribe, req).physical_drive();
  }
  std::vector<int> dg_members(int dg_id) {
    kvapi::DriveGroupDescribeRequest req;
    req.set_dg_id(dg_id);
    const auto ids = call(&kvapi::KavroAPI::Stub::DriveGroupDescribe, req).drive_group().pd_ids();
    return {ids.begin(), ids.end()};
  }
  std::vector<std::string> offered_nvme() {
    std::vector<std::string> out;
    const auto reply = call(&kvapi::KavroAPI::Stub::NVMeDriveList, kvapi::NVMeDriveListRequest());
    for (const auto& d : reply.nvme_drives()) {
      out.push_back(d.nqn());
    }
    return out;
  }
  std::vector<int> listed(const kvapi::PhysicalDriveListRequest& req) {
    std::vector<int> ids;
    const auto reply = call(&kvapi::KavroAPI::Stub::PhysicalDriveList, req);
    for (const auto& pd : reply.physical_drives()) {
      ids.push_back(pd.pd_id());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::string nqn(int i) const { return f.nqn("nvme" + std::to_string(i)); }
  uint64_t kicks() { return ipc_load(f.service().shared_ipc_page()->req_version); }
  kvapi::PhysicalDriveConfig pd_entry(int pd_id) { return f.config()->record().pd_map_v3().at(pd_id); }
  kvapi::DriveGroupConfig dg_entry(int dg_id) { return f.config()->record().dg_map().at(dg_id); }
  // Under the service mutex, as every method that touches the group.
  void with_group(int dg_id, const std::function<void(storage::KavroDriveGroup&)>& fn) {
    auto lock = f.service().hold();
    fn(*lock.dgs().at(dg_id));
  }
  std::shared_ptr<storage::KavroPhysicalDrive> drive(const std::string& guid) {
    auto lock = f.service().hold();
    auto it = lock.pds().find(guid);
    return it == lock.pds().end() ? nullptr : it->second;
  }
  // Keys of the events of one code, oldest first.
  std::vector<std::map<std::string, std::string>> events(uint32_t code) {
    std::vector<EventRecord> rows;
    EXPECT_EQ(f.service().events()->list_events(0, ~0ull >> 1, 0, rows), 0);
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& row : rows) {
      if (row.event_type == code) out.push_back(row.event_keys);
    }
    return out;
  }
  // Driver requests of one code since the log was last cleared that name the
  // instance in the four bytes at `at` (a reset request leads with a group id).
  int requests_for(uint32_t code, int instance, size_t at = 0) {
    int n = 0;
    for (const auto& op : emu::win32::DeviceRegistry::instance().log(emu::EmuDriver::DEVICE)) {
      if (op.kind != "ioctl" || op.code != code || op.in.size() < at + 4) continue;
      const uint32_t inst = op.in[at] | op.in[at + 1] << 8 | op.in[at + 2] << 16 |
                            static_cast<uint32_t>(op.in[at + 3]) << 24;
      if (static_cast<int>(inst) == instance) ++n;
    }
    return n;
  }
  void clear_driver_log() { emu::win32::DeviceRegistry::instance().clear_log(emu::EmuDriver::DEVICE); }

  ServiceFixture f;
};

TEST(PdGroupMembersTest, ListAndDescribeCarryTheFieldsOfTheDrivesGroup) {
  PdGroupMembers t(machine(3));
  t.add_pds(0, 3);
  t.create_dg(kvapi::DGM_RAID10, {0, 1});

  kvapi::PhysicalDriveListRequest req;
  req.set_all(true);
  const auto all = t.call(&kvapi::KavroAPI::Stub::PhysicalDriveList, req);
  ASSERT_EQ(all.physical_drives_size(), 3);
  for (const auto& pd : all.physical_drives()) {
    SCOPED_TRACE(pd.pd_id());
    EXPECT_EQ(pd.rebuilding_dg_id(), -1);
    if (pd.pd_id() == 2) {
      // No group: unknown state and all ones.
      EXPECT_EQ(pd.dg_id(), -1);
      EXPECT_EQ(pd.dg_state(), kvapi::DGS_UNKNOWN);
      EXPECT_EQ(pd.sync_cur_pos(), ALL_ONES);
      EXPECT_EQ(pd.sync_end_pos(), ALL_ONES);
      EXPECT_EQ(pd.rebuild_end_pos(), ALL_ONES);
      continue;
    }
    // A new group of fresh members is quick-initialised: optimal, nothing
    // left to synchronise.
    EXPECT_EQ(pd.dg_id(), 0);
    EXPECT_EQ(pd.state(), kvapi::PDS_ONLINE);
    EXPECT_EQ(pd.dg_state(), kvapi::DGS_OPTIMAL);
    EXPECT_EQ(pd.sync_cur_pos(), ALL_ONES);
    EXPECT_EQ(pd.sync_end_pos(), MEMBER_SECTORS / 2);
    EXPECT_EQ(pd.rebuild_end_pos(), MEMBER_SECTORS);
  }

  // A position the group reports is the drive's too.
  t.with_group(0, [](storage::KavroDriveGroup& dg) { dg.sync_pos = 4096; });
  const auto info = t.describe(1);
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.dg_state(), kvapi::DGS_OPTIMAL);
  EXPECT_EQ(info.sync_cur_pos(), 4096u);
  EXPECT_EQ(info.sync_end_pos(), MEMBER_SECTORS / 2);
  EXPECT_EQ(info.rebuild_end_pos(), MEMBER_SECTORS);
  const auto free_info = t.describe(2);
  EXPECT_EQ(free_info.dg_state(), kvapi::DGS_UNKNOWN);
  EXPECT_EQ(free_info.sync_cur_pos(), ALL_ONES);

  // The group filter now names a group that exists.
  struct Filter {
    int dg_id;
    bool free;
    std::vector<int> pd_ids;
  };
  for (const Filter& c : {Filter{0, false, {0, 1}}, Filter{0, true, {0, 1, 2}}, Filter{-1, true, {2}}}) {
    kvapi::PhysicalDriveListRequest filter;
    filter.set_dg_id(c.dg_id);
    filter.set_free(c.free);
    EXPECT_EQ(t.listed(filter), c.pd_ids) << "dg " << c.dg_id << " free " << c.free;
  }
}

TEST(PdGroupMembersTest, MarkerEditsOfAMemberFollowIntoTheConfigurationAndRestartTheGpu) {
  PdGroupMembers t(machine(5));
  t.add_pds(0, 5);
  t.create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});

  struct Step {
    int pd_id;
    const char* marker;
    kvapi::PhysicalDriveState state;
    uint32_t flags_set;
    uint32_t flags_clear;
    bool kicks;
  };
  const Step steps[] = {
      // Out of use and back, as a member: each change restarts the GPU program.
      {1, "offline", kvapi::PDS_OFFLINE, kvapi::PDF_USED | kvapi::PDF_DISABLED, 0, true},
      // It missed the writes made while it was out: it comes back to be rebuilt.
      {1, "online", kvapi::PDS_REBUILD, kvapi::PDF_USED | kvapi::PDF_DEGRADED, kvapi::PDF_DISABLED, true},
      // An online member marked bad must be rebuilt once it is good again.
      {2, "bad", kvapi::PDS_FAILED, kvapi::PDF_USED | kvapi::PDF_ERROR | kvapi::PDF_DEGRADED, 0, true},
      {2, "good", kvapi::PDS_REBUILD, kvapi::PDF_USED | kvapi::PDF_DEGRADED, kvapi::PDF_ERROR, true},
      // A drive in no group changes no group: no restart.
      {4, "offline", kvapi::PDS_OFFLINE, kvapi::PDF_DISABLED, kvapi::PDF_USED, false},
      {4, "online", kvapi::PDS_UNCONFIGURED_GOOD, 0, kvapi::PDF_DISABLED | kvapi::PDF_USED, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string("PD") + std::to_string(s.pd_id) + " " + s.marker);
    const uint64_t kicks = t.kicks();
    const uint64_t epoch = t.f.config()->record().config_epoch();
    auto st = t.edit(s.pd_id, "marker", s.marker);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(t.describe(s.pd_id).state(), s.state);
    const uint32_t flags = t.pd_entry(s.pd_id).flags();
    EXPECT_EQ(flags & s.flags_set, s.flags_set);
    EXPECT_EQ(flags & s.flags_clear, 0u);
    EXPECT_EQ(t.kicks(), kicks + (s.kicks ? 1 : 0));
    EXPECT_GT(t.f.config()->record().config_epoch(), epoch);
  }
  // Members kept their places through all of it.
  EXPECT_EQ(t.dg_members(0), (std::vector<int>{0, 1, 2, 3}));
  const auto dg = t.dg_entry(0);
  EXPECT_EQ(dg.physical_drives_map().at(1), t.nqn(1));
  EXPECT_EQ(dg.physical_drives_map().at(2), t.nqn(2));
}

TEST(PdGroupMembersTest, AMemberBackInUseIsResetAndHandedToTheGpu) {
  PdGroupMembers t(machine(4));
  t.add_pds(0, 4);
  t.create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
  ASSERT_TRUE(t.edit(3, "marker", "offline").ok());
  const int instance = t.drive(t.nqn(3))->instance();
  ASSERT_GE(instance, 0);

  t.clear_driver_log();
  ASSERT_TRUE(t.edit(3, "marker", "online").ok());
  // The edit resets the drive, and the GPU thread prepares it for the new
  // launch (disable, then reset again) before the kick returns.
  EXPECT_GE(t.requests_for(driver::IOCTL_PCI_NVME_RESET, instance, 4), 2);
  EXPECT_EQ(t.requests_for(driver::IOCTL_PCI_NVME_CTRLER_DISABLE, instance), 1);
  auto lock = t.f.service().hold();
  EXPECT_TRUE(lock.gpu_member_pds().empty());
}

TEST(PdGroupMembersTest, AMemberBackDuringAResynchronisationStartsItOver) {
  PdGroupMembers t(machine(3));
  t.add_pds(0, 3);
  t.create_dg(kvapi::DGM_RAID1, {0, 1, 2});
  ASSERT_TRUE(t.edit(2, "marker", "offline").ok());

  // The group resynchronises (two good copies) and is half way.
  t.with_group(0, [](storage::KavroDriveGroup& dg) {
    dg.flags |= kvapi::DGF_RESYNC;
    dg.state = kvapi::DGS_RESYNC;
    dg.sync_pos = MEMBER_SECTORS / 2;
  });
  ASSERT_TRUE(t.edit(2, "marker", "online").ok());
  t.with_group(0, [](storage::KavroDriveGroup& dg) { EXPECT_EQ(dg.sync_pos, 0u); });
  EXPECT_EQ(t.dg_entry(0).sync_pos(), 0u);
  EXPECT_EQ(t.describe(0).sync_cur_pos(), 0u);

  // Outside a resynchronisation the position is left alone.
  ASSERT_TRUE(t.edit(2, "marker", "offline").ok());
  t.with_group(0, [](storage::KavroDriveGroup& dg) {
    dg.flags &= ~static_cast<uint32_t>(kvapi::DGF_RESYNC);
    dg.state = kvapi::DGS_DEGRADED;
    dg.sync_pos = ALL_ONES;
  });
  ASSERT_TRUE(t.edit(2, "marker", "online").ok());
  t.with_group(0, [](storage::KavroDriveGroup& dg) { EXPECT_EQ(dg.sync_pos, ALL_ONES); });
  EXPECT_EQ(t.dg_entry(0).sync_pos(), ALL_ONES);
}

TEST(PdGroupMembersTest, AMemberCannotBeDeleted) {
  PdGroupMembers t(machine(3));
  t.add_pds(0, 3);
  t.create_dg(kvapi::DGM_RAID1, {0, 1});
  kvapi::PhysicalDriveDeleteRequest req;
  for (uint32_t id : {1u, 2u}) req.add_pd_ids(id);
  const auto reply = t.call(&kvapi::KavroAPI::Stub::PhysicalDriveDelete, req);
  ASSERT_EQ(reply.failed_pds_size(), 1);
  EXPECT_EQ(reply.failed_pds(0).id(), 1u);
  EXPECT_EQ(reply.failed_pds(0).code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD1 is still used by DG0");
  EXPECT_TRUE(t.drive(t.nqn(1)));
  EXPECT_FALSE(t.drive(t.nqn(2)));
  EXPECT_EQ(t.dg_members(0), (std::vector<int>{0, 1}));
}

TEST(PdGroupMembersTest, WhileAGroupHoldsAVirtualDriveANewDriveMustServeEveryQueue) {
  constexpr int EMU_QUEUES = 8;  // the emulated driver gives one I/O queue per CPU
  PdGroupMembers t(machine(3));
  t.add_pds(0, 2);
  t.create_dg(kvapi::DGM_RAID1, {0, 1});
  kvapi::VirtualDriveCreateRequest vd;
  vd.set_dg_id(0);
  vd.set_all_size(true);
  EXPECT_EQ(t.call(&kvapi::KavroAPI::Stub::VirtualDriveCreate, vd).vd_id(), 0);
  // As if the drives so far served more queues than the new one does.
  auto set_queues = [&](int n) {
    t.f.service().hold().set_queues_per_pd(n);
  };
  set_queues(EMU_QUEUES + 1);

  kvapi::PhysicalDriveCreateRequest req;
  req.add_nvme_devs(t.nqn(2));
  req.add_pd_ids(-1);
  kvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(t.try_call(&kvapi::KavroAPI::Stub::PhysicalDriveCreate, req, &reply).ok());
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.pds(0).error_message(), "Failed to prepare PD: too few io queues 8");
  EXPECT_FALSE(t.drive(t.nqn(2)));
  EXPECT_EQ(t.f.config()->record().pd_map_v3_size(), 2);
  // The controller is back with Windows, to be offered and tried again.
  EXPECT_EQ(t.offered_nvme(), (std::vector<std::string>{t.nqn(2)}));

  // Without a virtual drive the new drive comes in and lowers the count.
  kvapi::VirtualDriveDeleteRequest del;
  del.set_dg_id(0);
  del.add_vd_ids(0);
  EXPECT_EQ(t.call(&kvapi::KavroAPI::Stub::VirtualDriveDelete, del).failed_vds_size(), 0);
  t.create_pds(req);
  EXPECT_TRUE(t.drive(t.nqn(2)));
  auto lock = t.f.service().hold();
  EXPECT_EQ(lock.queues_per_pd(), EMU_QUEUES);
}

TEST(PdGroupMembersTest, ReplacingAFailedOrOfflineMemberPutsTheNewDriveInItsPlaceAndRebuildsIt) {
  for (const char* marker : {"offline", "bad"}) {
    SCOPED_TRACE(marker);
    PdGroupMembers t(machine(5));
    t.add_pds(0, 4);
    t.create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
    ASSERT_TRUE(t.edit(2, "marker", marker).ok());
    const uint64_t old_uuid = t.pd_entry(2).uuid();
    const uint64_t kicks = t.kicks();
    const std::string new_nqn = t.nqn(4);
    t.clear_driver_log();

    // Trailing blanks and a line end are not part of the device text.
    auto st = t.replace(2, new_nqn + " \t\r\n");
    ASSERT_TRUE(st.ok()) << st.error_message();

    // The new drive took the old one's id, uuid and member position.
    const auto info = t.describe(2);
    EXPECT_EQ(info.guid(), new_nqn);
    EXPECT_EQ(info.uuid(), old_uuid);
    EXPECT_EQ(info.dg_id(), 0);
    EXPECT_EQ(info.state(), kvapi::PDS_REBUILD);
    EXPECT_EQ(info.rebuild_cur_pos(), 0u);
    EXPECT_EQ(info.rebuild_end_pos(), MEMBER_SECTORS);
    EXPECT_EQ(t.dg_members(0), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(t.drive(t.nqn(2)));

    // The configuration follows: the drive's entry and the group's member list.
    const auto entry = t.pd_entry(2);
    EXPECT_EQ(entry.guid(), new_nqn);
    EXPECT_EQ(entry.uuid(), old_uuid);
    EXPECT_EQ(entry.dg_id(), 0);
    EXPECT_EQ(entry.flags() & (kvapi::PDF_USED | kvapi::PDF_DEGRADED), kvapi::PDF_USED | kvapi::PDF_DEGRADED);
    EXPECT_EQ(t.dg_entry(0).physical_drives_map().at(2), new_nqn);
    EXPECT_EQ(t.f.config()->record().pd_map_v3_size(), 4);

    // The rebuild starts: one restart, during which the GPU thread prepared the new drive.
    EXPECT_EQ(t.kicks(), kicks + 1);
    const int instance = t.drive(new_nqn)->instance();
    EXPECT_EQ(t.requests_for(driver::IOCTL_PCI_NVME_CTRLER_DISABLE, instance), 1);
    {
      auto lock = t.f.service().hold();
      EXPECT_TRUE(lock.gpu_member_pds().empty());
    }

    // The old controller went back to the inbox driver and is offered again.
    const auto offered = t.offered_nvme();
    EXPECT_EQ(std::count(offered.begin(), offered.end(), t.nqn(2)), 1);
    EXPECT_EQ((t.events(EVENT_PD_DELETED)), (std::vector<std::map<std::string, std::string>>{{{"pd_id", "2"}}}));
    EXPECT_EQ(t.events(EVENT_PD_CREATED).back(), (std::map<std::string, std::string>{{"pd_id", "2"}}));
  }
}

TEST(PdGroupMembersTest, ReplacementRefusalsChangeNothing) {
  constexpr uint64_t SHORT = (1ull << 30) - 4096;  // one 4 KiB block short of the members
  PdGroupMembers t(machine(7, [&](emu::HostDescription& d) { d.devices[5].size = SHORT; }));
  t.add_pds(0, 4);
  t.create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
  kvapi::PhysicalDriveCreateRequest fake;
  fake.add_nvme_devs("kavro.fake:spare");
  fake.add_pd_ids(4);
  t.create_pds(fake);
  ASSERT_TRUE(t.edit(2, "marker", "offline").ok());
  emu::storage::StorageStack::current()->add_volume({{"nvme6", 0, 1 << 20}});

  const std::string not_in_group =
      "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and \"create\" desired PD";
  struct Refusal {
    int old_pd;
    std::string dev;
    StatusCode code;
    std::string message;
    std::function<void()> before = {};
    std::function<void()> after = {};
  };
  kvapi::DriveGroupState active_state{};
  const std::vector<Refusal> cases = {
      {2, "\\\\?\\scsi#disk&ven_none#0", StatusCode::NOT_FOUND, "Not found device path \\\\?\\scsi#disk&ven_none#0"},
      {2, "nqn.2014-08.org.example:nothing", StatusCode::NOT_FOUND,
       "Not found device guid nqn.2014-08.org.example:nothing"},
      {2, t.nqn(6), StatusCode::FAILED_PRECONDITION, "Device " + t.nqn(6) + " is busy"},
      {9, t.nqn(4), StatusCode::NOT_FOUND, "PD9 not found"},
      {2, "kavro.fake:new", StatusCode::UNAVAILABLE, "New device kavrodev:fake type FAKE not match PD2 type NVME_PCI"},
      {4, "kavro.fake:new", StatusCode::FAILED_PRECONDITION, not_in_group},
      {2, t.nqn(4), StatusCode::FAILED_PRECONDITION, "DG0 not active; Replacing PD of it does not make sense.",
       [&] {
         t.with_group(0, [&](storage::KavroDriveGroup& dg) {
           active_state = static_cast<kvapi::DriveGroupState>(dg.state);
           dg.state = kvapi::DGS_FAILED;
         });
       },
       [&] { t.with_group(0, [&](storage::KavroDriveGroup& dg) { dg.state = active_state; }); }},
      {2, t.nqn(5), StatusCode::FAILED_PRECONDITION, t.nqn(5) + " is too small (1966072 < 1966080)"},
      // A configured NVMe drive is held by the kernel driver: Windows no longer lists it.
      {2, t.nqn(0), StatusCode::NOT_FOUND, "Not found device guid " + t.nqn(0)},
      {3, t.nqn(4), StatusCode::FAILED_PRECONDITION, "PD3 not in FAILED|OFFLINE|MISSING state"},
  };

  const std::string before_bytes = t.f.config()->record().SerializeAsString();
  const uint64_t kicks = t.kicks();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    if (c.before) c.before();
    auto st = t.replace(c.old_pd, c.dev);
    if (c.after) c.after();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_EQ(t.f.config()->record().SerializeAsString(), before_bytes);
  EXPECT_EQ(t.kicks(), kicks);
  EXPECT_EQ(t.dg_members(0), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(t.describe(2).state(), kvapi::PDS_OFFLINE);
  EXPECT_FALSE(t.drive(t.nqn(4)));
}

TEST(PdGroupMembersTest, ANewDeviceThatIsAlreadyADriveIsRefused) {
  // SCSI disks stay Windows disks while they are drives, so their
  // identities still resolve.
  const std::vector<std::string> wwids = {"naa.5000C5001A2B3C41", "naa.5000C5001A2B3C42"};
  PdGroupMembers t(machine(0, [&](emu::HostDescription& d) {
    for (size_t i = 0; i < wwids.size(); ++i) {
      emu::HostDevice sas;
      sas.name = "sas" + std::to_string(i);
      sas.kind = "scsi";
      sas.size = 1ull << 30;
      sas.wwid = wwids[i];
      sas.image = "images/" + sas.name + ".img";
      d.devices.push_back(sas);
    }
  }));
  kvapi::PhysicalDriveCreateRequest req;
  for (const auto& wwid : wwids) {
    req.add_nvme_devs(wwid);
    req.add_pd_ids(-1);
  }
  t.create_pds(req);
  t.create_dg(kvapi::DGM_RAID1, {0, 1});
  {
    // SCSI members are initialised in the background; a mirror that lost a
    // member before its initialisation ended holds nothing to rebuild from.
    // Here the initialisation has ended, as the GPU reports it.
    auto lock = t.f.service().hold();
    auto& dg = *lock.dgs().at(0);
    dg.finish_sync();
    dg.fill_ipc_entry();
    ASSERT_EQ(dg.state, kvapi::DGS_OPTIMAL);
  }
  ASSERT_TRUE(t.edit(1, "marker", "offline").ok());
  // Also when the new device is the old drive itself.
  for (const auto& dev : wwids) {
    auto st = t.replace(1, dev);
    EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS) << dev;
    EXPECT_EQ(st.error_message(), "New device " + dev + " has already created");
  }
  EXPECT_EQ(t.describe(1).guid(), wwids[1]);
  EXPECT_EQ(t.dg_members(0), (std::vector<int>{0, 1}));
}

TEST(PdGroupMembersTest, ANewDriveThatDoesNotComeUpLeavesTheOldOneInItsPlace) {
  // A controller whose LBA size no drive supports passes the replacement's
  // own checks (this platform reads no capabilities there) and fails as it
  // is brought up.
  PdGroupMembers t(machine(5, [](emu::HostDescription& d) { d.devices[4].props["lba_shift"] = "10"; }));
  t.add_pds(0, 4);
  t.create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3});
  ASSERT_TRUE(t.edit(2, "marker", "offline").ok());
  const auto old_entry = t.pd_entry(2);
  const uint64_t kicks = t.kicks();

  auto st = t.replace(2, t.nqn(4));
  EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "Failed to create PD with \"" + t.nqn(4) + "\"");

  // The old drive is back under its id and uuid, at its place, still offline,
  // and will be rebuilt when it returns to use.
  const auto info = t.describe(2);
  EXPECT_EQ(info.guid(), t.nqn(2));
  EXPECT_EQ(info.uuid(), old_entry.uuid());
  EXPECT_EQ(info.dg_id(), 0);
  EXPECT_EQ(info.state(), kvapi::PDS_OFFLINE);
  EXPECT_EQ(t.dg_members(0), (std::vector<int>{0, 1, 2, 3}));
  const auto entry = t.pd_entry(2);
  EXPECT_EQ(entry.guid(), t.nqn(2));
  EXPECT_EQ(entry.uuid(), old_entry.uuid());
  EXPECT_EQ(entry.flags() & (kvapi::PDF_USED | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED),
            kvapi::PDF_USED | kvapi::PDF_DISABLED | kvapi::PDF_DEGRADED);
  EXPECT_EQ(t.dg_entry(0).physical_drives_map().at(2), t.nqn(2));
  EXPECT_FALSE(t.drive(t.nqn(4)));
  EXPECT_EQ(t.f.config()->record().pd_map_v3_size(), 4);
  // No restart on this path.
  EXPECT_EQ(t.kicks(), kicks);

  ASSERT_TRUE(t.edit(2, "marker", "online").ok());
  EXPECT_EQ(t.describe(2).state(), kvapi::PDS_REBUILD);
}

}  // namespace
}  // namespace kavro::server
