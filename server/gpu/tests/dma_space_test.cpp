// DMASpace over a fake kernel driver: the address table (host, GPU and bus
// addresses of every kind of page), the pool offsets, and undo on failure.
#include <gtest/gtest.h>

#include "gpu_test_support.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"

using emu_cuda::EmuGpu;

namespace {

class DmaSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmuGpu::instance().reset();
    device = GPUDevice::create(driver, 0);
    ASSERT_TRUE(device);
  }
  uint64_t prealloc(int index) { return driver->prealloc[index]; }
  // The three addresses of a table entry as the fake driver and the emulated GPU give them.
  void expect_entry(const DMAAddr& a, int index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(a.phys_addr, prealloc(index));
    EXPECT_EQ(a.host_addr, reinterpret_cast<uintptr_t>(driver->host_of(prealloc(index))));
    EXPECT_NE(a.host_addr, 0u);
    expect_same_memory(a.host_addr, a.gpu_addr);
  }
  // The GPU reaches the bytes at the host address through an address of its own.
  static void expect_same_memory(uint64_t host, uint64_t gpu) {
    ASSERT_NE(gpu, 0u);
    EXPECT_NE(gpu, host);
    auto* h = reinterpret_cast<volatile uint8_t*>(host);
    auto* g = reinterpret_cast<volatile uint8_t*>(gpu);
    const uint8_t old = h[0];
    h[0] = static_cast<uint8_t>(old ^ 0x5A);
    EXPECT_EQ(g[0], static_cast<uint8_t>(old ^ 0x5A));
    h[0] = old;
  }
  void add_node(int slot, uint64_t kern, uint64_t gpu) {
    driver->pool.node_ids[driver->pool.node_nr++] = static_cast<uint8_t>(slot);
    driver->pool.kern_node_paddr[slot] = kern;
    driver->pool.gpu_node_paddr[slot] = gpu;
  }
  LogCapture log;
  std::shared_ptr<FakeDmaDriver> driver = std::make_shared<FakeDmaDriver>();
  std::shared_ptr<GPUDevice> device;
};

TEST_F(DmaSpaceTest, AccessorsTranslateQueueCompletionAndDoorbellPages) {
  auto dma = DMASpace::create(driver, device);
  ASSERT_TRUE(dma);
  expect_entry(dma->ipc_page_addrs(), 0);
  // Ends of each region: group 3 queue 128 is entry 512 (SQ) and 1,024 (CQ);
  // instance 31 queue 65 is entry 3,104 and 5,184; the last group doorbell 5,220.
  expect_entry(dma->dg_sq_addrs(0, 1), 1);
  expect_entry(dma->dg_sq_addrs(3, 128), 512);
  expect_entry(dma->dg_cq_addrs(0, 1), 513);
  expect_entry(dma->dg_cq_addrs(3, 128), 1024);
  expect_entry(dma->pd_sq_addrs(0, 1, false), 1025);
  expect_entry(dma->pd_sq_addrs(31, 65, true), 3104);
  expect_entry(dma->pd_cq_addrs(0, 1, false), 3105);
  expect_entry(dma->pd_cq_addrs(31, 65, false), 5184);
  expect_entry(dma->pd_doorbell_addrs(0), 5185);
  expect_entry(dma->pd_doorbell_addrs(31), 5216);
  expect_entry(dma->dg_doorbell_addrs(0), 5217);
  expect_entry(dma->dg_doorbell_addrs(3), 5220);
  EXPECT_FALSE(dma->has_bar1_mirror());
  const Bar1MirrorValues bar1 = dma->bar1_values();
  EXPECT_EQ(bar1.window_gaddr, 0u);
  EXPECT_EQ(bar1.unit_nr, 0u);
  EXPECT_EQ(bar1.unit_paddrs, nullptr);
  EXPECT_EQ(bar1.counter_pages, nullptr);
  // Every table entry is mapped once, with the size of its kind of page.
  EXPECT_EQ(driver->live_count(), static_cast<size_t>(DMA_ADDR_NR));
  EXPECT_EQ(device->mapped_count(), static_cast<size_t>(DMA_ADDR_NR));
}

