// Background jobs of RAID5 and RAID6 groups that the shared tables (init
// types, rebuild under writes, relaunch) do not cover, verified on the member
// images with the independent checker: on RAID6 a second spare that joins
// mid-rebuild gets a pass of its own; a resync stops in front of a stripe no
// source can give; a partial write above the resync frontier leaves parity
// right; consistency checks report (stop on error) or repair (auto fix)
// corrupted stripes at their stripe numbers, degraded RAID6 included (RAID6's
// own cases of a located data block: raid6_check_test.cpp).
//
// Layout (n members, stripe s on member block s): P on p = n-1 - s % n; RAID6
// Q on (p + 1) % n; data i on (p + 1 + i) % n (RAID5) or (p + 2 + i) % n (RAID6).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "bg_checks.h"
#include "bg_rig.h"

namespace kavro::bg_testing {
namespace {

constexpr std::uint16_t WRITE_FAULT = 0x0280;      // media errors type, write fault
constexpr std::uint16_t UNRECOVERED_READ = 0x0281;  // media errors type, unrecovered read error

bool raid6(kvapi::DriveGroupMode mode) { return mode == kvapi::DGM_RAID6; }
std::uint64_t data_per_stripe(kvapi::DriveGroupMode mode, int members) {
  return static_cast<std::uint64_t>(members - (raid6(mode) ? 2 : 1));
}
int p_member(int members, std::uint64_t stripe) { return members - 1 - static_cast<int>(stripe % members); }
int q_member(int members, std::uint64_t stripe) { return (p_member(members, stripe) + 1) % members; }
int data0_member(kvapi::DriveGroupMode mode, int members, std::uint64_t stripe) {
  return (p_member(members, stripe) + (raid6(mode) ? 2 : 1)) % members;
}

emu::ControllerFault fault(std::uint8_t opcode, std::uint16_t status, std::uint32_t count) {
  emu::ControllerFault f;
  f.opcode = opcode;
  f.status = status;
  f.count = count;
  return f;
}

// ---- rebuild

// The first spare's rebuild waits on a held write at stripe 8192 when a second
// member fails and the second spare comes in: it is at 0, so it waits for a
// pass of its own, and both end rebuilt in full (their junk at high stripes
// included).
TEST(ParityRebuildTwoSpares, SecondSpareJoiningMidRebuildIsRebuiltInFull) {
  constexpr int MEMBERS = 5;
  BgRig rig(MEMBERS + 2);
  ASSERT_TRUE(rig.add_pds(MEMBERS + 2));
  const int dg = rig.create_group(kvapi::DGM_RAID6, first_pds(MEMBERS), kvapi::DGIT_FORCE_CLEAN);
  ASSERT_GE(dg, 0);
  for (int spare : {MEMBERS, MEMBERS + 1}) {
    ASSERT_TRUE(rig.edit_pd(spare, "hotspare", "global").ok());
    dirty_member(rig, spare);
  }
  const int vd_id = rig.create_vd(dg, 24ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  fill_vd(*vd);

  constexpr std::uint64_t HELD_STRIPE = 8192;
  rig.hold_write(MEMBERS, HELD_STRIPE);
  rig.hold_write(MEMBERS + 1, HELD_STRIPE);
  rig.controller(1)->inject(fault(0x01, WRITE_FAULT, 0));
  ASSERT_EQ(vd->write(0, 64), 0u);  // a full run of stripes: it reaches PD1
  ASSERT_TRUE(rig.pass_until([&] { return rig.member_pds(dg)[1] != 1; })) << "no spare came in";
  const int first = rig.member_pds(dg)[1];
  const int second = first == MEMBERS ? MEMBERS + 1 : MEMBERS;
  rig.controller(second)->clear_faults();
  auto first_ctl = rig.controller(first);
  ASSERT_TRUE(BgRig::await([&] { return first_ctl->outstanding() > 0; })) << "the rebuild never reached the held write";
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_pd(first).rebuild_cur_pos() == HELD_STRIPE * 8; }))
      << "rebuild position " << rig.describe_pd(first).rebuild_cur_pos();

