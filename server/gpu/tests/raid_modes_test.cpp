// The geometry every mode's row gives a group, and where it puts a group block,
// held against layouts worked out by hand from the engine's layout rules
// (RAID0 g % n; RAID1 every member; RAID10 pairs k, n-1-k; RAID5/6
// left-symmetric, P on n-1 - s % n, Q after it, data after the parity).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavro/gpu/engine_budget.h"
#include "kavro/gpu/raid_modes.h"

namespace {

struct GeometryCase {
  const char* name;
  uint16_t mode;
  uint32_t members;
  RaidShape shape;
  uint32_t data;
  uint32_t parity;
  uint32_t copies;
  bool half_sync_units;
  // Where group block `block` lies: member block, and its members (COLUMNS:
  // every copy in copy order; PARITY: the data block's member, then P, then Q).
  uint64_t block;
  uint64_t mblock;
  std::vector<uint32_t> slots;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class RaidGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(RaidGeometry, RowGivesTheShapeAndPlacesBlocksAsWorkedOutByHand) {
  const GeometryCase& c = GetParam();
  const GroupView v = raid_geometry(c.mode, c.members);
  EXPECT_EQ(v.shape, c.shape);
  EXPECT_EQ(v.members, c.members);
  if (c.shape == RaidShape::NONE) {
    EXPECT_EQ(column_layout(c.mode, c.members).width, 0u);
    EXPECT_EQ(parity_shape(c.mode, c.members).d, 0u);
    return;
  }
  EXPECT_EQ(v.data, c.data);
  EXPECT_EQ(v.parity, c.parity);
  EXPECT_EQ(v.copies, c.copies);
  EXPECT_EQ(v.half_sync_units != 0, c.half_sync_units);
  EXPECT_EQ(v.stripe_strips(), c.data + c.parity);
  EXPECT_EQ(c.block / v.data * STRIP_BLOCKS, c.mblock);

  std::vector<uint32_t> slots;
  if (c.shape == RaidShape::COLUMNS) {
    const ColumnLayout l = v.columns();
    const uint32_t column = static_cast<uint32_t>(c.block % l.width);
    for (uint32_t k = 0; k < l.copies; ++k) {
      const uint32_t s = column_copy_slot(l, c.members, column, k);
      slots.push_back(s);
      EXPECT_EQ(column_of_slot(l, c.members, s), column) << "copy " << k;
    }
    EXPECT_EQ(v.parity_shape().d, 0u);
  } else {
    const ParityShape ps = v.parity_shape();
    const uint64_t stripe = c.block / ps.d;
    const uint32_t role = static_cast<uint32_t>(c.block % ps.d);
    slots.push_back(role_member(ps, stripe, role));
    for (uint32_t r = 0; r < ps.red; ++r) slots.push_back(role_member(ps, stripe, ps.d + r));
    // Every member holds exactly one role of the stripe, and member_role undoes role_member.
    for (uint32_t r = 0; r < ps.d + ps.red; ++r) EXPECT_EQ(member_role(ps, stripe, role_member(ps, stripe, r)), r);
    EXPECT_EQ(v.columns().width, 0u);
  }
  EXPECT_EQ(slots, c.slots);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RaidGeometry,
    ::testing::Values(
        // RAID0 of 4: block 6 in column 2, member block 1.
        GeometryCase{"raid0_of_4", DGM_RAID0_VALUE, 4, RaidShape::COLUMNS, 4, 0, 1, false, 6, 1, {2}},
        GeometryCase{"raid0_of_1", DGM_RAID0_VALUE, 1, RaidShape::COLUMNS, 1, 0, 1, false, 5, 5, {0}},
        // RAID1 of 3: block 5 at member block 5 of every member.
        GeometryCase{"raid1_of_3", DGM_RAID1_VALUE, 3, RaidShape::COLUMNS, 1, 0, 3, false, 5, 5, {0, 1, 2}},
        // RAID10 of 6: block 7 in pair 1 (members 1 and 4), member block 2.
        GeometryCase{"raid10_of_6", DGM_RAID10_VALUE, 6, RaidShape::COLUMNS, 3, 0, 2, true, 7, 2, {1, 4}},
        GeometryCase{"raid10_of_2", DGM_RAID10_VALUE, 2, RaidShape::COLUMNS, 1, 0, 2, true, 3, 3, {0, 1}},
        // RAID5 of 3: stripe 1 has P on member 1, data 0 on 2, data 1 on 0;
        // block 2 is data 0 of stripe 1.
        GeometryCase{"raid5_of_3", DGM_RAID5_VALUE, 3, RaidShape::PARITY, 2, 1, 1, false, 2, 1, {2, 1}},
        // RAID5 of 4: block 7 is data 1 of stripe 2: P on 1, data 1 on 3.
        GeometryCase{"raid5_of_4", DGM_RAID5_VALUE, 4, RaidShape::PARITY, 3, 1, 1, false, 7, 2, {3, 1}},
        // RAID6 of 5: block 10 is data 1 of stripe 3: P on 1, Q on 2, data 1 on 4.
        GeometryCase{"raid6_of_5", DGM_RAID6_VALUE, 5, RaidShape::PARITY, 3, 2, 1, false, 10, 3, {4, 1, 2}},
        // RAID6 of 4: block 0 is data 0 of stripe 0: P on 3, Q on 0, data 0 on 1.
        GeometryCase{"raid6_of_4", DGM_RAID6_VALUE, 4, RaidShape::PARITY, 2, 2, 1, false, 0, 0, {1, 3, 0}},
        // Groups the engine does not serve.
        GeometryCase{"raid10_of_3", DGM_RAID10_VALUE, 3, RaidShape::NONE, 0, 0, 0, false, 0, 0, {}},
        GeometryCase{"raid5_of_2", DGM_RAID5_VALUE, 2, RaidShape::NONE, 0, 0, 0, false, 0, 0, {}},
        GeometryCase{"raid6_of_3", DGM_RAID6_VALUE, 3, RaidShape::NONE, 0, 0, 0, false, 0, 0, {}},
        GeometryCase{"no_members", DGM_RAID1_VALUE, 0, RaidShape::NONE, 0, 0, 0, false, 0, 0, {}},
        GeometryCase{"unknown_mode", 0, 4, RaidShape::NONE, 0, 0, 0, false, 0, 0, {}}),
    [](const ::testing::TestParamInfo<GeometryCase>& info) { return std::string(info.param.name); });

}  // namespace
