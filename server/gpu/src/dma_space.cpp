/*
 * Maps the driver's preallocated memory for both host and GPU and hands out the addresses of each
 * queue and doorbell. create maps the per-node pools first, then the fixed table of ranges, and
 * undoes earlier steps when a later one fails. Lookups turn a group or drive number and a queue id
 * into a table index; pick then prefers a BAR1 mirror entry where one exists. The mappings
 * themselves live in the GPUDevice, which the space keeps alive until its destructor has released
 * them.
 */
#include "kavro/gpu/dma_space.h"

#include <fmt/format.h>

#include <cstring>

#include "gpu_log.h"

namespace {

// Unmaps both ranges of every node mapped so far and marks them unmapped.
void undo_pool(GPUDevice& device, const KAVRO_DMA_Pool& pool, DmaPoolOffsets& offs) {
  for (int s = 0; s < DMA_POOL_MAX_NODES; ++s) {
    if (offs.kern_gpu[s] != DMA_POOL_UNMAPPED) {
      device.unmap_host(pool.kern_node_paddr[s], uint64_t{pool.kern_pages} * DMA_PAGE_BYTES);
      offs.kern_gpu[s] = offs.kern_host[s] = DMA_POOL_UNMAPPED;
    }
    if (offs.gpu_gpu[s] != DMA_POOL_UNMAPPED) {
      device.unmap_host(pool.gpu_node_paddr[s], uint64_t{pool.gpu_pages} * DMA_PAGE_BYTES);
      offs.gpu_gpu[s] = offs.gpu_host[s] = DMA_POOL_UNMAPPED;
    }
  }
}

// Bytes of the range behind each table entry, in table order.
uint64_t entry_bytes(int index) {
  // Queue slots count from 1, so each queue base is also the last index of the kind before it: the
  // entry at DMA_IDX_DG_CQ is still a group SQ. DMA_IDX_PD_DB is itself the first doorbell, hence
  // the strict comparison there.
  if (index == DMA_IDX_IPC_PAGE) return DMA_IPC_PAGE_BYTES;
  if (index <= DMA_IDX_DG_CQ) return DMA_DG_SQ_BYTES;
  if (index <= DMA_IDX_PD_SQ) return DMA_DG_CQ_BYTES;
  if (index <= DMA_IDX_PD_CQ) return DMA_PD_SQ_BYTES;
  if (index < DMA_IDX_PD_DB) return DMA_PD_CQ_BYTES;
  return DMA_DOORBELL_BYTES;
}

}  // namespace

