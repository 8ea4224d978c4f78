/*
 * Checks the life of a drive object: which class the factory picks, how flags turn into a state,
 * and what a state change sends out to the IPC page, events, LED and notices. Most tests build a
 * fake drive, which needs no disk; those on reset use a block drive so that the platform can
 * script the answers. Changes go through bind_dg, set_marker, reset or update_state, and the tests
 * follow them by the returned transition as well as by the doubles' logs. The last test resolves
 * drive identities to a path and type without creating a drive.
 */
#include "kavro/storage/physical_drive.h"

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/storage/disk_drives.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

std::unique_ptr<KavroPhysicalDrive> fake(PdRig& rig, int pd_id, uint32_t flags = 0) {
  return KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(pd_id, kvapi::PDT_FAKE, "kavro.fake:" + std::to_string(pd_id), flags));
}

TEST(PdStateDerivation, FlagTable) {
  using F = kvapi::PhysicalDriveFlag;
  // The rows fix an order of precedence. PDF_DISABLED beats the rest; with PDF_USED an error beats
  // degraded; without it an error beats hotspare, and degraded alone changes nothing.
  struct Case {
    uint32_t flags;
    kvapi::PhysicalDriveState want;
  } cases[] = {
      {0, kvapi::PDS_UNCONFIGURED_GOOD},
      {F::PDF_USED, kvapi::PDS_ONLINE},
      {F::PDF_USED | F::PDF_DEGRADED, kvapi::PDS_REBUILD},
      {F::PDF_USED | F::PDF_ERROR, kvapi::PDS_FAILED},
      {F::PDF_USED | F::PDF_ERROR | F::PDF_DEGRADED, kvapi::PDS_FAILED},
      {F::PDF_DISABLED | F::PDF_USED | F::PDF_ERROR, kvapi::PDS_OFFLINE},
      {F::PDF_ERROR, kvapi::PDS_UNCONFIGURED_BAD},
      {F::PDF_ERROR | F::PDF_HOTSPARE, kvapi::PDS_UNCONFIGURED_BAD},
      {F::PDF_HOTSPARE, kvapi::PDS_HOTSPARE},
      {F::PDF_DEGRADED, kvapi::PDS_UNCONFIGURED_GOOD},
  };
  for (const auto& c : cases) {
    PdRig rig;
    auto pd = fake(rig, 1, c.flags);
    EXPECT_EQ(pd->state(), c.want) << "flags " << c.flags;
  }
}

