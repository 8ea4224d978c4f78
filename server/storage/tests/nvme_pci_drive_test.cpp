/*
 * Exercises the NVMe PCI drive against test doubles for the platform, GPU, LED, IPC page and drive
 * encryption. A test adds an emulated controller to a rig, adjusts its reported values or
 * failures, then builds the drive, which binds and queries that controller during creation.
 * Settings meant to affect creation therefore have to precede make. Results are read from the
 * drive's state and from the operation lists the doubles record, which also pin the order of
 * driver calls.
 */
#include "kavro/storage/nvme_pci_drive.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

// Links the two halves of a test: the controller is registered under this name and the drive's
// configuration entry refers to it.
const std::string NQN = "nqn.2014-08.org.emu:nvme1";

// Goes through the general factory, so creation follows the configured drive type. The static_cast
// is unchecked and relies on PDT_NVME_PCI yielding an NVMePCIDrive; release hands ownership to the
// returned pointer. Callers declare the rig before the drive, so the drive is destroyed first.
std::unique_ptr<NVMePCIDrive> make(PdRig& rig, uint32_t flags = 0, uint64_t restricted = 0, uint32_t timeout = 5000,
                                   const std::string& key = "") {
  auto conf = pd_conf(4, kvapi::PDT_NVME_PCI, NQN, flags, restricted, timeout);
  conf.set_sed_key(key);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), conf);
  return std::unique_ptr<NVMePCIDrive>(static_cast<NVMePCIDrive*>(pd.release()));
}

TEST(NvmePci, BuiltFromItsConfigurationEntry) {
  PdRig rig;
  rig.platform->add_ctrl(NQN, 3);
  auto pd = make(rig);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->instance(), 3);
  // The 14 characters are padded with 26 spaces to 40, the width of the NVMe model number field.
  EXPECT_EQ(pd->model(), std::string("Emu NVMe Model").append(26, ' '));  // kept as reported
  EXPECT_EQ(pd->serial(), "SN01");
  EXPECT_EQ(pd->nr_sects(), 2097152u);
  EXPECT_EQ(pd->nrq(), 16);
  EXPECT_EQ(pd->qlen(), 10);
  EXPECT_EQ(pd->lba_shift(), 9);
  EXPECT_EQ(pd->timeout_ms(), 30000u);
  EXPECT_EQ(pd->get_nsid(), 1u);
  // A packed address holds domain, bus, device and function in one byte each, so 0x00010800 reads
  // as 0000:01:08.0. The LED query below shows the same number in decimal, 67584.
  EXPECT_EQ(pd->slot_bdf(), 0x00010800u);
  EXPECT_EQ(pd->slot_id(), 5);
  EXPECT_EQ(pd->dev_bdf(), 0x00020000u);
  EXPECT_EQ(pd->devpath(), rig.platform->ctrls[NQN].kavro_path);
  EXPECT_EQ(pd->caps(), 0x24u);
  EXPECT_FALSE(pd->dblfwd());
  EXPECT_EQ(pd->get_doorbell_stride(), 8u);
  EXPECT_EQ(pd->get_numa_node(), 1);
  // The shared page is indexed by driver instance, here 3, not by the position in the
  // configuration.
  EXPECT_EQ(rig.ipc->pd_states[3], static_cast<uint32_t>(kvapi::PDS_UNCONFIGURED_GOOD));
  const auto& ops = rig.platform->ops;
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[0], "bind " + NQN);
  EXPECT_EQ(ops[1], "query " + NQN);
  EXPECT_EQ(rig.led->ops.front(), "query_led_reg 67584 -1");
  EXPECT_EQ(packed_bdf_string(0x0101a302), "0001:01:a3.2");
  EXPECT_EQ(packed_bdf_string(0x00010807), "0000:01:08.7");
}

