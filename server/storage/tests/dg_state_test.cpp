// The group state from its members per RAID mode, the events of a change, and
// the capacity arithmetic.
#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"

#include <limits>

#include "dg_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::DgRig;

using testing::INCONS;
using testing::INIT;
using testing::RESCUE;
using testing::RESYNC;
using testing::td;

// One row gives the members and flags a group is built with, and the state and flags its first
// derivation must leave behind.
struct StateCase {
  const char* name;
  int mode;
  // The position of a letter is the member's index, which matters for RAID10: "MMOO" loses one
  // side of both pairs and is only degraded, while "MOOM" loses all of pair (0,3) and goes
  // offline. An empty string makes a group without members.
  const char* members;  // O online, M missing, S missing+stale, R rebuilding, F failed
  uint32_t flags;
  // Missing and stale members lead to different ends once too many are out. RAID10 "SOOM" is
  // offline, because one of the lost pair is merely missing and can bring its data back, while
  // "SOOS" is failed, because both copies are out of date.
  int want_state;
  // The whole word is compared, so a row also fixes which bits are dropped. With RESYNC set, RAID1
  // "OM" ends degraded with flags 0, RAID5 "OOOM" goes offline and keeps RESYNC for later, and
  // RAID5 "OOOS" fails and has RESYNC replaced by INCONS.
  uint32_t want_flags;  // flags after the derivation
};