TEST_F(DmaSpaceTest, PoolNodesGetOffsetsBySlot) {
  driver->pool.kern_pages = 16;
  driver->pool.gpu_pages = 32;
  add_node(7, 0x10000000ull, 0x20000000ull);
  add_node(2, 0x30000000ull, 0x40000000ull);  // listed out of order, with gaps
  auto dma = DMASpace::create(driver, device);
  ASSERT_TRUE(dma);
  const DmaPoolOffsets& o = dma->dmapool_paddr();
  for (int slot : {7, 2}) {
    const uint64_t kern = driver->pool.kern_node_paddr[slot];
    const uint64_t gpu = driver->pool.gpu_node_paddr[slot];
    const auto kern_host = static_cast<int64_t>(reinterpret_cast<uintptr_t>(driver->host_of(kern)));
    const auto gpu_host = static_cast<int64_t>(reinterpret_cast<uintptr_t>(driver->host_of(gpu)));
    EXPECT_EQ(o.kern_host[slot], kern_host - static_cast<int64_t>(kern));
    EXPECT_EQ(o.gpu_host[slot], gpu_host - static_cast<int64_t>(gpu));
    expect_same_memory(kern + o.kern_host[slot], kern + o.kern_gpu[slot]);
    expect_same_memory(gpu + o.gpu_host[slot], gpu + o.gpu_gpu[slot]);
  }
  for (int slot : {0, 1, 3, 6, 8, 127}) {
    EXPECT_EQ(o.kern_gpu[slot], -1);
    EXPECT_EQ(o.kern_host[slot], -1);
    EXPECT_EQ(o.gpu_gpu[slot], -1);
    EXPECT_EQ(o.gpu_host[slot], -1);
  }
  EXPECT_TRUE(log.has("[debug] DMA Kern pool node 7: PGNR: 16, Kernel Address: 0x10000000, User Address: 0x"));
  EXPECT_TRUE(log.has("[debug] DMA GPU pool node 2: PGNR: 32, Kernel Address: 0x40000000"));
}

TEST_F(DmaSpaceTest, EmptyPoolLeavesAllOffsetsUnmapped) {
  auto dma = DMASpace::create(driver, device);
  ASSERT_TRUE(dma);
  const auto* all = reinterpret_cast<const int64_t*>(&dma->dmapool_paddr());
  for (int i = 0; i < 512; ++i) EXPECT_EQ(all[i], -1) << i;
}

TEST_F(DmaSpaceTest, FailureAtTheLastDoorbellPageUndoesEverything) {
  driver->pool.kern_pages = 1;
  driver->pool.gpu_pages = 1;
  add_node(0, 0x10000000ull, 0x20000000ull);
  driver->fail_map.insert(driver->prealloc[5220]);
  EXPECT_FALSE(DMASpace::create(driver, device));
  // Entries 1 to 5,219 and both pool ranges were unmapped; the IPC page stays.
  EXPECT_EQ(driver->unmap_calls, 5219 + 2);
  EXPECT_TRUE(driver->live(driver->prealloc[0]));
  EXPECT_EQ(driver->live_count(), 1u);
  EXPECT_FALSE(driver->live(0x10000000ull));
  EXPECT_TRUE(log.has("GPUDevice: failed to mmap"));
}

TEST_F(DmaSpaceTest, DriverFailuresAreLoggedOnce) {
  struct Case {
    void (*arm)(FakeDmaDriver&);
    const char* message;
  };
  const Case cases[] = {
      {[](FakeDmaDriver& d) { d.fail_pool = true; }, "[error] Failed to get DMA pool from kernel"},
      {[](FakeDmaDriver& d) { d.fail_prealloc = true; }, "[error] Failed to get DMA addrs from kernel"},
      {[](FakeDmaDriver& d) { d.fail_map.insert(0x10000000ull); }, "[error] Failed to map Kern DMA pools from kernel"},
      {[](FakeDmaDriver& d) { d.fail_map.insert(0x20000000ull); }, "[error] Failed to map GPU DMA pools from kernel"},
  };
  for (const Case& c : cases) {
    // Mappings go through the driver the GPUDevice was made with.
    FakeDmaDriver& d = *driver;
    d.fail_pool = d.fail_prealloc = false;
    d.fail_map.clear();
    d.pool.kern_pages = d.pool.gpu_pages = 1;
    d.pool.node_nr = 1;
    d.pool.kern_node_paddr[0] = 0x10000000ull;
    d.pool.gpu_node_paddr[0] = 0x20000000ull;
    c.arm(d);
    log.clear();
    EXPECT_FALSE(DMASpace::create(driver, device)) << c.message;
    EXPECT_EQ(log.count(c.message), 1u) << log.text();
    EXPECT_EQ(d.live_count(), 0u) << c.message;  // nothing of the pool stays mapped
  }
}

TEST_F(DmaSpaceTest, DestructionUnmapsAllButTheIpcPage) {
  driver->pool.kern_pages = 1;
  driver->pool.gpu_pages = 1;
  add_node(5, 0x10000000ull, 0x20000000ull);
  auto dma = DMASpace::create(driver, device);
  ASSERT_TRUE(dma);
  dma.reset();
  EXPECT_EQ(driver->live_count(), 1u);
  EXPECT_TRUE(driver->live(driver->prealloc[0]));
}

}  // namespace
