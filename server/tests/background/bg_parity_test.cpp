// Background jobs of RAID5 and RAID6 groups, verified on the member images
// with the independent checker: every init type ends OPTIMAL with correct P/Q
// and keeps what VDs wrote meanwhile; a member rebuilt (offline and back, or a
// hot spare after a write fault) under running I/O, and on RAID6 a second
// spare that joins mid-rebuild gets its own pass; consistency checks report
// (stop on error) or repair (auto fix) corrupted stripes, degraded RAID6
// included; a relaunch resumes a rebuild where it was; and a resync stops in
// front of a stripe no source can give.
//
// Layout (n members, stripe s on member block s): P on p = n-1 - s % n; RAID6
// Q on (p + 1) % n; data i on (p + 1 + i) % n (RAID5) or (p + 2 + i) % n (RAID6).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "bg_rig.h"
#include "vd_writer.h"

namespace kavro::bg_testing {
namespace {

constexpr std::uint16_t WRITE_FAULT = 0x0280;      // media errors type, write fault
constexpr std::uint16_t UNRECOVERED_READ = 0x0281;  // media errors type, unrecovered read error

constexpr std::uint64_t EV_CC_STOPPED_ON_ERROR = 20021;
constexpr std::uint64_t EV_CC_COMPLETED = 20030;
constexpr std::uint64_t EV_CC_VD_FIXED = 30006;
constexpr std::uint64_t EV_CC_VD_FOUND = 30007;

// Member blocks that hold bytes of their own before a member takes part: an
// initialisation or a rebuild has to put them right.
constexpr std::uint64_t DIRTY_RUNS[][2] = {{0, 64}, {3000, 100}, {9000, 300}, {16000, 300}};

bool raid6(kvapi::DriveGroupMode mode) { return mode == kvapi::DGM_RAID6; }
std::uint64_t data_per_stripe(kvapi::DriveGroupMode mode, int members) {
  return static_cast<std::uint64_t>(members - (raid6(mode) ? 2 : 1));
}
int p_member(int members, std::uint64_t stripe) { return members - 1 - static_cast<int>(stripe % members); }
int q_member(int members, std::uint64_t stripe) { return (p_member(members, stripe) + 1) % members; }
int data0_member(kvapi::DriveGroupMode mode, int members, std::uint64_t stripe) {
  return (p_member(members, stripe) + (raid6(mode) ? 2 : 1)) % members;
}

std::uint64_t stripes(const kvapi::DriveGroupInfo& info) {
  return info.block_num() / data_per_stripe(info.mode(), info.pd_ids_size());
}

std::vector<std::uint32_t> first_pds(int count) {
  std::vector<std::uint32_t> pds;
  for (int i = 0; i < count; ++i) pds.push_back(static_cast<std::uint32_t>(i));
  return pds;
}

void dirty(BgRig& rig, int pd) {
  std::vector<std::uint8_t> junk(BLOCK, 0x5A);
  for (const auto& run : DIRTY_RUNS) {
    for (std::uint64_t b = run[0]; b < run[0] + run[1]; ++b) {
      // Bytes of its own on each member, so the junk of a stripe is never its parity.
      junk[0] = static_cast<std::uint8_t>(b);
      junk[1] = static_cast<std::uint8_t>(1u << pd);
      ASSERT_EQ(rig.image(pd)->write(b * BLOCK, junk.data(), BLOCK), 0);
    }
  }
}

void fill(ShadowVd& vd) {
  for (std::uint64_t b = 0; b < vd.blocks(); b += 256) ASSERT_EQ(vd.write(b, std::min<std::uint64_t>(256, vd.blocks() - b)), 0u);
}

emu::ControllerFault fault(std::uint8_t opcode, std::uint16_t status, std::uint32_t count) {
  emu::ControllerFault f;
  f.opcode = opcode;
  f.status = status;
  f.count = count;
  return f;
}

// ---- initialisation

struct InitCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  kvapi::DriveGroupInitType init;
  bool initialises;  // the group passes through INIT (else it starts OPTIMAL)
  bool zero;         // zero-init: no VD until it is done
};

class ParityInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(ParityInit, ReachesOptimalWithCorrectParity) {
  const InitCase& c = GetParam();
  BgRig rig(c.members);
  ASSERT_TRUE(rig.add_pds(c.members));
  if (c.initialises)
    for (int pd = 0; pd < c.members; ++pd) dirty(rig, pd);
  const int dg = rig.create_group(c.mode, first_pds(c.members), c.init);
  ASSERT_GE(dg, 0);
  if (!c.initialises) {
    EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_OPTIMAL);
  }

