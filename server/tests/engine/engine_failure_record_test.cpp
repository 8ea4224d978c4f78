// A write that completes without a member that just failed is acknowledged
// only once that failure is on record: a restart must never trust the stale
// member again. The member-failure handler's record step is replaced here by
// one that stalls until the test lets it go, or fails for good.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/win32/win32_errors.h"
#include "kavro/server/kavro_service.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t RECORD_VD_BYTES = 4ull << 20;

// The record step, held until released (bounded, so a broken test cannot hang).
struct StalledRecord {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> entered{0};
  std::atomic<int> recorded{0};

  int operator()(uint32_t inst, const std::function<int(uint32_t)>& record) {
    ++entered;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 30s, [&] { return released; });
    }
    const int rc = record(inst);
    if (rc == 0) ++recorded;
    return rc;
  }
  void release() {
    {
      std::scoped_lock lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

emu::ControllerFault every_write_fails() {
  emu::ControllerFault wf;
  wf.action = emu::ControllerFault::Action::FAIL;
  wf.status = emu::nvme::SC_WRITE_FAULT;
  wf.opcode = emu::nvme::OP_WRITE;
  wf.count = 0;
  return wf;
}

// A rig whose member-failure handler records through a StalledRecord.
std::unique_ptr<EngineRig> stalled_rig(int drives, const std::shared_ptr<StalledRecord>& stall) {
  return std::make_unique<EngineRig>(drives, [stall](server::KavroService& s) {
    s.set_failure_record_hook([stall](uint32_t inst, const std::function<int(uint32_t)>& record) {
      return (*stall)(inst, record);
    });
  });
}

struct RecordCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int failing_slot;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class FailureRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(FailureRecord, NoWriteThatLeftTheFailedMemberOutCompletesBeforeItsFailureIsOnRecord) {
  const RecordCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  auto stall = std::make_shared<StalledRecord>();
  auto rig_owner = stalled_rig(c.members, stall);
  EngineRig& rig = *rig_owner;
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, RECORD_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  const auto members = rig.members(dg);
  rig.controller(members[c.failing_slot])->inject(every_write_fails());

  // The whole VD, so that every member is written.
  auto write = std::async(std::launch::async, [&] { return vd->write(0, 256); });
  ASSERT_TRUE(EngineRig::await([&] { return stall->entered.load() > 0; })) << "the failure never reached the handler";
  // The handler has disabled the controller and now waits for its record:
  // nothing that depends on the failure may be acknowledged meanwhile.
  EXPECT_NE(write.wait_for(0s), std::future_status::ready) << "a degraded write was acknowledged before its record";
  stall->release();
  ASSERT_EQ(write.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(write.get(), 0u);
  EXPECT_EQ(stall->recorded.load(), 1);

  // Later writes need no new record.
  EXPECT_EQ(vd->write(0, 256), 0u);
  EXPECT_TRUE(rig.settle_pd_state(members[c.failing_slot].pd_id, kvapi::PDS_FAILED));
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, {c.failing_slot}), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

TEST_P(FailureRecord, WritesThatDependOnAFailureThatCannotBeRecordedFailWithWriteFault) {
  const RecordCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  std::atomic<int> tries{0};
  EngineRig rig(c.members, [&tries](server::KavroService& s) {
    s.set_failure_record_bound(300ms);
    s.set_failure_record_hook([&tries](uint32_t, const std::function<int(uint32_t)>&) {
      ++tries;
      return -EIO;
    });
  });
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, RECORD_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  const auto members = rig.members(dg);
  rig.controller(members[c.failing_slot])->inject(every_write_fails());

  // Write Fault reaches a disk caller as a media error.
  EXPECT_EQ(vd->write(0, 256), static_cast<DWORD>(ERROR_CRC));
  EXPECT_GE(tries.load(), 1);
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

// A write whose copies all lie on members that did not fail needs no record.
TEST(FailureRecordRaid10, AWriteOnTheOtherPairIsNotHeld) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  auto stall = std::make_shared<StalledRecord>();
  auto rig_owner = stalled_rig(4, stall);
  EngineRig& rig = *rig_owner;
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID10, 4, RECORD_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  const auto members = rig.members(dg);
  rig.controller(members[0])->inject(every_write_fails());  // pair 0: slots 0 and 3
  auto on_pair = [&](std::uint64_t b, std::uint32_t slot) {
    for (const auto& p : testing::data_places(testing::RaidMode::RAID10, 4, vd->first_block() + b))
      if (p.member == slot) return true;
    return false;
  };
  std::uint64_t pair0 = 0, pair1 = 0;
  while (!on_pair(pair0, 0)) ++pair0;
  while (!on_pair(pair1, 1)) ++pair1;

  auto held = std::async(std::launch::async, [&] { return vd->write(pair0, 1); });
  ASSERT_TRUE(EngineRig::await([&] { return stall->entered.load() > 0; })) << "the failure never reached the handler";
  EXPECT_EQ(vd->write(pair1, 1), 0u);  // returns while the record is stalled
  EXPECT_NE(held.wait_for(0s), std::future_status::ready) << "a degraded write was acknowledged before its record";
  stall->release();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held.get(), 0u);
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(, FailureRecord,
                         ::testing::Values(RecordCase{"Raid1", kvapi::DGM_RAID1, 2, 1},
                                           RecordCase{"Raid10", kvapi::DGM_RAID10, 4, 2},
                                           RecordCase{"Raid5", kvapi::DGM_RAID5, 3, 0},
                                           RecordCase{"Raid6", kvapi::DGM_RAID6, 4, 3}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
