// The group's staged IPC entry, byte for byte, and its queue-pair descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dg_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::DgRig;
using testing::TestDrive;

// Staged entries start 1152 bytes into the page and take 288 bytes each, so group 1 begins at
// 1440. Raw bytes are compared so that a moved field shows up, which a comparison by field name
// would hide.
std::vector<uint8_t> staged_bytes(const IPCPage& page, int dg, size_t len) {
  const auto* base = reinterpret_cast<const uint8_t*>(&page) + 1152 + 288 * dg;
  return std::vector<uint8_t>(base, base + len);
}

TEST(DgIpcEntry, SampleGroupBytes) {
  DgRig rig;
  auto a = rig.drive(8, kvapi::PDT_NVME_PCI);
  auto b = rig.drive(9, kvapi::PDT_FAKE);
  auto c = rig.drive(10, kvapi::PDT_FAKE);
  a->nsid = 7;
  b->set_forced_dblfwd(true);
  c->slow = true;
  c->set_queue(5, 9);
  for (auto* pd : {a.get(), b.get(), c.get()}) pd->bind_dg(1, false);
  // The drive must go missing before the group is constructed, because the constructor already
  // works out the state and stages the entry that is checked below.
  c->update_state(PD_MODE_MISSING);

  KavroDriveGroup dg(1, kvapi::DGM_RAID5, 0x1234, {a, b, c}, rig.pds.ipc.get(), rig.ctx(),
                     kvapi::DGF_READONLY | kvapi::DGF_ZERO_INIT, 0x99, 0x55, kvapi::RBS_LOW);
  ASSERT_EQ(dg.state, kvapi::DGS_DEGRADED);

  // In the third member row 0x84 is slow (0x80) with type 4, and 0x95 is lba shift 9 in the high
  // half with queue length 5 in the low half, as given to set_queue(5, 9).
  const std::vector<uint8_t> want = {
      0x04, 0x00,              // mode RAID5
      0x03, 0x00,              // state degraded
      0x03,                    // three members
      0x00,                    // no check running
      0x01,                    // read-only
      0x01,                    // zero fill
      0x10,                    // speed 16 while zero filling
      0, 0, 0, 0, 0, 0, 0,     // reserved
      0x34, 0x12, 0, 0, 0, 0, 0, 0,  // blocks
      0x55, 0, 0, 0, 0, 0, 0, 0,     // position
      // instance, state, type | 0x40 forced | 0x80 slow, lba shift << 4 | qlen, nsid
      0x08, 0x01, 0x01, 0xCA, 0x07, 0x00, 0x00, 0x00,
      0x09, 0x01, 0x44, 0xCA, 0x01, 0x00, 0x00, 0x00,
      0x0A, 0x06, 0x84, 0x95, 0x01, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(staged_bytes(*rig.pds.ipc, 1, want.size()), want);
  // The missing member has to be rebuilt when it comes back.
  EXPECT_TRUE(c->flags() & kvapi::PDF_DEGRADED);
  EXPECT_EQ(c->rebuild_pos(), 0u);
  EXPECT_FALSE(a->flags() & kvapi::PDF_DEGRADED);
  // The active entry is the GPU thread's to write.
  EXPECT_EQ(rig.pds.ipc->dg[1].member_nr, 0);
}

TEST(DgIpcEntry, InactiveGroupOnlyMarksTheEntryUnused) {
  DgRig rig;
  auto dg = rig.group(kvapi::DGM_RAID5, "OOOO");
  ASSERT_EQ(rig.pds.ipc->dg_staged[0].member_nr, 4);
  const std::vector<uint8_t> before = staged_bytes(*rig.pds.ipc, 0, 288);

  // RAID5 survives the loss of one member; the second loss takes the group offline.
  dg->members[2]->update_state(PD_MODE_MISSING);
  dg->members[3]->update_state(PD_MODE_MISSING);
  // A position unlike the staged one, so that copying it into the entry would break the comparison
  // below.
  dg->sync_pos = 77;
  dg->fill_ipc_entry();
  ASSERT_EQ(dg->state, kvapi::DGS_OFFLINE);
  std::vector<uint8_t> after = staged_bytes(*rig.pds.ipc, 0, 288);
  EXPECT_EQ(after[4], 0);  // unused
  // With the one byte that may change put back, comparing all 288 bytes proves that nothing else
  // in the entry was written.
  after[4] = before[4];
  EXPECT_EQ(after, before);  // older state, position and member entries kept
  EXPECT_FALSE(dg->members[2]->flags() & kvapi::PDF_DEGRADED);
}

TEST(DgIpcEntry, ConsistencyCheckOnlyForItsGroupWhenHealthy) {
  DgRig rig;
  // A running check of group 1 with auto fix, at position 999. Group 0 is not its target, so its
  // entry must show its own position 5 and no policy.
  rig.cc->task = {true, 1, kvapi::CCP_AUTO_FIX, 999};
  auto g0 = rig.group(kvapi::DGM_RAID1, "OO", 0, 1000, 0);
  g0->sync_pos = 5;
  g0->fill_ipc_entry();
  EXPECT_EQ(rig.pds.ipc->dg_staged[0].cc_policy, 0);
  EXPECT_EQ(rig.pds.ipc->dg_staged[0].sync_pos, 5u);

  // Creating the group stages its entry, so no fill call is needed here. Two good copies are left
  // to compare, and the entry takes its position from the check instead of from the group.
  auto g1 = rig.group(kvapi::DGM_RAID1, "OOM", 0, 1000, 1);  // partially degraded: checked
  EXPECT_EQ(rig.pds.ipc->dg_staged[1].cc_policy, kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(rig.pds.ipc->dg_staged[1].sync_pos, 999u);

  auto g2 = rig.group(kvapi::DGM_RAID1, "OM", 0, 1000, 2);  // degraded: not checked
  // The check is moved to group 2, which has a single good copy and so nothing to compare it with.
  // Its entry keeps the group's own position.
  rig.cc->task.dg_id = 2;
  g2->fill_ipc_entry();
  EXPECT_EQ(rig.pds.ipc->dg_staged[2].cc_policy, 0);
  EXPECT_EQ(rig.pds.ipc->dg_staged[2].sync_pos, SYNC_POS_DONE);

  // The group matches again, but a check that is not running must not leave its policy in the
  // entry.
  rig.cc->task.running = false;
  rig.cc->task.dg_id = 1;
  g1->fill_ipc_entry();
  EXPECT_EQ(rig.pds.ipc->dg_staged[1].cc_policy, 0);
}

// Hands out queue memory made on first use and remembered by name, so the test can ask for the
// same page later and see the addresses and bytes the code under test used. The maps are mutable
// because the overrides are const.
class Pages : public DgQueuePages {
 public:
  mutable std::map<std::string, std::vector<uint8_t>> bufs;
  mutable std::map<std::string, uint64_t> phys;
  DMAAddr page(const std::string& name, size_t size) const {
    auto& b = bufs[name];
    if (b.empty()) {
      // The non-zero fill makes it visible whether the code clears the buffer.
      b.assign(size, 0xAB);
      // bufs already holds the new entry here, so the first page gets 0x5000100000 and later ones
      // follow at steps of 0x100000.
      phys[name] = 0x5000000000ull + bufs.size() * 0x100000;
    }
    // Host, GPU and physical addresses differ, so a descriptor that takes the wrong kind fails the
    // test.
    const uint64_t h = reinterpret_cast<uint64_t>(b.data());
    return DMAAddr{h, h + 0x100000000000ull, phys[name]};
  }
  DMAAddr dg_doorbell_addrs(int dg) const override { return page("db" + std::to_string(dg), 4096); }
  DMAAddr dg_sq_addrs(int dg, int qid) const override {
    return page("sq" + std::to_string(dg) + "." + std::to_string(qid), 65536);
  }
  DMAAddr dg_cq_addrs(int dg, int qid) const override {
    return page("cq" + std::to_string(dg) + "." + std::to_string(qid), 16384);
  }
};

TEST(DgQueuePairs, ResetFillsTheGroupsDescriptors) {
  Pages pages;
  auto table = std::make_unique<NvmeQpTable>();
  // Filling with 0xFF lets the checks at the end tell untouched descriptors from written ones.
  std::memset(table->data(), 0xFF, sizeof(NvmeQpTable));
  std::set<int> set;
  reset_dg_qps(3, pages, set, table.get());
  ASSERT_EQ(set.size(), 128u);
  // Group 3 starts at 2080 + 3 * 128 = 2464, and its 128 descriptors end at 2591.
  EXPECT_EQ(*set.begin(), 2464);
  EXPECT_EQ(*set.rbegin(), 2591);

  const DMAAddr db = pages.dg_doorbell_addrs(3);
  const std::vector<uint8_t>& door = pages.bufs["db3"];
  EXPECT_EQ(std::count(door.begin(), door.end(), 0), 4096);
  // Queue ids start at 1, so queue 5 is at offset 4.
  const NvmeQpDesc& d5 = (*table)[2464 + 4];  // queue 5
  EXPECT_EQ(d5.qid, 5);
  EXPECT_EQ(d5.built, 1);
  // A queue has two doorbells of 4 bytes, submission before completion: queue 5 has them at 5 * 8
  // = 40 and at 44.
  EXPECT_EQ(d5.sq_db_haddr, db.host_addr + 40);
  EXPECT_EQ(d5.cq_db_haddr, db.host_addr + 44);
  EXPECT_EQ(d5.sq_db_gaddr, db.gpu_addr + 40);
  const DMAAddr sq = pages.dg_sq_addrs(3, 5);
  EXPECT_EQ(d5.sq_paddr, sq.phys_addr);
  EXPECT_EQ(d5.sq_haddr, sq.host_addr);
  const std::vector<uint8_t>& sq_buf = pages.bufs["sq3.5"];
  EXPECT_EQ(std::count(sq_buf.begin(), sq_buf.end(), 0), 65536);
  // Drive descriptors and other groups are untouched.
  EXPECT_EQ((*table)[2463].built, 0xFF);
  EXPECT_EQ((*table)[2080].built, 0xFF);
}

}  // namespace
}  // namespace kavro::storage