// Member letters and the expected results are worked out by hand from the rules.
const StateCase STATE_CASES[] = {
    // RAID0: any member out is the end of the group's data
    {"raid0 all online", kvapi::DGM_RAID0, "OO", 0, kvapi::DGS_OPTIMAL, 0},
    {"raid0 one missing", kvapi::DGM_RAID0, "OM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid0 one stale", kvapi::DGM_RAID0, "OS", 0, kvapi::DGS_FAILED, INCONS},
    {"raid0 failed member", kvapi::DGM_RAID0, "FO", 0, kvapi::DGS_OFFLINE, 0},
    {"raid0 rescue rebuilding", kvapi::DGM_RAID0, "OR", RESCUE, kvapi::DGS_RESCUE, RESCUE},
    {"raid0 rescue offline", kvapi::DGM_RAID0, "OM", RESCUE, kvapi::DGS_FAILED, RESCUE | INCONS},
    {"raid0 dirty resync keeps state", kvapi::DGM_RAID0, "OO", RESYNC, kvapi::DGS_OPTIMAL, RESYNC},
    // RAID1
    {"raid1 two online", kvapi::DGM_RAID1, "OO", 0, kvapi::DGS_OPTIMAL, 0},
    {"raid1 one missing", kvapi::DGM_RAID1, "OM", 0, kvapi::DGS_DEGRADED, 0},
    {"raid1 one rebuilding", kvapi::DGM_RAID1, "OR", 0, kvapi::DGS_RECOVERY, 0},
    {"raid1 rebuilding first", kvapi::DGM_RAID1, "RO", 0, kvapi::DGS_RECOVERY, 0},
    {"raid1 both stale", kvapi::DGM_RAID1, "SS", 0, kvapi::DGS_FAILED, INCONS},
    {"raid1 both missing", kvapi::DGM_RAID1, "MM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid1 missing and rebuilding", kvapi::DGM_RAID1, "MR", 0, kvapi::DGS_OFFLINE, 0},
    {"raid1 three, one missing", kvapi::DGM_RAID1, "OMO", 0, kvapi::DGS_PARTIALLY_DEGRADED, 0},
    {"raid1 init", kvapi::DGM_RAID1, "OO", INIT, kvapi::DGS_INIT, INIT},
    {"raid1 init stale", kvapi::DGM_RAID1, "OS", INIT, kvapi::DGS_FAILED, INCONS},
    {"raid1 init missing", kvapi::DGM_RAID1, "OM", INIT, kvapi::DGS_OFFLINE, INIT},
    {"raid1 resync", kvapi::DGM_RAID1, "OO", RESYNC, kvapi::DGS_RESYNC, RESYNC},
    {"raid1 resync one missing", kvapi::DGM_RAID1, "OM", RESYNC, kvapi::DGS_DEGRADED, 0},
    {"raid1 resync rebuilding", kvapi::DGM_RAID1, "OR", RESYNC, kvapi::DGS_RESYNC, RESYNC},
    // RAID10: pairs (0,3) and (1,2)
    {"raid10 all online", kvapi::DGM_RAID10, "OOOO", 0, kvapi::DGS_OPTIMAL, 0},
    {"raid10 member 3 missing", kvapi::DGM_RAID10, "OOOM", 0, kvapi::DGS_PARTIALLY_DEGRADED, 0},
    {"raid10 one side of each pair", kvapi::DGM_RAID10, "MMOO", 0, kvapi::DGS_DEGRADED, 0},
    {"raid10 a pair lost", kvapi::DGM_RAID10, "MOOM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid10 a pair lost stale", kvapi::DGM_RAID10, "SOOS", 0, kvapi::DGS_FAILED, INCONS},
    {"raid10 pair lost one stale", kvapi::DGM_RAID10, "SOOM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid10 front rebuilding", kvapi::DGM_RAID10, "ROOO", 0, kvapi::DGS_RECOVERY, 0},
    {"raid10 back rebuilding", kvapi::DGM_RAID10, "OOOR", 0, kvapi::DGS_RECOVERY, 0},
    {"raid10 both sides rebuilding", kvapi::DGM_RAID10, "ROOR", 0, kvapi::DGS_FAILED, INCONS},
    {"raid10 init", kvapi::DGM_RAID10, "OOOO", INIT, kvapi::DGS_INIT, INIT},
    {"raid10 init missing", kvapi::DGM_RAID10, "OOOM", INIT, kvapi::DGS_OFFLINE, INIT},
    {"raid10 init stale", kvapi::DGM_RAID10, "OSOO", INIT, kvapi::DGS_FAILED, INCONS},
    {"raid10 resync degraded", kvapi::DGM_RAID10, "MMOO", RESYNC, kvapi::DGS_DEGRADED, 0},
    {"raid10 resync one pair whole", kvapi::DGM_RAID10, "OOOM", RESYNC, kvapi::DGS_RESYNC, RESYNC},
    {"raid10 rescue front missing", kvapi::DGM_RAID10, "MOOO", RESCUE, kvapi::DGS_RESCUE, RESCUE},
    // RAID5
    {"raid5 all online", kvapi::DGM_RAID5, "OOOO", 0, kvapi::DGS_OPTIMAL, 0},
    {"raid5 one missing", kvapi::DGM_RAID5, "OOOM", 0, kvapi::DGS_DEGRADED, 0},
    {"raid5 one failed", kvapi::DGM_RAID5, "OFOO", 0, kvapi::DGS_DEGRADED, 0},
    {"raid5 two missing", kvapi::DGM_RAID5, "OOMM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid5 two stale", kvapi::DGM_RAID5, "OOSS", 0, kvapi::DGS_FAILED, INCONS},
    {"raid5 rebuilding", kvapi::DGM_RAID5, "OOOR", 0, kvapi::DGS_RECOVERY, 0},
    {"raid5 rebuilding and missing", kvapi::DGM_RAID5, "OORM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid5 init", kvapi::DGM_RAID5, "OOOO", INIT, kvapi::DGS_INIT, INIT},
    {"raid5 init stale", kvapi::DGM_RAID5, "OOOS", INIT, kvapi::DGS_FAILED, INCONS},
    {"raid5 resync missing", kvapi::DGM_RAID5, "OOOM", RESYNC, kvapi::DGS_OFFLINE, RESYNC},
    {"raid5 resync stale", kvapi::DGM_RAID5, "OOOS", RESYNC, kvapi::DGS_FAILED, INCONS},
    {"raid5 resync", kvapi::DGM_RAID5, "OOOO", RESYNC, kvapi::DGS_RESYNC, RESYNC},
    {"raid5 init and resync", kvapi::DGM_RAID5, "OOOO", INIT | RESYNC, kvapi::DGS_FAILED, INCONS},
    {"raid5 rescue rebuilding", kvapi::DGM_RAID5, "OORR", RESCUE, kvapi::DGS_RESCUE, RESCUE},
    // RAID6
    {"raid6 all online", kvapi::DGM_RAID6, "OOOOO", 0, kvapi::DGS_OPTIMAL, 0},
    {"raid6 one missing", kvapi::DGM_RAID6, "OOOOM", 0, kvapi::DGS_PARTIALLY_DEGRADED, 0},
    {"raid6 two missing", kvapi::DGM_RAID6, "OOOMM", 0, kvapi::DGS_DEGRADED, 0},
    {"raid6 three missing", kvapi::DGM_RAID6, "OOMMM", 0, kvapi::DGS_OFFLINE, 0},
    {"raid6 three stale", kvapi::DGM_RAID6, "OOSSS", 0, kvapi::DGS_FAILED, INCONS},
    {"raid6 one rebuilding", kvapi::DGM_RAID6, "ROOOO", 0, kvapi::DGS_RECOVERY, 0},
    {"raid6 rebuilding and missing", kvapi::DGM_RAID6, "ROOOM", 0, kvapi::DGS_RECOVERY, 0},
    // An inconsistent group stays failed until rescued.
    {"inconsistent stays failed", kvapi::DGM_RAID5, "OOOO", INCONS, kvapi::DGS_FAILED, INCONS},
    {"inconsistent rescued", kvapi::DGM_RAID5, "OOOO", INCONS | RESCUE, kvapi::DGS_RESCUE, INCONS | RESCUE},
    {"inconsistent rescue offline", kvapi::DGM_RAID5, "OOMM", INCONS | RESCUE, kvapi::DGS_FAILED, INCONS | RESCUE},
    // No members at all
    {"raid5 without members", kvapi::DGM_RAID5, "", 0, kvapi::DGS_OPTIMAL, 0},
};