TEST(PdUpdateState, WritesIpcSlotsEventsLedAndNotices) {
  PdRig rig;
  // Driver number 7 and drive id 3 differ, so the test can tell that IPC slots go by the driver
  // number and events by the drive id.
  rig.platform->next_id = 7;
  auto pd = fake(rig, 3);
  ASSERT_EQ(pd->instance(), 7);
  EXPECT_EQ(rig.ipc->pd_states[7], static_cast<uint32_t>(kvapi::PDS_UNCONFIGURED_GOOD));
  EXPECT_EQ(rig.ipc->pd_rebuild_pos[7], ~0ull);
  // Creating the drive is itself a transition, from "unknown", and stores the first event.
  ASSERT_EQ(rig.events->stored.size(), 1u);
  EXPECT_EQ(rig.events->stored[0].code, 10006);
  EXPECT_EQ(rig.events->stored[0].keys.at("pd_id"), "3");
  EXPECT_EQ(rig.events->stored[0].keys.at("st_old"), "unknown");

  // unconfigured good -> online: into use
  EXPECT_EQ(pd->bind_dg(2, false), PD_TRANSITION_INTO_USE);
  EXPECT_EQ(pd->dg_id(), 2);
  EXPECT_EQ(rig.ipc->pd_states[7], static_cast<uint32_t>(kvapi::PDS_ONLINE));
  EXPECT_EQ(rig.events->stored.back().code, 10004);
  EXPECT_EQ(rig.events->stored.back().keys.at("st_old"), "unconfigured good");
  // repeated call: no change, still a notice
  const size_t notices = rig.notifier->notices.size();
  EXPECT_EQ(pd->update_state(PD_MODE_DERIVE), PD_TRANSITION_NONE);
  EXPECT_EQ(rig.notifier->notices.size(), notices + 1);
  EXPECT_EQ(rig.notifier->notices.back(), std::vector<int>{RESOURCE_KAVRO_PD});
  // online -> rebuild: both in use
  EXPECT_EQ(pd->bind_dg(2, true), PD_TRANSITION_SAME_USE);
  EXPECT_EQ(pd->rebuild_pos(), 0u);
  EXPECT_EQ(rig.ipc->pd_rebuild_pos[7], 0u);
  EXPECT_EQ(rig.events->stored.back().code, 10005);
  // rebuild -> missing: out of use
  EXPECT_EQ(pd->update_state(PD_MODE_MISSING), PD_TRANSITION_OUT_OF_USE);
  EXPECT_EQ(rig.ipc->pd_states[7], static_cast<uint32_t>(kvapi::PDS_MISSING));
  EXPECT_EQ(rig.events->stored.back().code, 10003);
  // mode 0 keeps a missing drive missing, rewrites the slot, records nothing
  const size_t events = rig.events->calls;
  // A value no state should have, to show that the slot is written again although the state did
  // not change.
  rig.ipc->pd_states[7] = 99;
  EXPECT_EQ(pd->update_state(PD_MODE_DERIVE), PD_TRANSITION_NONE);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(rig.ipc->pd_states[7], static_cast<uint32_t>(kvapi::PDS_MISSING));
  EXPECT_EQ(rig.events->calls, static_cast<int>(events));
  // mode 1 derives again
  EXPECT_EQ(pd->update_state(PD_MODE_REDERIVE), PD_TRANSITION_INTO_USE);
  // Rebuild and not online, because the used and degraded flags were kept while the drive was
  // missing.
  EXPECT_EQ(pd->state(), kvapi::PDS_REBUILD);
}

TEST(PdUpdateState, HotspareChangesLedButStoresNoEvent) {
  PdRig rig;
  // A SCSI drive is found by its WWID, and the path that gives needs a size, so both entries are
  // required.
  rig.platform->scsi_paths["naa.01"] = "scsi1";
  rig.platform->add_disk("scsi1", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_SCSI, "naa.01"));
  ASSERT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  const int calls = rig.events->calls;
  rig.led->ops.clear();
  // Setting flags does not change the state by itself; update_state has to be called to derive it.
  // Good and hotspare both count as not in use, hence the same-use result.
  pd->set_flags(pd->flags() | kvapi::PDF_HOTSPARE);
  EXPECT_EQ(pd->update_state(PD_MODE_DERIVE), PD_TRANSITION_SAME_USE);
  EXPECT_EQ(pd->state(), kvapi::PDS_HOTSPARE);
  // Not an event at all: the event store is never asked.
  EXPECT_EQ(rig.events->calls, calls);
  EXPECT_EQ(rig.led->ops, std::vector<std::string>{"update 2"});
  // locating wins over the state pattern
  pd->set_flags(pd->flags() | kvapi::PDF_LOCATING | kvapi::PDF_USED);
  pd->update_state(PD_MODE_DERIVE);
  EXPECT_EQ(rig.led->ops.back(), "locate 1");
}

TEST(PdUpdateState, NoInstanceWritesNoSlot) {
  PdRig rig;
  // Without a driver number the instance is -1, which must not be used as an index into the IPC
  // tables. The zeroed page shows that nothing was written.
  rig.platform->alloc_rc = -5;
  auto pd = fake(rig, 1);
  EXPECT_EQ(pd->instance(), -1);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  IPCPage zero{};
  // memcmp compares padding too, and the braces above need not clear it.
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(rig.ipc.get(), &zero, sizeof(IPCPage)), 0);
}

