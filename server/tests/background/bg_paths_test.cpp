// Background-job paths that only faults or rare members reach:
//   - a rebuild at full speed keeps foreground transfers completing while it
//     runs (counted while the rebuild is still in the middle, nothing timed);
//   - a rebuild whose target member fails on the way ends with the member
//     failed and the group degraded, every block still right, nothing hung;
//   - zero-initialisation of members that must not deallocate: zero-page
//     writes, never Write Zeroes or deallocate.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bg_checks.h"
#include "bg_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/gpu/ipc_access.h"
#include "kavro/server/kavro_service.h"
#include "vd_load.h"
#include "vd_writer.h"

namespace kavro::bg_testing {
namespace {

namespace nvme = emu::nvme;

constexpr std::uint64_t PATHS_VD_BYTES = 24ull << 20;
constexpr std::uint64_t STEP_BLOCKS = 256;  // a background step covers 1 MiB of a member

// ---- pacing at full speed

// The rebuild of member 1 runs at full speed until its write of a member
// block far up is held; it is still running then, and foreground transfers
// below it (where the rebuild has passed at full speed) must keep completing.
TEST(RebuildFullSpeed, ForegroundTransfersCompleteWhileTheRebuildRuns) {
  BgRig rig(2);
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID1, 2, PATHS_VD_BYTES, dg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(rig.describe_group(dg).attrs().at("rebuild_speed"), "high");  // full speed, as a group starts
  fill_vd(*vd);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_DEGRADED));
  fill_vd(*vd);  // only the rebuild brings this to member 1

  // RAID1: member block = group block.
  const std::uint64_t held = (vd->first_block() + vd->blocks() * 3 / 4) / STEP_BLOCKS * STEP_BLOCKS;
  const std::uint64_t foreground_blocks = held - 2 * STEP_BLOCKS - vd->first_block();
  auto target = rig.controller(1);
  rig.hold_write(1, held);

  engine_testing::VdLoad load(*vd, 2, 7, [&](int t, std::mt19937_64& rng) {
    const std::uint64_t half = foreground_blocks / 2;
    engine_testing::VdLoad::Transfer x;
    x.count = std::uniform_int_distribution<std::uint64_t>(1, 32)(rng);
    x.start = t * half + std::uniform_int_distribution<std::uint64_t>(0, half - x.count)(rng);
    x.write = rng() % 2 == 0;
    return x;
  });
  ASSERT_TRUE(load.await_ops(8)) << "the foreground does not move";
  ASSERT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  ASSERT_TRUE(BgRig::await([&] { return target->outstanding() > 0; })) << "the rebuild never reached the held block";

  IPCPage* page = rig.fixture().service().shared_ipc_page();
  auto rebuilding = [&] {
    return ipc_load(page->rebuilding_dg_id) == dg && ipc_load(page->progress_pos) < ipc_load(page->progress_end);
  };
  ASSERT_TRUE(rebuilding());
  constexpr int WHILE_REBUILDING = 64;
  const int before = load.ops();
  EXPECT_TRUE(load.await_ops(before + WHILE_REBUILDING)) << "the foreground stopped under the rebuild";
  EXPECT_TRUE(rebuilding()) << "the rebuild ended under a held write";
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_REBUILD);

  EXPECT_EQ(target->release_held(), 1);
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  load.stop();
  EXPECT_EQ(load.problem(), "");
  EXPECT_EQ(load.codes(), std::set<DWORD>{0});
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(rig.check_mirrors(dg, rig.describe_group(dg).block_num()), "");
}

// ---- the rebuild target fails

struct TargetFailsCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  kvapi::DriveGroupState degraded;  // the group's state with one member out
};

void PrintTo(const TargetFailsCase& c, std::ostream* os) { *os << c.name; }

class RebuildTargetFails : public ::testing::TestWithParam<TargetFailsCase> {};

// Member 1 comes back to be rebuilt, and every write of its member blocks
// from FAIL_FROM on fails: the rebuild meets that half-way, while a writer
// keeps writing and reading back the whole VD.
TEST_P(RebuildTargetFails, TheGroupEndsDegradedWithEveryBlockRight) {
  const TargetFailsCase& c = GetParam();
  constexpr int TARGET = 1;
  constexpr std::uint64_t FAIL_FROM = 1024;
  BgRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, PATHS_VD_BYTES, dg);
  ASSERT_TRUE(vd);
  ASSERT_GT(member_rows(rig.describe_group(dg)), FAIL_FROM + STEP_BLOCKS);
  fill_vd(*vd);
  ASSERT_TRUE(rig.edit_pd(TARGET, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, c.degraded));
  fill_vd(*vd);

  emu::ControllerFault fails;
  fails.action = emu::ControllerFault::Action::FAIL;
  fails.status = nvme::SC_WRITE_FAULT;
  fails.opcode = nvme::OP_WRITE;
  fails.count = 0;
  fails.first_lba = rig.lba(TARGET, FAIL_FROM);
  fails.lba_count = ~0ull >> 1;
  rig.controller(TARGET)->inject(fails);

  VdWriter writer(*vd);
  ASSERT_TRUE(writer.moves());
  ASSERT_TRUE(rig.edit_pd(TARGET, "marker", "online").ok());
  ASSERT_TRUE(rig.pass_until([&] { return rig.pd_state(TARGET) == kvapi::PDS_FAILED; }))
      << "PD state " << rig.pd_state(TARGET) << ", rebuilt to sector " << rig.describe_pd(TARGET).rebuild_cur_pos();
  ASSERT_TRUE(rig.reach_state(dg, c.degraded)) << "state " << rig.describe_group(dg).state();
  EXPECT_LE(rig.describe_pd(TARGET).rebuild_cur_pos(), FAIL_FROM * 8) << "the rebuild went past what it could write";
  EXPECT_TRUE(writer.moves()) << "the foreground stopped after the failure";
  writer.stop();
  EXPECT_EQ(writer.problem(), "");

  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, {TARGET}), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
  rig.controller(TARGET)->clear_faults();
}

