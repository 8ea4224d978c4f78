// The shared layouts are read by the kernel driver and the GPU program byte by
// byte; these tests check the fields land on the bytes the other parties read.
#include <gtest/gtest.h>

#include <cstring>

#include "kavro/gpu/dma_pool.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavro/gpu/nvme_qp_table.h"

namespace {

// Builds the value byte by byte, lowest address least significant, so a field is checked without
// naming it and at offsets that are not aligned to its width. The width may be at most 8, since a
// larger one would shift past 64 bits, and off plus width must stay inside the object because
// nothing checks it.
template <typename T>
uint64_t read_le(const void* base, size_t off, size_t width) {
  const auto* p = static_cast<const uint8_t*>(base) + off;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Setting the last element of an array also pins its length and element size: pd_states[31] is
// expected at 2320 + 31 * 4 = 2444, so it ends at 2448, exactly where pd_rebuild_pos starts.
TEST(IpcLayout, PageFieldsLandOnTheirBytes) {
  IPCPage page;
  std::memset(&page, 0, sizeof(page));
  page.req_version = 0x1122334455667788ull;
  page.run_version = 7;
  page.pd_states[31] = 6;
  page.pd_rebuild_pos[0] = ~0ull;
  page.rebuild_pd_list[31] = 0x1F;
  page.progress_pos = 0xAABB;
  page.progress_end = 0xCCDD;
  // read_le does not sign-extend, so a two-byte -1 comes back as 0xFFFF.
  page.rebuilding_dg_id = -1;
  page.cc_event_flag = 1;
  page.rebuild_pd_nr = 3;
  page.primary_warp_stamp[2][11] = 0xDEAD;
  page.secondary_warp_stamp[2][31] = 0xBEEF;
  page.primary_block_flag[2] = 1;
  // The flag index is flat while the stamps have two dimensions: row 2, column 31 of the stamps is
  // 2 * 32 + 31 = 95 here.
  page.secondary_warp_flag[95] = 1;
  page.primary_block_nr = 3;
  page.pd_dma_errors[7] = 5;
  page.gpu_assert = 1;
  page.assert_handled = 1;

  struct Case { size_t off; size_t width; uint64_t want; };
  const Case cases[] = {
      {2304, 8, 0x1122334455667788ull},
      {2312, 8, 7},
      {2320 + 31 * 4, 4, 6},
      {2448, 8, ~0ull},
      {2704 + 31, 1, 0x1F},
      {2736, 8, 0xAABB},
      {2744, 8, 0xCCDD},
      {2752, 2, 0xFFFF},
      {2754, 2, 1},
      {2756, 4, 3},
      {2760 + (2 * 12 + 11) * 4, 4, 0xDEAD},  // last primary stamp ends at 2904
      {2904 + (2 * 32 + 31) * 4, 4, 0xBEEF},  // last secondary stamp ends at 3288
      {3288 + 2, 1, 1},
      {3291 + 95, 1, 1},
      {3388, 4, 3},
      {3392 + 7 * 4, 4, 5},
      {3520, 4, 1},
      {3524, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_le<uint64_t>(&page, c.off, c.width), c.want) << "offset " << c.off;
  }
}

// An entry is a 32-byte header followed by 32 members of 8 bytes, 288 in total. Using the last
// entry and its last member makes a size error anywhere before them show up as a shifted offset.
TEST(IpcLayout, DriveGroupEntryBytes) {
  IPCPage page;
  std::memset(&page, 0, sizeof(page));
  IPCDriveGroup& g = page.dg_staged[3];
  g.mode = 5;
  g.state = 2;
  g.member_nr = 4;
  g.cc_policy = 2;
  g.flags = IPC_DG_FLAG_READONLY;
  g.zero_init = 1;
  g.rebuild_speed = 16;
  g.blocks = 0x0102030405060708ull;
  g.sync_pos = 99;
  // The values are given in declaration order, so reordering the fields of IPCMember breaks the
  // byte checks below.
  g.members[31] = IPCMember{31, 1, ipc_member_type_flags(1, true, true), ipc_member_qd_lba(9, 12), 0x12345678};

  const size_t base = 1152 + 3 * 288;
  EXPECT_EQ(read_le<uint64_t>(&page, base + 0, 2), 5u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 2, 2), 2u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 4, 1), 4u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 5, 1), 2u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 6, 1), 1u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 7, 1), 1u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 8, 1), 16u);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 16, 8), 0x0102030405060708ull);
  EXPECT_EQ(read_le<uint64_t>(&page, base + 24, 8), 99u);
  // The last member starts at 2016 + 32 + 248 = 2296, and its 8 bytes close the entry at 2304.
  const size_t m = base + 32 + 31 * 8;
  EXPECT_EQ(read_le<uint64_t>(&page, m + 0, 1), 31u);
  EXPECT_EQ(read_le<uint64_t>(&page, m + 1, 1), 1u);
  EXPECT_EQ(read_le<uint64_t>(&page, m + 2, 1), 0xC1u);  // NVMe PCI, forced forwarding, no dealloc
  EXPECT_EQ(read_le<uint64_t>(&page, m + 3, 1), 0xC9u);
  EXPECT_EQ(read_le<uint64_t>(&page, m + 4, 4), 0x12345678u);
  EXPECT_EQ(base + 288, 2304u);  // dg_staged[3] ends where req_version begins
}

