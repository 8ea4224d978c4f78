// Forced unit access: every member write that a FUA write of a VD causes
// carries FUA too, the parity writes of RAID5 and RAID6 included, for writes
// of one block (read-modify-write), a part of a stripe, a whole stripe, and a
// long write cut into pieces. Every member's controller records the commands
// it fetched during the write; each place where the layout puts a written
// block or its parity must be covered by a recorded FUA write, and no member
// write of it may lack the bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_rig.h"
#include "group_shape.h"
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

class FuaReachesMembers : public ::testing::TestWithParam<GroupShape> {};

TEST_P(FuaReachesMembers, EveryMemberWriteOfAFuaWriteHasFua) {
  const GroupShape& c = GetParam();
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
        if (with_fua.count({p.member, p.block}) != 0) continue;
        if (++missing <= 4)
          ADD_FAILURE() << "group block " << g << ": no FUA write of member " << p.member << " block " << p.block;
      }
    }
    EXPECT_EQ(missing, 0);
  }
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(, FuaReachesMembers,
                         ::testing::Values(GroupShape{"Raid0Of3", kvapi::DGM_RAID0, 3},
                                           GroupShape{"Raid1Of2", kvapi::DGM_RAID1, 2},
                                           GroupShape{"Raid10Of4", kvapi::DGM_RAID10, 4},
                                           GroupShape{"Raid5Of3", kvapi::DGM_RAID5, 3},
                                           GroupShape{"Raid5Of5", kvapi::DGM_RAID5, 5},
                                           GroupShape{"Raid6Of4", kvapi::DGM_RAID6, 4},
                                           GroupShape{"Raid6Of6", kvapi::DGM_RAID6, 6}),
                         shape_name);

}  // namespace
}  // namespace kavro::engine_testing
