// GPUDevice and DMASpace over the kernel driver's own requests, on the
// emulated machine: the pool and the address table come from the driver, the
// mappings reach the driver's memory, and every failure undoes what was mapped.
#include "kavro/gpu/kernel_dma_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "gpu_test_support.h"
#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/emu/temp_host.h"
#include "kavro/emu/win32/device.h"
#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/os/driver_requests.h"
#include "kavro/os/kavro_handle.h"

using kavro::emu::EmuDriver;
using kavro::emu::win32::DeviceRegistry;

namespace {

// The emulated driver's DMA memory starts at 4 GiB: two pool nodes, each a
// 2 MiB kernel range followed by a 2 MiB GPU range, then region i of the
// preallocated memory for table entry i.
constexpr uint64_t BASE = 0x100000000ull;
constexpr uint64_t MIB2 = 0x200000ull;
constexpr uint64_t IPC = BASE + 4 * MIB2;

class KernelDmaDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_cuda::EmuGpu::instance().reset();
    ASSERT_TRUE(handle);
    driver = make_kernel_dma_driver(handle);
    ASSERT_TRUE(driver);
  }
  void TearDown() override { DeviceRegistry::instance().clear_rules(EmuDriver::DEVICE); }

  // Pools of 1,022 usable pages each: two nodes of 511 pages and a table page.
  kavro::emu::TempHost host{{.nvme_count = 1, .edit = [](kavro::emu::HostDescription& d) {
                               d.dma_kernel_pool = d.dma_gpu_pool = 1022 * 4096;
                             }}};
  std::shared_ptr<EmuDriver> drv = host.machine()->part<EmuDriver>("driver");
  std::shared_ptr<kavro::os::KavroHandle> handle = kavro::os::open_kavro_interface();
  LogCapture log;
  std::shared_ptr<DmaDriver> driver;
};

TEST_F(KernelDmaDriverTest, NoHandleGivesNoDriver) { EXPECT_EQ(make_kernel_dma_driver(nullptr), nullptr); }

TEST_F(KernelDmaDriverTest, PoolAndPreallocatedMemoryComeFromTheDriver) {
  KAVRO_DMA_Pool pool{};
  ASSERT_EQ(driver->get_dma_pool(pool), 0);
  EXPECT_EQ(pool.node_nr, 2u);
  EXPECT_EQ(pool.kern_pages, 512u);
  EXPECT_EQ(pool.gpu_pages, 512u);
  EXPECT_EQ(pool.kern_pt_page, 511u);
  EXPECT_EQ(pool.node_ids[0], 0);
  EXPECT_EQ(pool.node_ids[1], 1);
  EXPECT_EQ(pool.kern_node_paddr[0], BASE);
  EXPECT_EQ(pool.gpu_node_paddr[0], BASE + MIB2);
  EXPECT_EQ(pool.kern_node_paddr[1], BASE + 2 * MIB2);
  EXPECT_EQ(pool.gpu_pt_paddr[1], BASE + 3 * MIB2 + 511 * 4096);

  std::vector<uint64_t> addrs;
  ASSERT_EQ(driver->get_prealloc_mem(addrs), 0);
  ASSERT_EQ(addrs.size(), 5480u);
  EXPECT_EQ(addrs[0], IPC);
  EXPECT_EQ(addrs[1], IPC + 0x1000);
  EXPECT_EQ(addrs[2], IPC + 0x1000 + 0x10000);
}

TEST_F(KernelDmaDriverTest, MappingReachesTheDriverMemoryAndUnmapReleasesIt) {
  void* host_addr = driver->map_addr(IPC, 4096);
  ASSERT_NE(host_addr, nullptr);
  EXPECT_EQ(drv->dma().mapping_count(), 1u);
  std::memcpy(host_addr, "kavro", 5);
  EXPECT_EQ(std::memcmp(drv->dma().view(IPC, 4096), "kavro", 5), 0);
  driver->unmap_addr(IPC, host_addr, 4096);
  EXPECT_EQ(drv->dma().mapping_count(), 0u);
  // A range outside the driver's memory is refused.
  EXPECT_EQ(driver->map_addr(0x1000, 4096), nullptr);
}

