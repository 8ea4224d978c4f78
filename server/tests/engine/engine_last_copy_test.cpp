// A mirror down to its last copy of some blocks: what the engine cannot serve
// from redundancy fails with the drive-group status for lost redundancy
// (Unrecovered Read Error, Write Fault: ERROR_CRC to a disk), never with
// success, and a media error on the last copy does not fail that member.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/emu/win32/win32_errors.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

using emu::ControllerFault;
using namespace emu::nvme;

constexpr std::uint64_t LAST_COPY_VD_BYTES = 4ull << 20;
constexpr std::uint64_t WRITTEN = 512;  // VD blocks written before the faults

struct LastCopyCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int first_lost;  // the member that fails first
  int last;        // the other copy of its blocks
};

void PrintTo(const LastCopyCase& c, std::ostream* os) { *os << c.name; }

class RaidLastCopy : public ::testing::TestWithParam<LastCopyCase> {};

ControllerFault fail_on(const EngineRig::Member& m, int opcode, std::uint16_t status, std::uint64_t first_block,
                        std::uint64_t blocks) {
  ControllerFault f;
  f.action = ControllerFault::Action::FAIL;
  f.status = status;
  f.opcode = opcode;
  f.first_lba = EngineRig::lba(m, first_block);
  f.lba_count = blocks * EngineRig::lbas_per_block(m);
  return f;
}

TEST_P(RaidLastCopy, WhatNoCopyCanServeFailsAndTheLastCopyStaysOnAMediaError) {
  const LastCopyCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, LAST_COPY_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, WRITTEN), 0u);
  const auto members = rig.members(dg);
  ASSERT_EQ(members.size(), static_cast<std::size_t>(c.members));
  const auto mode = EngineRig::raid_mode(c.mode);

  // VD blocks at or past `from` whose copies lie on the last member, with that member's block.
  auto on_last = [&](std::uint64_t from) {
    for (std::uint64_t b = from; b < WRITTEN; ++b)
      for (const auto& place : testing::data_places(mode, static_cast<std::uint32_t>(c.members), vd->first_block() + b))
        if (static_cast<int>(place.member) == c.last) return std::make_pair(b, place.block);
    ADD_FAILURE() << "no block on member " << c.last;
    return std::make_pair(from, std::uint64_t{0});
  };

  // One copy fails on a write; the write completes on the other.
  const auto [first_b, first_m] = on_last(0);
  rig.controller(members[c.first_lost])->inject(fail_on(members[c.first_lost], OP_WRITE, SC_WRITE_FAULT, first_m, 1));
  EXPECT_EQ(vd->write(first_b, 1), 0u);
  ASSERT_TRUE(rig.settle_pd_state(members[c.first_lost].pd_id, kvapi::PDS_FAILED));

  // A media error on the last copy: that read fails, the member stays, and the
  // block (still on the medium) reads back right once the error has passed.
  const auto [read_b, read_m] = on_last(100);
  rig.controller(members[c.last])->inject(fail_on(members[c.last], OP_READ, SC_UNRECOVERED_READ_ERROR, read_m, 1));
  std::string problem;
  EXPECT_EQ(vd->read(read_b, 1, problem), static_cast<DWORD>(ERROR_CRC));
  EXPECT_EQ(vd->read(read_b > 0 ? read_b - 1 : 0, 3, problem), 0u);
  EXPECT_EQ(problem, "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.pass());
  EXPECT_EQ(rig.pd_state(members[c.last].pd_id), kvapi::PDS_ONLINE);

  // A write error on the last copy: the write is on no member, so it fails.
  const auto [write_b, write_m] = on_last(200);
  rig.controller(members[c.last])->inject(fail_on(members[c.last], OP_WRITE, SC_WRITE_FAULT, write_m, 1));
  EXPECT_EQ(vd->write(write_b, 1), static_cast<DWORD>(ERROR_CRC));
  EXPECT_TRUE(rig.settle_pd_state(members[c.last].pd_id, kvapi::PDS_FAILED));

  // Nothing wrong landed on the member that was left.
  EXPECT_EQ(rig.check_members(dg, *vd, {c.first_lost}), "");
  EXPECT_EQ(rig.watchdog().fired(), 0) << "a transfer was not served within the bound";
}

INSTANTIATE_TEST_SUITE_P(, RaidLastCopy,
                         ::testing::Values(LastCopyCase{"Raid1Of2", kvapi::DGM_RAID1, 2, 1, 0},
                                           LastCopyCase{"Raid10Of4", kvapi::DGM_RAID10, 4, 3, 0}),
                         [](const ::testing::TestParamInfo<LastCopyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
