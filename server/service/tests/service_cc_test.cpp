// The consistency-check methods over gRPC: settings, description, and the
// answers of manual starts and stops.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/service_fixture.h"
#include "inactive_service.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server::testing {
namespace {

// Drives the consistency-check calls through a real stub and compares three views of the result:
// the reply, the service's configuration record and, for the oversized list, the saved file. Time
// comes from a manual clock that starts at this epoch and is not advanced by the tests, so
// expected times can be exact. Most tests go through the small helpers of the test class, but a
// running task is planted directly in the manager, because no drive groups are set up here.
constexpr uint64_t START_EPOCH = 1767578400;

class CcMethods : public ::testing::Test {
 protected:
  // Static because it runs while the members are still being initialised, to build the argument
  // for the fixture.
  static ServiceFixture::Options options(std::shared_ptr<Clock> clock) {
    ServiceFixture::Options o;
    o.clock = std::move(clock);
    return o;
  }
  // A fatal failure here keeps the test body from running against a service that did not start.
  void SetUp() override { ASSERT_EQ(f.init_result(), 0); }

  kavro::testing::LogCapture log;
  std::shared_ptr<ManualClock> clock = ManualClock::at_epoch(START_EPOCH);
  // Must stay below the clock, since members are initialised in declaration order and this one
  // takes the clock as its argument. Being last, it is also destroyed before the clock and the log
  // capture.
  ServiceFixture f{options(clock)};

