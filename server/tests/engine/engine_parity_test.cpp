// RAID5 and RAID6 with members out of use: members failed by their own errors
// (every command of theirs fails) within the redundancy and one beyond it,
// media errors on a healthy group, and writers crowding one stripe. Each row
// ends with the shadow compare and the check of P and Q on the members left.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_controller.h"
#include "kavro/emu/driver/nvme_io.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

using emu::ControllerFault;

constexpr std::uint64_t PARITY_VD_BYTES = 8ull << 20;

struct LossCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  std::vector<int> lost;  // slots whose drives fail every command
  bool within;            // the redundancy covers the loss
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class RaidParityLoss : public ::testing::TestWithParam<LossCase> {};

// Writes spread over the VD with sizes from one block to past a stripe window.
void write_spread(ShadowVd& vd, std::uint64_t seed, int count, std::vector<DWORD>* errors) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < count; ++i) {
    const std::uint64_t n = 1 + rng() % (i % 3 == 0 ? 200 : 9);
    const std::uint64_t at = rng() % (vd.blocks() - n);
    const DWORD rc = vd.write(at, n, i % 5 == 0);
    if (errors) errors->push_back(rc);
  }
}

TEST_P(RaidParityLoss, ReadsComeFromTheRestAndWritesKeepParity) {
  const LossCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, PARITY_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  write_spread(*vd, seed, 60, nullptr);
  ASSERT_EQ(vd->compare_all(), "");
  ASSERT_EQ(rig.check_members(dg, *vd), "");

  const auto ms = rig.members(dg);
  std::set<int> skip;
  for (int slot : c.lost) {
    ControllerFault f;
    f.action = ControllerFault::Action::FAIL;
    f.status = emu::nvme::SC_INTERNAL_ERROR;
    f.count = 0;  // every command from now on
    rig.controller(ms[slot])->inject(f);
    skip.insert(slot);
  }

  if (c.within) {
    // Every block read back from what is left, then writes of every size.
    EXPECT_EQ(vd->compare_all(), "");
    std::vector<DWORD> errors;
    write_spread(*vd, seed + 1, 60, &errors);
    for (DWORD e : errors) EXPECT_EQ(e, 0u);
    EXPECT_EQ(vd->compare_all(), "");
    EXPECT_EQ(rig.check_members(dg, *vd, skip), "");
    for (int slot : c.lost) EXPECT_TRUE(rig.settle_pd_state(ms[slot].pd_id, kvapi::PDS_FAILED));
  } else {
    // Beyond the redundancy: commands fail with a media error, never with wrong bytes.
    int failed = 0;
    for (std::uint64_t b = 0; b + 64 <= vd->blocks(); b += 64) {
      std::string problem;
      const DWORD rc = vd->read(b, 64, problem);
      if (rc != 0) {
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_CRC));
        ++failed;
      } else {
        EXPECT_EQ(problem, "");
      }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(vd->write(5, 1), static_cast<DWORD>(ERROR_CRC));
  }
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , RaidParityLoss,
    ::testing::Values(LossCase{"Raid5Of3Member0", kvapi::DGM_RAID5, 3, {0}, true},
                      LossCase{"Raid5Of3Member1", kvapi::DGM_RAID5, 3, {1}, true},
                      LossCase{"Raid5Of3Member2", kvapi::DGM_RAID5, 3, {2}, true},
                      LossCase{"Raid5Of5Member3", kvapi::DGM_RAID5, 5, {3}, true},
                      LossCase{"Raid6Of4Members01", kvapi::DGM_RAID6, 4, {0, 1}, true},
                      LossCase{"Raid6Of4Members02", kvapi::DGM_RAID6, 4, {0, 2}, true},
                      LossCase{"Raid6Of4Members03", kvapi::DGM_RAID6, 4, {0, 3}, true},
                      LossCase{"Raid6Of4Members12", kvapi::DGM_RAID6, 4, {1, 2}, true},
                      LossCase{"Raid6Of4Members13", kvapi::DGM_RAID6, 4, {1, 3}, true},
                      LossCase{"Raid6Of4Members23", kvapi::DGM_RAID6, 4, {2, 3}, true},
                      LossCase{"Raid6Of6Member4", kvapi::DGM_RAID6, 6, {4}, true},
                      LossCase{"Raid5Of3TwoMembers", kvapi::DGM_RAID5, 3, {0, 2}, false},
                      LossCase{"Raid6Of5ThreeMembers", kvapi::DGM_RAID6, 5, {0, 2, 4}, false}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// A media error is not a drive failure: the blocks come from parity and are
// written back, and the member stays in use.
TEST(RaidParityMedia, UnreadableBlocksAreRebuiltAndWrittenBack) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  for (auto mode : {kvapi::DGM_RAID5, kvapi::DGM_RAID6}) {
    EngineRig rig(5);
    int dg = -1;
    auto vd = rig.group_with_vd(mode, 5, PARITY_VD_BYTES, seed, dg);
    ASSERT_TRUE(vd);
    ASSERT_EQ(vd->write(0, 600), 0u);
    const auto ms = rig.members(dg);
    ControllerFault f;
    f.action = ControllerFault::Action::FAIL;
    f.status = emu::nvme::SC_UNRECOVERED_READ_ERROR;
    f.count = 3;
    f.opcode = emu::nvme::OP_READ;
    f.first_lba = EngineRig::lba(ms[1], 10);
    f.lba_count = EngineRig::lbas_per_block(ms[1]) * 40;
    rig.controller(ms[1])->inject(f);
    EXPECT_EQ(vd->compare_all(), "");
    EXPECT_EQ(rig.check_members(dg, *vd), "");
    EXPECT_EQ(rig.pd_state(ms[1].pd_id), kvapi::PDS_ONLINE);
  }
}

// Many queues writing single blocks of the same few stripes at once: the
// stripe lock keeps P and Q right.
TEST(RaidParityContention, WritersOfOneStripeLeaveItsParityRight) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  for (auto mode : {kvapi::DGM_RAID5, kvapi::DGM_RAID6}) {
    EngineRig rig(6);
    int dg = -1;
    auto vd = rig.group_with_vd(mode, 6, PARITY_VD_BYTES, seed, dg);
    ASSERT_TRUE(vd);
    const std::uint64_t d = mode == kvapi::DGM_RAID5 ? 5 : 4;
    const std::uint64_t base = (d - vd->first_block() % d) % d;  // the first block of a stripe
    std::vector<std::thread> threads;
    std::vector<DWORD> rc(8, 0);
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // Each thread owns one block of the stripes it writes, so the shadow stays exact.
        for (int i = 0; i < 40 && rc[t] == 0; ++i)
          rc[t] = vd->write(base + (i % 3) * d * 4 + static_cast<std::uint64_t>(t % d) + (t / d) * d, 1, i % 7 == 0);
      });
    for (auto& th : threads) th.join();
    for (DWORD e : rc) EXPECT_EQ(e, 0u);
    EXPECT_EQ(vd->compare_all(), "");
    EXPECT_EQ(rig.check_members(dg, *vd), "");
  }
}

}  // namespace
}  // namespace kavro::engine_testing
