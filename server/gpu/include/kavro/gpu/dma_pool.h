// The kernel driver's DMA pool as IOCTL_GET_DMA_POOL reports it, and the per-node
// address offsets (dmapool_paddr) that DMASpace derives from mapping it. Both go
// to the GPU program unchanged, so their layouts are pinned here.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DMA_POOL_MAX_NODES = 128;
constexpr uint64_t DMA_PAGE_BYTES = 4096;

// Up to 128 nodes; each is one contiguous kernel-pool range and one GPU-pool
// range, each with a page table inside the range's own mapping.
struct KAVRO_DMA_Pool {
  uint32_t node_nr;
  uint32_t kern_pt_page;  // kern_pages - kern_pt_page = page-table pages of a kernel node
  uint32_t gpu_pt_page;   // the same for a GPU-pool node
  uint32_t kern_pages;    // 4 KiB pages in each kernel-pool node
  uint32_t gpu_pages;     // 4 KiB pages in each GPU-pool node
  uint8_t driver_private0[16];
  uint8_t node_ids[DMA_POOL_MAX_NODES];  // slot of the i-th node, i < node_nr
  uint8_t driver_private1[4];
  uint64_t kern_node_paddr[DMA_POOL_MAX_NODES];
  uint64_t gpu_node_paddr[DMA_POOL_MAX_NODES];
  uint64_t kern_pt_paddr[DMA_POOL_MAX_NODES];
  uint64_t gpu_pt_paddr[DMA_POOL_MAX_NODES];
};
static_assert(sizeof(KAVRO_DMA_Pool) == 4264);
static_assert(offsetof(KAVRO_DMA_Pool, node_nr) == 0);
static_assert(offsetof(KAVRO_DMA_Pool, kern_pt_page) == 4);
static_assert(offsetof(KAVRO_DMA_Pool, gpu_pt_page) == 8);
static_assert(offsetof(KAVRO_DMA_Pool, kern_pages) == 12);
static_assert(offsetof(KAVRO_DMA_Pool, gpu_pages) == 16);
static_assert(offsetof(KAVRO_DMA_Pool, driver_private0) == 20);
static_assert(offsetof(KAVRO_DMA_Pool, node_ids) == 36);
static_assert(offsetof(KAVRO_DMA_Pool, driver_private1) == 164);
static_assert(offsetof(KAVRO_DMA_Pool, kern_node_paddr) == 168);
static_assert(offsetof(KAVRO_DMA_Pool, gpu_node_paddr) == 1192);
static_assert(offsetof(KAVRO_DMA_Pool, kern_pt_paddr) == 2216);
static_assert(offsetof(KAVRO_DMA_Pool, gpu_pt_paddr) == 3240);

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