std::shared_ptr<DMASpace> DMASpace::create(std::shared_ptr<DmaDriver> driver, std::shared_ptr<GPUDevice> device) {
  auto log = gpu_log();
  std::shared_ptr<DMASpace> space(new (std::nothrow) DMASpace());
  if (!space) {
    log->error("Failed to allocate required metadata");
    return nullptr;
  }
  KAVRO_DMA_Pool& pool = space->pool_;
  DmaPoolOffsets& offs = space->offsets_;
  // undo_pool may run after any node, so nodes not reached yet must already compare equal to
  // DMA_POOL_UNMAPPED.
  std::memset(&offs, 0xFF, sizeof(offs));

  if (driver->get_dma_pool(pool) != 0) {
    log->error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  // One pool of a node ("Kern" or "GPU") mapped for host and GPU; its offsets
  // turn the driver's physical addresses into both.
  auto map_pool = [&](const char* name, int node, uint64_t paddr, uint32_t pages, int64_t& gpu_off,
                      int64_t& host_off) {
    const DMAAddr a = device->map_host(paddr, uint64_t{pages} * DMA_PAGE_BYTES, true);
    if (a.phys_addr == 0) {
      log->error("Failed to map {} DMA pools from kernel", name);
      return false;
    }
    // Adding the offset to a physical address gives the mapped one. It may be negative: physical
    // 0x5000 mapped at 0x1000 gives -0x4000.
    gpu_off = static_cast<int64_t>(a.gpu_addr - a.phys_addr);
    host_off = static_cast<int64_t>(a.host_addr - a.phys_addr);
    log->debug("DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, Device Address: {:x}", name,
               node, pages, a.phys_addr, a.host_addr, a.gpu_addr);
    return true;
  };
  // node_nr comes from the driver and bounds the walk over node_ids.
  const uint32_t node_nr = std::min<uint32_t>(pool.node_nr, DMA_POOL_MAX_NODES);
  for (uint32_t i = 0; i < node_nr; ++i) {
    const int s = pool.node_ids[i] % DMA_POOL_MAX_NODES;
    // Each offset is stored as soon as its mapping succeeds, so if the second pool of a node
    // fails, undo_pool still finds and unmaps the first.
    if (!map_pool("Kern", s, pool.kern_node_paddr[s], pool.kern_pages, offs.kern_gpu[s], offs.kern_host[s]) ||
        !map_pool("GPU", s, pool.gpu_node_paddr[s], pool.gpu_pages, offs.gpu_gpu[s], offs.gpu_host[s])) {
      undo_pool(*device, pool, offs);
      return nullptr;
    }
  }

  std::vector<uint64_t> prealloc;
  if (driver->get_prealloc_mem(prealloc) != 0 || prealloc.size() < static_cast<size_t>(DMA_ADDR_NR)) {
    log->error("Failed to get DMA addrs from kernel");
    undo_pool(*device, pool, offs);
    return nullptr;
  }

  // Mapping order: the IPC page, each group queue slot's SQ then CQ, each drive
  // queue slot's SQ then CQ, then the doorbell pages.
  std::vector<int> order;
  order.reserve(DMA_ADDR_NR);
  order.push_back(DMA_IDX_IPC_PAGE);
  for (int slot = 1; slot <= IPC_MAX_DGS * DG_QUEUE_NR; ++slot) {
    order.push_back(DMA_IDX_DG_SQ + slot);
    order.push_back(DMA_IDX_DG_CQ + slot);
  }
  for (int slot = 1; slot <= IPC_MAX_PDS * PD_QUEUE_NR; ++slot) {
    order.push_back(DMA_IDX_PD_SQ + slot);
    order.push_back(DMA_IDX_PD_CQ + slot);
  }
  for (int i = DMA_IDX_PD_DB; i < DMA_ADDR_NR; ++i) order.push_back(i);

  std::vector<DMAAddr> table(DMA_ADDR_NR);
  std::vector<int> mapped;
  mapped.reserve(DMA_ADDR_NR);
  for (int index : order) {
    DMAAddr a = device->map_host(prealloc[index], entry_bytes(index), true);
    if (a.phys_addr == 0) {
      // The IPC page is left mapped here, and the destructor likewise skips entry 0. A later
      // create on the same device gets a range still registered with the same length back from
      // map_host.
      for (int m : mapped)
        if (m != DMA_IDX_IPC_PAGE) device->unmap_host(table[m].phys_addr, entry_bytes(m));
      undo_pool(*device, pool, offs);
      return nullptr;
    }
    table[index] = a;
    mapped.push_back(index);
  }

  // device_ is set only once everything is mapped. On the failure paths above it is still null, so
  // the destructor returns at once and does not unmap a second time what was already undone.
  space->driver_ = std::move(driver);
  space->device_ = std::move(device);
  space->table_ = std::move(table);
  return space;
}

DMASpace::~DMASpace() {
  if (!device_) return;
  for (int i = 1; i < static_cast<int>(table_.size()); ++i) device_->unmap_host(table_[i].phys_addr, entry_bytes(i));
  table_.clear();
  undo_pool(*device_, pool_, offsets_);
}

DMAAddr DMASpace::pick(int index, bool host_only) const {
  // The mirror has no element for table entry 0, so table index 5 is mirror element 4. An element
  // with physical address 0 is not mirrored and falls back to host memory.
  if (!host_only && !mirror_.empty() && mirror_[index - 1].phys_addr != 0) return mirror_[index - 1];
  return table_[index];
}

DMAAddr DMASpace::ipc_page_addrs() const { return table_[DMA_IDX_IPC_PAGE]; }
// Groups count from 0 and queue ids from 1: group 0, queue 1 is slot 1, and group 1, queue 1 is
// slot DG_QUEUE_NR + 1. The other queue lookups count the same way.
DMAAddr DMASpace::dg_sq_addrs(int dg, int qid) const { return pick(DMA_IDX_DG_SQ + dg * DG_QUEUE_NR + qid, false); }
DMAAddr DMASpace::dg_cq_addrs(int dg, int qid) const { return pick(DMA_IDX_DG_CQ + dg * DG_QUEUE_NR + qid, false); }
DMAAddr DMASpace::pd_sq_addrs(int inst, int qid, bool host_only) const {
  return pick(DMA_IDX_PD_SQ + inst * PD_QUEUE_NR + qid, host_only);
}
DMAAddr DMASpace::pd_cq_addrs(int inst, int qid, bool host_only) const {
  return pick(DMA_IDX_PD_CQ + inst * PD_QUEUE_NR + qid, host_only);
}
DMAAddr DMASpace::pd_doorbell_addrs(int inst) const { return table_[DMA_IDX_PD_DB + inst]; }
DMAAddr DMASpace::dg_doorbell_addrs(int dg) const { return pick(DMA_IDX_DG_DB + dg, false); }