  grpc::Status describe(kvapi::CCDescribeReply* reply) {
    grpc::ClientContext ctx;
    return f.stub().CCDescribe(&ctx, kvapi::Void(), reply);
  }
  grpc::Status set_schedule(int mode, uint64_t base) {
    grpc::ClientContext ctx;
    kvapi::CCSetScheduleModeRequest req;
    // The mode is a plain int so that a test can send a number the enum does not name, such as 9.
    req.set_mode(static_cast<kvapi::CCScheduleMode>(mode));
    req.set_base_epoch(base);
    kvapi::Void reply;
    return f.stub().CCSetScheduleMode(&ctx, req, &reply);
  }
  grpc::Status start(std::vector<uint32_t> ids, kvapi::CCPolicy policy = kvapi::CCP_NONE) {
    grpc::ClientContext ctx;
    kvapi::CCStartManualTaskRequest req;
    for (auto id : ids) req.add_dg_ids(id);
    req.set_policy(policy);
    kvapi::Void reply;
    return f.stub().CCStartManualTask(&ctx, req, &reply);
  }
  grpc::Status stop() {
    grpc::ClientContext ctx;
    kvapi::Void reply;
    return f.stub().CCStopCurrentTask(&ctx, kvapi::Void(), &reply);
  }
};

TEST_F(CcMethods, SettingsAreStoredAndDescribed) {
  {
    grpc::ClientContext ctx;
    kvapi::CCSetExcludedDGsRequest req;
    // Unsorted and with a duplicate on purpose: {3, 1, 3} must come back as {1, 3}, both in the
    // reply and in the record.
    for (uint32_t id : {3u, 1u, 3u}) req.add_dg_ids(id);
    kvapi::Void reply;
    ASSERT_TRUE(f.stub().CCSetExcludedDGs(&ctx, req, &reply).ok());
  }
  {
    grpc::ClientContext ctx;
    kvapi::CCSetPolicyRequest req;
    req.set_policy(kvapi::CCP_AUTO_FIX);
    kvapi::Void reply;
    ASSERT_TRUE(f.stub().CCSetPolicy(&ctx, req, &reply).ok());
  }
  // Base one hour ahead: the next start is the base itself.
  ASSERT_TRUE(set_schedule(kvapi::CCS_WEEKLY, START_EPOCH + 3600 + 17).ok());

  kvapi::CCDescribeReply reply;
  ASSERT_TRUE(describe(&reply).ok());
  EXPECT_EQ(reply.schedule_mode(), kvapi::CCS_WEEKLY);
  // The extra 17 seconds show that the base is kept to the second: 3600 + 17 = 3617 past the
  // start, not rounded to the hour.
  EXPECT_EQ(reply.schedule_base_epoch(), static_cast<int64_t>(START_EPOCH + 3617));
  EXPECT_EQ(std::vector<uint32_t>(reply.excluded_dgs().begin(), reply.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(reply.cc_policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(reply.next_schedule_epoch(), static_cast<int64_t>(START_EPOCH + 3617));
  EXPECT_FALSE(reply.cur_task().running());

  const auto& rec = f.config()->record().cc_conf();
  EXPECT_EQ(rec.schedule_mode(), kvapi::CCS_WEEKLY);
  EXPECT_EQ(rec.policy(), kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(std::vector<uint32_t>(rec.excluded_dgs().begin(), rec.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
}

// A list that would make the configuration outgrow the drives' copy region
// is refused: the old list stays in force, in the answer and in the file.
TEST_F(CcMethods, ExclusionListTooLargeToSaveIsRefusedAndUndone) {
  auto set_excluded = [this](const std::vector<uint32_t>& ids) {
    grpc::ClientContext ctx;
    kvapi::CCSetExcludedDGsRequest req;
    for (uint32_t id : ids) req.add_dg_ids(id);
    kvapi::Void reply;
    return f.stub().CCSetExcludedDGs(&ctx, req, &reply);
  };
  ASSERT_TRUE(set_excluded({1, 3}).ok());
  // Taken after a successful save, so that the comparison further down has a known good file
  // holding {1, 3}.
  const std::string file_before = kavro::testing::read_text(f.config_path());

  std::vector<uint32_t> many;
  // Makes 524288 distinct ids, so dropping duplicates cannot shrink the list. Values from
  // 0x10000000 up take five bytes as a varint and four at fixed width, so the list needs at least
  // 2 MiB either way.
  for (uint32_t i = 0; i < (2u << 20) / 4; ++i) many.push_back(0x10000000u + i);
  auto st = set_excluded(many);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "Configuration too large: the change would not fit the metadata region of the drives");

  kvapi::CCDescribeReply reply;
  ASSERT_TRUE(describe(&reply).ok());
  EXPECT_EQ(std::vector<uint32_t>(reply.excluded_dgs().begin(), reply.excluded_dgs().end()),
            (std::vector<uint32_t>{1, 3}));
  // Compares the whole file, so a refused change may not alter any other part of it either.
  EXPECT_EQ(kavro::testing::read_text(f.config_path()), file_before);

  // The service goes on saving changes that fit.
  ASSERT_TRUE(set_excluded({2}).ok());
  // Parsed from the file rather than read from the live record, which proves that the later change
  // reached the disk.
  kvapi::KavroConfig saved;
  ASSERT_TRUE(saved.ParseFromString(kavro::testing::read_text(f.config_path())));
  EXPECT_EQ(saved.cc_conf().excluded_dgs_size(), 1);
}

TEST_F(CcMethods, NoPolicyAndUnknownModeAreTakenAsGiven) {
  grpc::ClientContext ctx;
  kvapi::CCSetPolicyRequest req;
  req.set_policy(kvapi::CCP_NONE);
  kvapi::Void empty;
  ASSERT_TRUE(f.stub().CCSetPolicy(&ctx, req, &empty).ok());
  // The base lies a minute in the past, so it cannot itself be the next start. Mode 9 is stored
  // and described unchanged but yields no next start, which is reported as -1.
  ASSERT_TRUE(set_schedule(9, START_EPOCH - 60).ok());
  kvapi::CCDescribeReply reply;
  ASSERT_TRUE(describe(&reply).ok());
  EXPECT_EQ(reply.cc_policy(), kvapi::CCP_NONE);
  EXPECT_EQ(static_cast<int>(reply.schedule_mode()), 9);
  EXPECT_EQ(reply.next_schedule_epoch(), -1);
}

TEST_F(CcMethods, BaseTimeBeyondLocalTimeIsRefused) {
  // A valid schedule goes in first, with a mode other than the one in the refused calls, so a
  // partly applied change would show up below.
  ASSERT_TRUE(set_schedule(kvapi::CCS_DAILY, START_EPOCH).ok());
  // As signed 64-bit values the first is -1 and the second is still a huge positive number, so
  // both a negative and an overlarge time are covered.
  for (uint64_t bad : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 62}) {
    SCOPED_TRACE(bad);
    auto st = set_schedule(kvapi::CCS_HOURLY, bad);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "Failed to set CC schedule: invalid base epoch.");
  }
  EXPECT_EQ(f.config()->record().cc_conf().schedule_mode(), kvapi::CCS_DAILY);
  EXPECT_EQ(f.config()->record().cc_conf().base_epoch(), START_EPOCH);
}

TEST_F(CcMethods, StartAndStopAnswers) {
  // An empty list with no drive groups present leaves nothing to check, and the answer is
  // NOT_FOUND rather than a success that does nothing.
  auto st = start({});
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to start manual CC: No suitable DGs for CC.");
  EXPECT_TRUE(log.has("error Failed to start manual CC: No suitable DGs for CC."));

  st = stop();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Failed to stop current CC: No running CC task.");
  EXPECT_TRUE(log.has("error Failed to stop current CC: No running CC task."));

  // A task already running (started by the schedule).
  CcGroup g;
  g.mode = kvapi::DGM_RAID1;
  g.state = kvapi::DGS_OPTIMAL;
  g.member_sectors_reported = 100;
  {
    // The inner block ends the hold before the next gRPC call, so the handler never has to run
    // while the test still has it.
    auto lock = f.service().hold();
    // Hands the manager a made-up group under id 0, bypassing the lookup of real groups that a
    // call through the stub would meet.
    ASSERT_EQ(lock.cc_manager()->schedule_task({}, kvapi::CCP_NONE, {{0, g}}), 0);
  }
  st = start({0}, kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "Failed to start manual CC: Another CC task is running.");
  // The task was scheduled with CCP_NONE and yet reads CCP_STOP_ON_ERROR, so no policy ends up as
  // stop on error. It also shows that the refused start did not put its CCP_AUTO_FIX on the
  // running task.
  EXPECT_EQ(f.service().hold().cc_manager()->task().policy(), kvapi::CCP_STOP_ON_ERROR);

  ASSERT_TRUE(stop().ok());
  kvapi::CCDescribeReply reply;
  ASSERT_TRUE(describe(&reply).ok());
  EXPECT_FALSE(reply.cur_task().running());
  // The clock has not moved, so the stop is stamped with exactly the starting epoch.
  EXPECT_EQ(reply.cur_task().end_epoch(), static_cast<int64_t>(START_EPOCH));
  EXPECT_EQ(reply.cur_task().sub_tasks_size(), 0);
  EXPECT_FALSE(f.config()->record().cc_conf().cur_task().running());

  // The stopped task is still described, with its end time, but it no longer counts as running, so
  // a second stop finds nothing.
  st = stop();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(CcMethods, InactiveServiceAnswersUnavailable) {
  InactiveService inactive(f.service());
  kvapi::CCDescribeReply reply;
  // All four calls are made, in order, before the loop body first runs. On an active service the
  // empty start and the stop would answer NOT_FOUND, so UNAVAILABLE shows that activity is checked
  // first.
  for (auto st : {describe(&reply), set_schedule(kvapi::CCS_DAILY, 0), start({}), stop()}) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "Service not activated");
  }
  // The refused call asked for CCS_DAILY, so a mode still off means nothing was written.
  EXPECT_EQ(f.config()->record().cc_conf().schedule_mode(), kvapi::CCS_OFF);
}

}  // namespace
}  // namespace kavro::server::testing
