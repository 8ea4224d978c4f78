// Creation with its initialisation decisions, the driver requests, deletion
// and member replacement.
#include <gtest/gtest.h>

#include <cstring>

#include "dg_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::DgRig;
using testing::TestDrive;

using testing::DIRTY;
using testing::INIT;
using testing::RESYNC;
using testing::SKIP;
using testing::td;
using testing::ZERO;

// Fixes the group id, size and rebuild speed, leaving the tests to vary what decides the
// initialisation. The origin defaults to a new request, so a test of a restart has to pass STARTUP
// itself.
std::shared_ptr<KavroDriveGroup> create(DgRig& rig, int mode, PdList members, uint32_t flags, uint64_t sync_pos,
                                        int init_type, DgOrigin origin = DgOrigin::NEW_REQUEST) {
  return KavroDriveGroup::create(0, mode, 1000, std::move(members), rig.pds.ipc.get(), rig.ctx(), flags, 0x41,
                                 sync_pos, init_type, kvapi::RBS_HIGH, origin);
}

// A stored DIRTY flag means the group was not stopped cleanly. The sync position then goes back to
// 0, and a redundant group that is not still initialising also gets RESYNC. A clean group just
// gains DIRTY, as it is now open, and an inconsistent group keeps both its flags and its position.
TEST(DgCreate, FlagDerivationAtStartUp) {
  struct Case {
    const char* name;
    int mode;
    uint32_t flags;
    uint64_t sync_pos;
    uint32_t want_flags;
    uint64_t want_pos;
  } cases[] = {
      {"clean group opens dirty", kvapi::DGM_RAID5, 0, SYNC_POS_DONE, DIRTY, SYNC_POS_DONE},
      {"unclean redundant group resyncs", kvapi::DGM_RAID5, DIRTY, SYNC_POS_DONE, DIRTY | RESYNC, 0},
      {"unclean mirror resyncs", kvapi::DGM_RAID1, DIRTY, 777, DIRTY | RESYNC, 0},
      {"unclean raid0 has nothing to resync", kvapi::DGM_RAID0, DIRTY, SYNC_POS_DONE, DIRTY, 0},
      {"unclean group still initialising", kvapi::DGM_RAID5, DIRTY | INIT, 500, DIRTY | INIT, 0},
      {"inconsistent untouched", kvapi::DGM_RAID5, kvapi::DGF_INCONSISTENT | DIRTY, 123,
       kvapi::DGF_INCONSISTENT | DIRTY, 123},
  };
  for (const auto& c : cases) {
    // A new rig per case keeps drive and entry state from leaking into the next one.
    DgRig rig;
    auto dg = create(rig, c.mode, rig.members("OOO"), c.flags, c.sync_pos, kvapi::DGIT_BACKGROUND, DgOrigin::STARTUP);
    EXPECT_EQ(dg->flags, c.want_flags) << c.name;
    EXPECT_EQ(dg->sync_pos, c.want_pos) << c.name;
  }
}

TEST(DgCreate, QuickInitDeallocatesEveryMemberOfANewGroup) {
  DgRig rig;
  PdList members = rig.members("OOOO");
  auto dg = create(rig, kvapi::DGM_RAID5, members, INIT | SKIP, 0, kvapi::DGIT_DEFAULT);
  // Deallocating the members takes the place of the initialisation: INIT is dropped, the position
  // is done and the group starts out optimal. SKIP is kept.
  for (const auto& m : members) EXPECT_EQ(td(m).deallocs, 1);
  EXPECT_EQ(dg->flags, DIRTY | SKIP);
  EXPECT_EQ(dg->sync_pos, SYNC_POS_DONE);
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
}

// Quick initialisation counts only when the whole group took part. With a missing member INIT
// stays set and the work starts from position 0.
TEST(DgCreate, QuickInitNotDoneWhenAMemberIsNotOnline) {
  DgRig rig;
  PdList members = rig.members("OOOM");
  auto dg = create(rig, kvapi::DGM_RAID5, members, INIT, 0, kvapi::DGIT_DEFAULT);
  EXPECT_EQ(dg->flags, DIRTY | INIT);  // background initialisation, no zero fill
  EXPECT_EQ(dg->sync_pos, 0u);
}

TEST(DgCreate, QuickInitNotDoneWhenADeallocationFails) {
  DgRig rig;
  PdList members = rig.members("OOO");
  // One failing member out of three is enough to fall back to background initialisation.
  td(members[1]).dealloc_rc = -5;
  auto dg = create(rig, kvapi::DGM_RAID5, members, INIT, 0, kvapi::DGIT_DEFAULT);
  EXPECT_EQ(dg->flags, DIRTY | INIT);
  EXPECT_EQ(dg->sync_pos, 0u);
}

