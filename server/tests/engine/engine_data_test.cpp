// Random transfers on a VD of every RAID shape the engine serves, through
// the whole service: reads checked against the shadow copy as they come back,
// then the whole VD read back, then the member images checked behind the
// engine's back (every copy where the layout puts it, mirrors equal, P and Q right).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "group_shape.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

constexpr std::uint64_t VD_BYTES = 12ull << 20;
constexpr std::uint64_t NEVER_WRITTEN = 256;  // blocks at the VD's end no test writes
constexpr int THREADS = 4;
constexpr int OPS_PER_THREAD = 40;

class RaidData : public ::testing::TestWithParam<GroupShape> {};

// Random reads, writes (one in eight FUA) and flushes inside one region;
// reads are judged at once. The first problem is kept.
void random_ops(ShadowVd& vd, std::uint64_t first, std::uint64_t blocks, std::uint64_t seed, std::string& problem) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  const std::uint64_t large = std::min(blocks, 2 * vd.piece_blocks() + 3);
  for (int op = 0; op < OPS_PER_THREAD && problem.empty(); ++op) {
    const std::uint64_t size_class = pick(0, 99);
    const std::uint64_t count = size_class < 60 ? pick(1, 8) : size_class < 90 ? pick(9, 128) : pick(129, large);
    const std::uint64_t start = first + pick(0, blocks - std::min(count, blocks));
    const std::uint64_t n = std::min(count, blocks);
    const std::uint64_t kind = pick(0, 19);
    const std::string what = "op " + std::to_string(op) + " on VD blocks " + std::to_string(start) + "+" + std::to_string(n);
    DWORD rc = 0;
    if (kind < 10) {
      rc = vd.write(start, n, pick(0, 7) == 0);
    } else if (kind < 19) {
      std::string mismatch;
      rc = vd.read(start, n, mismatch);
      if (!mismatch.empty()) problem = what + " (read): " + mismatch;
    } else {
      rc = vd.flush();
    }
    if (rc != 0 && problem.empty()) problem = what + " failed with " + std::to_string(rc);
  }
}

TEST_P(RaidData, RandomTransfersReadBackAndLandWhereTheLayoutSays) {
  const GroupShape& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  ASSERT_GT(vd->blocks(), NEVER_WRITTEN + 4 * vd->piece_blocks()) << "VD too small for its piece size";

  // Nothing written yet: zeros.
  std::string problem;
  EXPECT_EQ(vd->read(0, 64, problem), 0u);
  EXPECT_EQ(problem, "");

  // The largest split: more than three pieces, starting inside a member row.
  const std::uint64_t big = 3 * vd->piece_blocks() + 5;
  EXPECT_EQ(vd->write(3, big), 0u);
  EXPECT_EQ(vd->read(0, big + 16, problem), 0u);
  EXPECT_EQ(problem, "");
  // One FUA transfer over every member and on into the next row, starting on the
  // last block of a member row.
  const std::uint64_t row =
      testing::blocks_per_row(EngineRig::raid_mode(c.mode), static_cast<std::uint32_t>(c.members));
  const std::uint64_t after = big + 3 + row;
  const std::uint64_t cross = after + (row - 1 - (vd->first_block() + after) % row);
  EXPECT_EQ(vd->write(cross, row + 2, true), 0u);
  EXPECT_EQ(vd->read(cross - 1, row + 4, problem), 0u);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(vd->flush(), 0u);

  // Threads on their own regions, so each knows what it must read back.
  const std::uint64_t region = (vd->blocks() - NEVER_WRITTEN) / THREADS;
  std::vector<std::string> problems(THREADS);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] { random_ops(*vd, t * region, region, seed + 1 + t, problems[t]); });
    for (auto& th : threads) th.join();
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  EXPECT_EQ(vd->flush(), 0u);

  EXPECT_EQ(vd->compare_all(), "");
  for (std::uint64_t b = vd->blocks() - NEVER_WRITTEN; b < vd->blocks(); ++b)
    ASSERT_EQ(ShadowVd::describe(vd->expected(b)), "zeros") << "the never-written tail was written, block " << b;
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(rig.watchdog().fired(), 0) << "a transfer was not served within the bound";
}

INSTANTIATE_TEST_SUITE_P(, RaidData,
                         ::testing::Values(GroupShape{"Raid0Of1", kvapi::DGM_RAID0, 1},
                                           GroupShape{"Raid0Of2", kvapi::DGM_RAID0, 2},
                                           GroupShape{"Raid0Of4", kvapi::DGM_RAID0, 4},
                                           GroupShape{"Raid0Of8", kvapi::DGM_RAID0, 8},
                                           GroupShape{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"Raid1Of3", kvapi::DGM_RAID1, 3},
                                           GroupShape{"Raid1Of4", kvapi::DGM_RAID1, 4},
                                           GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           GroupShape{"Raid10Of6", kvapi::DGM_RAID10, 6},
                                           GroupShape{"Raid10Of8", kvapi::DGM_RAID10, 8},
                                           GroupShape{"Raid5Of3", kvapi::DGM_RAID5, 3},
                                           GroupShape{"Raid5Of4", kvapi::DGM_RAID5, 4},
                                           GroupShape{"Raid5Of5", kvapi::DGM_RAID5, 5},
                                           GroupShape{"Raid5Of8", kvapi::DGM_RAID5, 8},
                                           GroupShape{"Raid6Of4", kvapi::DGM_RAID6, 4},
                                           GroupShape{"Raid6Of5", kvapi::DGM_RAID6, 5},
                                           GroupShape{"Raid6Of6", kvapi::DGM_RAID6, 6},
                                           GroupShape{"Raid6Of8", kvapi::DGM_RAID6, 8}),
                         shape_name);

}  // namespace
}  // namespace kavro::engine_testing
