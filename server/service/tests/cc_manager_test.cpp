// The consistency-check manager on a clock the test moves: schedules, manual
// tasks, progress through the IPC page, the GPU's findings and their events,
// and the settings kept in the CCConfig record.
#include "kavro/server/cc_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"

using kavro::ManualClock;
using kavro::server::CCManager;
using kavro::server::CcEventList;
using kavro::server::CcGroup;
using kavro::server::CcGroupMap;

namespace {

// Calendar instants in UTC (the tests run with TZ=UTC0).
constexpr uint64_t JAN05_0159_59 = 1767578399;
// One second after JAN05_0159_59, where the fixture's clock starts, so a single step crosses the
// scheduled time. JAN06_0200 is 86400 seconds later.
constexpr uint64_t JAN05_0200 = 1767578400;  // a Monday
constexpr uint64_t JAN06_0200 = 1767664800;

using Keys = std::map<std::string, std::string>;
using Event = std::pair<uint64_t, Keys>;

// Plays the GPU's list of findings. An empty list fails like an unreadable one, with -5. clear()
// empties the whole list whatever count it is given, and keeps the count so that a test can check
// how many entries the manager acknowledged.
class FakeEvents : public CcEventList {
 public:
  int fetch(uint32_t& count, const uint64_t*& out) override {
    ++fetches;
    if (fail || list.empty()) {
      count = 0;
      out = nullptr;
      return -5;
    }
    count = static_cast<uint32_t>(list.size());
    // Points into the vector itself, so the entries are readable only until clear() or the next
    // change of list.
    out = list.data();
    return 0;
  }
  int clear(uint32_t count) override {
    cleared.push_back(count);
    list.clear();
    return 0;
  }
  std::vector<uint64_t> list;
  bool fail = false;
  int fetches = 0;
  std::vector<uint32_t> cleared;
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Packs a list entry: the kind in the top 8 bits and the place in the low 56. finding(3, 10) is
// 0x030000000000000A; a place of 2^56 or more would run into the kind.
uint64_t finding(uint64_t kind, uint64_t place) { return kind << 56 | place; }

// vds stays empty, so findings in such a group belong to no VD unless the test adds some.
CcGroup group(int mode, int state, uint64_t sectors = 1000, int data_drives = 1) {
  CcGroup g;
  g.mode = mode;
  g.state = state;
  g.member_sectors_reported = sectors;
  g.data_drive_count = data_drives;
  return g;
}

// Joins a manager to a hand-moved clock, a hand-filled IPC page, a fake finding list and a real
// event database in a temporary directory. Nothing runs in the background: a test sets the inputs,
// calls tick() and looks at the task, the record in cfg and the events. tick() returns true when
// the task started, moved on or ended, and false when nothing but progress changed.
class CcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (tz) old_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    // The C library may keep the old zone until tzset is called, and the expected times hold only
    // in UTC.
    tzset();
    events_db = kavro::KavroEventDB::open(dir.file("event.db"), dir.file("none.json"), clock);
    ASSERT_TRUE(events_db);
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so had_tz_ records which it was.
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // The manager works on cfg through a pointer, so tests see its writes directly, and a second
  // make() on the same cfg acts like a service restart.
  std::unique_ptr<CCManager> make() {
    auto m = std::make_unique<CCManager>(&cfg, events_db, clock);
    m->set_progress_listener([this] { ++progress_notices; });
    return m;
  }
  std::vector<Event> events() {
    std::vector<kavro::EventRecord> rows;
    EXPECT_EQ(events_db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, rows), 0);
    std::vector<Event> out;
    // Event type and keys only; times and other columns are left out of the comparison.
    for (const auto& r : rows) out.emplace_back(r.event_type, r.event_keys);
    return out;
  }
  std::vector<uint64_t> codes() {
    std::vector<uint64_t> out;
    for (const auto& e : events()) out.push_back(e.first);
    return out;
  }
  void at(uint64_t epoch) { clock->set_epoch(epoch); }
  // The GPU working on `dg` at `pos` of `end`.
  void gpu_on(int dg, uint64_t pos, uint64_t end) {
    // Leaves cc_event_flag alone; a test that wants findings read sets that flag itself.
    ipc.rebuilding_dg_id = static_cast<int16_t>(dg);
    ipc.progress_pos = pos;
    ipc.progress_end = end;
  }

