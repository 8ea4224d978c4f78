// What the GPU engine needs of the kernel driver: its DMA pool, its
// preallocated memory and mapping physical ranges into the service process.
// The service passes the implementation over its driver handle; tests pass a
// fake. Implementations are called from several threads at once.
#pragma once

#include <cstdint>
#include <vector>

#include "kavro/gpu/dma_pool.h"

class DmaDriver {
 public:
  virtual ~DmaDriver() = default;
  // 0, or a negative errno value (-5 when the driver refused).
  virtual int get_dma_pool(KAVRO_DMA_Pool& pool) = 0;
  // Fills `addrs` with the driver's preallocated physical addresses.
  virtual int get_prealloc_mem(std::vector<uint64_t>& addrs) = 0;
  // The range's address in this process, or null.
  virtual void* map_addr(uint64_t phys_addr, uint64_t length) = 0;
  virtual void unmap_addr(uint64_t phys_addr, void* host_addr, uint64_t length) = 0;
};
