// The kernel driver's DMA pool as IOCTL_GET_DMA_POOL reports it, and the per-node
// address offsets (dmapool_paddr) that DMASpace derives from mapping it. Both go
// to the GPU program unchanged, so their layouts are pinned here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavro/driver_records.h"

// The record itself is the driver's wire format and has its one definition
// beside the other driver records.
using KAVRO_DMA_Pool = kavro::driver::KAVRO_DMA_Pool;

constexpr int DMA_POOL_MAX_NODES = static_cast<int>(kavro::driver::DMA_POOL_NODE_MAX);
constexpr uint64_t DMA_PAGE_BYTES = 4096;

// Usable pages of the GPU pool: every node's, as the GPU program numbers them.
constexpr uint64_t gpu_pool_usable_pages(const KAVRO_DMA_Pool& pool) {
  const uint32_t nodes = pool.node_nr < DMA_POOL_MAX_NODES ? pool.node_nr : DMA_POOL_MAX_NODES;
  return uint64_t{nodes} * pool.gpu_pt_page;
}

// Offsets (target address minus physical address) per node slot; -1 for a slot
// that is not mapped. The GPU turns a physical address inside a node into its
// GPU address with one addition.
struct DmaPoolOffsets {
  int64_t kern_gpu[DMA_POOL_MAX_NODES];
  int64_t kern_host[DMA_POOL_MAX_NODES];
  int64_t gpu_gpu[DMA_POOL_MAX_NODES];
  int64_t gpu_host[DMA_POOL_MAX_NODES];
};
static_assert(sizeof(DmaPoolOffsets) == 4096);
static_assert(offsetof(DmaPoolOffsets, kern_host) == 128 * 8);
static_assert(offsetof(DmaPoolOffsets, gpu_gpu) == 256 * 8);
static_assert(offsetof(DmaPoolOffsets, gpu_host) == 384 * 8);
constexpr int64_t DMA_POOL_UNMAPPED = -1;