TEST(IpcLayout, MemberPackingOfQueueDepthAndLbaShift) {
  // Queue depth 512 (log2 9) and LBA shift 12 give 0xC9; 2^15 and 9 give 0x9F.
  EXPECT_EQ(ipc_member_qd_lba(9, 12), 0xC9);
  // 15 is the largest value the low four bits can hold; the shift takes the high four.
  EXPECT_EQ(ipc_member_qd_lba(15, 9), 0x9F);
  EXPECT_EQ(ipc_member_type_flags(3, false, false), 0x03);
  EXPECT_EQ(ipc_member_type_flags(5, false, true), 0x85);
  // The second argument sets 0x40 and the third 0x80, on top of the type in the low bits.
  EXPECT_EQ(ipc_member_type_flags(6, true, false), 0x46);
}

// Queue numbers start at 1. Drive queues come first, 65 per drive: 31 * 65 + 65 - 1 = 2079. Group
// queues follow from 2080, 128 per group: 2080 + 3 * 128 + 128 - 1 = 2591, the last slot.
TEST(IpcLayout, QueuePairTableIndices) {
  struct Case { int got; int want; };
  const Case cases[] = {
      {nvme_qp_pd_index(0, 1), 0},
      {nvme_qp_pd_index(1, 1), 65},
      {nvme_qp_pd_index(31, 65), 2079},
      {nvme_qp_dg_index(0, 1), 2080},
      {nvme_qp_dg_index(1, 1), 2208},
      {nvme_qp_dg_index(3, 128), 2591},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // 2592 descriptors of 128 bytes each.
  EXPECT_EQ(NVME_QPS_BYTES, 331776u);
}

TEST(IpcLayout, QueuePairDescriptorBytes) {
  NvmeQpDesc d;
  // Filling with 0xFF rather than zero lets the test tell a field set to 0 from bytes nobody
  // wrote.
  std::memset(&d, 0xFF, sizeof(d));
  d.sq_paddr = 1;
  d.sq_db_gaddr = 2;
  d.sq_db_haddr = 3;
  d.sq_run_idx[0] = d.sq_run_idx[1] = 0;
  d.cq_paddr = 4;
  d.cq_db_gaddr = 5;
  d.cq_db_haddr = 6;
  d.cq_run_idx[0] = d.cq_run_idx[1] = 0;
  d.sq_gaddr = 7;
  d.sq_haddr = 8;
  d.cq_gaddr = 9;
  d.cq_haddr = 10;
  d.qid = 65;
  d.built = 1;
  const uint64_t want[] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_le<uint64_t>(&d, i * 8, 8), want[i]);
  // Reading zero over all eight bytes shows that the two run indices fill them with no gap, as a
  // gap would still hold 0xFF.
  EXPECT_EQ(read_le<uint64_t>(&d, 24, 8), 0u);
  EXPECT_EQ(read_le<uint64_t>(&d, 32, 8), 4u);
  EXPECT_EQ(read_le<uint64_t>(&d, 40, 8), 5u);
  EXPECT_EQ(read_le<uint64_t>(&d, 48, 8), 6u);
  EXPECT_EQ(read_le<uint64_t>(&d, 56, 8), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_le<uint64_t>(&d, 64 + i * 8, 8), 7u + i);
  EXPECT_EQ(read_le<uint64_t>(&d, 96, 2), 65u);
  EXPECT_EQ(read_le<uint64_t>(&d, 98, 1), 0xFFu);  // never written by the builder
  EXPECT_EQ(read_le<uint64_t>(&d, 99, 1), 1u);
  EXPECT_EQ(read_le<uint64_t>(&d, 100, 8), ~0ull);
}