  rig.controller(2)->inject(fault(0x01, WRITE_FAULT, 0));
  ASSERT_EQ(vd->write(0, 64), 0u);
  // The service takes the second spare in and relaunches; the stop waits for the held write.
  auto joined = std::async(std::launch::async, [&] { return rig.pass_until([&] { return rig.member_pds(dg)[2] == second; }); });
  ASSERT_TRUE(BgRig::await([&] { return rig.stop_pending(); }));
  EXPECT_EQ(first_ctl->release_held(), 1);
  ASSERT_TRUE(joined.get()) << "the second spare never came in";
  EXPECT_EQ(rig.describe_pd(second).state(), kvapi::PDS_REBUILD);
  rig.controller(1)->clear_faults();
  rig.controller(2)->clear_faults();

  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  EXPECT_EQ(rig.describe_pd(first).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(rig.describe_pd(second).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(check_group(rig, dg), "");
}

// ---- no source

// Stripe 4104 cannot be read on two of the three members of a RAID5 under
// background initialisation: the resync stops in front of it, keeps what it
// did below, writes no parity over the stripe (its P member keeps its bytes)
// and fails no member for a media error.
TEST(ParityResyncNoSource, StopsInFrontOfTheStripe) {
  BgRig rig(3);
  ASSERT_TRUE(rig.add_pds(3));
  for (int pd = 0; pd < 3; ++pd) dirty_member(rig, pd);
  constexpr std::uint64_t BAD_STRIPE = 4104;  // 4104 % 3 == 0: P on PD2
  ASSERT_EQ(p_member(3, BAD_STRIPE), 2);
  for (int pd : {0, 1}) {
    emu::ControllerFault unreadable = fault(0x02, UNRECOVERED_READ, 0);
    unreadable.first_lba = rig.lba(pd, BAD_STRIPE);
    unreadable.lba_count = rig.lba(pd, 1);
    rig.controller(pd)->inject(unreadable);
  }
  std::vector<std::uint8_t> marker(BLOCK, 0x3C);
  ASSERT_EQ(rig.image(2)->write(BAD_STRIPE * BLOCK, marker.data(), BLOCK), 0);

  const int dg = rig.create_group(kvapi::DGM_RAID5, {0, 1, 2}, kvapi::DGIT_BACKGROUND);
  ASSERT_GE(dg, 0);
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_group(dg).sync_cur_pos() == BAD_STRIPE * 8; }))
      << "sync position " << rig.describe_group(dg).sync_cur_pos();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.pass());
  const auto info = rig.describe_group(dg);
  EXPECT_EQ(info.sync_cur_pos(), BAD_STRIPE * 8);
  EXPECT_EQ(info.state(), kvapi::DGS_INIT);
  for (int pd = 0; pd < 3; ++pd) EXPECT_EQ(rig.describe_pd(pd).state(), kvapi::PDS_ONLINE) << "PD" << pd;
  std::vector<std::uint8_t> got(BLOCK);
  ASSERT_EQ(rig.image(2)->read(BAD_STRIPE * BLOCK, got.data(), BLOCK), 0);
  EXPECT_EQ(got, marker);
  EXPECT_EQ(rig.check_parity(dg, BAD_STRIPE), "");
  for (int pd : {0, 1}) rig.controller(pd)->clear_faults();
}

// ---- the resync frontier

