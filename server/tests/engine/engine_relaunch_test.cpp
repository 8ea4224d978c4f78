// The GPU program stopped and launched again under running I/O: every
// configuration change makes the service stop the grids and launch them anew.
// No command may be lost or done twice across it, and a stop that waits for a
// hung member ends at that member's time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "group_shape.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/emu_clock.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

constexpr std::uint64_t RELAUNCH_VD_BYTES = 8ull << 20;

// Writes and read-backs on its own region until stopped; every transfer must
// succeed and read back what was written last.
void writer(ShadowVd& vd, std::uint64_t first, std::uint64_t blocks, std::uint64_t seed, const std::atomic<bool>& stop,
            std::atomic<int>& ops, std::string& problem) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  while (!stop && problem.empty()) {
    const std::uint64_t count = pick(1, 64);
    const std::uint64_t start = first + pick(0, blocks - count);
    const std::string what = "VD blocks " + std::to_string(start) + "+" + std::to_string(count);
    if (DWORD rc = vd.write(start, count, pick(0, 7) == 0)) {
      problem = "write of " + what + " failed with " + std::to_string(rc);
      break;
    }
    std::string mismatch;
    if (DWORD rc = vd.read(start, count, mismatch)) problem = "read of " + what + " failed with " + std::to_string(rc);
    if (!mismatch.empty()) problem = mismatch;
    ++ops;
  }
}

class EngineRelaunch : public ::testing::TestWithParam<GroupShape> {};

TEST_P(EngineRelaunch, ConfigurationChangesUnderRunningWritersLoseAndRepeatNothing) {
  const GroupShape& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  // The group under I/O on the first drives; the last one makes and unmakes another group.
  EngineRig rig(c.members + 1);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, RELAUNCH_VD_BYTES, seed, dg, c.members + 1);
  ASSERT_TRUE(vd);

  constexpr int WRITERS = 4;
  const std::uint64_t region = vd->blocks() / WRITERS;
  std::atomic<bool> stop{false};
  std::atomic<int> ops{0};
  std::vector<std::string> problems(WRITERS);
  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; ++t)
    threads.emplace_back([&, t] { writer(*vd, t * region, region, seed + 1 + t, stop, ops, problems[t]); });

  // Each create and each delete is a stop and a launch of the grids.
  constexpr int CHANGES = 3;
  for (int i = 0; i < CHANGES; ++i) {
    const int before = ops.load();
    ASSERT_TRUE(EngineRig::await([&] { return ops.load() >= before + 8; })) << "the writers do not move";
    const int other = rig.create_group(kvapi::DGM_RAID0, {static_cast<std::uint32_t>(c.members)});
    ASSERT_GE(other, 0);
    ASSERT_TRUE(EngineRig::await([&] { return ops.load() >= before + 16; })) << "the writers do not move";
    const auto status = rig.delete_group(other);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  const int after_changes = ops.load();
  EXPECT_TRUE(EngineRig::await([&] { return ops.load() >= after_changes + 8; })) << "the writers stopped after a relaunch";
  stop = true;
  for (auto& th : threads) th.join();
  for (int t = 0; t < WRITERS; ++t) EXPECT_EQ(problems[t], "") << "writer " << t;

  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  for (int pd = 0; pd < c.members; ++pd) EXPECT_EQ(rig.pd_state(pd), kvapi::PDS_ONLINE) << "PD" << pd;
  EXPECT_EQ(rig.watchdog().fired(), 0) << "a transfer was not served within the bound";
}

TEST(EngineStop, WaitingForAHungMemberEndsAtItsTimeOut) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(3);
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID1, 2, RELAUNCH_VD_BYTES, seed, dg, 3);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, 512), 0u);

  const auto members = rig.members(dg);
  ASSERT_EQ(members.size(), 2u);
  auto hung = rig.controller(members[1]);
  ASSERT_TRUE(hung);
  // Only the engine's write of these blocks (RAID1: member block = group block).
  emu::ControllerFault fault;
  fault.action = emu::ControllerFault::Action::HANG;
  fault.opcode = emu::nvme::OP_WRITE;
  fault.first_lba = EngineRig::lba(members[1], vd->first_block() + 100);
  fault.lba_count = 32 * EngineRig::lbas_per_block(members[1]);
  hung->inject(fault);

  auto write = std::async(std::launch::async, [&] { return vd->write(100, 32); });
  ASSERT_TRUE(EngineRig::await([&] { return hung->outstanding() > 0; })) << "the write never reached member 1";

  // A new group makes the service stop the grids; the stop cannot end while
  // the member holds the write.
  auto change = std::async(std::launch::async, [&] { return rig.create_group(kvapi::DGM_RAID0, {2}); });
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(EngineRig::await([&] { return rig.stop_pending() || ready(change); }));
  EXPECT_FALSE(ready(change)) << "the stop ended while a member held a write";
  EXPECT_FALSE(ready(write)) << "the write completed before its member did";

  // The member's time-out aborts the write; the member fails, the copy on
  // member 0 completes the write, the stop ends and the grids come back.
  emu::clock::advance(emu::DRIVE_TIMEOUT + std::chrono::seconds(1));
  ASSERT_EQ(change.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop did not end";
  EXPECT_GE(change.get(), 0);
  EXPECT_EQ(write.get(), 0u);
  EXPECT_TRUE(rig.settle_pd_state(members[1].pd_id, kvapi::PDS_FAILED));

  EXPECT_EQ(vd->write(64, 128), 0u);
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, {1}), "");
  EXPECT_EQ(rig.watchdog().fired(), 0) << "a transfer was not served within the bound";
}

INSTANTIATE_TEST_SUITE_P(, EngineRelaunch,
                         ::testing::Values(GroupShape{"Raid0Of2", kvapi::DGM_RAID0, 2},
                                           GroupShape{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4}),
                         shape_name);

}  // namespace
}  // namespace kavro::engine_testing
