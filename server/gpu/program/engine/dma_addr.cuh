// The one translation from the driver's physical addresses to what the program
// can dereference. Every PRP the engine reads and every page of its own that it
// writes goes through here; nothing else adds offsets to addresses.
//
// A pool node is one physical range: its usable pages first, then its page
// table; `addr_offs` holds the offset that turns a physical address inside a
// node into the GPU's address of it (tables the service loads, device_vars.cuh).
#pragma once

#include <cstdint>

#include "device_vars.cuh"

enum class DmaPool : uint8_t { KERNEL, GPU };

// Remembers the node of the last hit; pages of one command mostly share a node.
struct DmaNodeHint {
  int32_t kern = -1;
  int32_t gpu = -1;
};

__device__ __forceinline__ uint8_t* dma_node_pointer(uint64_t paddr, uint64_t length, uint64_t base, uint64_t pages,
                                                      int64_t offset) {
  const uint64_t bytes = pages * DMA_PAGE_BYTES;
  if (offset == DMA_POOL_UNMAPPED || paddr < base || length > bytes || paddr - base > bytes - length) return nullptr;
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(static_cast<int64_t>(paddr) + offset));
}

// The program's pointer to [paddr, paddr + length) when the range lies in the
// usable pages of one node of `pool`; null otherwise.
__device__ uint8_t* dma_pointer(DmaPool pool, uint64_t paddr, uint64_t length, DmaNodeHint* hint = nullptr) {
  const bool kern = pool == DmaPool::KERNEL;
  const uint64_t pages = kern ? dma_pool.kern_pt_page : dma_pool.gpu_pt_page;
  const uint32_t nodes = dma_pool.node_nr < DMA_POOL_MAX_NODES ? dma_pool.node_nr : DMA_POOL_MAX_NODES;
  auto try_slot = [&](int32_t s) -> uint8_t* {
    if (s < 0 || s >= DMA_POOL_MAX_NODES) return nullptr;
    return kern ? dma_node_pointer(paddr, length, dma_pool.kern_node_paddr[s], pages, addr_offs.kern_gpu[s])
                : dma_node_pointer(paddr, length, dma_pool.gpu_node_paddr[s], pages, addr_offs.gpu_gpu[s]);
  };
  int32_t* last = hint ? (kern ? &hint->kern : &hint->gpu) : nullptr;
  if (last) {
    if (uint8_t* p = try_slot(*last)) return p;
  }
  for (uint32_t i = 0; i < nodes; ++i) {
    const int32_t s = dma_pool.node_ids[i] % DMA_POOL_MAX_NODES;
    if (uint8_t* p = try_slot(s)) {
      if (last) *last = s;
      return p;
    }
  }
  return nullptr;
}

// Number of usable GPU-pool pages, and the physical address of the i-th.
__device__ uint64_t gpu_pool_page_count() { return gpu_pool_usable_pages(dma_pool); }
__device__ uint64_t gpu_pool_page(uint64_t i) {
  const uint64_t per_node = dma_pool.gpu_pt_page;
  const int32_t s = dma_pool.node_ids[i / per_node] % DMA_POOL_MAX_NODES;
  return dma_pool.gpu_node_paddr[s] + (i % per_node) * DMA_PAGE_BYTES;
}