TEST(DgCreate, QuickInitNeverRepeatedWhenTheGroupComesBack) {
  // A group made with an initialisation still to run, then stopped uncleanly:
  // its virtual drives may hold data, so a start must never wipe the members.
  DgRig rig;
  PdList members = rig.members("OOOO");
  td(members[0]).dealloc_rc = -5;  // the request's quick initialisation fails
  auto made = create(rig, kvapi::DGM_RAID5, members, INIT, 0, kvapi::DGIT_DEFAULT);
  ASSERT_EQ(made->flags, DIRTY | INIT);
  // Member 0 failed, yet the members after it were tried too, so the count is 1 throughout.
  for (const auto& m : members) ASSERT_EQ(td(m).deallocs, 1);
  // With the fault gone, nothing but the STARTUP origin keeps the next two creations from
  // deallocating again.
  td(members[0]).dealloc_rc = 0;

  // Unclean stop (flags stored with DGF_DIRTY), position reset to 0 on the way back.
  auto again = create(rig, kvapi::DGM_RAID5, members, made->flags, 4096, kvapi::DGIT_DEFAULT, DgOrigin::STARTUP);
  // The counts carry over from the first creation, so a value of 1 means this start added none.
  for (const auto& m : members) EXPECT_EQ(td(m).deallocs, 1) << m->pd_id();
  EXPECT_EQ(again->flags, DIRTY | INIT);
  EXPECT_EQ(again->sync_pos, 0u);
  EXPECT_EQ(again->state, kvapi::DGS_INIT);

  // A clean restart at position 0 (initialisation not yet moved): not wiped either.
  auto clean = create(rig, kvapi::DGM_RAID5, members, INIT, 0, kvapi::DGIT_DEFAULT, DgOrigin::STARTUP);
  for (const auto& m : members) EXPECT_EQ(td(m).deallocs, 1) << m->pd_id();
  // INIT was passed without DIRTY, as after a clean stop; opening the group sets DIRTY again.
  EXPECT_EQ(clean->flags, DIRTY | INIT);
}

// Foreground asks for a zero fill whatever the media, while background and force clean do without
// one even on slow media. Only the default looks at the members: slow media are zero filled,
// others are deallocated, and a failed deallocation leads to background initialisation without a
// zero fill.
TEST(DgCreate, ZeroFillDecisions) {
  struct Case {
    const char* name;
    int init_type;
    bool slow;  // one member is slow media
    bool offline_member;
    uint32_t want_flags;
  } cases[] = {
      {"foreground always zero fills", kvapi::DGIT_FOREGROUND, false, false, DIRTY | INIT | ZERO},
      {"foreground on slow media", kvapi::DGIT_FOREGROUND, true, false, DIRTY | INIT | ZERO},
      {"background never", kvapi::DGIT_BACKGROUND, true, false, DIRTY | INIT},
      {"force clean never", kvapi::DGIT_FORCE_CLEAN, true, false, DIRTY | INIT},
      {"default on slow media", kvapi::DGIT_DEFAULT, true, false, DIRTY | INIT | ZERO},
      {"default after a failed quick init", kvapi::DGIT_DEFAULT, false, true, DIRTY | INIT},
  };
  for (const auto& c : cases) {
    DgRig rig;
    PdList members = rig.members(c.offline_member ? "OOM" : "OOO");
    // One slow member decides for the whole group.
    td(members[0]).slow = c.slow;
    auto dg = create(rig, kvapi::DGM_RAID5, members, INIT, 0, c.init_type);
    EXPECT_EQ(dg->flags, c.want_flags) << c.name;
    // In the last case the members that are online are still deallocated once, although the
    // missing one makes the quick initialisation fail as a whole.
    const bool quick = c.init_type == kvapi::DGIT_DEFAULT && !c.slow;
    for (const auto& m : members)
      EXPECT_EQ(td(m).deallocs, quick && m->state() == kvapi::PDS_ONLINE ? 1 : 0) << c.name;
  }
}

// The drives count their resets, and creating the group must raise that count for the fake and
// SCSI drives but not for the NVMe PCI one.
TEST(DgCreate, ResetsEveryMemberExceptNvmePciDrives) {
  DgRig rig;
  auto nvme = rig.drive(0, kvapi::PDT_NVME_PCI);
  auto fake = rig.drive(1, kvapi::PDT_FAKE);
  auto scsi = rig.drive(2, kvapi::PDT_SCSI);
  for (auto* pd : {nvme.get(), fake.get(), scsi.get()}) pd->bind_dg(0, false);
  create(rig, kvapi::DGM_RAID5, {nvme, fake, scsi}, 0, SYNC_POS_DONE, kvapi::DGIT_DEFAULT);
  EXPECT_EQ(nvme->resets, 0);
  EXPECT_EQ(fake->resets, 1);
  EXPECT_EQ(scsi->resets, 1);
}

