/*
 * Checks the NVMe queue pair descriptors at two levels. The InitQp tests call init_qp on one
 * descriptor and read the result back, partly by raw byte offset, so a moved field fails even if
 * its name stays. The ResetQps tests go through a drive: reset_qps fills that drive's slots in the
 * table shared through the rig and adds the slot numbers to the caller's set. Both levels also
 * check that queue memory is zeroed.
 */
#include "kavro/storage/queue_pairs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kavro/storage/disk_drives.h"
#include "pd_test_doubles.h"

namespace kavro::storage {
namespace {

using testing::PdRig;
using testing::pd_conf;

// Copies with memcpy because a byte offset into the descriptor need not suit a direct uint64_t
// read.
uint64_t u64_at(const NvmeQpDesc& d, size_t off) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&d) + off, 8);
  return v;
}
uint32_t u32_at(const NvmeQpDesc& d, size_t off) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&d) + off, 4);
  return v;
}

TEST(InitQp, FilledExampleByteOffsets) {
  // init_qp clears the queues through the host address, so both buffers must be real memory. The
  // GPU and bus addresses are plain numbers that are just copied into the descriptor.
  std::vector<uint8_t> sq(DMA_DG_SQ_BYTES, 0xAB), cq(DMA_DG_CQ_BYTES, 0xAB);
  NvmeQpDesc d;
  // The 0xFF fill exposes bytes that init_qp does not write: byte 98 and bytes 100 to 127 must
  // still hold it afterwards.
  std::memset(&d, 0xFF, sizeof(d));
  const uint64_t sqh = reinterpret_cast<uint64_t>(sq.data());
  const uint64_t cqh = reinterpret_cast<uint64_t>(cq.data());
  const DMAAddr db{0x10000, 0x20000, 0x30000};
  const DMAAddr sqa{sqh, 0x500000, 0x600000};
  const DMAAddr cqa{cqh, 0x700000, 0x800000};
  init_qp(d, 3, 4, db, sqa, cqa, QP_KIND_DG);

  EXPECT_EQ(u64_at(d, 0), 0x600000u);            // SQ bus
  EXPECT_EQ(u64_at(d, 8), 0x20000u + 24);        // SQ tail doorbell, GPU: 2*3*4
  EXPECT_EQ(u64_at(d, 16), 0x10000u + 24);       // SQ tail doorbell, host
  EXPECT_EQ(u32_at(d, 24), 0u);
  EXPECT_EQ(u32_at(d, 28), 0u);
  EXPECT_EQ(u64_at(d, 32), 0x800000u);           // CQ bus
  EXPECT_EQ(u64_at(d, 40), 0x20000u + 28);       // CQ head doorbell, GPU: 7*4
  EXPECT_EQ(u64_at(d, 48), 0x10000u + 28);
  EXPECT_EQ(u32_at(d, 56), 0u);
  EXPECT_EQ(u32_at(d, 60), 0u);
  EXPECT_EQ(u64_at(d, 64), 0x500000u);
  EXPECT_EQ(u64_at(d, 72), sqh);
  EXPECT_EQ(u64_at(d, 80), 0x700000u);
  EXPECT_EQ(u64_at(d, 88), cqh);
  const auto* raw = reinterpret_cast<const uint8_t*>(&d);
  EXPECT_EQ(raw[96], 3);
  EXPECT_EQ(raw[97], 0);
  EXPECT_EQ(raw[98], 0xFF);
  EXPECT_EQ(raw[99], 1);
  for (int i = 100; i < 128; ++i) EXPECT_EQ(raw[i], 0xFF) << i;
  // A group's pair clears 64 KiB and 16 KiB.
  EXPECT_EQ(sq, std::vector<uint8_t>(DMA_DG_SQ_BYTES, 0));
  EXPECT_EQ(cq, std::vector<uint8_t>(DMA_DG_CQ_BYTES, 0));
}