// The expected counts fit one attempt per second of timeout, rounded up, with a minimum of 20:
// 30500 ms gives 31, while 5000 ms and 0 both give 20.
TEST(NvmePci, QueryAttemptsFollowTheTimeout) {
  struct Case {
    uint32_t timeout_ms;
    int attempts;
  } cases[] = {{5000, 20}, {30500, 31}, {0, 20}};
  for (const auto& c : cases) {
    PdRig rig;
    rig.platform->add_ctrl(NQN, 3).query_fails = true;
    auto pd = make(rig, 0, 0, c.timeout_ms);
    EXPECT_EQ(rig.platform->queries, c.attempts) << c.timeout_ms;
    EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
    EXPECT_FALSE(rig.platform->ctrls[NQN].bound);  // handed back to the inbox driver
  }
  PdRig rig;
  // Two not-ready answers followed by a good one make three queries but two sleeps: the wait falls
  // between attempts and does not follow the successful one.
  rig.platform->add_ctrl(NQN, 3).not_ready_answers = 2;
  auto pd = make(rig);
  EXPECT_EQ(rig.platform->queries, 3);
  EXPECT_EQ(rig.platform->sleeps, 2);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// One reported value per case is pushed outside what the drive accepts. The drive object still
// exists and init_drive returns 0, so one unusable drive does not turn into an initialisation
// error; it is marked missing, loses its instance and is unbound.
TEST(NvmePci, LimitFailuresLeaveTheDriveMissingButInitSucceeds) {
  struct Case {
    const char* name;
    void (*apply)(NvmeQueryInfo&);
  } cases[] = {
      {"mdts 31", [](NvmeQueryInfo& q) { q.mdts = 31; }},
      {"mpsmin 1", [](NvmeQueryInfo& q) { q.mpsmin = 1; }},
      {"qlen 7", [](NvmeQueryInfo& q) { q.qlen = 7; }},
      {"3 queues", [](NvmeQueryInfo& q) { q.nrq = 3; }},
      {"lba shift 10", [](NvmeQueryInfo& q) { q.lba_shift = 10; }},
      {"driver number 32", [](NvmeQueryInfo& q) { q.instance = 32; }},
  };
  for (const auto& c : cases) {
    PdRig rig;
    // Changes the controller's answer before make, because the limits are tested on the values
    // returned during creation.
    c.apply(rig.platform->add_ctrl(NQN, 3).info);
    auto pd = make(rig);
    EXPECT_EQ(pd->state(), kvapi::PDS_MISSING) << c.name;
    EXPECT_EQ(pd->instance(), -1) << c.name;
    EXPECT_FALSE(rig.platform->ctrls[NQN].bound) << c.name;
    EXPECT_EQ(pd->init_drive(PD_MODE_REDERIVE), 0) << c.name;
    EXPECT_EQ(pd->state(), kvapi::PDS_MISSING) << c.name;
    IPCPage zero;
    // memset also clears padding, which memcmp compares. The whole page must still be zero, so a
    // rejected drive has published nothing, even after init_drive.
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(rig.ipc.get(), &zero, sizeof(zero)), 0) << c.name;
  }
}

TEST(NvmePci, ReportedValuesAreBounded) {
  PdRig rig;
  // Instance 31 is the highest accepted, since 32 is refused in the limit test, so this drive uses
  // the last per-drive block of the descriptor table.
  auto& q = rig.platform->add_ctrl(NQN, 31).info;
  q.qlen = 16;
  q.nrq = 100;
  q.lba_shift = 12;
  auto pd = make(rig, 0, 1003);
  EXPECT_EQ(pd->qlen(), 15);
  EXPECT_EQ(pd->nrq(), 65);  // a drive has 65 descriptors in the table
  // With 4096-byte blocks a block spans 8 sectors, so the restriction to 1003 sectors is rounded
  // down to 125 * 8 = 1000.
  EXPECT_EQ(pd->nr_sects(), 1000u);
  EXPECT_EQ(pd->lba_shift(), 12);
  std::set<int> set;
  pd->reset_qps(set);
  EXPECT_EQ(set.size(), 65u);
  // Drive 31 starts at 31 * 65 = 2015 and its 65 descriptors end at 2079. Index 2080 belongs to
  // the groups, so a queue count above 65 would overwrite them.
  EXPECT_EQ(*set.begin(), 31 * 65);
  EXPECT_EQ(*set.rbegin(), 2079);
  EXPECT_EQ((*rig.qps)[2080].built, 0xFF);  // the first group descriptor is untouched
}

