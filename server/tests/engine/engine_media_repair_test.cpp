// A media error on a RAID5 or RAID6 member is repaired in place: the block is
// rebuilt from the rest of its stripe and written back to the same member,
// which stays in use. The bytes behind the error are replaced with junk
// first, so only a rewrite puts the right ones there: after the transfer that
// met the error, the member's image must hold exactly the block the shadow
// says. Rows: a read of the block, and a write of the other data block of its
// stripe (reconstruct-write reads the bad block to make the new parity).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "kavro/emu/driver/controller_faults.h"
#include "kavro/emu/driver/nvme_io.h"
#include "test_seed.h"

namespace kavro::engine_testing {
namespace {

constexpr std::uint64_t REPAIR_VD_BYTES = 4ull << 20;
constexpr std::uint64_t REPAIR_STRIPE = 10;  // the stripe (member block) of the bad block

enum class Meets { READ, NEIGHBOUR_WRITE };

struct RepairCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  int slot;  // the member whose block is unreadable
  Meets meets;
};

void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class MediaRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(MediaRepair, TheBadBlockIsRebuiltAndWrittenBackWhereItWas) {
  const RepairCase& c = GetParam();
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE(seed_note(seed));
  EngineRig rig(c.members);
  int dg = -1;
  auto vd = rig.group_with_vd(c.mode, c.members, REPAIR_VD_BYTES, seed, dg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);

  // The VD block of stripe REPAIR_STRIPE that lies on the slot, and another data block of that stripe.
  const auto mode = EngineRig::raid_mode(c.mode);
  const auto n = static_cast<std::uint32_t>(c.members);
  const std::uint64_t d = testing::blocks_per_row(mode, n);
  std::uint64_t bad = ~0ull, neighbour = ~0ull;
  for (std::uint64_t g = REPAIR_STRIPE * d; g < (REPAIR_STRIPE + 1) * d; ++g) {
    ASSERT_GE(g, vd->first_block());
    if (static_cast<int>(testing::data_places(mode, n, g)[0].member) == c.slot) bad = g - vd->first_block();
    else neighbour = g - vd->first_block();
  }
  ASSERT_NE(bad, ~0ull) << "the slot holds parity in that stripe";
  ASSERT_NE(neighbour, ~0ull);

  const auto member = rig.members(dg)[c.slot];
  const std::vector<std::uint8_t> junk(ShadowVd::BLOCK, 0xA5);
  ASSERT_EQ(member.image->write(REPAIR_STRIPE * ShadowVd::BLOCK, junk.data(), ShadowVd::BLOCK), 0);
  emu::ControllerFault unreadable;
  unreadable.action = emu::ControllerFault::Action::FAIL;
  unreadable.status = emu::nvme::SC_UNRECOVERED_READ_ERROR;
  unreadable.count = 1;
  unreadable.opcode = emu::nvme::OP_READ;
  unreadable.first_lba = EngineRig::lba(member, REPAIR_STRIPE);
  unreadable.lba_count = EngineRig::lbas_per_block(member);
  rig.controller(member)->inject(unreadable);

  if (c.meets == Meets::READ) {
    EXPECT_EQ(vd->verify(bad, 1), "");
  } else {
    ASSERT_EQ(vd->write(neighbour, 1), 0u);
  }

  std::vector<std::uint8_t> got(ShadowVd::BLOCK);
  ASSERT_EQ(member.image->read(REPAIR_STRIPE * ShadowVd::BLOCK, got.data(), ShadowVd::BLOCK), 0);
  EXPECT_EQ(std::memcmp(got.data(), vd->expected(bad), ShadowVd::BLOCK), 0)
      << "member " << c.slot << " block " << REPAIR_STRIPE << " holds " << ShadowVd::describe(got.data())
      << ", expected " << ShadowVd::describe(vd->expected(bad));

  // A media error is no failure: the member stays.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.pass());
  EXPECT_EQ(rig.pd_state(member.pd_id), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->compare_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(rig.watchdog().fired(), 0);
}

using enum Meets;
INSTANTIATE_TEST_SUITE_P(, MediaRepair,
                         ::testing::Values(RepairCase{"Raid5Of3Read", kvapi::DGM_RAID5, 3, 2, READ},
                                           RepairCase{"Raid5Of5Read", kvapi::DGM_RAID5, 5, 3, READ},
                                           RepairCase{"Raid5Of3NeighbourWrite", kvapi::DGM_RAID5, 3, 0, NEIGHBOUR_WRITE},
                                           RepairCase{"Raid6Of4Read", kvapi::DGM_RAID6, 4, 3, READ},
                                           RepairCase{"Raid6Of6Read", kvapi::DGM_RAID6, 6, 0, READ},
                                           RepairCase{"Raid6Of4NeighbourWrite", kvapi::DGM_RAID6, 4, 0, NEIGHBOUR_WRITE}),
                         [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro::engine_testing
