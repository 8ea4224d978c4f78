// The emulated driver's "physical" memory: one memfd whose offsets stand for
// physical addresses, so every IOCTL_MAP_ADDR can hand out a fresh mapping of the
// same pages (like a kernel mapping one physical range more than once).
//
// Windows (physical ranges):
//   DMA memory at DMA_PHYS_BASE: the pool nodes (kernel and GPU ranges, each with
//   its page table in its last pages), then the preallocated regions, region i
//   being entry i of the service's DMA address table (IPC page, DG submission
//   then completion pages, PD submission then completion pages, doorbells), then
//   spare pages.
//   Controller registers at BAR_PHYS_BASE: BAR_SIZE bytes per controller slot;
//   the doorbell page is 4,096 bytes into it.
// The file is sparse: a page costs memory only once written. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kavro/emu/host_description.h"
#include "kavro/driver_records.h"

namespace kavro::emu {

class DmaMemory {
 public:
  static constexpr std::uint64_t PAGE = 4096;
  static constexpr std::uint64_t DMA_PHYS_BASE = 0x100000000ull;
  static constexpr std::uint64_t BAR_PHYS_BASE = 0xF000000000ull;
  static constexpr std::uint64_t BAR_SIZE = 0x4000;
  // A pool of P pages is cut into nodes of about NODE_TARGET bytes (at most 128
  // nodes); the kernel and the GPU pool share the node count, each node's range
  // ends in the page table that lists every page of the range.
  static constexpr std::uint64_t NODE_TARGET = 2ull << 20;
  static constexpr std::size_t USED_PREALLOC = 5221;

  // `kernel_pool` and `gpu_pool`: bytes of usable pages in each pool.
  explicit DmaMemory(int controller_slots, std::uint64_t kernel_pool = DEFAULT_DMA_KERNEL_POOL,
                     std::uint64_t gpu_pool = DEFAULT_DMA_GPU_POOL);
  ~DmaMemory();
  DmaMemory(const DmaMemory&) = delete;
  DmaMemory& operator=(const DmaMemory&) = delete;

  bool ok() const { return fd_ >= 0; }
  const kavro::driver::KAVRO_DMA_Pool& pool() const { return pool_; }
  const kavro::driver::PreallocMemInfo& prealloc() const { return prealloc_; }
  // Size of preallocated region i.
  static std::uint64_t prealloc_size(std::size_t i);
  // Physical address of the page-sized usable pages of the kernel pool, node by node.
  std::vector<std::uint64_t> kernel_pool_pages() const;
  std::uint64_t bar_paddr(int slot) const { return BAR_PHYS_BASE + static_cast<std::uint64_t>(slot) * BAR_SIZE; }

  // True when [paddr, paddr + length) lies inside DMA memory.
  bool in_dma(std::uint64_t paddr, std::uint64_t length) const;
  // True when it lies inside the register block of controller `slot`.
  bool in_bar(int slot, std::uint64_t paddr, std::uint64_t length) const;

  // A fresh mapping of the range (null on failure); the range must be checked first.
  void* map(std::uint64_t paddr, std::uint64_t length);
  // 0, or -22 when no mapping of that address, range and length exists.
  int unmap(std::uint64_t paddr, void* vaddr, std::uint64_t length);
  std::size_t mapping_count() const;

  // The driver's own view of a range (stays valid while the DmaMemory lives),
  // for emulated devices that read or write "physical" memory.
  void* view(std::uint64_t paddr, std::uint64_t length) const;

 private:
  std::uint64_t file_offset(std::uint64_t paddr) const;

  int fd_ = -1;
  std::uint64_t dma_size_ = 0;
  std::uint64_t bar_size_ = 0;
  std::uint8_t* view_ = nullptr;
  kavro::driver::KAVRO_DMA_Pool pool_{};
  kavro::driver::PreallocMemInfo prealloc_{};
  struct Mapping {
    std::uint64_t paddr;
    std::uint64_t length;
    void* base;
    std::uint64_t base_length;
  };
  mutable std::mutex mu_;
  std::map<std::uintptr_t, Mapping> mappings_;
};

}  // namespace kavro::emu