TEST(DgCreate, ConstructorFields) {
  DgRig rig;
  auto a = rig.drive(0, kvapi::PDT_NVME_PCI);
  auto b = rig.drive(1, kvapi::PDT_NVME_PCI);
  a->bind_dg(2, false);
  b->bind_dg(2, false);
  // Two members are enough here, because the parity count follows from the mode and not from the
  // number of drives.
  KavroDriveGroup dg(2, kvapi::DGM_RAID6, 5000, {a, b}, rig.pds.ipc.get(), rig.ctx(), 0, 0x77, 12, kvapi::RBS_NORMAL);
  EXPECT_EQ(dg.parity_count, 2);
  EXPECT_TRUE(dg.all_nvme_pci);
  EXPECT_FALSE(dg.any_forced_forwarding);
  // -1 stands for no virtual drive yet, which is also why the full 5000 blocks are free.
  EXPECT_EQ(dg.max_vd_id, -1);
  EXPECT_EQ(dg.free_block_num, 5000u);
  EXPECT_EQ(dg.uuid, 0x77u);
  EXPECT_EQ(dg.sync_pos, 12u);

  // One forced member and one drive of another type are enough to flip the two group-wide flags,
  // though the first member has neither trait.
  b->set_forced_dblfwd(true);
  auto c = rig.drive(3, kvapi::PDT_FAKE);
  KavroDriveGroup mixed(1, kvapi::DGM_RAID5, 5000, {a, b, c}, rig.pds.ipc.get(), rig.ctx(), 0, 1, 0, 1);
  EXPECT_EQ(mixed.parity_count, 1);
  EXPECT_FALSE(mixed.all_nvme_pci);
  EXPECT_TRUE(mixed.any_forced_forwarding);
}

// ---- driver requests ----

TEST(DgDriver, StartStopResetSendTheirRequests) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOO", 0, 123456, 3);
  EXPECT_EQ(dg->start(), 0);
  ASSERT_EQ(rig.driver->dg_payloads.size(), 1u);
  const driver::DgCreatePayload& p = rig.driver->dg_payloads[0];
  // 16 bytes: u64 blocks at 0, u32 id at 8.
  uint8_t bytes[16];
  std::memcpy(bytes, &p, sizeof(bytes));
  // 123456 is 0x1E240, so its little-endian bytes are 40 E2 01. The comparison stops after 12
  // bytes, where the id ends; the remaining four belong to neither field.
  const uint8_t want[12] = {0x40, 0xE2, 0x01, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, want, sizeof(want)), 0);
  EXPECT_EQ(dg->reset(), 0);
  EXPECT_EQ(dg->stop(), 0);
  // The full list is compared, so an extra request or another order would fail too.
  EXPECT_EQ(rig.driver->ops, (std::vector<std::string>{"dg_create 3 123456", "dg_reset 3", "dg_destroy 3"}));
}

// The driver's code is passed on unchanged, and a failed request leaves the state and the members
// of the group as they were.
TEST(DgDriver, FailuresReturnTheDriversCode) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  rig.driver->dg_create_rc = -5;
  rig.driver->dg_destroy_rc = -12;
  rig.driver->dg_reset_rc = -5;
  EXPECT_EQ(dg->start(), -5);
  EXPECT_EQ(dg->stop(), -12);
  EXPECT_EQ(dg->reset(), -5);
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(dg->members.size(), 2u);
}

// ---- deletion and membership ----

TEST(DgMembers, DeleteReleasesMembersAndStagedEntry) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 2);
  // A copy is needed because deletion empties the group's own list, and the drives are inspected
  // afterwards.
  PdList members = dg->members;
  ASSERT_EQ(rig.pds.ipc->dg_staged[2].member_nr, 2);
  dg->delete_dg();
  EXPECT_TRUE(dg->members.empty());
  // A member count of 0 is what marks a staged entry as unused.
  EXPECT_EQ(rig.pds.ipc->dg_staged[2].member_nr, 0);
  for (const auto& m : members) {
    EXPECT_EQ(m->dg_id(), -1);
    EXPECT_EQ(m->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  }
  EXPECT_EQ(rig.cc->cleared, std::vector<int>{2});
  EXPECT_TRUE(rig.driver->ops.empty());  // the service removes it from the driver
}

// delete_dg() gives no result, so a refusal shows only in what stays: the members, their binding,
// the staged entry and the consistency check are untouched.
TEST(DgMembers, DeleteRefusedWhileVirtualDrivesRemain) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO");
  ASSERT_TRUE(dg->create_vd(testing::vd_entry(0, 0, 0, 10)));
  dg->delete_dg();
  EXPECT_EQ(dg->members.size(), 2u);
  EXPECT_EQ(dg->members[0]->dg_id(), 0);
  EXPECT_EQ(rig.pds.ipc->dg_staged[0].member_nr, 2);
  EXPECT_TRUE(rig.cc->cleared.empty());
}