  kavro::testing::TempDir dir;
  kavro::testing::LogCapture log;
  std::shared_ptr<ManualClock> clock = ManualClock::at_epoch(JAN05_0159_59);
  std::shared_ptr<kavro::KavroEventDB> events_db;
  kvapi::CCConfig cfg;
  // A test that needs an idle GPU sets rebuilding_dg_id to -1 itself, since 0 is a valid group.
  IPCPage ipc{};
  FakeEvents gpu;
  int progress_notices = 0;

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// Follows one scheduled task through two groups, from the second before its start to the next
// day's start.
TEST_F(CcManagerTest, DailyScheduleStartsFollowsAndEndsATask) {
  auto m = make();
  ASSERT_EQ(m->set_schedule(kvapi::CCS_DAILY, JAN05_0200), 0);
  // One group of each outcome: an optimal RAID1 is taken, RAID0 is passed over, and a partially
  // degraded RAID5 still qualifies.
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL, 1000)},
                 {1, group(kvapi::DGM_RAID0, kvapi::DGS_OPTIMAL)},
                 {2, group(kvapi::DGM_RAID5, kvapi::DGS_PARTIALLY_DEGRADED, 4000, 3)}};
  ipc.rebuilding_dg_id = -1;

  EXPECT_FALSE(m->tick(dgs, ipc, gpu));  // 01:59:59: not yet
  EXPECT_FALSE(m->task().running());

  at(JAN05_0200);
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  const auto& task = m->task();
  ASSERT_TRUE(task.running());
  EXPECT_EQ(task.started_epoch(), static_cast<int64_t>(JAN05_0200));
  EXPECT_EQ(task.policy(), kvapi::CCP_STOP_ON_ERROR);  // a fresh record has no policy
  ASSERT_EQ(task.sub_tasks_size(), 2);                 // the RAID0 group gets none
  EXPECT_EQ(task.sub_tasks(0).dg_id(), 0u);
  // The end position is the group's reported member sectors.
  EXPECT_EQ(task.sub_tasks(0).end_pos(), 1000u);
  EXPECT_EQ(task.sub_tasks(0).started_epoch(), static_cast<int64_t>(JAN05_0200));
  EXPECT_EQ(task.sub_tasks(1).dg_id(), 2u);
  // A zero start time marks a sub-task that is still waiting for its turn.
  EXPECT_EQ(task.sub_tasks(1).started_epoch(), 0);
  EXPECT_TRUE(cfg.cur_task().running());
  EXPECT_TRUE(log.has("info Scheduling new CC task"));
  EXPECT_TRUE(log.has("debug DG1: CC cannot run on RAID0"));

  // The GPU has not taken the check up yet.
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  gpu_on(0, 400, 1000);
  // Progress alone calls the listener but returns false, unlike a step to another group.
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), 400u);
  EXPECT_EQ(progress_notices, 1);
  EXPECT_TRUE(log.has("debug DG0: CC progress 400/1000"));

  gpu_on(0, 1000, 1000);
  // Position equal to end finishes the sub-task, and the same tick starts the next one, which is
  // why sub-task 1 has a start time just below.
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(m->task().cur_idx(), 1u);
  EXPECT_FALSE(m->task().sub_tasks(0).aborted());
  EXPECT_GT(m->task().sub_tasks(0).end_epoch(), 0);
  EXPECT_GT(m->task().sub_tasks(1).started_epoch(), 0);
  EXPECT_FALSE(m->dg_cc_error(0));
  // A clean check leaves an entry with the value false, so a group that was checked differs from
  // one that has no entry.
  EXPECT_EQ(cfg.dg_cc_error().count(0), 1u);

  gpu_on(2, 4000, 4000);
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_FALSE(m->task().running());
  EXPECT_GT(m->task().end_epoch(), 0);
  EXPECT_EQ(m->task().sub_tasks_size(), 2);
  EXPECT_FALSE(cfg.cur_task().running());
  EXPECT_TRUE(log.has("info CC task finished"));

  // Each group gives 20027 at its start and 20030 at its clean end, and group 2 starts only after
  // group 0 has ended.
  const std::vector<Event> want{{20027, {{"dg_id", "0"}}},
                                {20030, {{"dg_id", "0"}}},
                                {20027, {{"dg_id", "2"}}},
                                {20030, {{"dg_id", "2"}}}};
  EXPECT_EQ(events(), want);

  // The next start is 02:00 the next day.
  ipc.rebuilding_dg_id = -1;
  // At 02:01:00 today's start is past, and the finished task must not be started again.
  at(JAN05_0200 + 60);
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(m->next_schedule_epoch(), static_cast<int64_t>(JAN06_0200));
  // A tick 59 seconds late still starts the task, so the worker need not hit the exact second.
  at(JAN06_0200 + 59);
  EXPECT_TRUE(m->tick(dgs, ipc, gpu));
}