TEST_F(KernelDmaDriverTest, GpuDeviceAndDmaSpaceComeUpOnTheDriver) {
  auto device = GPUDevice::create(driver, 0);
  ASSERT_TRUE(device);
  auto dma = DMASpace::create(driver, device);
  ASSERT_TRUE(dma);

  // Entry i is region i: 4 KiB IPC page, 512 x 64 KiB, 512 x 16 KiB,
  // 2,080 x 32 KiB, 2,080 x 8 KiB, then 4 KiB doorbell pages.
  const uint64_t dg_sq = IPC + 0x1000;
  const uint64_t dg_cq = dg_sq + 512 * 0x10000ull;
  const uint64_t pd_sq = dg_cq + 512 * 0x4000ull;
  const uint64_t pd_cq = pd_sq + 2080 * 0x8000ull;
  const uint64_t pd_db = pd_cq + 2080 * 0x2000ull;
  const struct {
    const char* what;
    DMAAddr got;
    uint64_t phys;
  } cases[] = {
      {"ipc page", dma->ipc_page_addrs(), IPC},
      {"dg 0 sq 2", dma->dg_sq_addrs(0, 2), dg_sq + 0x10000},
      {"dg 1 sq 1", dma->dg_sq_addrs(1, 1), dg_sq + 128 * 0x10000ull},
      {"dg 0 cq 1", dma->dg_cq_addrs(0, 1), dg_cq},
      {"pd 0 sq 1", dma->pd_sq_addrs(0, 1, false), pd_sq},
      {"pd 1 sq 1", dma->pd_sq_addrs(1, 1, false), pd_sq + 65 * 0x8000ull},
      {"pd 0 cq 2", dma->pd_cq_addrs(0, 2, false), pd_cq + 0x2000},
      {"pd 0 doorbell", dma->pd_doorbell_addrs(0), pd_db},
      {"dg 3 doorbell", dma->dg_doorbell_addrs(3), pd_db + (32 + 3) * 0x1000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.phys_addr, c.phys);
    EXPECT_NE(c.got.host_addr, 0u);
  }

  // Queue pages of different entries never share memory.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // phys, bytes
  ranges.push_back({dma->ipc_page_addrs().phys_addr, 0x1000});
  for (int dg = 0; dg < 4; ++dg)
    for (int q = 1; q <= 128; ++q) {
      ranges.push_back({dma->dg_sq_addrs(dg, q).phys_addr, 0x10000});
      ranges.push_back({dma->dg_cq_addrs(dg, q).phys_addr, 0x4000});
    }
  for (int inst = 0; inst < 32; ++inst) {
    for (int q = 1; q <= 65; ++q) {
      ranges.push_back({dma->pd_sq_addrs(inst, q, false).phys_addr, 0x8000});
      ranges.push_back({dma->pd_cq_addrs(inst, q, false).phys_addr, 0x2000});
    }
    ranges.push_back({dma->pd_doorbell_addrs(inst).phys_addr, 0x1000});
  }
  for (int dg = 0; dg < 4; ++dg) ranges.push_back({dma->dg_doorbell_addrs(dg).phys_addr, 0x1000});
  ASSERT_EQ(ranges.size(), 5221u);
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    ASSERT_LE(ranges[i - 1].first + ranges[i - 1].second, ranges[i].first) << "entry at " << ranges[i].first;

  // The pool offsets lead from a physical address to the driver's pages: the
  // last page of node 0's kernel range is its page table, whose first element
  // is the node's first physical page.
  const DmaPoolOffsets& offs = dma->dmapool_paddr();
  const uint64_t pt = BASE + 511 * 4096;
  ASSERT_NE(offs.kern_host[0], DMA_POOL_UNMAPPED);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(pt + offs.kern_host[0]), BASE);
  const uint64_t gpt = BASE + 3 * MIB2 + 511 * 4096;
  ASSERT_NE(offs.gpu_host[1], DMA_POOL_UNMAPPED);
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(gpt + offs.gpu_host[1]), BASE + 3 * MIB2);
  for (int s = 2; s < DMA_POOL_MAX_NODES; ++s) {
    EXPECT_EQ(offs.kern_gpu[s], DMA_POOL_UNMAPPED);
    EXPECT_EQ(offs.gpu_host[s], DMA_POOL_UNMAPPED);
  }

  // Four pool ranges and 5,221 table entries; at release only the IPC page stays.
  EXPECT_EQ(drv->dma().mapping_count(), 4u + 5221u);
  dma.reset();
  device.reset();
  EXPECT_EQ(drv->dma().mapping_count(), 1u);
}

TEST_F(KernelDmaDriverTest, RefusedRequestsFailCreationAndUndoTheMappings) {
  const struct {
    uint32_t code;
    const char* line;
  } cases[] = {
      {kavro::driver::IOCTL_GET_DMA_POOL, "[error] Failed to get DMA pool from kernel"},
      {kavro::driver::IOCTL_GET_PREALLOC_MEM, "[error] Failed to get DMA addrs from kernel"},
      {kavro::driver::IOCTL_MAP_ADDR, "[error] Failed to map Kern DMA pools from kernel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    auto device = GPUDevice::create(driver, 0);
    ASSERT_TRUE(device);
    DeviceRegistry::instance().fail_next(EmuDriver::DEVICE, c.code);
    EXPECT_EQ(DMASpace::create(driver, device), nullptr);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_EQ(device->mapped_count(), 0u);
    EXPECT_EQ(drv->dma().mapping_count(), 0u);
  }
}

}  // namespace
