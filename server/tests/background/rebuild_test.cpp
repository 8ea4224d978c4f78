// Rebuild of a member of a mirror or parity group: a member taken out (by the
// API, or failed by a write fault with a hot spare taking its place) is rebuilt
// to OPTIMAL, every block of it, while a writer keeps writing and reading back
// the whole time; at the lowest speed the writer's transfers complete in the
// middle of the rebuild, and at every speed the rebuild ends; a relaunch in the
// middle of a rebuild resumes from the position the service saved; foreground
// writes and a stop while one step's writes and the next step's reads are out
// keep every block.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bg_checks.h"
#include "bg_rig.h"
#include "kavro/emu/win32/win32_errors.h"
#include "kavro/gpu/ipc_access.h"
#include "vd_writer.h"

namespace kavro::bg_testing {
namespace {

constexpr std::uint16_t WRITE_FAULT = 0x0280;  // media errors type, write fault

struct RebuildCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  bool hot_spare;  // the member fails on a write fault and a spare replaces it; else offline and online again
};

class RebuildUnderWrites : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(RebuildUnderWrites, ReachesOptimalWithEveryWriteKept) {
  const RebuildCase& c = GetParam();
  const int drives = c.members + (c.hot_spare ? 1 : 0);
  BgRig rig(drives);
  ASSERT_TRUE(rig.add_pds(drives));
  const int dg = rig.create_group(c.mode, first_pds(c.members));
  ASSERT_GE(dg, 0);
  if (c.hot_spare) {
    ASSERT_TRUE(rig.edit_pd(c.members, "hotspare", "global").ok());
    dirty_member(rig, c.members);  // the rebuild has to write all of it
  }
  const int vd_id = rig.create_vd(dg, 24ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  fill_vd(*vd);
  // Slow, so the writer meets the rebuild on both sides of its frontier.
  ASSERT_TRUE(rig.edit_dg(dg, "rebuild_speed", "low").ok());

  VdWriter writer(*vd);
  ASSERT_TRUE(writer.moves());
  constexpr int FAILING = 1;
  if (c.hot_spare) {
    emu::ControllerFault fault;
    fault.opcode = 0x01;
    fault.status = WRITE_FAULT;
    fault.count = 0;
    rig.controller(FAILING)->inject(fault);
    ASSERT_TRUE(rig.pass_until([&] { return rig.member_pds(dg)[FAILING] == c.members; })) << "the spare never came in";
    rig.controller(FAILING)->clear_faults();
  } else {
    ASSERT_TRUE(rig.edit_pd(FAILING, "marker", "offline").ok());
    ASSERT_TRUE(rig.pass_until([&] {
      const auto s = rig.describe_group(dg).state();
      return s == kvapi::DGS_DEGRADED || s == kvapi::DGS_PARTIALLY_DEGRADED;
    }));
    ASSERT_TRUE(writer.moves());
    dirty_member(rig, FAILING);  // stale while out: the rebuild has to write all of it
    ASSERT_TRUE(rig.edit_pd(FAILING, "marker", "online").ok());
  }
  ASSERT_TRUE(writer.moves());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  ASSERT_TRUE(writer.moves());
  writer.stop();
  EXPECT_EQ(writer.problem(), "");

  const int rebuilt = rig.member_pds(dg)[FAILING];
  EXPECT_EQ(rig.describe_pd(rebuilt).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(check_group(rig, dg), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, RebuildUnderWrites,
    ::testing::Values(RebuildCase{"Raid1MemberOfflineAndBack", kvapi::DGM_RAID1, 2, false},
                      RebuildCase{"Raid10MemberOfflineAndBack", kvapi::DGM_RAID10, 4, false},
                      RebuildCase{"Raid1WriteFaultAndHotSpare", kvapi::DGM_RAID1, 2, true},
                      RebuildCase{"Raid10WriteFaultAndHotSpare", kvapi::DGM_RAID10, 4, true},
                      RebuildCase{"Raid5MemberOfflineAndBack", kvapi::DGM_RAID5, 3, false},
                      RebuildCase{"Raid5WriteFaultAndHotSpare", kvapi::DGM_RAID5, 4, true},
                      RebuildCase{"Raid6MemberOfflineAndBack", kvapi::DGM_RAID6, 4, false},
                      RebuildCase{"Raid6WriteFaultAndHotSpare", kvapi::DGM_RAID6, 5, true}),
    [](const ::testing::TestParamInfo<RebuildCase>& i) { return std::string(i.param.name); });

struct PacingCase {
  const char* name;
  const char* speed;
  bool writer_meets_rebuild;  // the engine pauses between its steps, long enough for transfers in between
};

class RebuildPacing : public ::testing::TestWithParam<PacingCase> {};

// The engine's own progress is sampled with the writer's count of finished
// transfers: read before a position below the end, a count is of transfers
// that finished before the rebuild did; read after a position above zero, of
// transfers that finished after it began. Nothing here is timed.
TEST_P(RebuildPacing, ForegroundKeepsCompletingAndTheRebuildEnds) {
  const PacingCase& c = GetParam();
  BgRig rig(2);
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID1, 2, 24ull << 20, dg);
  ASSERT_TRUE(vd);
  fill_vd(*vd);
  // A group starts at full speed; the service refuses to set a speed it already has.
  if (rig.describe_group(dg).attrs().at("rebuild_speed") != c.speed) {
    ASSERT_TRUE(rig.edit_dg(dg, "rebuild_speed", c.speed).ok());
  }
  ASSERT_EQ(rig.describe_group(dg).attrs().at("rebuild_speed"), c.speed);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_DEGRADED));

