// Forced unit access: every member write that a FUA write of a VD causes
// carries FUA too, the parity writes of RAID5 and RAID6 included, for writes
// of one block (read-modify-write), a part of a stripe, a whole stripe, and a
// long write cut into pieces. Every member's controller records the commands
// it fetched during the write; each place where the layout puts a written
// block or its parity must be covered by a recorded FUA write, and no member
// write of it may lack the bit. Groups with a member failed write the rest of
// each stripe the same way, and so do groups with a member being rebuilt, that
// member included below its rebuild's frontier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "kavro/gpu/ipc_access.h"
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

// Every block of the VD written, 1 MiB a transfer.
void fill_vd(ShadowVd& vd) {
  for (std::uint64_t b = 0; b < vd.blocks(); b += 256)
    ASSERT_EQ(vd.write(b, std::min<std::uint64_t>(256, vd.blocks() - b)), 0u);
}

// How many blocks the write covers.
std::uint64_t fua_write_blocks(const FuaWrite& w, std::uint64_t per_row, const ShadowVd& vd) {
  const std::uint64_t count = w.rows * per_row + w.blocks;
  return count != 0 ? count : 3 * vd.piece_blocks() + 5;
}

// The members' roles beside the layout's, as far as a FUA write's check goes.
struct MemberRoles {
  std::set<int> failed;  // fetch nothing worth looking at
  int rebuilding = -1;   // being rebuilt: its rebuild writes go on beside the write
  bool rebuilt = false;  // the write lies below the rebuilding member's frontier
};

// Writes `w` with FUA, `base_row` rows into the VD, and checks what the members
// fetched meanwhile: each member write of the rows it covers has FUA, and each
// place the layout puts a written block or its parity got such a write. A
// failed member is left out; a member in rebuild must get its places only
// below its frontier, and its rebuild's own writes elsewhere are not the write's.
void check_fua_write(EngineRig& rig, ShadowVd& vd, kvapi::DriveGroupMode group_mode, const FuaWrite& w,
                     std::uint64_t base_row, const std::vector<EngineRig::Member>& members,
                     const MemberRoles& roles) {
  SCOPED_TRACE(w.name);
  const auto mode = EngineRig::raid_mode(group_mode);
  const auto n = static_cast<std::uint32_t>(members.size());
  const std::uint64_t per_row = testing::blocks_per_row(mode, n);
  // VD block of the row's first group block (rows counted from the VD's first whole row).
  const std::uint64_t first_row = (vd.first_block() + per_row - 1) / per_row;
  const std::uint64_t start = (first_row + base_row + w.row) * per_row + w.offset - vd.first_block();
  const std::uint64_t count = fua_write_blocks(w, per_row, vd);
  ASSERT_LE(start + count, vd.blocks());

  std::vector<testing::BlockPlace> wanted;
  for (std::uint64_t b = start; b < start + count; ++b) {
    const std::uint64_t g = vd.first_block() + b;
    auto places = testing::data_places(mode, n, g);
    const auto parity = testing::parity_places(mode, n, g);
    places.insert(places.end(), parity.begin(), parity.end());
    wanted.insert(wanted.end(), places.begin(), places.end());
  }
  std::uint64_t lowest = ~0ull, highest = 0;
  for (const auto& p : wanted) {
    lowest = std::min(lowest, p.block);
    highest = std::max(highest, p.block);
  }

  for (const auto& m : members) rig.controller(m)->record_commands(true);
  ASSERT_EQ(vd.write(start, count, true), 0u);
  std::set<Place> with_fua;
  for (const auto& m : members) {
    if (roles.failed.count(m.slot)) continue;
    auto ctl = rig.controller(m);
    ctl->record_commands(false);
    const std::uint64_t per_block = EngineRig::lbas_per_block(m);
    for (const nvme::Sqe& s : ctl->recorded()) {
      if (s.opcode != nvme::OP_WRITE) continue;
      const std::uint64_t first = s.slba() / per_block, last = (s.slba() + s.blocks() - 1) / per_block;
      if (m.slot == roles.rebuilding && (last < lowest || first > highest)) continue;
      EXPECT_TRUE(s.fua()) << "member " << m.slot << " write of LBA " << s.slba() << "+" << s.blocks()
                           << " without FUA";
      for (std::uint64_t lba = s.slba(); lba < s.slba() + s.blocks(); lba += per_block)
        with_fua.insert({static_cast<std::uint32_t>(m.slot), lba / per_block});
    }
  }
  int missing = 0;
  for (const auto& p : wanted) {
    const int slot = static_cast<int>(p.member);
    if (roles.failed.count(slot) || (slot == roles.rebuilding && !roles.rebuilt)) continue;
    if (with_fua.count({p.member, p.block}) != 0) continue;
    if (++missing <= 4) ADD_FAILURE() << "no FUA write of member " << p.member << " block " << p.block;
  }
  EXPECT_EQ(missing, 0);
}