// Forwarding can come from the configuration flag, the all_auto option, the intel_auto option on a
// Xeon, or the driver. Only the flag and the driver count as forced; the automatic choices enable
// it without that mark.
TEST(NvmePci, DoorbellForwardingChoice) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool all_auto;
    bool intel_auto;
    std::string cpu;
    bool driver_forces;
    bool dblfwd;
    bool forced;
  } cases[] = {
      {"flag", kvapi::PDF_DBLFWD, false, false, "x", false, true, true},
      {"all_auto", 0, true, false, "x", false, true, false},
      {"xeon", 0, false, true, "Intel(R) Xeon(R) Gold", false, true, false},
      {"xeon without option", 0, false, false, "Intel(R) Xeon(R) Gold", false, false, false},
      {"option without xeon", 0, false, true, "AMD EPYC", false, false, false},
      {"driver forces", 0, false, false, "x", true, true, true},
  };
  for (const auto& c : cases) {
    PdRig rig;
    rig.platform->add_ctrl(NQN, 2).info.forced_dblfwd = c.driver_forces ? 1 : 0;
    rig.platform->cpu = c.cpu;
    rig.options->values["all_auto_dblfwd"] = c.all_auto;
    rig.options->values["intel_auto_dblfwd"] = c.intel_auto;
    auto pd = make(rig, c.flags);
    EXPECT_EQ(pd->dblfwd(), c.dblfwd) << c.name;
    EXPECT_EQ(pd->forced_dblfwd(), c.forced) << c.name;
    // Only the configuration flag makes the drive ask the driver for forced kernel memory; a
    // driver that already forces forwarding is not asked.
    EXPECT_EQ(rig.platform->count("forcekmem"), c.flags ? 1u : 0u) << c.name;
    // Forwarded doorbells are packed 4 bytes apart, while direct ones use the 8 bytes of this
    // emulated controller.
    EXPECT_EQ(pd->get_doorbell_stride(), c.dblfwd ? 4u : 8u) << c.name;
  }
}

TEST(NvmePci, SetupDoorbellWithForwarding) {
  PdRig rig;
  rig.platform->add_ctrl(NQN, 2);
  auto pd = make(rig, kvapi::PDF_DBLFWD);
  // Forwarding is set up for a particular group, so calling this before bind_dg takes the drive to
  // missing.
  pd->setup_doorbell();  // no group
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);

  PdRig rig2;
  rig2.platform->add_ctrl(NQN, 2);
  auto member = make(rig2, kvapi::PDF_DBLFWD);
  member->bind_dg(1, false);
  member->setup_doorbell();
  // The recorded numbers are the driver instance, the queue count and the group passed to bind_dg.
  EXPECT_EQ(rig2.platform->count("dblfw_setup 2 16 1"), 1u);
  EXPECT_EQ(member->state(), kvapi::PDS_ONLINE);
  // Repeating the setup with a driver error shows that even an online drive drops to missing when
  // forwarding cannot be established.
  rig2.platform->dblfw_setup_rc = -5;
  member->setup_doorbell();
  EXPECT_EQ(member->state(), kvapi::PDS_MISSING);
}

TEST(NvmePci, SetupDoorbellMapsTheControllerPage) {
  PdRig rig;
  // Without a BAR address there is nothing to map; the call leaves the GPU alone and does not
  // count as a drive failure.
  rig.platform->add_ctrl(NQN, 2).info.bar0 = 0;
  auto nobar = make(rig);
  nobar->setup_doorbell();
  EXPECT_TRUE(rig.gpu->ops.empty());
  EXPECT_EQ(nobar->state(), kvapi::PDS_UNCONFIGURED_GOOD);

  PdRig rig2;
  rig2.platform->add_ctrl(NQN, 2);
  auto pd = make(rig2);
  pd->setup_doorbell();
  pd->setup_doorbell();  // mapped once
  EXPECT_EQ(rig2.gpu->ops, std::vector<std::string>{"map " + std::to_string(0xF0001000ull) + " 4096"});
  // Called after the mapping so that the descriptors are filled with the mapped doorbell
  // addresses.
  std::set<int> set;
  pd->reset_qps(set);
  const NvmeQpDesc& d = (*rig2.qps)[nvme_qp_pd_index(2, 1)];
  // NVMe interleaves the doorbells, submission before completion. For queue 1 and stride 8 the
  // offsets are 2 * 8 = 16 and 3 * 8 = 24, applied alike to the host and GPU bases.
  EXPECT_EQ(d.sq_db_haddr, 0x7000000000ull + 16);  // stride 8
  EXPECT_EQ(d.cq_db_haddr, 0x7000000000ull + 24);
  EXPECT_EQ(d.sq_db_gaddr, 0x8000000000ull + 16);
  pd->clear_doorbell();
  EXPECT_EQ(rig2.gpu->ops.back(), "unmap " + std::to_string(0xF0001000ull) + " 4096");

  PdRig rig3;
  rig3.platform->add_ctrl(NQN, 2);
  // A failed GPU mapping, unlike an absent BAR, makes the drive missing.
  rig3.gpu->fail = true;
  auto bad = make(rig3);
  bad->setup_doorbell();
  EXPECT_EQ(bad->state(), kvapi::PDS_MISSING);
}