  VdWriter writer(*vd);
  ASSERT_TRUE(writer.moves());
  IPCPage* page = rig.fixture().service().shared_ipc_page();
  std::uint64_t first_pos = 0, last_pos = 0;
  int after_start = -1, before_end = -1;
  ASSERT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  const bool ended = BgRig::await(
      [&] {
        if (ipc_load(page->rebuilding_dg_id) != dg) return false;
        const int ops_before = writer.ops();
        const std::uint64_t pos = ipc_load(page->progress_pos);
        const std::uint64_t end = ipc_load(page->progress_end);
        const int ops_after = writer.ops();
        if (end == 0 || pos == 0) return false;
        if (pos == end) return true;
        if (after_start < 0) {
          first_pos = pos;
          after_start = ops_after;
        }
        last_pos = pos;
        before_end = ops_before;
        return false;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(ended) << "the rebuild stopped at " << ipc_load(page->progress_pos) << " of " << ipc_load(page->progress_end);
  if (c.writer_meets_rebuild) {
    EXPECT_GT(last_pos, first_pos) << "the rebuild was never seen moving";
    EXPECT_GE(before_end - after_start, 2) << "the writer's transfers waited for the end of the rebuild";
  }
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  ASSERT_TRUE(writer.moves());
  writer.stop();
  EXPECT_EQ(writer.problem(), "");
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(rig.check_mirrors(dg, rig.describe_group(dg).block_num()), "");
}

INSTANTIATE_TEST_SUITE_P(Pacing, RebuildPacing,
                         ::testing::Values(PacingCase{"Speed1", "low", true}, PacingCase{"Speed16", "high", false}),
                         [](const ::testing::TestParamInfo<PacingCase>& i) { return std::string(i.param.name); });

// A group of `mode` over PDs 0 .. members - 1 with a 48 MiB VD, filled while
// member 1 is out: only a rebuild brings those bytes there. Null (the failure
// recorded) when a step fails.
std::unique_ptr<ShadowVd> vd_written_without_member_1(BgRig& rig, kvapi::DriveGroupMode mode, int members, int& dg) {
  if (!rig.add_pds(members)) return nullptr;
  dg = rig.create_group(mode, first_pds(members));
  EXPECT_GE(dg, 0);
  if (dg < 0) return nullptr;
  const int vd_id = rig.create_vd(dg, 48ull << 20);
  EXPECT_GE(vd_id, 0);
  if (vd_id < 0) return nullptr;
  auto vd = rig.open_vd(dg, vd_id);
  EXPECT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  if (!rig.reach_state(dg, kvapi::DGS_DEGRADED)) {
    ADD_FAILURE() << "the group did not degrade";
    return nullptr;
  }
  fill_vd(*vd);
  return vd;
}

// Member 1 comes back, its rebuild's write of member block `held` held; its controller.
std::shared_ptr<emu::NvmeController> back_with_write_held(BgRig& rig, std::uint64_t held) {
  auto member = rig.controller(1);
  rig.hold_write(1, held);
  EXPECT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  return member;
}

// A changed speed is a relaunch; its stop waits for the write `member` holds,
// which is then let go. True once the service took the change.
bool relaunch_releasing_held(BgRig& rig, int dg, emu::NvmeController& member) {
  auto edit = std::async(std::launch::async, [&] { return rig.edit_dg(dg, "rebuild_speed", "low"); });
  EXPECT_TRUE(BgRig::await([&] { return rig.stop_pending(); })) << "no relaunch began";
  EXPECT_EQ(member.release_held(), 1);
  const auto edited = edit.get();
  EXPECT_TRUE(edited.ok()) << edited.error_message();
  return edited.ok();
}

struct RelaunchCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
};

class RebuildRelaunch : public ::testing::TestWithParam<RelaunchCase> {};

// The rebuild of member 1 waits on a held write at member block 8192; the
// service saves that position; after a relaunch every write of the member
// below it fails, so only a rebuild that resumes there (and not from 0) keeps
// the member.
TEST_P(RebuildRelaunch, ResumesFromTheSavedPosition) {
  const RelaunchCase& c = GetParam();
  BgRig rig(c.members);
  int dg = -1;
  auto vd = vd_written_without_member_1(rig, c.mode, c.members, dg);
  ASSERT_TRUE(vd);

  constexpr std::uint64_t HELD_BLOCK = 8192;
  auto member = back_with_write_held(rig, HELD_BLOCK);
  ASSERT_TRUE(BgRig::await([&] { return member->outstanding() > 0; })) << "the rebuild never reached the held block";
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_pd(1).rebuild_cur_pos() == HELD_BLOCK * 8; }))
      << "rebuild position " << rig.describe_pd(1).rebuild_cur_pos();
  EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_RECOVERY);

  emu::ControllerFault below;
  below.opcode = 0x01;
  below.status = WRITE_FAULT;
  below.count = 0;
  below.first_lba = 0;
  below.lba_count = rig.lba(1, HELD_BLOCK);
  member->inject(below);
  ASSERT_TRUE(relaunch_releasing_held(rig, dg, *member));

  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  member->clear_faults();
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(check_group(rig, dg), "");
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildRelaunch,
                         ::testing::Values(RelaunchCase{"Raid1", kvapi::DGM_RAID1, 2},
                                           RelaunchCase{"Raid5", kvapi::DGM_RAID5, 3}),
                         [](const ::testing::TestParamInfo<RelaunchCase>& i) { return std::string(i.param.name); });