TEST(PdUpdateState, DriverNumberBeyondTheTablesIsRefused) {
  PdRig rig;
  // The driver hands out 32, the drive refuses it and gives it back with free_id, then behaves as
  // if it had no number at all.
  rig.platform->next_id = 32;
  auto pd = fake(rig, 1);
  EXPECT_EQ(pd->instance(), -1);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(rig.platform->count("free_id 32"), 1u);
  IPCPage zero{};
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(std::memcmp(rig.ipc.get(), &zero, sizeof(IPCPage)), 0);
}

// Return values mix two kinds: a transition when the marker was applied, -1 when it does not fit
// the current state, such as bad twice or online while not offline, and -2 for an unknown marker.
TEST(PdMarkers, Table) {
  PdRig rig;
  auto member = fake(rig, 1);
  member->bind_dg(0, false);
  EXPECT_EQ(member->set_marker(kvapi::PDM_BAD), PD_TRANSITION_OUT_OF_USE);
  EXPECT_EQ(member->state(), kvapi::PDS_FAILED);
  // Marking a group member bad also marks it degraded and restarts the rebuild at 0. Good then
  // clears the error alone, which is why the drive returns to rebuild and not to online.
  EXPECT_TRUE(member->flags() & kvapi::PDF_DEGRADED);
  EXPECT_TRUE(member->flags() & kvapi::PDF_ERROR);
  EXPECT_EQ(member->rebuild_pos(), 0u);
  EXPECT_EQ(member->set_marker(kvapi::PDM_BAD), -1);
  EXPECT_EQ(member->set_marker(5), -2);
  EXPECT_EQ(member->set_marker(kvapi::PDM_GOOD), PD_TRANSITION_INTO_USE);  // back to rebuild
  EXPECT_EQ(member->state(), kvapi::PDS_REBUILD);
  EXPECT_EQ(member->set_marker(kvapi::PDM_GOOD), -1);
  EXPECT_EQ(member->set_marker(kvapi::PDM_ONLINE), -1);
  EXPECT_EQ(member->set_marker(kvapi::PDM_OFFLINE), PD_TRANSITION_OUT_OF_USE);
  EXPECT_EQ(member->state(), kvapi::PDS_OFFLINE);
  EXPECT_EQ(member->set_marker(kvapi::PDM_OFFLINE), -1);
  EXPECT_EQ(member->set_marker(kvapi::PDM_ONLINE), PD_TRANSITION_INTO_USE);

  auto loose = fake(rig, 2);
  EXPECT_EQ(loose->set_marker(kvapi::PDM_BAD), PD_TRANSITION_SAME_USE);
  EXPECT_EQ(loose->state(), kvapi::PDS_UNCONFIGURED_BAD);
  // A drive in no group has no data to rebuild, so bad sets the error flag without the degraded
  // one.
  EXPECT_FALSE(loose->flags() & kvapi::PDF_DEGRADED);
}