TEST_F(CcManagerTest, NextScheduleEpochFollowsTheLocalCalendar) {
  // Each row sets mode and base, moves the clock to now and expects the next start. Off and
  // continuous give 0 and an unknown mode -1. A base still ahead is returned unchanged, minutes
  // included. Once the base is past, results fall on whole hours: a base of 02:30 checked hourly
  // at 05:45 gives 06:00. The result is later than now, so 02:00 exactly gives tomorrow, and a
  // month without the base's day is skipped.
  struct Case {
    const char* what;
    int mode;
    uint64_t base;
    uint64_t now;
    int64_t want;
  } cases[] = {
      {"off", kvapi::CCS_OFF, JAN05_0200, 1768008600, 0},
      {"continuously", kvapi::CCS_CONTINUOUSLY, JAN05_0200, 1768008600, 0},
      {"base ahead, minutes kept", kvapi::CCS_DAILY, JAN05_0200 + 1234, JAN05_0159_59, JAN05_0200 + 1234},
      {"daily before the hour", kvapi::CCS_DAILY, JAN05_0200, 1768008600 /* Jan 10 01:30 */, 1768010400},
      {"daily at the hour", kvapi::CCS_DAILY, JAN05_0200, 1768010400 /* Jan 10 02:00 */, 1768096800},
      {"hourly, always a whole hour", kvapi::CCS_HOURLY, JAN05_0200 + 1800, 1768023900 /* 05:45 */, 1768024800},
      {"weekly, later weekday", kvapi::CCS_WEEKLY, JAN05_0200, 1767780000 /* Wed Jan 7 */, 1768183200},
      {"weekly, earlier weekday", kvapi::CCS_WEEKLY, JAN05_0200, 1768122000 /* Sun Jan 11 */, 1768183200},
      {"weekly, same day before", kvapi::CCS_WEEKLY, JAN05_0200, 1768179600 /* Mon Jan 12 01:00 */, 1768183200},
      {"weekly, same day after", kvapi::CCS_WEEKLY, JAN05_0200, 1768186800 /* Mon Jan 12 03:00 */, 1768788000},
      {"monthly, April has no 31st", kvapi::CCS_MONTHLY, 1769824800 /* Jan 31 */, 1775822400 /* Apr 10 */,
       1780192800 /* May 31 */},
      {"monthly, February skipped", kvapi::CCS_MONTHLY, 1769824800, 1769828400 /* Jan 31 03:00 */,
       1774922400 /* Mar 31 */},
      {"monthly, into the next year", kvapi::CCS_MONTHLY, 1769824800, 1798693200 /* Dec 31 05:00 */,
       1801360800 /* Jan 31 2027 */},
      {"unknown mode", 9, JAN05_0200, 1768008600, -1},
  };
  auto m = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One manager serves all rows, so each call must fully replace the schedule before it.
    ASSERT_EQ(m->set_schedule(c.mode, c.base), 0);
    at(c.now);
    EXPECT_EQ(m->next_schedule_epoch(), c.want);
  }
}

