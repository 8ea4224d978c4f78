// Consistency checks on the whole service: a RAID5 group made over gRPC on the
// emulated machine, the worker moved by the test's clock, the GPU's progress
// written into the IPC page as the GPU program writes it.
//
// Sizes from the emulated drive: 1 GiB less the 64 MiB metadata area leaves
// 1,966,080 sectors a member, the end of a check of the group.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/resource_update_notifier.h"
#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/service_fixture.h"
#include "service_calls.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/drive_group.h"
#include "kavro/storage/physical_drive.h"
#include "gpu_program.h"

namespace kavro::server {
namespace {

using service_calls::MEMBER_SECTORS;
constexpr uint64_t JAN05_0159_50 = 1767578390;
constexpr uint64_t JAN05_0200 = 1767578400;  // 02:00 UTC
constexpr uint64_t JAN06_0200 = 1767664800;

// Local time is UTC for the whole life of the service under test (set before
// its threads start, put back after they end).
class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

using service_calls::saved_config;

// Counts the change notices that name the consistency-check resource alone.
class CcNoticeCounter : public ResourceUpdateListener {
 public:
  void on_resource_update(std::span<const kvapiv2::ResourceType> types) override {
    std::scoped_lock lock(mutex_);
    if (types.size() == 1 && types[0] == kvapiv2::KAVRO_CC) ++count_;
  }
  int count() {
    std::scoped_lock lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  int count_ = 0;
};

// A finding in the GPU's list: its kind in the top byte, its place below.
uint64_t finding(uint64_t kind, uint64_t place) { return kind << 56 | place; }

class CcWorkerTest : public ::testing::Test {
 protected:
  static testing::ServiceFixture::Options options(std::shared_ptr<Clock> clock) {
    testing::ServiceFixture::Options o;
    o.clock = std::move(clock);
    // A GPU pool with no room for the engine's background buffers: the engine
    // runs no check of its own, and these tests play the GPU's part
    // (positions, findings) alone. They move no VD data.
    o.edit = [](emu::HostDescription& d) { d.dma_gpu_pool = 128 * 4096; };
    return o;
  }

  void SetUp() override {
    ASSERT_EQ(f_.init_result(), 0);
    clock_->await_waiters(1);
  }

  // One worker pass: the clock moves a second and the worker is back asleep
  // (a kick it made has returned by then).
  void pass() {
    clock_->advance(std::chrono::seconds(1));
    clock_->await_waiters(1);
  }

