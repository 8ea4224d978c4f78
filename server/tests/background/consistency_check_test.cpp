// Consistency checks of mirrors with copies corrupted behind the engine's back:
// stop-on-error reports the first mismatch (at its group block, as the service
// turns it into a VD offset) and stops; auto-fix repairs every mismatch from
// the first copy, and a second check finds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bg_checks.h"
#include "kavro/emu/driver/controller_faults.h"
#include "bg_rig.h"

namespace kavro::bg_testing {
namespace {

struct CheckCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  kvapi::CCPolicy policy;
};

class ConsistencyCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConsistencyCheck, ReportsOrRepairsCorruptedCopies) {
  const CheckCase& c = GetParam();
  BgRig rig(c.members);
  ASSERT_TRUE(rig.add_pds(c.members));
  std::vector<std::uint32_t> pds;
  for (int i = 0; i < c.members; ++i) pds.push_back(static_cast<std::uint32_t>(i));
  const int dg = rig.create_group(c.mode, pds);
  ASSERT_GE(dg, 0);
  const int vd_id = rig.create_vd(dg, 8ull << 20);
  ASSERT_GE(vd_id, 0);
  auto vd = rig.open_vd(dg, vd_id);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);

  // Two VD blocks on the last member, the second copy of their column
  // (RAID10: pair 0, so an even group block; member block g / pairs).
  const auto n = static_cast<std::uint64_t>(c.members);
  const std::uint64_t pairs = c.mode == kvapi::DGM_RAID10 ? n / 2 : 1;
  const int copy = c.members - 1;
  std::vector<std::uint64_t> corrupted;
  for (std::uint64_t want : {100ull, 1500ull}) {
    std::uint64_t v = want;
    while ((vd->first_block() + v) % pairs != 0) ++v;
    corrupted.push_back(v);
    const std::uint64_t member_block = (vd->first_block() + v) / pairs;
    ASSERT_EQ(rig.controller(copy)->flip_bytes(member_block * BLOCK + 64, 16), 0);
  }
  ASSERT_NE(rig.check_mirrors(dg, 4096), "") << "the corruption did not reach the image";

  start_check(rig, dg, c.policy);
  ASSERT_TRUE(rig.pass_until([&] { return !check_running(rig); })) << "the check never ended";
  const auto first = events(rig);
  if (c.policy == kvapi::CCP_STOP_ON_ERROR) {
    EXPECT_EQ(offsets_of(first, EV_CC_VD_FOUND), std::vector<std::string>{std::to_string(corrupted[0])});
    EXPECT_EQ(count_of(first, EV_CC_VD_FIXED), 0);
    EXPECT_EQ(count_of(first, EV_CC_STOPPED_ON_ERROR), 1);
    EXPECT_EQ(count_of(first, EV_CC_COMPLETED), 0);
    EXPECT_NE(rig.check_mirrors(dg, 4096), "") << "a stop-on-error check repaired";
    return;
  }
  EXPECT_EQ(offsets_of(first, EV_CC_VD_FIXED),
            (std::vector<std::string>{std::to_string(corrupted[0]), std::to_string(corrupted[1])}));
  EXPECT_EQ(count_of(first, EV_CC_VD_FOUND), 0);
  EXPECT_EQ(count_of(first, EV_CC_COMPLETED), 1);
  EXPECT_EQ(rig.check_mirrors(dg, 4096), "");
  EXPECT_EQ(vd->verify_all(), "");

  start_check(rig, dg, c.policy);
  ASSERT_TRUE(rig.pass_until([&] { return !check_running(rig); })) << "the second check never ended";
  const auto second = events(rig);
  EXPECT_EQ(count_of(second, EV_CC_VD_FIXED), 2) << "the second check repaired again";
  EXPECT_EQ(count_of(second, EV_CC_VD_FOUND), 0);
  EXPECT_EQ(count_of(second, EV_CC_COMPLETED), 2);
}

INSTANTIATE_TEST_SUITE_P(
    ConsistencyCheck, ConsistencyCheck,
    ::testing::Values(CheckCase{"Raid1StopOnError", kvapi::DGM_RAID1, 2, kvapi::CCP_STOP_ON_ERROR},
                      CheckCase{"Raid1AutoFix", kvapi::DGM_RAID1, 2, kvapi::CCP_AUTO_FIX},
                      CheckCase{"Raid10StopOnError", kvapi::DGM_RAID10, 4, kvapi::CCP_STOP_ON_ERROR},
                      CheckCase{"Raid10AutoFix", kvapi::DGM_RAID10, 4, kvapi::CCP_AUTO_FIX}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// Media errors met by a background job count toward failing the member as the
// foreground's do: past the limit (8), the member fails; every block still
// reads back from the other copy.
TEST(ConsistencyCheckMediaErrors, FailTheMemberAtTheLimit) {
  BgRig rig(2);
  int dg = -1;
  auto vd = raid1_pair_with_vd(rig, dg);
  ASSERT_TRUE(vd);
  ASSERT_EQ(vd->write(0, vd->blocks()), 0u);

  // Every read of member 1's first 16 chunks (32 blocks each) fails with an
  // unrecovered read error: 16 media errors for the check to meet, one a chunk.
  emu::ControllerFault media;
  media.opcode = 0x02;
  media.status = 0x0281;  // media errors type, unrecovered read error
  media.count = 0;
  media.first_lba = rig.lba(1, 0);
  media.lba_count = rig.lba(1, 16 * 32);
  rig.controller(1)->inject(media);

  start_check(rig, dg, kvapi::CCP_AUTO_FIX);
  ASSERT_TRUE(rig.pass_until([&] { return !check_running(rig); })) << "the check never ended";
  EXPECT_TRUE(rig.settle_pd_state(1, kvapi::PDS_FAILED)) << "member 1 is " << rig.pd_state(1);
  EXPECT_EQ(rig.pd_state(0), kvapi::PDS_ONLINE);
  rig.controller(1)->clear_faults();
  EXPECT_EQ(vd->verify_all(), "");
}

}  // namespace
}  // namespace kavro::bg_testing