// The mode is accepted and stored as given, yet no tick over three hours starts anything.
TEST_F(CcManagerTest, UnknownScheduleModeNeverStarts) {
  auto m = make();
  ASSERT_EQ(m->set_schedule(9, 0), 0);
  EXPECT_EQ(cfg.schedule_mode(), 9);
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(m->tick(dgs, ipc, gpu));
    clock->advance(std::chrono::hours(1));
  }
}

TEST_F(CcManagerTest, ContinuousScheduleStartsAgainAfterEachTask) {
  auto m = make();
  ASSERT_EQ(m->set_schedule(kvapi::CCS_CONTINUOUSLY, 0), 0);
  CcGroupMap dgs{{1, group(kvapi::DGM_RAID10, kvapi::DGS_OPTIMAL, 50)}};
  // With no group to check, even a continuous schedule stays idle.
  EXPECT_FALSE(m->tick({}, ipc, gpu));  // no group at all
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  gpu_on(1, 50, 50);
  // The tick that ends a task does not start the next one; that takes another tick.
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_FALSE(m->task().running());
  ipc.rebuilding_dg_id = -1;
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_TRUE(m->task().running());
}

// Explicit ids win over the excluded set, while RAID0 is dropped either way. The degraded group 2
// is still selected: a manual start does not sort groups out by state here.
TEST_F(CcManagerTest, ManualTasksChooseTheirGroups) {
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)},
                 {1, group(kvapi::DGM_RAID6, kvapi::DGS_OPTIMAL, 10, 2)},
                 {2, group(kvapi::DGM_RAID5, kvapi::DGS_DEGRADED, 10, 3)},
                 {3, group(kvapi::DGM_RAID0, kvapi::DGS_OPTIMAL)}};
  struct Case {
    const char* what;
    std::set<uint32_t> excluded;
    std::set<uint32_t> ids;
    std::vector<uint32_t> want;
  } cases[] = {
      {"ids ignore the excluded set", {0, 2}, {0, 2}, {0, 2}},
      {"ids name a RAID0 group", {}, {3, 1}, {1}},
      {"no ids: all but excluded and RAID0", {1}, {}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = make();
    m->set_excluded_dgs(c.excluded);
    ASSERT_EQ(m->schedule_task(c.ids, kvapi::CCP_AUTO_FIX, dgs), 0);
    std::vector<uint32_t> got;
    for (const auto& s : m->task().sub_tasks()) got.push_back(s.dg_id());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(m->task().policy(), kvapi::CCP_AUTO_FIX);
    // A second start is refused with -16 while a task runs, and the running task keeps its
    // sub-tasks.
    EXPECT_EQ(m->schedule_task({}, kvapi::CCP_NONE, dgs), -16);
    EXPECT_EQ(m->task().sub_tasks_size(), static_cast<int>(c.want.size()));
    // cfg is shared by all cases, so a task left running would be restored by the next case's
    // manager.
    ASSERT_EQ(m->stop_task(), 0);
  }
}

TEST_F(CcManagerTest, ManualStartWithoutQualifyingGroupEmptiesTheTask) {
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_NONE, dgs), 0);
  // Finishes the first task, so that manager and record both hold one completed sub-task before
  // the starts that fail.
  gpu_on(0, 1000, 1000);
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  ASSERT_EQ(m->task().sub_tasks_size(), 1);

  CcGroupMap raid0{{0, group(kvapi::DGM_RAID0, kvapi::DGS_OPTIMAL)}};
  // The failed start returns -2 and empties the manager's own task, but does not write that to the
  // record.
  EXPECT_EQ(m->schedule_task({}, kvapi::CCP_NONE, raid0), -2);
  EXPECT_EQ(m->task().sub_tasks_size(), 0);
  EXPECT_EQ(cfg.cur_task().sub_tasks_size(), 1);  // the record keeps the last copy
  // Excluding the last eligible group has the same result as having only RAID0.
  m->set_excluded_dgs({0});
  EXPECT_EQ(m->schedule_task({}, kvapi::CCP_NONE, dgs), -2);
}