  std::unique_ptr<ShadowVd> vd;
  if (!c.zero) {
    // Written while the group initialises in the background: the init keeps it.
    const int vd_id = rig.create_vd(dg, 16ull << 20);
    ASSERT_GE(vd_id, 0);
    vd = rig.open_vd(dg, vd_id);
    fill(*vd);
  }
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL))
      << "state " << rig.describe_group(dg).state() << " at " << rig.describe_group(dg).sync_cur_pos() << " of "
      << rig.describe_group(dg).sync_end_pos();

  EXPECT_EQ(rig.check_parity(dg, stripes(rig.describe_group(dg))), "");
  if (vd) {
    EXPECT_EQ(vd->verify_all(), "");
  }
  if (c.zero) {
    std::vector<std::uint8_t> got(BLOCK);
    const std::vector<std::uint8_t> zeros(BLOCK, 0);
    for (int pd = 0; pd < c.members; ++pd) {
      for (const auto& run : DIRTY_RUNS) {
        ASSERT_EQ(rig.image(pd)->read((run[0] + run[1] - 1) * BLOCK, got.data(), BLOCK), 0);
        EXPECT_EQ(got, zeros) << "PD" << pd << " member block " << run[0] + run[1] - 1;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Init, ParityInit,
    ::testing::Values(InitCase{"Raid5Background", kvapi::DGM_RAID5, 3, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid5Foreground", kvapi::DGM_RAID5, 3, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid5Default", kvapi::DGM_RAID5, 3, kvapi::DGIT_DEFAULT, false, false},
                      InitCase{"Raid5ForceClean", kvapi::DGM_RAID5, 3, kvapi::DGIT_FORCE_CLEAN, false, false},
                      InitCase{"Raid5FourBackground", kvapi::DGM_RAID5, 4, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid6Background", kvapi::DGM_RAID6, 4, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid6Foreground", kvapi::DGM_RAID6, 4, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid6Default", kvapi::DGM_RAID6, 4, kvapi::DGIT_DEFAULT, false, false},
                      InitCase{"Raid6ForceClean", kvapi::DGM_RAID6, 4, kvapi::DGIT_FORCE_CLEAN, false, false},
                      InitCase{"Raid6FiveForeground", kvapi::DGM_RAID6, 5, kvapi::DGIT_FOREGROUND, true, true}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

// ---- rebuild

struct RebuildCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  bool hot_spare;  // the member fails on a write fault and a spare replaces it; else offline and online again
};

class ParityRebuild : public ::testing::TestWithParam<RebuildCase> {};

TEST_P(ParityRebuild, ReachesOptimalWithEveryWriteKept) {
  const RebuildCase& c = GetParam();
  const int drives = c.members + (c.hot_spare ? 1 : 0);
  BgRig rig(drives);
  ASSERT_TRUE(rig.add_pds(drives));
  const int dg = rig.create_group(c.mode, first_pds(c.members), kvapi::DGIT_FORCE_CLEAN);
  ASSERT_GE(dg, 0);
  if (c.hot_spare) {
    ASSERT_TRUE(rig.edit_pd(c.members, "hotspare", "global").ok());
    dirty(rig, c.members);
  }
  const int vd_id = rig.create_vd(dg, 24ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  fill(*vd);
  // Slow, so the writer meets the rebuild on both sides of its frontier.
  ASSERT_TRUE(rig.edit_dg(dg, "rebuild_speed", "low").ok());

  VdWriter writer(*vd);
  ASSERT_TRUE(writer.moves());
  constexpr int FAILING = 1;
  if (c.hot_spare) {
    rig.controller(FAILING)->inject(fault(0x01, WRITE_FAULT, 0));
    ASSERT_TRUE(rig.pass_until([&] { return rig.member_pds(dg)[FAILING] == c.members; })) << "the spare never came in";
    rig.controller(FAILING)->clear_faults();
  } else {
    ASSERT_TRUE(rig.edit_pd(FAILING, "marker", "offline").ok());
    ASSERT_TRUE(rig.pass_until([&] {
      const auto s = rig.describe_group(dg).state();
      return s == kvapi::DGS_DEGRADED || s == kvapi::DGS_PARTIALLY_DEGRADED;
    }));
    ASSERT_TRUE(writer.moves());
    dirty(rig, FAILING);  // what the member holds is stale: the rebuild rewrites all of it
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
  EXPECT_EQ(rig.check_parity(dg, stripes(rig.describe_group(dg))), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, ParityRebuild,
    ::testing::Values(RebuildCase{"Raid5MemberOfflineAndBack", kvapi::DGM_RAID5, 3, false},
                      RebuildCase{"Raid5WriteFaultAndHotSpare", kvapi::DGM_RAID5, 4, true},
                      RebuildCase{"Raid6MemberOfflineAndBack", kvapi::DGM_RAID6, 4, false},
                      RebuildCase{"Raid6WriteFaultAndHotSpare", kvapi::DGM_RAID6, 5, true}),
    [](const ::testing::TestParamInfo<RebuildCase>& i) { return std::string(i.param.name); });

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
    dirty(rig, spare);
  }
  const int vd_id = rig.create_vd(dg, 24ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  fill(*vd);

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
  EXPECT_EQ(rig.check_parity(dg, stripes(rig.describe_group(dg))), "");
}

// The rebuild waits on a held write at stripe 8192; the service saves that
// position; after a relaunch every write of the member below it fails, so only
// a rebuild that resumes there (and not from 0) keeps the member.
TEST(ParityRebuildRelaunch, ResumesFromTheSavedPosition) {
  BgRig rig(3);
  ASSERT_TRUE(rig.add_pds(3));
  const int dg = rig.create_group(kvapi::DGM_RAID5, {0, 1, 2}, kvapi::DGIT_FORCE_CLEAN);
  ASSERT_GE(dg, 0);
  const int vd_id = rig.create_vd(dg, 48ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_DEGRADED));
  fill(*vd);  // written while the member is out: only the rebuild brings it there

  constexpr std::uint64_t HELD_STRIPE = 8192;
  auto member = rig.controller(1);
  rig.hold_write(1, HELD_STRIPE);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  ASSERT_TRUE(BgRig::await([&] { return member->outstanding() > 0; })) << "the rebuild never reached the held block";
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_pd(1).rebuild_cur_pos() == HELD_STRIPE * 8; }))
      << "rebuild position " << rig.describe_pd(1).rebuild_cur_pos();
  EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_RECOVERY);

  emu::ControllerFault below = fault(0x01, WRITE_FAULT, 0);
  below.first_lba = 0;
  below.lba_count = rig.lba(1, HELD_STRIPE);
  member->inject(below);
  // A changed speed is a relaunch; its stop waits for the held write.
  auto edit = std::async(std::launch::async, [&] { return rig.edit_dg(dg, "rebuild_speed", "low"); });
  ASSERT_TRUE(BgRig::await([&] { return rig.stop_pending(); }));
  EXPECT_EQ(member->release_held(), 1);
  const auto edited = edit.get();
  ASSERT_TRUE(edited.ok()) << edited.error_message();

  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  member->clear_faults();
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(rig.check_parity(dg, stripes(rig.describe_group(dg))), "");
}

// ---- no source

// Stripe 4104 cannot be read on two of the three members of a RAID5 under
// background initialisation: the resync stops in front of it, keeps what it
// did below, writes no parity over the stripe (its P member keeps its bytes)
// and fails no member for a media error.
TEST(ParityResyncNoSource, StopsInFrontOfTheStripe) {
  BgRig rig(3);
  ASSERT_TRUE(rig.add_pds(3));
  for (int pd = 0; pd < 3; ++pd) dirty(rig, pd);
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
  for (int pd = 0; pd < MEMBERS; ++pd) dirty(rig, pd);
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

struct Event {
  std::uint64_t type;
  std::string vd_offset;
};

std::vector<Event> events(BgRig& rig) {
  kvapi::EventListRequest req;
  req.set_starttime(0);
  req.set_endtime(std::uint64_t{1} << 62);
  kvapi::EventListReply reply;
  grpc::ClientContext ctx;
  const auto status = rig.fixture().stub().EventList(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::vector<Event> out;
  for (const auto& e : reply.event_list()) {
    const auto it = e.event_keys().find("vd_offset");
    out.push_back({e.event_type(), it == e.event_keys().end() ? "" : it->second});
  }
  return out;
}

std::vector<std::string> offsets_of(const std::vector<Event>& list, std::uint64_t type) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (e.type == type) out.push_back(e.vd_offset);
  std::sort(out.begin(), out.end());
  return out;
}

int count_of(const std::vector<Event>& list, std::uint64_t type) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const Event& e) { return e.type == type; }));
}