// Rows the writes of the table reach past the row they are placed at.
std::uint64_t fua_writes_span(kvapi::DriveGroupMode group_mode, int members, const ShadowVd& vd) {
  const std::uint64_t per_row = testing::blocks_per_row(EngineRig::raid_mode(group_mode), members);
  std::uint64_t span = 0;
  for (const FuaWrite& w : FUA_WRITES)
    span = std::max(span, w.row + (w.offset + fua_write_blocks(w, per_row, vd) + per_row - 1) / per_row + 1);
  return span;
}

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
  ASSERT_NO_FATAL_FAILURE(fill_vd(*vd));

  const auto members = rig.members(dg);
  MemberRoles roles;
  if (c.lost >= 0) {
    emu::ControllerFault gone;
    gone.action = emu::ControllerFault::Action::FAIL;
    gone.status = nvme::SC_INTERNAL_ERROR;
    gone.count = 0;
    rig.controller(members[c.lost])->inject(gone);
    ASSERT_EQ(vd->write(0, vd->blocks()), 0u);
    ASSERT_TRUE(rig.settle_pd_state(members[c.lost].pd_id, kvapi::PDS_FAILED));
    roles.failed.insert(c.lost);
  }
  for (const FuaWrite& w : FUA_WRITES)
    ASSERT_NO_FATAL_FAILURE(check_fua_write(rig, *vd, c.mode, w, 0, members, roles));
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd, roles.failed), "");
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

// A member being rebuilt: its rebuild is held in the middle (its write of one
// member block does not complete), and the table's writes go once well below
// the frontier, where the member has been rebuilt and must get its part of
// every write, with FUA, and once well above it, where it need not; every
// member write of them has FUA either way.
struct RebuildFuaCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int target;                        // the member slot being rebuilt
  kvapi::DriveGroupState degraded;  // the group's state with that member out
};

void PrintTo(const RebuildFuaCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t REBUILD_FUA_VD_BYTES = 32ull << 20;
// A background step covers 1 MiB of a member; the writes keep this far from
// the held one, so that no step the rebuild may have under way covers them.
constexpr std::uint64_t STEP_BLOCKS = 256;
constexpr std::uint64_t CLEARANCE = 4 * STEP_BLOCKS;

class FuaReachesARebuildingMember : public ::testing::TestWithParam<RebuildFuaCase> {};

TEST_P(FuaReachesARebuildingMember, EveryMemberWriteBelowAndAboveTheFrontierHasFua) {
  const RebuildFuaCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, REBUILD_FUA_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  const auto members = rig.members(dg);
  const EngineRig::Member& target = members[c.target];
  ASSERT_NO_FATAL_FAILURE(fill_vd(*vd));
  ASSERT_TRUE(rig.edit_pd(target.pd_id, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, c.degraded));
  ASSERT_NO_FATAL_FAILURE(fill_vd(*vd));  // only the rebuild brings this to the target

  // Rows are member blocks. Below: the table's writes from the VD's first row;
  // then the held block; above: the writes again, clear of it.
  const std::uint64_t per_row = testing::blocks_per_row(EngineRig::raid_mode(c.mode), c.members);
  const std::uint64_t first_row = (vd->first_block() + per_row - 1) / per_row;
  const std::uint64_t span = fua_writes_span(c.mode, c.members, *vd);
  const std::uint64_t held = (first_row + span + CLEARANCE + STEP_BLOCKS - 1) / STEP_BLOCKS * STEP_BLOCKS;
  const std::uint64_t above = held + STEP_BLOCKS + CLEARANCE - first_row;
  ASSERT_LE((first_row + above + span) * per_row, vd->first_block() + vd->blocks()) << "the VD is too small";
  auto ctl = rig.controller(target);
  rig.hold_write(target.pd_id, held);
  ASSERT_TRUE(rig.edit_pd(target.pd_id, "marker", "online").ok());
  ASSERT_TRUE(EngineRig::await([&] { return ctl->outstanding() > 0; })) << "the rebuild never reached the held block";

  IPCPage* page = rig.fixture().service().shared_ipc_page();
  auto rebuilding = [&] {
    return ipc_load(page->rebuilding_dg_id) == dg && ipc_load(page->progress_pos) < ipc_load(page->progress_end);
  };
  ASSERT_TRUE(rebuilding());
  EXPECT_EQ(rig.describe_pd(target.pd_id).state(), kvapi::PDS_REBUILD);

  MemberRoles roles;
  roles.rebuilding = c.target;
  roles.rebuilt = true;
  for (const FuaWrite& w : FUA_WRITES)
    ASSERT_NO_FATAL_FAILURE(check_fua_write(rig, *vd, c.mode, w, 0, members, roles));
  roles.rebuilt = false;
  for (const FuaWrite& w : FUA_WRITES)
    ASSERT_NO_FATAL_FAILURE(check_fua_write(rig, *vd, c.mode, w, above, members, roles));
  EXPECT_TRUE(rebuilding()) << "the rebuild ended under a held write";

  EXPECT_EQ(ctl->release_held(), 1);
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    , FuaReachesARebuildingMember,
    ::testing::Values(RebuildFuaCase{"Raid1Of2", kvapi::DGM_RAID1, 2, 1, kvapi::DGS_DEGRADED},
                      RebuildFuaCase{"Raid10Of4", kvapi::DGM_RAID10, 4, 2, kvapi::DGS_PARTIALLY_DEGRADED},
                      RebuildFuaCase{"Raid5Of3", kvapi::DGM_RAID5, 3, 0, kvapi::DGS_DEGRADED},
                      RebuildFuaCase{"Raid5Of4", kvapi::DGM_RAID5, 4, 2, kvapi::DGS_DEGRADED},
                      RebuildFuaCase{"Raid6Of4", kvapi::DGM_RAID6, 4, 3, kvapi::DGS_PARTIALLY_DEGRADED},
                      RebuildFuaCase{"Raid6Of5", kvapi::DGM_RAID6, 5, 1, kvapi::DGS_PARTIALLY_DEGRADED}),
    [](const ::testing::TestParamInfo<RebuildFuaCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