TEST_F(CcManagerTest, NoPolicyNeverBecomesTheRunningPolicy) {
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  // Set before make(), because the manager takes its policy from the record when it is built.
  cfg.set_policy(kvapi::CCP_AUTO_FIX);
  auto m = make();
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_NONE, dgs), 0);
  EXPECT_EQ(m->task().policy(), kvapi::CCP_AUTO_FIX);  // the manager's policy
  ASSERT_EQ(m->stop_task(), 0);

  // Stored unchanged, yet a task never runs without a policy.
  m->set_policy(kvapi::CCP_NONE);
  EXPECT_EQ(cfg.policy(), kvapi::CCP_NONE);
  EXPECT_EQ(m->policy(), kvapi::CCP_NONE);
  // The policy falls back in steps: the one passed in, then the manager's, then stop on error.
  // Here the first two are both none.
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_NONE, dgs), 0);
  EXPECT_EQ(m->task().policy(), kvapi::CCP_STOP_ON_ERROR);
  ASSERT_EQ(m->stop_task(), 0);

  // A scheduled start goes through the same fallback as a manual one.
  ASSERT_EQ(m->set_schedule(kvapi::CCS_CONTINUOUSLY, 0), 0);
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(m->task().policy(), kvapi::CCP_STOP_ON_ERROR);
}

// Loading replaces a missing policy in three places: the manager, the record itself and the
// restored running task.
TEST_F(CcManagerTest, RecordWithoutPolicyLoadsAsStopOnError) {
  cfg.set_policy(kvapi::CCP_NONE);
  auto* t = cfg.mutable_cur_task();
  t->set_running(true);
  t->set_policy(kvapi::CCP_NONE);
  auto* sub = t->add_sub_tasks();
  sub->set_dg_id(0);
  sub->set_started_epoch(100);
  sub->set_cur_pos(300);
  auto m = make();
  EXPECT_EQ(m->policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(cfg.policy(), kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(m->task().policy(), kvapi::CCP_STOP_ON_ERROR);
  // The restored task goes on from its saved position.
  auto cur = m->current();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->dg_id, 0u);
  EXPECT_EQ(cur->cur_pos, 300u);
  EXPECT_TRUE(log.has("debug CCManager initialized"));
}

TEST_F(CcManagerTest, BaseTimeLocalTimeCannotExpressIsRefused) {
  auto m = make();
  ASSERT_EQ(m->set_schedule(kvapi::CCS_DAILY, JAN05_0200), 0);
  // The largest value does not fit a signed 64-bit time. 2^62 does, but its year, about 146
  // billion, overflows the int that holds the year in std::tm.
  for (uint64_t bad : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 62}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(m->set_schedule(kvapi::CCS_HOURLY, bad), -22);
    // A refused call must change neither part of the old schedule: the mode is still daily and the
    // base still January 5.
    EXPECT_EQ(m->schedule_mode(), kvapi::CCS_DAILY);
    EXPECT_EQ(cfg.base_epoch(), JAN05_0200);
  }
}

TEST_F(CcManagerTest, BaseTimeFromTheRecordThatLocalTimeCannotExpressNeverStarts) {
  cfg.set_schedule_mode(kvapi::CCS_DAILY);
  // Written straight into the record, so the check in set_schedule never sees it; the manager has
  // to cope with it on loading.
  cfg.set_base_epoch(uint64_t{1} << 62);
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(m->next_schedule_epoch(), static_cast<int64_t>(uint64_t{1} << 62));  // still ahead
}

