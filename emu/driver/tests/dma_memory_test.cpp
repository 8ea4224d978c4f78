#include "kavro/emu/driver/dma_memory.h"

#include <gtest/gtest.h>

#include "kavro/emu/host_description.h"

using kavro::emu::DmaMemory;

namespace {

constexpr std::uint64_t PAGE = 4096;

// Every range's page table lists each page of the range, its own pages included.
void expect_tables(DmaMemory& m) {
  const auto& p = m.pool();
  for (std::uint32_t i = 0; i < p.node_nr; ++i) {
    const std::uint32_t s = p.node_ids[i];
    const std::uint64_t nodes[] = {p.kern_node_paddr[s], p.gpu_node_paddr[s]};
    const std::uint64_t tables[] = {p.kern_pt_paddr[s], p.gpu_pt_paddr[s]};
    const std::uint32_t pages[] = {p.kern_pages, p.gpu_pages};
    const std::uint32_t data[] = {p.kern_pt_page, p.gpu_pt_page};
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(tables[r], nodes[r] + data[r] * PAGE);
      auto* t = static_cast<const std::uint64_t*>(m.view(tables[r], (pages[r] - data[r]) * PAGE));
      ASSERT_NE(t, nullptr);
      for (std::uint32_t k = 0; k < pages[r]; ++k) ASSERT_EQ(t[k], nodes[r] + k * PAGE) << s << " " << r << " " << k;
    }
  }
}

}  // namespace

TEST(DmaMemory, DefaultPoolsHoldTheWorkInFlight) {
  DmaMemory m(1, kavro::emu::DEFAULT_DMA_KERNEL_POOL, kavro::emu::DEFAULT_DMA_GPU_POOL);
  ASSERT_TRUE(m.ok());
  const auto& p = m.pool();
  // 128 commands of 1 MiB, each with a PRP list page: 32,896 pages, cut into 65
  // nodes of about 2 MiB (507 usable pages and one table page each); the GPU
  // pool's 16,384 pages into 253 usable pages a node.
  EXPECT_EQ(p.node_nr, 65u);
  EXPECT_EQ(p.kern_pt_page, 507u);
  EXPECT_EQ(p.kern_pages, 508u);
  EXPECT_EQ(p.gpu_pt_page, 253u);
  EXPECT_EQ(p.gpu_pages, 254u);
  EXPECT_GE(m.kernel_pool_pages().size(), 128u * 257u);
  EXPECT_GE(std::uint64_t{p.node_nr} * p.gpu_pt_page * PAGE, 64ull << 20);
  // Nodes lie back to back, the preallocated regions after them.
  EXPECT_EQ(p.kern_node_paddr[0], DmaMemory::DMA_PHYS_BASE);
  EXPECT_EQ(p.gpu_node_paddr[0], DmaMemory::DMA_PHYS_BASE + 508 * PAGE);
  EXPECT_EQ(p.kern_node_paddr[1], DmaMemory::DMA_PHYS_BASE + 762 * PAGE);
  EXPECT_EQ(m.prealloc().paddr[0], DmaMemory::DMA_PHYS_BASE + 65 * 762 * PAGE);
  expect_tables(m);
}

TEST(DmaMemory, LargePoolsUseAllNodesWithLongerTables) {
  // 1 GiB of kernel pages: 128 nodes of 2,048 usable pages, each range ending in
  // a table of 5 pages (2,053 entries of 8 bytes).
  DmaMemory m(1, 1ull << 30, 4096);
  ASSERT_TRUE(m.ok());
  const auto& p = m.pool();
  EXPECT_EQ(p.node_nr, 128u);
  EXPECT_EQ(p.kern_pt_page, 2048u);
  EXPECT_EQ(p.kern_pages, 2053u);
  EXPECT_EQ(p.gpu_pt_page, 1u);
  EXPECT_EQ(p.gpu_pages, 2u);
  EXPECT_EQ(m.kernel_pool_pages().size(), 128u * 2048u);
  expect_tables(m);
}