INSTANTIATE_TEST_SUITE_P(
    , RebuildTargetFails,
    ::testing::Values(TargetFailsCase{"Raid1Of2", kvapi::DGM_RAID1, 2, kvapi::DGS_DEGRADED},
                      TargetFailsCase{"Raid10Of4", kvapi::DGM_RAID10, 4, kvapi::DGS_PARTIALLY_DEGRADED},
                      TargetFailsCase{"Raid5Of3", kvapi::DGM_RAID5, 3, kvapi::DGS_DEGRADED},
                      TargetFailsCase{"Raid6Of4", kvapi::DGM_RAID6, 4, kvapi::DGS_PARTIALLY_DEGRADED}),
    [](const ::testing::TestParamInfo<TargetFailsCase>& i) { return std::string(i.param.name); });

// ---- zero-initialisation without deallocation

struct NoDeallocCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
};

void PrintTo(const NoDeallocCase& c, std::ostream* os) { *os << c.name; }

class ZeroInitNoDealloc : public ::testing::TestWithParam<NoDeallocCase> {};

// No drive of this machine reports that it must not deallocate, so the mark
// is put into the group's published entry while the zero fill waits on its
// first write; from the next step on, every member must get zero-page writes.
// The members held bytes of their own before: the fill has to clear them.
TEST_P(ZeroInitNoDealloc, MembersGetZeroWritesAndReadZeros) {
  const NoDeallocCase& c = GetParam();
  BgRig rig(c.members);
  ASSERT_TRUE(rig.add_pds(c.members));
  for (int pd = 0; pd < c.members; ++pd) dirty_member(rig, pd);
  auto first = rig.controller(0);
  emu::ControllerFault hold;
  hold.action = emu::ControllerFault::Action::HOLD;
  hold.first_lba = 0;
  hold.lba_count = rig.lba(0, 1);
  first->inject(hold);

  const int dg = rig.create_group(c.mode, first_pds(c.members), kvapi::DGIT_FOREGROUND);
  ASSERT_GE(dg, 0);
  ASSERT_TRUE(BgRig::await([&] { return first->outstanding() > 0; })) << "the fill never began";
  ASSERT_EQ(rig.describe_group(dg).state(), kvapi::DGS_INIT);
  IPCPage* page = rig.fixture().service().shared_ipc_page();
  for (int s = 0; s < c.members; ++s) {
    IPCMember& m = page->dg[dg].members[s];
    ipc_store(m.type_flags, static_cast<std::uint8_t>(ipc_load(m.type_flags) | IPC_MEMBER_NO_DEALLOC));
  }
  for (int pd = 0; pd < c.members; ++pd) rig.controller(pd)->record_commands(true);
  first->clear_faults();
  EXPECT_EQ(first->release_held(), 1);
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();

  for (int pd = 0; pd < c.members; ++pd) {
    auto ctl = rig.controller(pd);
    ctl->record_commands(false);
    const std::uint64_t per_block = rig.lba(pd, 1);
    int writes = 0;
    for (const nvme::Sqe& s : ctl->recorded()) {
      // The first step was under way before the mark.
      if (s.slba() < STEP_BLOCKS * per_block) continue;
      EXPECT_NE(s.opcode, nvme::OP_WRITE_ZEROES) << "PD" << pd << " LBA " << s.slba();
      EXPECT_NE(s.opcode, nvme::OP_DSM) << "PD" << pd;
      writes += s.opcode == nvme::OP_WRITE;
    }
    EXPECT_GT(writes, 0) << "PD" << pd << " got no zero-page writes";
  }
  std::vector<std::uint8_t> got(BLOCK);
  const std::vector<std::uint8_t> zeros(BLOCK, 0);
  for (int pd = 0; pd < c.members; ++pd) {
    for (const auto& run : DIRTY_RUNS) {
      for (std::uint64_t b = run[0]; b < run[0] + run[1]; ++b) {
        ASSERT_EQ(rig.image(pd)->read(b * BLOCK, got.data(), BLOCK), 0);
        ASSERT_EQ(got, zeros) << "PD" << pd << " member block " << b;
      }
    }
  }
  EXPECT_EQ(check_group(rig, dg), "");
}

INSTANTIATE_TEST_SUITE_P(, ZeroInitNoDealloc,
                         ::testing::Values(NoDeallocCase{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           NoDeallocCase{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           NoDeallocCase{"Raid5Of3", kvapi::DGM_RAID5, 3},
                                           NoDeallocCase{"Raid6Of4", kvapi::DGM_RAID6, 4}),
                         [](const ::testing::TestParamInfo<NoDeallocCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro::bg_testing