TEST_F(CcManagerTest, ScheduleThatCannotRunAGroupWaitsForTheNextScheduledTime) {
  auto m = make();
  ASSERT_EQ(m->set_schedule(kvapi::CCS_DAILY, JAN05_0200), 0);
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_DEGRADED)}};
  at(JAN05_0200);
  // Twenty ticks two seconds apart run from 02:00:00 to 02:00:38, all inside the scheduled minute.
  // The first uses up the start and logs the skip, and the others stay silent.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(m->tick(dgs, ipc, gpu));
    clock->advance(std::chrono::seconds(2));
  }
  EXPECT_FALSE(m->task().running());
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(occurrences(log.text(), "Scheduled CC skipped: no DG can be checked now"), 1u);

  // Usable again within the minute: the schedule still waits for its next time.
  dgs[0].state = kvapi::DGS_OPTIMAL;
  // At 02:00:40 the group is usable, but today's start is already spent.
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  at(JAN06_0200);
  EXPECT_TRUE(m->tick(dgs, ipc, gpu));

  // Continuously (over a fresh record): no start while nothing can run, and no churn.
  m.reset();
  cfg.Clear();
  auto c = make();
  ASSERT_EQ(c->set_schedule(kvapi::CCS_CONTINUOUSLY, 0), 0);
  CcGroupMap offline{{2, group(kvapi::DGM_RAID5, kvapi::DGS_OFFLINE, 10, 3)}};
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(c->tick(offline, ipc, gpu));
  // Continuous mode has no start time to miss, so the next tick starts as soon as the group can be
  // checked.
  offline[2].state = kvapi::DGS_OPTIMAL;
  EXPECT_TRUE(c->tick(offline, ipc, gpu));
}

// Checks how an entry's place becomes offsets. On RAID5 a place counts stripes, so it is
// multiplied by the data drives: place 8 with 3 drives covers 24~26. On RAID1 it is the group
// offset itself. If a VD covers that offset, the event also names the VD and the offset within it.
TEST_F(CcManagerTest, FindingsAreRecordedWithTheirPlace) {
  CcGroup raid5 = group(kvapi::DGM_RAID5, kvapi::DGS_OPTIMAL, 1000, 3);
  // Each VD is id, start and length: VD 1 covers 24 to 29, so stripe 8 begins at its offset 0 and
  // stripe 10, at 30, lies just past it.
  raid5.vds = {{0, 0, 24}, {1, 24, 6}};
  CcGroup raid1 = group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL);
  // Covers 100 to 149: block 120 is at VD offset 20, and block 150 is the first one outside.
  raid1.vds = {{1, 100, 50}};
  struct Case {
    const char* what;
    CcGroup dg;
    uint64_t entry;
    Event want;
  } cases[] = {
      {"stripe outside any VD", raid5, finding(3, 10), {20028, {{"dg_id", "0"}, {"dg_offset", "30~32"}}}},
      {"stripe in a VD",
       raid5,
       finding(2, 8),
       {30006, {{"dg_id", "0"}, {"dg_offset", "24~26"}, {"vd_id", "1"}, {"vd_offset", "0~2"}}}},
      {"mirror block found in a VD",
       raid1,
       finding(1, 120),
       {30007, {{"dg_id", "0"}, {"dg_offset", "120"}, {"vd_id", "1"}, {"vd_offset", "20"}}}},
      {"mirror block past the VD", raid1, finding(1, 150), {20029, {{"dg_id", "0"}, {"dg_offset", "150"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's task is still running in the record and would otherwise be restored.
    cfg.Clear();
    auto m = make();
    CcGroupMap dgs{{0, c.dg}};
    ASSERT_EQ(m->schedule_task({}, kvapi::CCP_AUTO_FIX, dgs), 0);
    // Drops the start event, so the finding is the first row listed.
    events_db->purge_events(0, 0);
    // Position 1 of 1000 keeps the sub-task unfinished while its finding is read.
    gpu_on(0, 1, 1000);
    ipc.cc_event_flag = 1;
    gpu.list = {c.entry};
    m->tick(dgs, ipc, gpu);
    auto got = events();
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(ipc.cc_event_flag, 0);
    EXPECT_EQ(gpu.cleared.back(), 1u);
    EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 1u);
  }
}

// Under stop on error, the whole list is recorded before the sub-task is aborted: both findings
// count and both give events, then 20021 follows, and the same tick starts group 1.
TEST_F(CcManagerTest, UnrepairedFindingAbortsTheSubTaskAndMarksTheGroup) {
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}, {1, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_STOP_ON_ERROR, dgs), 0);
  gpu_on(0, 5, 1000);
  ipc.cc_event_flag = 1;
  gpu.list = {finding(3, 1), finding(1, 7)};
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_TRUE(m->task().sub_tasks(0).aborted());
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 2u);
  EXPECT_TRUE(m->dg_cc_error(0));
  EXPECT_EQ(m->task().cur_idx(), 1u);
  EXPECT_EQ(codes(), (std::vector<uint64_t>{20027, 20028, 20029, 20021, 20027}));
  // The count passed back equals the number of entries read.
  EXPECT_EQ(gpu.cleared, std::vector<uint32_t>{2});
  EXPECT_EQ(ipc.cc_event_flag, 0);

  // A finished check of the group clears its mark again.
  gpu_on(1, 1000, 1000);
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  m->clear_dg_cc_error(0);
  EXPECT_FALSE(m->dg_cc_error(0));
}