// A RAID5 of four under background initialisation over members full of junk
// stops at stripe 2990 (no source there), so the stripes above keep parity
// that is not their data's. A one-block write at stripe 3010 (the size that
// would patch parity with a delta) must take its parity from the data; when
// that block's member then fails, reading it back from parity gives what was
// written.
TEST(ParityResyncFrontier, PartialWriteAboveItLeavesParityRight) {
  constexpr int MEMBERS = 4;
  BgRig rig(MEMBERS);
  ASSERT_TRUE(rig.add_pds(MEMBERS));
  for (int pd = 0; pd < MEMBERS; ++pd) dirty_member(rig, pd);
  constexpr std::uint64_t STOP_STRIPE = 2990;
  for (int pd : {0, 1}) {
    emu::ControllerFault unreadable = fault(0x02, UNRECOVERED_READ, 0);
    unreadable.first_lba = rig.lba(pd, STOP_STRIPE);
    unreadable.lba_count = rig.lba(pd, 1);
    rig.controller(pd)->inject(unreadable);
  }
  const int dg = rig.create_group(kvapi::DGM_RAID5, first_pds(MEMBERS), kvapi::DGIT_BACKGROUND);
  ASSERT_GE(dg, 0);
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_group(dg).sync_cur_pos() == STOP_STRIPE * 8; }))
      << "sync position " << rig.describe_group(dg).sync_cur_pos();
  const int vd_id = rig.create_vd(dg, 40ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);

  constexpr std::uint64_t d = MEMBERS - 1;
  auto member_of = [&](std::uint64_t vd_block) {
    const std::uint64_t g = vd->first_block() + vd_block;
    return (p_member(MEMBERS, g / d) + 1 + static_cast<int>(g % d)) % MEMBERS;
  };
  const std::uint64_t v = 3010 * d - vd->first_block();
  ASSERT_EQ(vd->write(v, 1), 0u);
  // The member of that block fails on a write of another stripe above the frontier.
  const int y = member_of(v);
  std::uint64_t w = 3020 * d - vd->first_block();
  while (member_of(w) != y) ++w;
  rig.controller(y)->inject(fault(0x01, WRITE_FAULT, 0));
  ASSERT_EQ(vd->write(w, 1), 0u);
  EXPECT_EQ(vd->verify(v, 1), "");
  EXPECT_EQ(vd->verify(w, 1), "");
  EXPECT_EQ(rig.describe_group(dg).sync_cur_pos(), STOP_STRIPE * 8);
  for (int pd : {0, 1, y}) rig.controller(pd)->clear_faults();
}

// ---- consistency check

struct CheckCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  kvapi::CCPolicy policy;
  bool degraded;  // RAID6 with a member offline: the check runs on what is left
};

class ParityCheck : public ::testing::TestWithParam<CheckCase> {};