// No row calls update_state itself: the constructor already derives the state, and that first
// result is what is compared. Each row gets its own rig, so no drive, event or shared entry
// carries over from the row before.
TEST(DgStateTable, MemberStatesGiveTheGroupState) {
  for (const auto& c : STATE_CASES) {
    DgRig rig;
    auto dg = rig.group(c.mode, c.members, c.flags);
    // The checks do not stop the loop, so the row's name is the only thing that tells which case
    // failed.
    EXPECT_EQ(dg->state, c.want_state) << c.name;
    EXPECT_EQ(dg->flags, c.want_flags) << c.name;
  }
}

// The group is built with a valid mode first, so that there is a derived state to keep when the
// mode then becomes one the code does not know.
TEST(DgStateTable, UnknownModeKeepsTheStoredStateAndFlags) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOO");
  ASSERT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  dg->mode = 9;
  // RESYNC on a RAID5 with all members online would normally give DGS_RESYNC. The state staying
  // optimal therefore shows that nothing was derived, not that the result happened to be the same.
  dg->flags = RESYNC;
  EXPECT_EQ(dg->update_state(), kvapi::DGS_OPTIMAL);
  EXPECT_EQ(dg->flags, RESYNC);
  // An unknown mode has no data drive count, which is reported as -1. The member size must then
  // come out as 0 and not be worked out from that -1.
  EXPECT_EQ(dg->data_drive_count(), -1);
  EXPECT_EQ(dg->member_sectors(), 0u);
}

// Building the group is itself a change, from unknown to optimal, so one event is there before the
// test does anything. Later counts include it.
TEST(DgStateEvents, ChangeRecordsCodeAndOldStateOnce) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  ASSERT_EQ(rig.events->stored.size(), 1u);
  EXPECT_EQ(rig.events->stored[0].code, 20005);
  EXPECT_EQ(rig.events->stored[0].keys.at("dg_id"), "0");
  EXPECT_EQ(rig.events->stored[0].keys.at("st_old"), "unknown");

  // The member is changed first and the group derives afterwards, since the derivation reads the
  // members' current states. The event carries the new state in its code and the old one in its
  // st_old key.
  dg->members[1]->update_state(PD_MODE_MISSING);
  EXPECT_EQ(dg->update_state(), kvapi::DGS_DEGRADED);
  ASSERT_EQ(rig.events->stored.size(), 2u);
  EXPECT_EQ(rig.events->stored[1].code, 20002);
  EXPECT_EQ(rig.events->stored[1].keys.at("st_old"), "optimal");

  // Same state again: nothing recorded.
  EXPECT_EQ(dg->update_state(), kvapi::DGS_DEGRADED);
  // An event is recorded on a change of state, not on each derivation, so calling update_state
  // repeatedly does not fill the event list.
  EXPECT_EQ(rig.events->stored.size(), 2u);
}

