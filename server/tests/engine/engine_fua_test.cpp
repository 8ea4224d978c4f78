// Forced unit access: every member write that a FUA write of a VD causes
// carries FUA too, the parity writes of RAID5 and RAID6 included, for writes
// of one block (read-modify-write), a part of a stripe, a whole stripe, and a
// long write cut into pieces. Every member's controller records the commands
// it fetched during the write; each place where the layout puts a written
// block or its parity must be covered by a recorded FUA write, and no member
// write of it may lack the bit. Groups with a member failed write the rest of
// each stripe the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

namespace nvme = emu::nvme;

constexpr std::uint64_t FUA_VD_BYTES = 12ull << 20;

// A write of the table: where it starts and how long it is, in the group's
// rows (a member block row of every member) and blocks.
struct FuaWrite {
  const char* name;
  std::uint64_t row;     // the row it starts in
  std::uint64_t offset;  // blocks into that row
  std::uint64_t rows;    // whole rows it covers ...
  std::uint64_t blocks;  // ... and blocks beyond them
};

const FuaWrite FUA_WRITES[] = {
    {"OneBlock", 3, 1, 0, 1},
    {"TwoBlocksInsideARow", 5, 0, 0, 2},
    {"AWholeRow", 8, 0, 1, 0},
    {"TwoRowsAndABitStartingInsideOne", 11, 1, 2, 1},
    {"ManyPieces", 20, 1, 0, 0},  // three pieces and a bit (set from the piece size)
};

using Place = std::pair<std::uint32_t, std::uint64_t>;  // member slot, member block

struct FuaCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int lost = -1;  // a member that fails every command before the writes; -1: none
};

void PrintTo(const FuaCase& c, std::ostream* os) { *os << c.name; }

class FuaReachesMembers : public ::testing::TestWithParam<FuaCase> {};

TEST_P(FuaReachesMembers, EveryMemberWriteOfAFuaWriteHasFua) {
  const FuaCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, FUA_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  // Old data everywhere, so that partial writes of a parity group read and
  // recompute rather than meet blocks never written.
  for (std::uint64_t b = 0; b < vd->blocks(); b += 256)
    ASSERT_EQ(vd->write(b, std::min<std::uint64_t>(256, vd->blocks() - b)), 0u);

  const auto mode = EngineRig::raid_mode(c.mode);
  const auto n = static_cast<std::uint32_t>(c.members);
  const std::uint64_t per_row = testing::blocks_per_row(mode, n);
  const auto members = rig.members(dg);
  std::set<int> skip;
  if (c.lost >= 0) {
    emu::ControllerFault gone;
    gone.action = emu::ControllerFault::Action::FAIL;
    gone.status = nvme::SC_INTERNAL_ERROR;
    gone.count = 0;
    rig.controller(members[c.lost])->inject(gone);
    ASSERT_EQ(vd->write(0, vd->blocks()), 0u);
    ASSERT_TRUE(rig.settle_pd_state(members[c.lost].pd_id, kvapi::PDS_FAILED));
    skip.insert(c.lost);
  }
  for (const FuaWrite& w : FUA_WRITES) {
    SCOPED_TRACE(w.name);
    // VD block of the row's first group block (rows counted from the VD's first whole row).
    const std::uint64_t first_row = (vd->first_block() + per_row - 1) / per_row;
    const std::uint64_t start = (first_row + w.row) * per_row + w.offset - vd->first_block();
    std::uint64_t count = w.rows * per_row + w.blocks;
    if (count == 0) count = 3 * vd->piece_blocks() + 5;
    ASSERT_LE(start + count, vd->blocks());

    for (const auto& m : members) rig.controller(m)->record_commands(true);
    ASSERT_EQ(vd->write(start, count, true), 0u);
    std::set<Place> with_fua;
    for (const auto& m : members) {
      if (skip.count(m.slot)) continue;
      auto ctl = rig.controller(m);
      ctl->record_commands(false);
      for (const nvme::Sqe& s : ctl->recorded()) {
        if (s.opcode != nvme::OP_WRITE) continue;
        EXPECT_TRUE(s.fua()) << "member " << m.slot << " write of LBA " << s.slba() << "+" << s.blocks()
                             << " without FUA";
        const std::uint64_t per_block = EngineRig::lbas_per_block(m);
        for (std::uint64_t lba = s.slba(); lba < s.slba() + s.blocks(); lba += per_block)
          with_fua.insert({static_cast<std::uint32_t>(m.slot), lba / per_block});
      }
    }
    int missing = 0;
    for (std::uint64_t b = start; b < start + count; ++b) {
      const std::uint64_t g = vd->first_block() + b;
      auto places = testing::data_places(mode, n, g);
      const auto parity = testing::parity_places(mode, n, g);
      places.insert(places.end(), parity.begin(), parity.end());
      for (const auto& p : places) {
        if (skip.count(static_cast<int>(p.member)) || with_fua.count({p.member, p.block}) != 0) continue;
        if (++missing <= 4)
          ADD_FAILURE() << "group block " << g << ": no FUA write of member " << p.member << " block " << p.block;
      }
    }
    EXPECT_EQ(missing, 0);
  }
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, skip), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(, FuaReachesMembers,
                         ::testing::Values(FuaCase{"Raid0Of3", kvapi::DGM_RAID0, 3},
                                           FuaCase{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           FuaCase{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           FuaCase{"Raid5Of3", kvapi::DGM_RAID5, 3},
                                           FuaCase{"Raid5Of5", kvapi::DGM_RAID5, 5},
                                           FuaCase{"Raid6Of4", kvapi::DGM_RAID6, 4},
                                           FuaCase{"Raid6Of6", kvapi::DGM_RAID6, 6},
                                           FuaCase{"Raid1Of3Degraded", kvapi::DGM_RAID1, 3, 0},
                                           FuaCase{"Raid10Of4Degraded", kvapi::DGM_RAID10, 4, 3},
                                           FuaCase{"Raid5Of4Degraded", kvapi::DGM_RAID5, 4, 1},
                                           FuaCase{"Raid6Of5Degraded", kvapi::DGM_RAID6, 5, 2}),
                         [](const ::testing::TestParamInfo<FuaCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