// With automatic repair, 64 findings are tolerated and the 65th aborts. The count adds up over
// ticks: 64 in the first, one more in the second.
TEST_F(CcManagerTest, SixtyFiveRepairsAbortTheSubTask) {
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_AUTO_FIX, dgs), 0);
  gpu_on(0, 5, 1000);
  ipc.cc_event_flag = 1;
  for (uint64_t i = 0; i < 64; ++i) gpu.list.push_back(finding(3, i));
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_TRUE(m->task().running());
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 64u);

  // The earlier tick cleared the flag, so it has to be raised again for the new entry to be read.
  ipc.cc_event_flag = 1;
  gpu.list = {finding(2, 99)};
  EXPECT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_TRUE(m->task().sub_tasks(0).aborted());
  EXPECT_FALSE(m->task().running());
  EXPECT_TRUE(m->dg_cc_error(0));
  // Too many repairs end with 20022, where stop on error gives 20021.
  EXPECT_EQ(codes().back(), 20022u);
}

// A failed fetch leaves the flag set and clears nothing, so the findings are not lost and the next
// tick reads them.
TEST_F(CcManagerTest, UnreadableEventListIsRetriedNextTick) {
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_AUTO_FIX, dgs), 0);
  gpu_on(0, 5, 1000);
  ipc.cc_event_flag = 1;
  gpu.fail = true;
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_TRUE(log.has("error DG0: Failed to fetch event list"));
  EXPECT_EQ(ipc.cc_event_flag, 1);
  EXPECT_TRUE(gpu.cleared.empty());
  gpu.fail = false;
  gpu.list = {finding(3, 1)};
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(ipc.cc_event_flag, 0);
  // One failed and one successful fetch; the later ticks must not add to this.
  EXPECT_EQ(gpu.fetches, 2);

  // No flag, or the GPU on another group: the list is not read.
  ipc.cc_event_flag = 0;
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  ipc.cc_event_flag = 1;
  // The flag is up, but the GPU reports group 3 while group 0 is being checked, so the list is not
  // taken as group 0's.
  ipc.rebuilding_dg_id = 3;
  EXPECT_FALSE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(gpu.fetches, 2);
}

// Stops with one sub-task finished, one running and one waiting. Only the running group 1 gets an
// event; the waiting group 2 gets none.
TEST_F(CcManagerTest, StopEndsOnlyTheRunningSubTask) {
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)},
                 {1, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)},
                 {2, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_AUTO_FIX, dgs), 0);
  gpu_on(0, 1000, 1000);
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  ASSERT_EQ(m->task().cur_idx(), 1u);
  // Removes the events of the first two groups, leaving just what stop_task writes.
  events_db->purge_events(0, 0);

  clock->advance(std::chrono::seconds(30));
  ASSERT_EQ(m->stop_task(), 0);
  EXPECT_FALSE(m->task().running());
  EXPECT_EQ(m->task().sub_tasks_size(), 0);
  EXPECT_EQ(m->task().end_epoch(), static_cast<int64_t>(clock->epoch_seconds()));
  // Unlike a start that finds no group, a stop also empties the task in the record.
  EXPECT_EQ(cfg.cur_task().sub_tasks_size(), 0);
  EXPECT_EQ(events(), (std::vector<Event>{{20011, {{"dg_id", "1"}}}}));
  // With nothing running, a stop returns -2.
  EXPECT_EQ(m->stop_task(), -2);
}