// RAID5 survives one member out but not two. Both members go missing before the single derivation,
// so the group steps straight from optimal to offline and one warning must name them both.
TEST(DgStateEvents, GoingOfflineNamesTheMembersNotThereAndTheWayBack) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO");
  // The capture starts after the group is built, so what construction logs stays out of the count
  // and the text.
  kavro::testing::LogCapture log;
  dg->members[1]->update_state(PD_MODE_MISSING);
  dg->members[3]->update_state(PD_MODE_MISSING);
  ASSERT_EQ(dg->update_state(), kvapi::DGS_OFFLINE);
  EXPECT_EQ(log.count("is offline"), 1) << log.text();
  EXPECT_TRUE(log.has("warning DG0 is offline: too few members left, without PD" +
                      std::to_string(dg->members[1]->pd_id()) + " (missing), PD" +
                      std::to_string(dg->members[3]->pd_id()) + " (missing); it comes back when they return"))
      << log.text();
}

// Read-only mode is followed separately from the state: the group stays optimal all through this
// test, and the events after the first come from the flag alone.
TEST(DgStateEvents, ReadOnlyModeChangesAreRecorded) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", kvapi::DGF_READONLY);
  ASSERT_EQ(rig.events->stored.size(), 1u);  // the first state only: a stored mode is no change
  // The flag is changed directly, so the group can only notice by comparing it with the mode it
  // saw last. The cast keeps the inverted mask in the unsigned type of the flags.
  dg->flags &= ~static_cast<uint32_t>(kvapi::DGF_READONLY);
  dg->update_state();
  ASSERT_EQ(rig.events->stored.size(), 2u);
  EXPECT_EQ(rig.events->stored[1].code, 20036);
  // The whole map is compared: a mode change carries the group id and no st_old, because the state
  // did not change.
  EXPECT_EQ(rig.events->stored[1].keys, (std::map<std::string, std::string>{{"dg_id", "0"}}));
  dg->update_state();
  EXPECT_EQ(rig.events->stored.size(), 2u);
  dg->flags |= kvapi::DGF_READONLY;
  // Filling the shared entry notices the mode change too, so the event does not wait for an
  // explicit update_state call.
  dg->fill_ipc_entry();
  ASSERT_EQ(rig.events->stored.size(), 3u);
  EXPECT_EQ(rig.events->stored[2].code, 20035);
  // The staged entry must already show the new mode in its lowest bit after the same call that
  // recorded the event.
  EXPECT_EQ(rig.pds.ipc->dg_staged[0].flags & 1, 1);
}

// Each state with an event has its own code. The unknown state and a number outside the
// enumeration both give -1, which callers can tell from a real code.
TEST(DgStateEvents, EventCodeTable) {
  const std::pair<int, int64_t> codes[] = {
      {kvapi::DGS_FAILED, 20000},   {kvapi::DGS_OFFLINE, 20001},  {kvapi::DGS_DEGRADED, 20002},
      {kvapi::DGS_RESCUE, 20003},   {kvapi::DGS_PARTIALLY_DEGRADED, 20004},
      {kvapi::DGS_OPTIMAL, 20005},  {kvapi::DGS_RECOVERY, 20006}, {kvapi::DGS_INIT, 20007},
      {kvapi::DGS_RESYNC, 20008},   {kvapi::DGS_UNKNOWN, -1},     {42, -1},
  };
  for (auto [state, code] : codes) EXPECT_EQ(dg_state_event_code(state), code) << state;
}