struct WriteBehindCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  bool relaunch;  // the program stops while both steps are out, and the next launch finishes
};

class RebuildWriteBehind : public ::testing::TestWithParam<WriteBehindCase> {};

// The rebuild's write of member block 2048 (the first block of a 1 MiB step)
// is held on the member; meanwhile the next step's reads go out. Foreground
// writes then land in the held step, in the step after it (read already, not
// written yet) and past both. The held step's end is not published while its
// write is out, and once it is released (or a relaunch resumes from it)
// every block ends as the last write put it, on every member.
TEST_P(RebuildWriteBehind, ForegroundWritesAndAStopKeepEveryBlock) {
  const WriteBehindCase& c = GetParam();
  BgRig rig(c.members);
  int dg = -1;
  auto vd = vd_written_without_member_1(rig, c.mode, c.members, dg);
  ASSERT_TRUE(vd);

  constexpr std::uint64_t HELD = 2048;
  constexpr std::uint64_t STEP = 256;  // member blocks a step of these groups takes
  auto source = rig.controller(0);
  source->record_commands(true);
  auto member = back_with_write_held(rig, HELD);
  // The next step has read from member 0 while the held step's write is out.
  const std::uint64_t next_lba = rig.lba(0, HELD + STEP);
  ASSERT_TRUE(BgRig::await([&] {
    if (member->outstanding() == 0) return false;
    for (const emu::nvme::Sqe& s : source->recorded())
      if (s.opcode == 0x02 && ((std::uint64_t{s.cdw11} << 32) | s.cdw10) >= next_lba) return true;
    return false;
  })) << "the next step never read while the held write was out";
  source->record_commands(false);
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_pd(1).rebuild_cur_pos() == HELD * 8; }))
      << "rebuild position " << rig.describe_pd(1).rebuild_cur_pos();

  // VD blocks of member blocks HELD + 5, HELD + STEP + 5 and HELD + 2 * STEP + 5
  // (a parity group's data blocks of those stripes).
  const std::uint64_t width = c.mode == kvapi::DGM_RAID5 ? static_cast<std::uint64_t>(c.members - 1) : 1;
  std::vector<std::future<DWORD>> writes;
  for (std::uint64_t m : {HELD + 5, HELD + STEP + 5, HELD + 2 * STEP + 5}) {
    const std::uint64_t block = m * width - vd->first_block();
    ASSERT_LT(block + width, vd->blocks());
    writes.push_back(std::async(std::launch::async, [&vd, block, width] { return vd->write(block, width); }));
  }
  EXPECT_EQ(writes.back().get(), 0u) << "a write past the steps in flight";
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.pass());
  EXPECT_EQ(rig.describe_pd(1).rebuild_cur_pos(), HELD * 8) << "published past a step whose write is out";

  if (c.relaunch) {
    ASSERT_TRUE(relaunch_releasing_held(rig, dg, *member));
  } else {
    EXPECT_EQ(member->release_held(), 1);
  }
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].get(), 0u) << "write " << i;
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(check_group(rig, dg), "");
}