  // A RAID5 group 0 over four new PDs.
  void make_raid5() {
    ASSERT_EQ(service_calls::add_nvme_pds(f_, 4).size(), 4u);
    kvapi::DriveGroupCreateRequest dg;
    dg.set_mode(kvapi::DGM_RAID5);
    for (uint32_t id : {0u, 1u, 2u, 3u}) dg.add_pd_ids(id);
    kvapi::DriveGroupCreateReply dg_reply;
    grpc::ClientContext ctx;
    auto st = f_.stub().DriveGroupCreate(&ctx, dg, &dg_reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(dg_reply.dg_id(), 0);
    ASSERT_EQ(group(0).state(), kvapi::DGS_OPTIMAL);
  }

  kvapi::DriveGroupInfo group(int dg_id) { return service_calls::describe_dg(f_, dg_id); }

  // The listing's row of group 0.
  kvapi::DriveGroupAbstract listed() {
    kvapi::DriveGroupListRequest req;
    req.add_dg_ids(0);
    kvapi::DriveGroupListReply reply;
    grpc::ClientContext ctx;
    auto st = f_.stub().DriveGroupList(&ctx, req, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(reply.drive_groups_size(), 1);
    return reply.drive_groups_size() == 1 ? reply.drive_groups(0) : kvapi::DriveGroupAbstract();
  }

  kvapi::CCDescribeReply describe() {
    kvapi::CCDescribeReply reply;
    grpc::ClientContext ctx;
    auto st = f_.stub().CCDescribe(&ctx, kvapi::Void(), &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return reply;
  }

  grpc::Status set_schedule(kvapi::CCScheduleMode mode, uint64_t base) {
    kvapi::CCSetScheduleModeRequest req;
    req.set_mode(mode);
    req.set_base_epoch(base);
    kvapi::Void reply;
    grpc::ClientContext ctx;
    return f_.stub().CCSetScheduleMode(&ctx, req, &reply);
  }

  grpc::Status start(const std::vector<uint32_t>& ids, kvapi::CCPolicy policy) {
    kvapi::CCStartManualTaskRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    req.set_policy(policy);
    kvapi::Void reply;
    grpc::ClientContext ctx;
    return f_.stub().CCStartManualTask(&ctx, req, &reply);
  }

  grpc::Status stop() {
    kvapi::Void reply;
    grpc::ClientContext ctx;
    return f_.stub().CCStopCurrentTask(&ctx, kvapi::Void(), &reply);
  }

  // Events of the consistency-check codes with their keys, oldest first.
  std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> cc_events() {
    std::vector<EventRecord> rows;
    EXPECT_EQ(f_.service().events()->list_events(0, ~0ull >> 1, 0, rows), 0);
    std::vector<std::pair<uint64_t, std::map<std::string, std::string>>> out;
    for (const auto& row : rows) {
      const bool dg_cc = row.event_type >= 20011 && row.event_type <= 20030 && row.event_type != 20023 &&
                         row.event_type != 20024 && row.event_type != 20025 && row.event_type != 20026;
      if (dg_cc || row.event_type == 30006 || row.event_type == 30007) out.emplace_back(row.event_type, row.event_keys);
    }
    return out;
  }

  // What the GPU writes while it checks a group.
  void gpu_checks(int16_t dg_id, uint64_t pos, uint64_t end) {
    IPCPage& ipc = *f_.service().shared_ipc_page();
    ipc_store(ipc.progress_pos, pos);
    ipc_store(ipc.progress_end, end);
    ipc_store(ipc.rebuilding_dg_id, dg_id);
  }
  // The group writes its IPC entry from the running check (the GPU thread does
  // so before each launch): the check's policy (0: none) and its position.
  std::pair<int, uint64_t> entry_check(int dg_id) {
    auto lock = f_.service().hold();
    auto& dg = *lock.dgs().at(dg_id);
    dg.fill_ipc_entry();
    const IPCDriveGroup& e = lock.ipc_page()->dg_staged[dg_id];
    return {e.cc_policy, e.sync_pos};
  }
  // The GPU program's list of findings, filled as the program fills it, and
  // the flag that tells the host about them.
  void gpu_finds(const std::vector<uint64_t>& entries) {
    auto* list = const_cast<uint64_t*>(static_cast<const uint64_t*>(gpu_symbol("cc_event_list")));
    auto* nr = const_cast<uint32_t*>(static_cast<const uint32_t*>(gpu_symbol("cc_event_nr")));
    std::copy(entries.begin(), entries.end(), list);
    ipc_store(*nr, static_cast<uint32_t>(entries.size()));
    ipc_store(f_.service().shared_ipc_page()->cc_event_flag, uint16_t{1});
  }
  uint32_t gpu_finding_count() { return ipc_load(*static_cast<const uint32_t*>(gpu_symbol("cc_event_nr"))); }
  int16_t gpu_on_dg() { return ipc_load(f_.service().shared_ipc_page()->rebuilding_dg_id); }

  UtcZone zone_;
  kavro::testing::LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(JAN05_0159_50);
  testing::ServiceFixture f_{options(clock_)};
};

TEST_F(CcWorkerTest, DailyCheckIsScheduledStartedFollowedAndEnded) {
  make_raid5();
  ASSERT_TRUE(set_schedule(kvapi::CCS_DAILY, JAN05_0200).ok());
  EXPECT_EQ(describe().next_schedule_epoch(), static_cast<int64_t>(JAN05_0200));

  // Up to 01:59:59 nothing starts.
  while (clock_->epoch_seconds() < JAN05_0200 - 1) pass();
  EXPECT_FALSE(describe().cur_task().running());

  // 02:00: the worker starts the task, saves it and restarts the GPU kernels,
  // whose new entry for the group carries the task's policy.
  pass();
  auto d = describe();
  ASSERT_TRUE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().started_epoch(), static_cast<int64_t>(JAN05_0200));
  EXPECT_EQ(d.cur_task().policy(), kvapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(d.cur_task().sub_tasks_size(), 1);
  const auto& sub = d.cur_task().sub_tasks(0);
  EXPECT_EQ(sub.dg_id(), 0u);
  EXPECT_EQ(sub.end_pos(), MEMBER_SECTORS);
  EXPECT_EQ(sub.started_epoch(), static_cast<int64_t>(JAN05_0200));
  EXPECT_EQ(sub.dg_uuid(), group(0).uuid());
  EXPECT_EQ(entry_check(0), (std::pair<int, uint64_t>{kvapi::CCP_STOP_ON_ERROR, 0}));
  EXPECT_TRUE(saved_config(f_.config_path()).cc_conf().cur_task().running());
  EXPECT_TRUE(log_.has("info Scheduling new CC task"));

  // The GPU takes the check up and reports its progress.
  gpu_checks(0, 655360, MEMBER_SECTORS);
  pass();
  d = describe();
  EXPECT_TRUE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().sub_tasks(0).cur_pos(), 655360u);
  EXPECT_TRUE(log_.has("debug DG0: CC progress 655360/1966080"));
  EXPECT_EQ(entry_check(0), (std::pair<int, uint64_t>{kvapi::CCP_STOP_ON_ERROR, 655360}));

  // The check runs past its start minute (the schedule compares minutes, so a
  // task ending within it would be followed by another at once).
  while (clock_->epoch_seconds() < JAN05_0200 + 60) pass();
  EXPECT_TRUE(describe().cur_task().running());

  // At the end the sub-task completes and the task is over.
  gpu_checks(0, MEMBER_SECTORS, MEMBER_SECTORS);
  pass();
  d = describe();
  EXPECT_FALSE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().end_epoch(), static_cast<int64_t>(JAN05_0200 + 61));
  ASSERT_EQ(d.cur_task().sub_tasks_size(), 1);
  EXPECT_FALSE(d.cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(d.cur_task().sub_tasks(0).cur_pos(), MEMBER_SECTORS);
  EXPECT_EQ(d.cur_task().sub_tasks(0).end_epoch(), static_cast<int64_t>(JAN05_0200 + 61));
  EXPECT_EQ(d.next_schedule_epoch(), static_cast<int64_t>(JAN06_0200));
  EXPECT_TRUE(log_.has("info CC task finished"));
  // The kernels were restarted without the check: no group to work on, no policy in the entry.
  EXPECT_EQ(gpu_on_dg(), -1);
  EXPECT_EQ(entry_check(0).first, 0);
  EXPECT_FALSE(listed().cc_error());

  const auto saved = saved_config(f_.config_path()).cc_conf();
  EXPECT_FALSE(saved.cur_task().running());
  ASSERT_EQ(saved.cur_task().sub_tasks_size(), 1);
  EXPECT_EQ(saved.cur_task().sub_tasks(0).end_epoch(), static_cast<int64_t>(JAN05_0200 + 61));

  using Keys = std::map<std::string, std::string>;
  const std::vector<std::pair<uint64_t, Keys>> want{{20027, Keys{{"dg_id", "0"}}}, {20030, Keys{{"dg_id", "0"}}}};
  EXPECT_EQ(cc_events(), want);

  // Later in the day nothing starts again.
  for (int i = 0; i < 60; ++i) pass();
  EXPECT_FALSE(describe().cur_task().running());
  EXPECT_EQ(cc_events().size(), 2u);
}

TEST_F(CcWorkerTest, ManualCheckIsStartedAndStoppedOverTheApi) {
  make_raid5();
  ASSERT_TRUE(start({0}, kvapi::CCP_AUTO_FIX).ok());
  auto d = describe();
  ASSERT_TRUE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().policy(), kvapi::CCP_AUTO_FIX);
  // The start restarted the kernels with the check in the group's entry.
  EXPECT_EQ(entry_check(0).first, kvapi::CCP_AUTO_FIX);

  auto again = start({0}, kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(describe().cur_task().policy(), kvapi::CCP_AUTO_FIX);

  gpu_checks(0, 1000, MEMBER_SECTORS);
  pass();
  EXPECT_EQ(describe().cur_task().sub_tasks(0).cur_pos(), 1000u);

  ASSERT_TRUE(stop().ok());
  d = describe();
  EXPECT_FALSE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().sub_tasks_size(), 0);
  EXPECT_EQ(entry_check(0).first, 0);
  EXPECT_FALSE(saved_config(f_.config_path()).cc_conf().cur_task().running());
  using Keys = std::map<std::string, std::string>;
  const std::vector<std::pair<uint64_t, Keys>> want{{20027, Keys{{"dg_id", "0"}}}, {20011, Keys{{"dg_id", "0"}}}};
  EXPECT_EQ(cc_events(), want);

  auto st = stop();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to stop current CC: No running CC task.");
}

TEST_F(CcWorkerTest, GpuFindingsAreRecordedAndAnUnrepairedOneEndsTheCheck) {
  make_raid5();
  CcNoticeCounter notices;
  f_.notifier()->add_listener(&notices);
  ASSERT_TRUE(start({0}, kvapi::CCP_STOP_ON_ERROR).ok());

  // Stripe 10 repaired: with three data drives that is blocks 30 to 32 of the
  // group, in no virtual drive. The check goes on and its progress is announced.
  gpu_checks(0, 4096, MEMBER_SECTORS);
  gpu_finds({finding(3, 10)});
  pass();
  using Keys = std::map<std::string, std::string>;
  std::vector<std::pair<uint64_t, Keys>> want{{20027, Keys{{"dg_id", "0"}}},
                                              {20028, Keys{{"dg_id", "0"}, {"dg_offset", "30~32"}}}};
  EXPECT_EQ(cc_events(), want);
  EXPECT_EQ(gpu_finding_count(), 0u);
  EXPECT_EQ(ipc_load(f_.service().shared_ipc_page()->cc_event_flag), 0);
  auto d = describe();
  EXPECT_TRUE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().sub_tasks(0).nr_cc_errors(), 1u);
  EXPECT_EQ(d.cur_task().sub_tasks(0).cur_pos(), 4096u);
  EXPECT_EQ(notices.count(), 1);
  EXPECT_FALSE(listed().cc_error());