// One tick has to pass over three unusable groups and settle on the fourth, rather than spend a
// tick on each. Every group passed over gets its start event 20027 before the reason: 20012 when
// the group is gone, 20014 with the state's name when it cannot be checked.
TEST_F(CcManagerTest, GroupsThatCannotRunAreAbortedInTurn) {
  auto m = make();
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)},
                 {1, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)},
                 {2, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)},
                 {3, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_AUTO_FIX, dgs), 0);
  dgs.erase(1);                                   // deleted while pending
  dgs[2].state = kvapi::DGS_DEGRADED;             // no longer checkable
  dgs[0].state = kvapi::DGS_RESYNC;               // the current one changes state
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_EQ(m->task().cur_idx(), 3u);
  // Group 0's start was written by schedule_task; the remaining rows come from the single tick.
  const std::vector<Event> want{{20027, {{"dg_id", "0"}}},
                                {20014, {{"dg_id", "0"}, {"dg_st", "resync"}}},
                                {20027, {{"dg_id", "1"}}},
                                {20012, {{"dg_id", "1"}}},
                                {20027, {{"dg_id", "2"}}},
                                {20014, {{"dg_id", "2"}, {"dg_st", "degraded"}}},
                                {20027, {{"dg_id", "3"}}}};
  EXPECT_EQ(events(), want);

  dgs.erase(3);  // the current group deleted
  // With no group left after the current one, the abort also ends the task.
  ASSERT_TRUE(m->tick(dgs, ipc, gpu));
  EXPECT_FALSE(m->task().running());
  EXPECT_EQ(events().back(), (Event{20012, {{"dg_id", "3"}}}));
  for (const auto& s : m->task().sub_tasks()) EXPECT_TRUE(s.aborted());
}

TEST_F(CcManagerTest, SettingsReachTheRecord) {
  auto m = make();
  m->set_excluded_dgs({3, 1});
  // The excluded ids are held in a std::set, so {3, 1} is stored in ascending order.
  EXPECT_EQ(std::vector<uint32_t>(cfg.excluded_dgs().begin(), cfg.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  ASSERT_EQ(m->set_schedule(kvapi::CCS_WEEKLY, 77), 0);
  EXPECT_EQ(cfg.schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(cfg.base_epoch(), 77u);
  m->set_policy(kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(cfg.policy(), kvapi::CCP_AUTO_FIX);

  // The task's position reaches the record when it is saved.
  CcGroupMap dgs{{0, group(kvapi::DGM_RAID1, kvapi::DGS_OPTIMAL)}};
  ASSERT_EQ(m->schedule_task({}, kvapi::CCP_NONE, dgs), 0);
  gpu_on(0, 600, 1000);
  m->tick(dgs, ipc, gpu);
  // A progress tick moves only the manager's copy; the record still says 0 until save_task()
  // copies 600 into it. A restart before that would resume from the older position.
  EXPECT_EQ(cfg.cur_task().sub_tasks(0).cur_pos(), 0u);
  m->save_task();
  EXPECT_EQ(cfg.cur_task().sub_tasks(0).cur_pos(), 600u);

  // A manager made from that record goes on where it was.
  auto again = make();
  EXPECT_EQ(again->excluded_dgs(), (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(again->policy(), kvapi::CCP_AUTO_FIX);
  ASSERT_TRUE(again->current());
  EXPECT_EQ(again->current()->cur_pos, 600u);
}

}  // namespace