// Progress counts only during a rebuild and is mirrored in the IPC slot. When the rebuild is done
// the position goes back to ~0, the value for no rebuild, and the drive is online.
TEST(PdRebuild, ProgressAndDone) {
  PdRig rig;
  auto pd = fake(rig, 1);
  const int inst = pd->instance();
  pd->update_rebuild_progress(100);  // not rebuilding: only logged
  EXPECT_EQ(pd->rebuild_pos(), ~0ull);
  pd->bind_dg(0, true);
  const size_t notices = rig.notifier->notices.size();
  pd->update_rebuild_progress(4096);
  EXPECT_EQ(pd->rebuild_pos(), 4096u);
  EXPECT_EQ(rig.ipc->pd_rebuild_pos[inst], 4096u);
  EXPECT_EQ(rig.notifier->notices.size(), notices + 1);
  pd->rebuild_done();
  EXPECT_EQ(pd->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(rig.ipc->pd_rebuild_pos[inst], ~0ull);
  pd->unbind_dg();
  EXPECT_EQ(pd->dg_id(), -1);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// The result tells whether the drive was in use: false means it was marked, true means it was left
// alone.
TEST(PdDegraded, MarkUnlessInUse) {
  PdRig rig;
  auto pd = fake(rig, 1);
  EXPECT_FALSE(pd->mark_degraded_unless_in_use());
  EXPECT_TRUE(pd->flags() & kvapi::PDF_DEGRADED);
  EXPECT_EQ(pd->rebuild_pos(), 0u);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);  // not derived again
  auto on = fake(rig, 2);
  on->bind_dg(0, false);
  EXPECT_TRUE(on->mark_degraded_unless_in_use());
  EXPECT_FALSE(on->flags() & kvapi::PDF_DEGRADED);
}

TEST(PdReset, BusyThreeTimesEndsMissing) {
  PdRig rig;
  rig.platform->add_disk("/dev/emu0", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(4, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/emu0"));
  ASSERT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  // Three busy answers use up the attempts, so the 0 behind them is not reached. Had a fourth
  // attempt been made, the reset would have succeeded.
  rig.platform->reset_rcs = {-16, -16, -16, 0};
  EXPECT_EQ(pd->reset(), -16);
  EXPECT_EQ(rig.platform->count("blk_reset"), 3u);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(pd->reset(), 0);  // a missing drive is not reset
  EXPECT_EQ(rig.platform->count("blk_reset"), 3u);
}

TEST(PdReset, BusyTwiceThenDone) {
  PdRig rig;
  rig.platform->add_disk("/dev/emu0", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(4, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/emu0"));
  // The list is empty by the third attempt, and an empty list answers 0, so the last attempt
  // allowed succeeds.
  rig.platform->reset_rcs = {-16, -16};
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(rig.platform->count("blk_reset"), 3u);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

TEST(PdReset, ResetAndDisableSayWhatTheyDo) {
  PdRig rig;
  rig.platform->add_disk("/dev/emu0", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(4, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/emu0"));
  kavro::testing::LogCapture log;
  EXPECT_EQ(pd->disable(), 0);
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug Disabling PD4", "debug Disable PD4 done",
                                                   "debug Resetting PD4", "debug Reset PD4 done"}));
  log.clear();
  // An error other than busy is not retried: a second attempt would have found the list empty and
  // returned 0.
  rig.platform->reset_rcs = {-5};
  EXPECT_EQ(pd->reset(), -5);
  EXPECT_TRUE(log.has("error Failed to reset PD4: -5"));
  log.clear();
  // The failed reset left the drive missing, so both calls return 0 without doing anything; the
  // log is what tells this apart from success.
  EXPECT_EQ(pd->reset(), 0);
  EXPECT_EQ(pd->disable(), 0);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug Resetting PD4", "debug Cannot reset missing PD",
                                                   "debug Disabling PD4", "debug Cannot disable missing PD"}));
}

TEST(PdFactory, TypesWithoutAClassGiveNull) {
  PdRig rig;
  for (auto t : {kvapi::PDT_NVME_FABRIC_NS, kvapi::PDT_UNKNOWN}) {
    EXPECT_EQ(KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, t, "x")), nullptr);
  }
  auto odd = pd_conf(1, kvapi::PDT_FAKE, "kavro.fake:1");
  // 42 is no declared type; the factory has to answer null for it instead of picking some class.
  odd.set_pd_type(static_cast<kvapi::PhysicalDriveType>(42));
  EXPECT_EQ(KavroPhysicalDrive::create_drive(rig.ctx(), odd), nullptr);
}

// Other flags pass through unchanged, which the kept PDF_USED shows.
TEST(PdFactory, DoorbellForwardingFlagKeptOnlyForNvmePci) {
  PdRig rig;
  auto pd = fake(rig, 1, kvapi::PDF_DBLFWD | kvapi::PDF_USED);
  EXPECT_EQ(pd->flags(), static_cast<uint32_t>(kvapi::PDF_USED));
}