  // Stripe 11 found and not repaired: stop-on-error ends the group's check.
  gpu_finds({finding(1, 11)});
  pass();
  want.push_back({20029, Keys{{"dg_id", "0"}, {"dg_offset", "33~35"}}});
  want.push_back({20021, Keys{{"dg_id", "0"}}});
  EXPECT_EQ(cc_events(), want);
  d = describe();
  EXPECT_FALSE(d.cur_task().running());
  EXPECT_TRUE(d.cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(d.cur_task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_TRUE(listed().cc_error());
  EXPECT_TRUE(group(0).cc_error());
  EXPECT_TRUE(saved_config(f_.config_path()).cc_conf().dg_cc_error().at(0));
  f_.notifier()->remove_listener(&notices);
}

TEST_F(CcWorkerTest, ContinuousScheduleStartsAtTheNextTickAndAgainAfterEachTask) {
  make_raid5();
  ASSERT_TRUE(set_schedule(kvapi::CCS_CONTINUOUSLY, 0).ok());
  EXPECT_EQ(describe().next_schedule_epoch(), 0);
  pass();
  auto d = describe();
  ASSERT_TRUE(d.cur_task().running());
  const int64_t first_start = d.cur_task().started_epoch();
  EXPECT_EQ(first_start, static_cast<int64_t>(clock_->epoch_seconds()));

  gpu_checks(0, MEMBER_SECTORS, MEMBER_SECTORS);
  pass();
  EXPECT_FALSE(describe().cur_task().running());
  // The kernels' restart left the GPU on no group; the next tick starts anew.
  pass();
  d = describe();
  ASSERT_TRUE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().started_epoch(), first_start + 2);
  EXPECT_EQ(d.cur_task().sub_tasks(0).cur_pos(), 0u);
}

TEST_F(CcWorkerTest, StopSavesTheCheckWhereTheGpuLeftIt) {
  make_raid5();
  ASSERT_TRUE(start({0}, kvapi::CCP_AUTO_FIX).ok());
  gpu_checks(0, 262144, MEMBER_SECTORS);
  pass();
  // Progress alone is not saved at once...
  EXPECT_EQ(saved_config(f_.config_path()).cc_conf().cur_task().sub_tasks(0).cur_pos(), 0u);
  // ...but the service's stop keeps it, so that a later start goes on from there.
  f_.stop();
  const auto task = saved_config(f_.config_path()).cc_conf().cur_task();
  EXPECT_TRUE(task.running());
  EXPECT_EQ(task.policy(), kvapi::CCP_AUTO_FIX);
  ASSERT_EQ(task.sub_tasks_size(), 1);
  EXPECT_EQ(task.sub_tasks(0).cur_pos(), 262144u);
}

TEST_F(CcWorkerTest, RestartedServiceGoesOnWithTheCheckWhereItStopped) {
  make_raid5();
  ASSERT_TRUE(start({0}, kvapi::CCP_AUTO_FIX).ok());
  gpu_checks(0, 262144, MEMBER_SECTORS);
  pass();

  ASSERT_EQ(f_.restart(), 0);
  clock_->await_waiters(1);
  auto d = describe();
  ASSERT_TRUE(d.cur_task().running());
  EXPECT_EQ(d.cur_task().policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(d.cur_task().cur_idx(), 0u);
  EXPECT_EQ(d.cur_task().sub_tasks(0).cur_pos(), 262144u);
  // The start-up published the group with the check and its position: the
  // entry the GPU works from carries them, and so does a rewritten one.
  EXPECT_TRUE(listed().cc_running());
  {
    auto lock = f_.service().hold();
    const IPCDriveGroup& live = lock.ipc_page()->dg[0];
    EXPECT_EQ(live.cc_policy, kvapi::CCP_AUTO_FIX);
    EXPECT_EQ(live.sync_pos, 262144u);
  }
  EXPECT_EQ(entry_check(0), (std::pair<int, uint64_t>{kvapi::CCP_AUTO_FIX, 262144}));

  gpu_checks(0, MEMBER_SECTORS, MEMBER_SECTORS);
  pass();
  d = describe();
  EXPECT_FALSE(d.cur_task().running());
  EXPECT_FALSE(d.cur_task().sub_tasks(0).aborted());
  EXPECT_EQ(d.cur_task().sub_tasks(0).cur_pos(), MEMBER_SECTORS);
  EXPECT_FALSE(listed().cc_running());
  // One start, before the restart; the resumed check records no second one.
  using Keys = std::map<std::string, std::string>;
  const std::vector<std::pair<uint64_t, Keys>> want{{20027, Keys{{"dg_id", "0"}}}, {20030, Keys{{"dg_id", "0"}}}};
  EXPECT_EQ(cc_events(), want);
}

TEST_F(CcWorkerTest, GroupErrorComesFromTheManagerAndGoesWithTheGroup) {
  make_raid5();
  {
    auto lock = f_.service().hold();
    lock.cc_manager()->set_dg_cc_error(0);
  }
  EXPECT_TRUE(listed().cc_error());
  EXPECT_TRUE(group(0).cc_error());

  kvapi::DriveGroupDeleteRequest req;
  req.add_dg_ids(0);
  kvapi::DriveGroupDeleteReply reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(f_.stub().DriveGroupDelete(&ctx, req, &reply).ok());
  ASSERT_EQ(reply.failed_dgs_size(), 0);
  auto lock = f_.service().hold();
  EXPECT_FALSE(lock.cc_manager()->dg_cc_error(0));
  EXPECT_FALSE(f_.config()->record().cc_conf().dg_cc_error().at(0));
}

TEST_F(CcWorkerTest, StepIsSavedEvenWhenTheGpuHasAsserted) {
  make_raid5();
  ASSERT_TRUE(set_schedule(kvapi::CCS_DAILY, JAN05_0200).ok());
  // The GPU asserts: from now on its thread is parked and saves nothing.
  ipc_store(f_.service().shared_ipc_page()->gpu_assert, uint32_t{1});
  pass();
  ASSERT_EQ(ipc_load(f_.service().shared_ipc_page()->assert_handled), 1u);
  EXPECT_FALSE(saved_config(f_.config_path()).cc_conf().cur_task().running());

  while (clock_->epoch_seconds() < JAN05_0200) pass();
  ASSERT_TRUE(describe().cur_task().running());
  EXPECT_TRUE(saved_config(f_.config_path()).cc_conf().cur_task().running());
}

TEST_F(CcWorkerTest, ScheduleThatCannotCheckItsGroupNeitherSavesNorRestarts) {
  // A degraded group cannot be checked. A continuous schedule must not start
  // and abort a task over it every other second, each time saving the
  // configuration and restarting the GPU kernels.
  make_raid5();
  int inst = -1;
  {
    auto lock = f_.service().hold();
    for (const auto& [guid, pd] : lock.pds())
      if (pd->pd_id() == 0) inst = pd->instance();
  }
  ASSERT_GE(inst, 0);
  ipc_store(f_.service().shared_ipc_page()->pd_states[inst], uint32_t{3});  // the GPU reports the member failed
  pass();
  entry_check(0);  // the group's state follows its members when its entry is written
  ASSERT_EQ(group(0).state(), kvapi::DGS_DEGRADED);

  ASSERT_TRUE(set_schedule(kvapi::CCS_CONTINUOUSLY, 0).ok());
  const std::string before = kavro::testing::read_text(f_.config_path());
  const uint64_t run_version = ipc_load(f_.service().shared_ipc_page()->run_version);
  for (int i = 0; i < 6; ++i) pass();
  EXPECT_FALSE(describe().cur_task().running());
  EXPECT_TRUE(cc_events().empty());
  EXPECT_EQ(kavro::testing::read_text(f_.config_path()), before);
  EXPECT_EQ(ipc_load(f_.service().shared_ipc_page()->run_version), run_version);
}

}  // namespace
}  // namespace kavro::server