// Stripe A has its parity corrupted (P; Q on RAID6), stripe B a data block
// (degraded: its Q, so the offline member is not needed to tell); auto fix
// also meets stripe C, whose data block is corrupted and cannot be read: it is
// recovered and written back (force-resynced, reported as fixed).
TEST_P(ParityCheck, ReportsOrRepairsCorruptedStripes) {
  const CheckCase& c = GetParam();
  BgRig rig(c.members);
  ASSERT_TRUE(rig.add_pds(c.members));
  const int dg = rig.create_group(c.mode, first_pds(c.members), kvapi::DGIT_FORCE_CLEAN);
  ASSERT_GE(dg, 0);
  const int vd_id = rig.create_vd(dg, 8ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);

  const std::uint64_t d = data_per_stripe(c.mode, c.members);
  auto stripe_of = [&](std::uint64_t vd_block) { return (vd->first_block() + vd_block) / d; };
  auto offset_of = [&](std::uint64_t stripe) {
    const std::uint64_t first = stripe * d - vd->first_block();
    return std::to_string(first) + "~" + std::to_string(first + d - 1);
  };
  const std::uint64_t a = stripe_of(100), b = stripe_of(1500), cs = stripe_of(1800);
  const std::uint64_t vd_rows = stripe_of(vd->blocks());  // the stripes the VD covers
  const int at_a = raid6(c.mode) ? q_member(c.members, a) : p_member(c.members, a);
  const int at_b = c.degraded ? q_member(c.members, b) : data0_member(c.mode, c.members, b);
  int offline = -1;
  if (c.degraded) {
    offline = 0;
    while (offline == at_a || offline == at_b) ++offline;
    ASSERT_TRUE(rig.edit_pd(offline, "marker", "offline").ok());
    ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_PARTIALLY_DEGRADED));
  }
  auto flip = [&](int pd, std::uint64_t stripe) {
    ASSERT_EQ(rig.controller(pd)->flip_bytes(stripe * BLOCK + 64, 16), 0);
  };
  flip(at_a, a);
  flip(at_b, b);
  ASSERT_NE(rig.check_parity(dg, vd_rows), "") << "the corruption did not reach the image";
  std::vector<std::string> fixed = {offset_of(a), offset_of(b)};
  if (c.policy == kvapi::CCP_AUTO_FIX && !c.degraded) {
    // Twice: the command of the step and the read of the block on its own.
    const int pd = data0_member(c.mode, c.members, cs);
    flip(pd, cs);
    emu::ControllerFault unreadable = fault(0x02, UNRECOVERED_READ, 2);
    unreadable.first_lba = rig.lba(pd, cs);
    unreadable.lba_count = rig.lba(pd, 1);
    rig.controller(pd)->inject(unreadable);
    fixed.push_back(offset_of(cs));
  }
  std::sort(fixed.begin(), fixed.end());

  start_check(rig, dg, c.policy);
  ASSERT_TRUE(rig.pass_until([&] { return !check_running(rig); })) << "the check never ended";
  const auto first = events(rig);
  if (c.policy == kvapi::CCP_STOP_ON_ERROR) {
    EXPECT_EQ(offsets_of(first, EV_CC_VD_FOUND), std::vector<std::string>{offset_of(a)});
    EXPECT_EQ(count_of(first, EV_CC_VD_FIXED), 0);
    EXPECT_EQ(count_of(first, EV_CC_STOPPED_ON_ERROR), 1);
    EXPECT_EQ(count_of(first, EV_CC_COMPLETED), 0);
    EXPECT_NE(rig.check_parity(dg, vd_rows), "") << "a stop-on-error check repaired";
    return;
  }
  EXPECT_EQ(offsets_of(first, EV_CC_VD_FIXED), fixed);
  EXPECT_EQ(count_of(first, EV_CC_VD_FOUND), 0);
  EXPECT_EQ(count_of(first, EV_CC_COMPLETED), 1);
  EXPECT_EQ(rig.check_parity(dg, vd_rows), "");
  // RAID5 has nothing to tell a corrupted data block from bad parity by, so the
  // parity is made to match it: stripe B's data stays as corrupted, every other
  // block (stripe C's recovered one too) as written. A whole RAID6 locates the
  // block by its two syndromes and mends it.
  if (raid6(c.mode) && !c.degraded) {
    EXPECT_EQ(vd->verify_all(), "");
  } else {
    const std::uint64_t b_first = b * d - vd->first_block();
    EXPECT_EQ(vd->verify(0, b_first), "");
    EXPECT_EQ(vd->verify(b_first + d, vd->blocks() - b_first - d), "");
  }
  for (int pd = 0; pd < c.members; ++pd) {
    if (pd != offline) {
      EXPECT_EQ(rig.describe_pd(pd).state(), kvapi::PDS_ONLINE) << "PD" << pd;
    }
  }

  start_check(rig, dg, c.policy);
  ASSERT_TRUE(rig.pass_until([&] { return !check_running(rig); })) << "the second check never ended";
  const auto second = events(rig);
  EXPECT_EQ(count_of(second, EV_CC_VD_FIXED), static_cast<int>(fixed.size())) << "the second check repaired again";
  EXPECT_EQ(count_of(second, EV_CC_VD_FOUND), 0);
  EXPECT_EQ(count_of(second, EV_CC_COMPLETED), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Check, ParityCheck,
    ::testing::Values(CheckCase{"Raid5StopOnError", kvapi::DGM_RAID5, 3, kvapi::CCP_STOP_ON_ERROR, false},
                      CheckCase{"Raid5AutoFix", kvapi::DGM_RAID5, 3, kvapi::CCP_AUTO_FIX, false},
                      CheckCase{"Raid6StopOnError", kvapi::DGM_RAID6, 4, kvapi::CCP_STOP_ON_ERROR, false},
                      CheckCase{"Raid6AutoFix", kvapi::DGM_RAID6, 4, kvapi::CCP_AUTO_FIX, false},
                      CheckCase{"Raid6DegradedAutoFix", kvapi::DGM_RAID6, 4, kvapi::CCP_AUTO_FIX, true}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro::bg_testing