INSTANTIATE_TEST_SUITE_P(Rebuild, RebuildWriteBehind,
                         ::testing::Values(WriteBehindCase{"Raid1", kvapi::DGM_RAID1, 2, false},
                                           WriteBehindCase{"Raid1Relaunch", kvapi::DGM_RAID1, 2, true},
                                           WriteBehindCase{"Raid5", kvapi::DGM_RAID5, 3, false},
                                           WriteBehindCase{"Raid5Relaunch", kvapi::DGM_RAID5, 3, true}),
                         [](const ::testing::TestParamInfo<WriteBehindCase>& i) { return std::string(i.param.name); });

// The only source cannot give member block 4096 (an unrecovered read error):
// the rebuild stops in front of it, writes nothing it could not read, and the
// member stays in rebuild at that position; the source stays.
TEST(RebuildNoSource, StopsAtTheUnreadableBlock) {
  BgRig rig(2);
  ASSERT_TRUE(rig.add_pds(2));
  const int dg = rig.create_group(kvapi::DGM_RAID1, {0, 1});
  ASSERT_GE(dg, 0);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_DEGRADED));

  constexpr std::uint64_t BAD_BLOCK = 4096;
  emu::ControllerFault unreadable;
  unreadable.opcode = 0x02;
  unreadable.status = 0x0281;  // media errors type, unrecovered read error
  unreadable.count = 0;
  unreadable.first_lba = rig.lba(0, BAD_BLOCK);
  unreadable.lba_count = rig.lba(0, 1);
  rig.controller(0)->inject(unreadable);
  // What the member held before: the rebuild must not put anything there.
  std::vector<std::uint8_t> marker(BLOCK, 0x3C);
  ASSERT_EQ(rig.image(1)->write(BAD_BLOCK * BLOCK, marker.data(), BLOCK), 0);

  ASSERT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_pd(1).rebuild_cur_pos() == BAD_BLOCK * 8; }))
      << "rebuild position " << rig.describe_pd(1).rebuild_cur_pos();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.pass());
  EXPECT_EQ(rig.describe_pd(1).rebuild_cur_pos(), BAD_BLOCK * 8);
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_REBUILD);
  EXPECT_EQ(rig.describe_pd(0).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_RECOVERY);
  std::vector<std::uint8_t> got(BLOCK);
  ASSERT_EQ(rig.image(1)->read(BAD_BLOCK * BLOCK, got.data(), BLOCK), 0);
  EXPECT_EQ(got, marker);
  rig.controller(0)->clear_faults();
}

// A mirror write that only a member still in rebuild took is no acknowledged
// write: that member gives no reads, so nothing could read it back.
TEST(RebuildOnlyCopy, AWriteOnlyTheRebuildingMemberTookFails) {
  BgRig rig(2);
  int dg = -1;
  auto vd = raid1_pair_with_vd(rig, dg);
  ASSERT_TRUE(vd);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_DEGRADED));
  // The rebuild waits on its write of member block 8192, so member 1 stays in rebuild.
  auto rebuilding = rig.controller(1);
  rig.hold_write(1, 8192);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  ASSERT_TRUE(BgRig::await([&] { return rebuilding->outstanding() > 0; })) << "the rebuild never reached the held block";
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_REBUILD);

  emu::ControllerFault fails;
  fails.opcode = 0x01;
  fails.status = WRITE_FAULT;
  fails.count = 0;
  rig.controller(0)->inject(fails);
  // Write Fault reaches the disk's caller as a media error.
  EXPECT_EQ(vd->write(0, 1), static_cast<DWORD>(ERROR_CRC));
  rebuilding->release_held();
  rig.controller(0)->clear_faults();
}

}  // namespace
}  // namespace kavro::bg_testing