TEST(DgStateEvents, SyncRestartClearedByEveryDerivation) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  dg->sync_restart = true;
  // The members have not changed and the group stays optimal, so the clearing does not depend on a
  // change of state.
  dg->update_state();
  EXPECT_FALSE(dg->sync_restart);
}

// ---- capacity ----

TEST(DgCapacity, DataDrivesAndMemberSectors) {
  // A group block is 4096 bytes, or 8 sectors of 512. The blocks are divided over the data drives
  // and rounded down: RAID5 with four members has 3 data drives, so 1000 blocks give 333 on each
  // member, or 2664 sectors. RAID10 counts all 4 members as data drives, yet each member holds
  // 1000 / 2 * 8 = 4000 sectors, because every block is stored twice.
  struct Case {
    int mode;
    const char* members;
    uint64_t blocks;
    int data;
    uint64_t sectors;
    uint64_t reported;  // without DGF_ZERO_INIT
  } cases[] = {
      {kvapi::DGM_RAID0, "OOO", 1000, 3, 333 * 8, 333 * 8},
      {kvapi::DGM_RAID1, "OO", 1000, 1, 8000, 8000},
      {kvapi::DGM_RAID10, "OOOO", 1000, 4, 4000, 2000},
      {kvapi::DGM_RAID5, "OOOO", 1000, 3, 333 * 8, 333 * 8},
      {kvapi::DGM_RAID6, "OOOOOO", 1000, 4, 2000, 2000},
  };
  for (const auto& c : cases) {
    DgRig rig;
    auto dg = rig.group(c.mode, c.members, 0, c.blocks);
    EXPECT_EQ(dg->data_drive_count(), c.data) << c.mode;
    EXPECT_EQ(dg->member_sectors(), c.sectors) << c.mode;
    EXPECT_EQ(dg->member_sectors_reported(), c.reported) << c.mode;
  }
  DgRig rig;
  // With DGF_ZERO_INIT a RAID10 group reports the full 4000 sectors per member, where the table
  // above expects half of that without the flag.
  auto r10 = rig.group(kvapi::DGM_RAID10, "OOOO", kvapi::DGF_ZERO_INIT, 1000);
  EXPECT_EQ(r10->member_sectors_reported(), 4000u);
}

// The stripe held back is one block for each data drive, so the first free block equals the data
// drive count: 3 for RAID5 with four members, 4 for RAID6 with six.
TEST(DgCapacity, SkipHeadStripeHoldsBackOneStripe) {
  struct Case {
    int mode;
    const char* members;
    uint64_t next;
  } cases[] = {
      {kvapi::DGM_RAID5, "OOOO", 3},
      {kvapi::DGM_RAID1, "OO", 1},
      {kvapi::DGM_RAID0, "OO", 2},
      {kvapi::DGM_RAID10, "OOOO", 4},
      {kvapi::DGM_RAID6, "OOOOOO", 4},
  };
  for (const auto& c : cases) {
    DgRig rig;
    auto dg = rig.group(c.mode, c.members, kvapi::DGF_SKIP_HEAD_STRIPE, 1000);
    EXPECT_EQ(dg->next_free_block, c.next) << c.mode;
    // The held-back blocks come off the free count but not off the group's size: RAID5 has 997
    // free of an unchanged 1000.
    EXPECT_EQ(dg->free_block_num, 1000 - c.next) << c.mode;
    EXPECT_EQ(dg->block_num, 1000u);
  }
  DgRig rig;
  auto plain = rig.group(kvapi::DGM_RAID5, "OOOO", 0, 1000);
  EXPECT_EQ(plain->next_free_block, 0u);
  EXPECT_EQ(plain->free_block_num, 1000u);
}

// Sizes go in as bytes and come out as 4096-byte blocks. With 3 data drives a stripe is 3 blocks:
// 10000 bytes fit in one stripe and give 3, 24576 bytes are exactly two and give 6, and one byte
// more takes a third stripe and gives 9.
TEST(DgCapacity, AlignVdSizeRoundsUpToWholeStripes) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO");  // stripe 12288 bytes
  EXPECT_EQ(dg->align_vd_size(10000), 3u);
  EXPECT_EQ(dg->align_vd_size(24576), 6u);
  EXPECT_EQ(dg->align_vd_size(24577), 9u);
  EXPECT_EQ(dg->align_vd_size(0), 0u);
  // Group id 1 makes the rig number the members from 8, so they do not share ids with those of
  // group 0. The RAID1 stripe is a single block, so rounding is to 4096 bytes.
  auto r1 = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 1);
  EXPECT_EQ(r1->align_vd_size(1), 1u);
  EXPECT_EQ(r1->align_vd_size(8192), 2u);
}