TEST(DgMembers, RemoveThenReplaceRestoresTheOrder) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO");
  PdList before = dg->members;
  auto stranger = rig.drive(20);
  // A drive outside the group gives -2 and must not disturb the list.
  EXPECT_EQ(dg->remove_member(stranger), -2);
  EXPECT_EQ(dg->members, before);

  // The result is the position the drive had, here 1. replace_member() takes that position, so the
  // new drive lands in the same slot and the others keep their order.
  EXPECT_EQ(dg->remove_member(before[1]), 1);
  EXPECT_EQ(dg->members, (PdList{before[0], before[2], before[3]}));
  EXPECT_EQ(before[1]->dg_id(), -1);

  auto fresh = rig.drive(21);
  dg->replace_member(fresh, 1);
  EXPECT_EQ(dg->members, (PdList{before[0], fresh, before[2], before[3]}));
  EXPECT_EQ(fresh->dg_id(), 0);
  // The new member holds none of the group's data, so it is rebuilt from position 0.
  EXPECT_EQ(fresh->state(), kvapi::PDS_REBUILD);
  EXPECT_EQ(fresh->rebuild_pos(), 0u);
  EXPECT_EQ(fresh->resets, 1);

  // Without members the search must end in -2 as well.
  KavroDriveGroup empty(1, kvapi::DGM_RAID1, 10, {}, rig.pds.ipc.get(), rig.ctx(), 0, 1, 0, 1);
  EXPECT_EQ(empty.remove_member(fresh), -2);
}

TEST(DgMembers, ReplaceFailedPdTakesTheSamePosition) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOM");
  PdList before = dg->members;
  auto spare = rig.drive(30);
  // The drive to replace is looked up before the spare is touched, so an unknown one leaves the
  // spare unbound.
  EXPECT_EQ(dg->replace_failed_pd(rig.drive(31), spare), -2);
  EXPECT_EQ(spare->dg_id(), -1);

  EXPECT_EQ(dg->replace_failed_pd(before[2], spare), 0);
  EXPECT_EQ(dg->members, (PdList{before[0], before[1], spare}));
  EXPECT_EQ(spare->state(), kvapi::PDS_REBUILD);
  // The replaced drive is released from the group as the spare takes its slot.
  EXPECT_EQ(before[2]->dg_id(), -1);
}

TEST(DgMembers, ReplaceFailedPdUndoesTheBindingWhenTheSpareFailsItsReset) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOM");
  PdList before = dg->members;
  auto spare = rig.drive(30);
  // The reset fails after the spare was bound, so the binding has to be undone. The failed drive
  // must still be a member afterwards, or the group would be left one short.
  spare->reset_rc = -5;
  EXPECT_EQ(dg->replace_failed_pd(before[2], spare), -5);
  EXPECT_EQ(dg->members, before);
  EXPECT_EQ(spare->dg_id(), -1);
  EXPECT_EQ(before[2]->dg_id(), 0);
}

TEST(DgMembers, FinishSyncEndsRebuildsAndClearsFlags) {
  DgRig rig;
  // The second member is rebuilding. RESYNC and ZERO describe work that ends with the sync and are
  // cleared; SKIP does not and stays.
  auto dg = rig.group(kvapi::DGM_RAID1, "OR", RESYNC | ZERO | SKIP);
  ASSERT_EQ(dg->state, kvapi::DGS_RESYNC);
  dg->sync_pos = 4096;
  dg->finish_sync();
  EXPECT_EQ(dg->sync_pos, SYNC_POS_DONE);
  EXPECT_EQ(dg->flags, SKIP);
  // Finishing the sync also ends the member's rebuild and puts it online.
  EXPECT_EQ(dg->members[1]->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(rig.cc->cleared, std::vector<int>{0});

  auto restart = rig.group(kvapi::DGM_RAID1, "OO", INIT | RESYNC, 1000, 1);
  restart->sync_pos = 0;
  // With a restart pending the position stays at 0 instead of jumping to done, while INIT and
  // RESYNC are cleared all the same.
  restart->sync_restart = true;
  restart->finish_sync();
  EXPECT_EQ(restart->sync_pos, 0u);
  EXPECT_EQ(restart->flags, 0u);
}

TEST(DgMembers, FindPdByInstance) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 1);  // PD ids and driver numbers 8 and 9
  EXPECT_EQ(dg->find_pd_by_instance(9), dg->members[1]);
  // No member has number 5, and the search answers with null rather than an error.
  EXPECT_EQ(dg->find_pd_by_instance(5), nullptr);
}

}  // namespace
}  // namespace kavro::storage
