// Initialisation and resynchronisation: every init type brings a RAID1, RAID10,
// RAID5 and RAID6 to OPTIMAL with equal copies or correct P/Q; the resync puts
// right members that hold bytes of their own and keeps what VDs write
// meanwhile; a zero-init group reads zeros everywhere; the progress runs in the
// service's units; and a resync that meets a member in rebuild rebuilds it
// without reading its stale blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "bg_checks.h"
#include "bg_rig.h"

namespace kavro::bg_testing {
namespace {

struct InitCase {
  const char* name;
  kvapi::DriveGroupMode mode;
  int members;
  kvapi::DriveGroupInitType init;
  bool initialises;  // the group passes through INIT (else it starts OPTIMAL)
  bool zero;         // zero-init: no VD until it is done
};

class InitTypes : public ::testing::TestWithParam<InitCase> {};

// Before the group exists its members hold bytes of their own where the
// initialisation has to put them right: the second copies of a mirror (the
// resync copies the first over them), every member of a parity group.
void dirty_members(BgRig& rig, const InitCase& c) {
  for (int pd = parity_mode(c.mode) ? 0 : c.members / 2; pd < c.members; ++pd) dirty_member(rig, pd);
}

TEST_P(InitTypes, ReachOptimalWithCorrectRedundancy) {
  const InitCase& c = GetParam();
  BgRig rig(c.members);
  ASSERT_TRUE(rig.add_pds(c.members));
  if (c.initialises) dirty_members(rig, c);
  const int dg = rig.create_group(c.mode, first_pds(c.members), c.init);
  ASSERT_GE(dg, 0);
  if (!c.initialises) {
    EXPECT_EQ(rig.describe_group(dg).state(), kvapi::DGS_OPTIMAL);
  }

  std::unique_ptr<ShadowVd> vd;
  if (!c.zero) {
    // A group that initialises in the background serves its VDs meanwhile:
    // writes made during the resync must survive it.
    const int vd_id = rig.create_vd(dg, 16ull << 20);
    ASSERT_GE(vd_id, 0);
    vd = rig.open_vd(dg, vd_id);
    fill_vd(*vd);
  }
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL))
      << "state " << rig.describe_group(dg).state() << " at " << rig.describe_group(dg).sync_cur_pos() << " of "
      << rig.describe_group(dg).sync_end_pos();