TEST(NvmePci, ResetDisableDeallocAndWriteCache) {
  PdRig rig;
  rig.platform->add_ctrl(NQN, 2);
  auto pd = make(rig, kvapi::PDF_DBLFWD | kvapi::PDF_VWC_OFF);
  EXPECT_EQ(rig.platform->count("set_vwc"), 1u);  // kept off at initialisation
  pd->bind_dg(0, false);
  // Drops the operations of creation so that the exact comparison below covers the reset alone.
  rig.platform->ops.clear();
  EXPECT_EQ(pd->reset(), 0);
  // Order matters: forwarding is cleared before the controller reset and set up again after it.
  // The write cache setting is applied last because the drive has to be kept off again after a
  // reset.
  EXPECT_EQ(rig.platform->ops, (std::vector<std::string>{"dblfw_clear 2", "nvme_reset 0 2", "dblfw_setup 2 16 0",
                                                         "set_vwc " + pd->devpath() + " 0"}));
  rig.platform->ops.clear();
  EXPECT_EQ(pd->disable(), 0);
  // Index 1, because another operation is recorded ahead of the disable itself.
  EXPECT_EQ(rig.platform->ops[1], "nvme_disable 2");
  EXPECT_EQ(pd->dealloc(), 0);
  EXPECT_EQ(rig.platform->count("nvme_dealloc 2"), 1u);
  // Starts as true so that the false seen below must have been written by get_vwc.
  bool on = true;
  rig.platform->vwc = false;
  EXPECT_EQ(pd->get_vwc(&on), 0);
  EXPECT_FALSE(on);
  // A failed disable returns the driver's code and marks the drive missing, after which dealloc is
  // refused with an error as well.
  rig.platform->disable_rcs = {-5};
  EXPECT_EQ(pd->disable(), -5);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(pd->dealloc(), -19);

  PdRig rig2;
  // Without capability bits, deallocation and cache control report not supported, yet reading the
  // cache state still succeeds.
  rig2.platform->add_ctrl(NQN, 2).caps = 0;
  auto plain = make(rig2);
  EXPECT_EQ(plain->dealloc(), PD_ERR_NOT_SUPPORTED);
  EXPECT_EQ(plain->disable_vwc(false), PD_ERR_NOT_SUPPORTED);
  EXPECT_EQ(plain->get_vwc(&on), 0);
  EXPECT_FALSE(on);
}

// Walks the full cycle: plugging a present drive or removing a missing one returns PD_ERR_ALREADY.
// Removal resets the instance to -1, and a successful return restores it from the controller.
TEST(NvmePci, HotPlugOnlyBringsBackAMissingDrive) {
  PdRig rig;
  rig.platform->add_ctrl(NQN, 2);
  auto pd = make(rig);
  EXPECT_EQ(pd->hot_plugged(), PD_ERR_ALREADY);
  EXPECT_EQ(pd->hot_removed(), 0);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(pd->instance(), -1);
  EXPECT_EQ(pd->hot_removed(), PD_ERR_ALREADY);
  EXPECT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(pd->instance(), 2);
}

TEST(NvmePci, SelfEncryptingDriveUnlock) {
  {
    PdRig rig;
    rig.platform->add_ctrl(NQN, 2);
    auto pd = make(rig);
    EXPECT_TRUE(rig.sed->ops.empty());  // no key: no discovery
  }
  {
    PdRig rig;
    rig.platform->add_ctrl(NQN, 2);
    auto pd = make(rig, 0, 0, 5000, "secret");
    EXPECT_EQ(rig.sed->ops, (std::vector<std::string>{"discover 2", "unlock 2"}));
    EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  }
  {
    PdRig rig;
    rig.platform->add_ctrl(NQN, 2);
    // A refused unlock leaves the data unreachable, so the drive ends up missing although its
    // query succeeded.
    rig.sed->unlock_rc = -13;
    auto pd = make(rig, 0, 0, 5000, "secret");
    EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  }
  {
    PdRig rig;
    rig.platform->add_ctrl(NQN, 2);
    // Discovery still runs for a keyed drive, but an unlocked one gets no unlock command.
    rig.sed->locked = false;
    auto pd = make(rig, 0, 0, 5000, "secret");
    EXPECT_EQ(rig.sed->ops, std::vector<std::string>{"discover 2"});
  }
}