// The form of the identity picks the way it is resolved: a prefix, a SCSI WWID, an NQN or a
// namespace id. For NVMe the listing supplies the path, and the transport decides between PCI and
// fabric.
TEST(PdResolveGuid, Table) {
  testing::FakePlatform p;
  p.scsi_paths["naa.5000c500a1b2c3d4"] = "\\\\?\\scsi#disk1";
  NvmeSubsysInfo pci;
  pci.nqn = "nqn.2014-08.org.emu:pci1";
  pci.transports = {"pcie"};
  pci.namespaces[1] = {"eui.0001", 1ull << 30, "\\\\?\\disk#pci1"};
  NvmeSubsysInfo tcp;
  tcp.nqn = "nqn.2014-08.org.emu:tcp1";
  tcp.transports = {"tcp"};
  tcp.namespaces[3] = {"eui.0003", 1ull << 30, "\\\\?\\disk#tcp3"};
  // A known subsystem without namespaces has no disk path to offer, so it fails with -2 like an
  // unknown one.
  NvmeSubsysInfo empty;
  empty.nqn = "nqn.2014-08.org.emu:empty";
  empty.transports = {"pcie"};
  p.nvme_list.subsystems = {{pci.nqn, pci}, {tcp.nqn, tcp}, {empty.nqn, empty}};
  // Leads from a namespace id to its subsystem and number: "eui.0003" gives namespace 3 of tcp1,
  // whose path is then returned.
  p.nvme_list.ns_index = {{"eui.0001", {pci.nqn, 1}}, {"eui.0003", {tcp.nqn, 3}}};

  // A type of -1 and a path of "unchanged" mean that the output was not written. The two are
  // independent: an unknown WWID sets the SCSI type but no path, and still returns -2.
  struct Case {
    std::string guid;
    int rc;
    int type;
    std::string path;
  } cases[] = {
      {"kavro.nvmeof:abc", 0, kvapi::PDT_NVME_FABRIC_NS, "unchanged"},
      {"kavro.fake:1", 0, kvapi::PDT_FAKE, "kavrodev:fake"},
      {"kavro.blk:/dev/sdz", 0, kvapi::PDT_GENERIC_BLK, "/dev/sdz"},
      {"naa.5000c500a1b2c3d4", 0, kvapi::PDT_SCSI, "\\\\?\\scsi#disk1"},
      {"t10.unknown", -2, kvapi::PDT_SCSI, "unchanged"},
      {"nqn.2014-08.org.emu:pci1", 0, kvapi::PDT_NVME_PCI, "\\\\?\\disk#pci1"},
      {"nqn.2014-08.org.emu:empty", -2, -1, "unchanged"},
      {"nqn.2014-08.org.emu:none", -2, -1, "unchanged"},
      {"eui.0003", 0, kvapi::PDT_NVME_FABRIC, "\\\\?\\disk#tcp3"},
      {"eui.9999", -2, -1, "unchanged"},
      {"kavro.blk", -2, -1, "unchanged"},  // nine characters: an NVMe identity
  };
  for (const auto& c : cases) {
    // Both start from a marker value in each round, so a leftover from the previous case cannot
    // pass as a result.
    std::string path = "unchanged";
    int type = -1;
    EXPECT_EQ(KavroPhysicalDrive::resolve_pd_guid(p, c.guid, &path, &type, &p.nvme_list), c.rc) << c.guid;
    EXPECT_EQ(type, c.type) << c.guid;
    EXPECT_EQ(path, c.path) << c.guid;
  }
  // Without a listing one is made; its failure is returned.
  p.list_rc = -5;
  std::string path;
  int type = -1;
  EXPECT_EQ(KavroPhysicalDrive::resolve_pd_guid(p, "eui.0003", &path, &type, nullptr), -5);
}

}  // namespace
}  // namespace kavro::storage