  EXPECT_EQ(check_group(rig, dg), "");
  if (vd) {
    EXPECT_EQ(vd->verify_all(), "");
  }
  if (c.zero) {
    std::vector<std::uint8_t> got(BLOCK);
    const std::vector<std::uint8_t> zeros(BLOCK, 0);
    for (int pd = 0; pd < c.members; ++pd) {
      for (const auto& run : DIRTY_RUNS) {
        ASSERT_EQ(rig.image(pd)->read(run[0] * BLOCK, got.data(), BLOCK), 0);
        EXPECT_EQ(std::memcmp(got.data(), zeros.data(), BLOCK), 0) << "PD" << pd << " member block " << run[0];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Init, InitTypes,
    ::testing::Values(InitCase{"Raid1Background", kvapi::DGM_RAID1, 2, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid1Foreground", kvapi::DGM_RAID1, 2, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid1Default", kvapi::DGM_RAID1, 2, kvapi::DGIT_DEFAULT, false, false},
                      InitCase{"Raid1ForceClean", kvapi::DGM_RAID1, 2, kvapi::DGIT_FORCE_CLEAN, false, false},
                      InitCase{"Raid10Background", kvapi::DGM_RAID10, 4, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid10Foreground", kvapi::DGM_RAID10, 4, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid10Default", kvapi::DGM_RAID10, 4, kvapi::DGIT_DEFAULT, false, false},
                      InitCase{"Raid10ForceClean", kvapi::DGM_RAID10, 4, kvapi::DGIT_FORCE_CLEAN, false, false},
                      InitCase{"Raid5Background", kvapi::DGM_RAID5, 3, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid5Foreground", kvapi::DGM_RAID5, 3, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid5Default", kvapi::DGM_RAID5, 3, kvapi::DGIT_DEFAULT, false, false},
                      InitCase{"Raid5ForceClean", kvapi::DGM_RAID5, 3, kvapi::DGIT_FORCE_CLEAN, false, false},
                      InitCase{"Raid5FourForeground", kvapi::DGM_RAID5, 4, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid6Background", kvapi::DGM_RAID6, 4, kvapi::DGIT_BACKGROUND, true, false},
                      InitCase{"Raid6Foreground", kvapi::DGM_RAID6, 4, kvapi::DGIT_FOREGROUND, true, true},
                      InitCase{"Raid6Default", kvapi::DGM_RAID6, 4, kvapi::DGIT_DEFAULT, false, false},
                      InitCase{"Raid6ForceClean", kvapi::DGM_RAID6, 4, kvapi::DGIT_FORCE_CLEAN, false, false},
                      InitCase{"Raid6FiveForeground", kvapi::DGM_RAID6, 5, kvapi::DGIT_FOREGROUND, true, true}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

// RAID10 without zero-init counts its sync in half member sectors: position p
// covers member sectors [0, 2p), and the end is half the member sectors.
TEST(InitProgress, Raid10BackgroundRunsFromZeroToTheEndInHalfSectors) {
  BgRig rig(4);
  ASSERT_TRUE(rig.add_pds(4));
  // The resync writes pair 0's second copy (PD3); its write of member block
  // 4096 is held, so the job waits there with 4096 blocks done.
  constexpr std::uint64_t HELD_BLOCK = 4096;
  auto target = rig.controller(3);
  ASSERT_TRUE(target);
  rig.hold_write(3, HELD_BLOCK);

  const int dg = rig.create_group(kvapi::DGM_RAID10, {0, 1, 2, 3}, kvapi::DGIT_BACKGROUND);
  ASSERT_GE(dg, 0);
  ASSERT_TRUE(BgRig::await([&] { return target->outstanding() > 0; })) << "the resync never reached the held block";
  const auto first = rig.describe_group(dg);
  const std::uint64_t end = first.block_num() / 2 * 8 / 2;
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_group(dg).sync_cur_pos() == HELD_BLOCK * 8 / 2; }))
      << "position " << rig.describe_group(dg).sync_cur_pos();
  const auto mid = rig.describe_group(dg);
  EXPECT_EQ(mid.state(), kvapi::DGS_INIT);
  EXPECT_EQ(mid.sync_end_pos(), end);
  EXPECT_EQ(mid.rebuilding_dg_id(), dg);

  target->clear_faults();
  EXPECT_EQ(target->release_held(), 1);
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL));
  EXPECT_EQ(rig.check_mirrors(dg, first.block_num() / 2), "");
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

// A service that ends while a mirror member is in rebuild, without its clean
// stop, comes back with the group dirty: it resyncs with the member still in
// rebuild. PD1 missed the second write of every VD block while it was out, and
// its rebuild stopped at member block 2048 (the source could not give that
// block), so from there up it holds the first write. The resync, held on its
// write of member block 4096 to PD1, must serve every read from the copy that
// holds the second write; once it ends PD1 is declared rebuilt and every copy
// holds what was written.
TEST(ResyncOverRebuild, RebuildsTheMemberAndNeverReadsItsStaleBlocks) {
  constexpr std::uint64_t REBUILD_STOP = 2048;
  constexpr std::uint64_t RESYNC_HELD = 4096;
  BgRig rig(2);
  int dg = -1;
  auto vd = rig.group_with_vd(kvapi::DGM_RAID1, 2, 24ull << 20, dg);
  ASSERT_TRUE(vd);
  ASSERT_GT(vd->first_block() + vd->blocks(), RESYNC_HELD + 1024) << "the VD must reach past the held block";
  fill_vd(*vd);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "offline").ok());
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_DEGRADED));
  fill_vd(*vd);

  rig.fail_reads(0, REBUILD_STOP);
  ASSERT_TRUE(rig.edit_pd(1, "marker", "online").ok());
  ASSERT_TRUE(rig.pass_until([&] { return rig.describe_pd(1).rebuild_cur_pos() == REBUILD_STOP * 8; }))
      << "rebuild position " << rig.describe_pd(1).rebuild_cur_pos();
  ASSERT_EQ(rig.describe_pd(1).state(), kvapi::PDS_REBUILD);
  rig.controller(0)->clear_faults();
  rig.hold_write(1, RESYNC_HELD);

  // What a service ended now leaves: its configuration as last saved, with the
  // group still marked dirty (only the clean stop clears that).
  const std::string path = rig.fixture().config_path();
  const std::string last_saved = read_file(path);
  ASSERT_FALSE(last_saved.empty());
  rig.fixture().stop();
  ASSERT_TRUE(write_file(path, last_saved));
  ASSERT_EQ(rig.fixture().start(), 0);
  ASSERT_TRUE(BgRig::await([&] { return rig.controller(1) && rig.controller(1)->outstanding() > 0; }))
      << "the resync never reached the held block";
  ASSERT_EQ(rig.describe_group(dg).state(), kvapi::DGS_RESYNC);
  ASSERT_EQ(rig.describe_pd(1).state(), kvapi::PDS_REBUILD);

  // PD1 still holds the first write up there, so a read served from it shows.
  const std::uint64_t stale_block = RESYNC_HELD + 512;
  std::vector<std::uint8_t> got(BLOCK);
  ASSERT_EQ(rig.image(1)->read(stale_block * BLOCK, got.data(), BLOCK), 0);
  ASSERT_NE(got, vd->expected(stale_block - vd->first_block()));

  // Mid-resync: writes on both sides of its frontier (clear of the held copy
  // range), then every block read back.
  ASSERT_EQ(vd->write(64, 64), 0u);
  ASSERT_EQ(vd->write(RESYNC_HELD + 1024 - vd->first_block(), 64), 0u);
  EXPECT_EQ(vd->verify_all(), "") << "a read during the resync";

  auto member = rig.controller(1);
  member->clear_faults();
  EXPECT_EQ(member->release_held(), 1);
  ASSERT_TRUE(rig.reach_state(dg, kvapi::DGS_OPTIMAL)) << "state " << rig.describe_group(dg).state();
  EXPECT_EQ(rig.describe_pd(1).state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(vd->verify_all(), "");
  EXPECT_EQ(rig.check_members(dg, *vd), "");
  EXPECT_EQ(rig.check_mirrors(dg, rig.describe_group(dg).block_num()), "");
}

}  // namespace
}  // namespace kavro::bg_testing