TEST(InitQp, DriveKindClearsOnlyItsQueueSizes) {
  // The 16 extra bytes act as a guard: the first byte behind each cleared range must keep 0xAB.
  std::vector<uint8_t> sq(DMA_PD_SQ_BYTES + 16, 0xAB), cq(DMA_PD_CQ_BYTES + 16, 0xAB);
  NvmeQpDesc d;
  std::memset(&d, 0xFF, sizeof(d));
  init_qp(d, 1, 8, DMAAddr{0x1000, 0x2000, 0x3000},
          DMAAddr{reinterpret_cast<uint64_t>(sq.data()), 1, 2}, DMAAddr{reinterpret_cast<uint64_t>(cq.data()), 3, 4},
          QP_KIND_PD);
  EXPECT_EQ(std::vector<uint8_t>(sq.begin(), sq.begin() + DMA_PD_SQ_BYTES), std::vector<uint8_t>(DMA_PD_SQ_BYTES, 0));
  EXPECT_EQ(sq[DMA_PD_SQ_BYTES], 0xAB);
  EXPECT_EQ(std::vector<uint8_t>(cq.begin(), cq.begin() + DMA_PD_CQ_BYTES), std::vector<uint8_t>(DMA_PD_CQ_BYTES, 0));
  EXPECT_EQ(cq[DMA_PD_CQ_BYTES], 0xAB);
  // stride 8: tail at +16, head at +24
  EXPECT_EQ(d.sq_db_haddr, 0x1000u + 16);
  EXPECT_EQ(d.cq_db_haddr, 0x1000u + 24);
}

TEST(ResetQps, DriveWritesItsSixtyFiveDescriptors) {
  PdRig rig;
  // The next id becomes the drive's instance, which selects its slots: 2 * 65 = 130 for queue 1,
  // up to 194 for queue 65.
  rig.platform->next_id = 2;
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_FAKE, "kavro.fake:1"));
  ASSERT_EQ(pd->instance(), 2);
  ASSERT_EQ(pd->nrq(), 65);
  // The 7 is there beforehand to show that reset_qps adds to the set and does not replace it.
  std::set<int> set{7};
  pd->reset_qps(set);
  std::set<int> want{7};
  for (int i = 130; i <= 194; ++i) want.insert(i);
  EXPECT_EQ(set, want);
  const NvmeQpTable& t = *rig.qps;
  // Slots 129 and 195 border the drive's range; a shift by one would overwrite the fill in one of
  // them.
  EXPECT_EQ(t[129].built, 0xFF);
  EXPECT_EQ(t[195].built, 0xFF);
  const DMAAddr db = rig.dma->pd_doorbell_addrs(2);
  EXPECT_EQ(t[130].qid, 1);
  EXPECT_EQ(t[130].sq_db_haddr, db.host_addr + 8);  // stride 4
  EXPECT_EQ(t[130].cq_db_haddr, db.host_addr + 12);
  EXPECT_EQ(t[130].sq_db_gaddr, db.gpu_addr + 8);
  EXPECT_EQ(t[194].qid, 65);
  const DMAAddr sq65 = rig.dma->pd_sq_addrs(2, 65, false);
  EXPECT_EQ(t[194].sq_paddr, sq65.phys_addr);
  const auto* sqmem = reinterpret_cast<const uint8_t*>(sq65.host_addr);
  EXPECT_EQ(std::vector<uint8_t>(sqmem, sqmem + DMA_PD_SQ_BYTES), std::vector<uint8_t>(DMA_PD_SQ_BYTES, 0));
}

TEST(ResetQps, MissingDriveLeavesTableAndSetAlone) {
  PdRig rig;
  rig.platform->add_disk("/dev/q0", 1ull << 30);
  auto pd = KavroPhysicalDrive::create_drive(rig.ctx(), pd_conf(1, kvapi::PDT_GENERIC_BLK, "kavro.blk:/dev/q0"));
  pd->hot_removed();
  std::set<int> set;
  // The snapshot is taken after the removal, so a difference could come from reset_qps alone.
  NvmeQpTable before = *rig.qps;
  pd->reset_qps(set);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(std::memcmp(before.data(), rig.qps->data(), sizeof(NvmeQpTable)), 0);
}

}  // namespace
}  // namespace kavro::storage