TEST(IpcLayout, DoorbellOffsets) {
  // Queue 1 with stride 4: SQ tail at 8, CQ head at 12 (NVMe doorbell layout).
  EXPECT_EQ(nvme_sq_tail_db_offset(1, 4), 8u);
  EXPECT_EQ(nvme_cq_head_db_offset(1, 4), 12u);
  // The doorbells of a queue are neighbours, so the tail is at 2 * qid * stride, here 2 * 65 * 16
  // = 2080, and the head one stride later, as in (2 * 128 + 1) * 4 = 1028 below.
  EXPECT_EQ(nvme_sq_tail_db_offset(65, 16), 2080u);
  EXPECT_EQ(nvme_cq_head_db_offset(128, 4), 1028u);
}

// An event packs its kind into the top 8 bits and the offset into the low 56.
TEST(IpcLayout, ConsistencyCheckEventDecoding) {
  const uint64_t found = (1ull << 56) | 4096;
  EXPECT_EQ(cc_event_kind(found), CCE_FOUND_INCONSISTENT);
  EXPECT_EQ(cc_event_offset(found), 4096u);
  const uint64_t repaired = (2ull << 56) | 4096;
  EXPECT_EQ(cc_event_kind(repaired), CCE_FORCE_RESYNCED);
  EXPECT_EQ(cc_event_offset(repaired), 4096u);
  // With all 56 offset bits set, the kind must still come out as 3, so the two parts do not
  // overlap.
  EXPECT_EQ(cc_event_make(3, 0x00FFFFFFFFFFFFFFull), 0x03FFFFFFFFFFFFFFull);
  EXPECT_EQ(CC_EVENT_LIST_BYTES, 65536u);
}

// Each address table holds 128 entries of 8 bytes, so the tables start 1024 bytes apart, at 168,
// 1192, 2216 and 3240. Index 127 checks the far end of a table.
TEST(DmaPoolLayout, RecordBytes) {
  KAVRO_DMA_Pool pool;
  std::memset(&pool, 0, sizeof(pool));
  pool.node_nr = 2;
  pool.node_ids[1] = 127;
  pool.kern_node_paddr[127] = 0x1000;
  pool.gpu_node_paddr[0] = 0x2000;
  pool.kern_pt_paddr[127] = 0x3000;
  pool.gpu_pt_paddr[127] = 0x4000;
  EXPECT_EQ(read_le<uint64_t>(&pool, 0, 4), 2u);
  EXPECT_EQ(read_le<uint64_t>(&pool, 37, 1), 127u);
  EXPECT_EQ(read_le<uint64_t>(&pool, 168 + 127 * 8, 8), 0x1000u);
  EXPECT_EQ(read_le<uint64_t>(&pool, 1192, 8), 0x2000u);
  EXPECT_EQ(read_le<uint64_t>(&pool, 2216 + 127 * 8, 8), 0x3000u);
  EXPECT_EQ(read_le<uint64_t>(&pool, 3240 + 127 * 8, 8), 0x4000u);
}

// Dirties the first and last slots, then reads them through the reference taken before the reset,
// so the reset has to work in place. An unbuilt slot has 0xFF in built, which differs from the 1
// of a built one.
TEST(NvmeQpTable, HostCopyStartsUnbuiltAndResets) {
  NvmeQpTable& t = host_nvme_qps();
  EXPECT_EQ(t.size(), 2592u);
  t[2591].built = 1;
  t[0].qid = 1;
  reset_host_nvme_qps();
  EXPECT_EQ(t[2591].built, 0xFF);
  EXPECT_EQ(t[0].qid, 0xFFFF);
}

}  // namespace