void start_check(BgRig& rig, int dg, kvapi::CCPolicy policy) {
  kvapi::CCStartManualTaskRequest req;
  req.add_dg_ids(static_cast<std::uint32_t>(dg));
  req.set_policy(policy);
  kvapi::Void reply;
  grpc::ClientContext ctx;
  const auto status = rig.fixture().stub().CCStartManualTask(&ctx, req, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
}

bool check_running(BgRig& rig) {
  kvapi::Void req;
  kvapi::CCDescribeReply reply;
  grpc::ClientContext ctx;
  const auto status = rig.fixture().stub().CCDescribe(&ctx, req, &reply);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return reply.cur_task().running();
}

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
  ASSERT_NE(rig.check_parity(dg, stripes(rig.describe_group(dg))), "") << "the corruption did not reach the image";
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
    EXPECT_NE(rig.check_parity(dg, stripes(rig.describe_group(dg))), "") << "a stop-on-error check repaired";
    return;
  }
  EXPECT_EQ(offsets_of(first, EV_CC_VD_FIXED), fixed);
  EXPECT_EQ(count_of(first, EV_CC_VD_FOUND), 0);
  EXPECT_EQ(count_of(first, EV_CC_COMPLETED), 1);
  EXPECT_EQ(rig.check_parity(dg, stripes(rig.describe_group(dg))), "");
  // A corrupted data block makes parity that matches it: stripe B's data stays
  // as corrupted, every other block (stripe C's recovered one too) as written.
  const std::uint64_t b_first = b * d - vd->first_block();
  EXPECT_EQ(vd->verify(0, b_first), "");
  EXPECT_EQ(vd->verify(b_first + d, vd->blocks() - b_first - d), "");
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