TEST(DgCapacity, AlignVdSizeRefusesSizesWhoseRoundingOverflows) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO");  // stripe 12288 bytes
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Rounding these up would pass 2^64 - 1: never a tiny drive, always "too big".
  EXPECT_EQ(dg->align_vd_size(max), max);
  // The last whole stripe ends at max - 4095, so max - 100 lies past it and has no stripe boundary
  // above it that fits in 64 bits.
  EXPECT_EQ(dg->align_vd_size(max - 100), max);
  // The answer must exceed the free blocks, so that a caller comparing the two turns the request
  // down.
  EXPECT_GT(dg->align_vd_size(max), dg->free_block_num);
  // The largest whole number of stripes still aligns exactly.
  const uint64_t whole = max - max % 12288;
  // max % 12288 = 4095 (2^64 is 4096 more than a multiple of 12288).
  EXPECT_EQ(whole, max - 4095);
  // Adding 12287 before dividing would overflow here although the result itself fits, so the
  // refusal has to depend on the rounded result and not on that sum.
  EXPECT_EQ(dg->align_vd_size(whole), whole / 4096);
  // 5000 bytes less is still inside the last whole stripe, so it rounds up to the same end.
  EXPECT_EQ(dg->align_vd_size(whole - 5000), whole / 4096);
}

// The result says whether running work must be restarted to pick up the new speed. The speed is
// stored either way.
TEST(DgRebuildSpeed, RestartOnlyWhenTheGpuUsesIt) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OR");
  ASSERT_EQ(dg->state, kvapi::DGS_RECOVERY);
  EXPECT_FALSE(dg->set_rebuild_speed(kvapi::RBS_HIGH));  // the stored speed
  // The speed differs from the stored one and a rebuild is running, so a restart is needed.
  EXPECT_TRUE(dg->set_rebuild_speed(kvapi::RBS_LOW));
  EXPECT_EQ(dg->rebuild_speed, kvapi::RBS_LOW);

  auto opt = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 1);
  // The speed changes here as well, but an optimal group has no work running that would use it.
  EXPECT_FALSE(opt->set_rebuild_speed(kvapi::RBS_NORMAL));
  EXPECT_EQ(opt->rebuild_speed, kvapi::RBS_NORMAL);
  // A check running on the group, as the active entry shows it.
  rig.pds.ipc->dg[1].cc_policy = 2;
  // The speed has to differ from the RBS_NORMAL set above, or the call would return false for
  // being no change and say nothing about the check.
  EXPECT_TRUE(opt->set_rebuild_speed(kvapi::RBS_LOW));
}

// The members cover one case each: online, rebuilding, cache off, cache setting unreadable, and
// missing.
TEST(DgFlushVwc, FlushesInUseMembersWithCacheOn) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OROOM");
  td(dg->members[2]).vwc_on = false;
  td(dg->members[3]).vwc_rc = PD_ERR_NOT_SUPPORTED;  // a kind without the setting
  // A member whose cache setting cannot be read is skipped and does not make the flush of the
  // group fail.
  EXPECT_EQ(dg->flush_vwc(), 0);
  const int want[] = {1, 1, 0, 0, 0};  // online and rebuilding with the cache on; never a missing one
  for (int i = 0; i < 5; ++i) EXPECT_EQ(td(dg->members[i]).flushes, want[i]) << i;

  // The member's own code -5 is not passed on: the group answers -1 when a member's flush fails.
  td(dg->members[1]).flush_rc = -5;
  EXPECT_EQ(dg->flush_vwc(), -1);
  EXPECT_EQ(td(dg->members[0]).flushes, 2);  // the others still ran
}

}  // namespace
}  // namespace kavro::storage