// A keyed drive that returns after a hot removal comes back locked: it is
// unlocked on its new driver instance, never on the -1 of a missing drive.
TEST(NvmePci, ReturningSelfEncryptingDriveIsUnlockedOnItsNewInstance) {
  PdRig rig;
  auto& c = rig.platform->add_ctrl(NQN, 2);
  auto pd = make(rig, 0, 0, 5000, "secret");
  ASSERT_EQ(pd->hot_removed(), 0);
  // The reference still points at the rig's controller, so the next query reports instance 3 in
  // place of 2.
  c.info.instance = 3;
  rig.sed->ops.clear();
  // Set explicitly so the returning drive is locked whatever state the first unlock left behind.
  rig.sed->locked = true;
  ASSERT_EQ(pd->hot_plugged(), 0);
  EXPECT_EQ(rig.sed->ops, (std::vector<std::string>{"discover 3", "unlock 3"}));
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);

  // A refused unlock leaves it missing, as at start-up.
  ASSERT_EQ(pd->hot_removed(), 0);
  rig.sed->unlock_rc = -13;
  // The unlock error is passed through to the caller, and the instance gained during the attempt
  // is given up again.
  EXPECT_EQ(pd->hot_plugged(), -13);
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  EXPECT_EQ(pd->instance(), -1);
}

TEST(NvmePci, SmartQueryHangingOverSixtySecondsRemovesTheDrive) {
  PdRig rig;
  auto& c = rig.platform->add_ctrl(NQN, 2);
  (void)c;
  // The temperature is a little-endian Kelvin value in bytes 1 and 2: 0x012C is 300, and 300 - 273
  // gives 27 degrees Celsius. It is stored before make so that the first reading finds it.
  rig.platform->smart_log[1] = 0x2C;  // 300 K
  rig.platform->smart_log[2] = 0x01;
  auto pd = make(rig);
  EXPECT_TRUE(pd->smart_valid());
  EXPECT_EQ(pd->temperature(), 27);
  {
    std::unique_lock lock(rig.platform->mu);
    rig.platform->smart_blocks = true;
    // Waits until the SMART thread is really inside the blocked query; moving the clock earlier
    // would time nothing. wait_for gives up the mutex while waiting, and the 30 seconds keep a
    // broken test from hanging.
    ASSERT_TRUE(rig.platform->cv.wait_for(lock, std::chrono::seconds(30), [&] { return rig.platform->smart_entered; }));
  }
  // The limit is exclusive: at exactly 60 seconds the drive stays, and one more second removes it.
  // The fake clock makes this exact without real waiting.
  rig.platform->now_sec += 60;
  EXPECT_FALSE(pd->check_smart());
  EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD);
  rig.platform->now_sec += 1;
  EXPECT_TRUE(pd->check_smart());
  EXPECT_EQ(pd->state(), kvapi::PDS_MISSING);
  {
    std::scoped_lock lock(rig.platform->mu);
    // The blocked query must be let go before the drive is destroyed, since the destructor joins
    // its thread and would otherwise wait forever.
    rig.platform->smart_release = true;
  }
  rig.platform->cv.notify_all();
  pd.reset();  // joins the SMART thread
}

TEST(NvmePci, MetadataThroughDriverInternalIo) {
  PdRig rig;
  rig.platform->add_ctrl(NQN, 2);
  auto pd = make(rig);
  kvapi::KavroConfig conf;
  conf.set_config_epoch(9);
  const std::string bytes = conf.SerializeAsString();
  // The header's CRC and size are computed from the same serialized string that is written, so
  // both arguments have to come from one serialization.
  ASSERT_EQ(pd->write_config_copy(make_meta_header(11, 22, bytes, 0), bytes), 0);
  // nr_sects counts 512-byte units, so the metadata header lands directly behind the last data
  // sector and takes 4096 bytes.
  EXPECT_EQ(rig.platform->count("internal_io 1 " + std::to_string(pd->nr_sects() * 512) + " 4096"), 1u);
  // The arguments are the config epoch, then the high and low UUID halves, the reverse of the low,
  // high order of make_meta_header.
  EXPECT_EQ(pd->check_metadata(9, 22, 11), 0);
  EXPECT_EQ(pd->flush(), 0);
  EXPECT_EQ(rig.platform->count("internal_io 2 0 4096"), 1u);
}

}  // namespace
}  // namespace kavro::storage
