/*
 * Lays out the emulated physical memory and backs it with one memfd: the DMA range first, then the
 * controllers' BARs. The constructor fixes the addresses, then maps the file whole for view();
 * map() adds separate shared mappings of parts of it, so both see the same bytes. unmap() takes
 * back what map() gave, through a table kept under the mutex. If creating or mapping the file
 * fails, fd_ is -1 and map() and view() return null.
 */
#include "kavro/emu/driver/dma_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace kavro::emu {

namespace {

constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

std::uint64_t DmaMemory::prealloc_size(std::size_t i) {
  // Region i is entry i of the service's DMA address table: the IPC page, the
  // 512 drive-group submission pages (64 KiB), their 512 completion pages
  // (16 KiB), 2,080 drive submission pages (32 KiB), their 2,080 completion
  // pages (8 KiB), 36 doorbell pages; the rest are spare pages.
  if (i == 0) return PAGE;
  // Bounds are inclusive because region 0 comes first. The dg * 128 + qid of dg_submitter.cpp,
  // with qid from 1, puts group 1, queue 2 at region 130, and its completion queue at 642 in the
  // next band.
  if (i <= 512) return 65536;
  if (i <= 1024) return 16384;
  if (i <= 1024 + 2080) return 32768;
  if (i <= 1024 + 4160) return 8192;
  return PAGE;
}

DmaMemory::DmaMemory(int controller_slots, std::uint64_t kernel_pool, std::uint64_t gpu_pool) {
  const std::uint64_t kern_total = std::max<std::uint64_t>(1, round_up(kernel_pool, PAGE) / PAGE);
  const std::uint64_t gpu_total = std::max<std::uint64_t>(1, round_up(gpu_pool, PAGE) / PAGE);
  // The larger pool sets the node count for both. Shares are rounded up below, so 10 pages over 4
  // nodes become 3 per node, 12 in all.
  const std::uint64_t nodes = std::clamp<std::uint64_t>(
      round_up(std::max(kern_total, gpu_total) * PAGE, NODE_TARGET) / NODE_TARGET, 1, kavro::driver::DMA_POOL_NODE_MAX);
  // Usable pages per node, then the page table behind them: one 8-byte entry per
  // page of the range, table pages included.
  const std::uint64_t kern_data = round_up(kern_total, nodes) / nodes;
  const std::uint64_t gpu_data = round_up(gpu_total, nodes) / nodes;
  // One entry of each table page is spent on a table page. With 4 KiB pages, 1000 data pages need
  // 1000 / 511, rounded up to 2 table pages, whose 1024 entries cover all 1002.
  const std::uint64_t kern_table = round_up(kern_data, PAGE / 8 - 1) / (PAGE / 8 - 1);
  const std::uint64_t gpu_table = round_up(gpu_data, PAGE / 8 - 1) / (PAGE / 8 - 1);
  // Ranges are laid end to end in file order, so an address minus DMA_PHYS_BASE is its place in
  // the file, as file_offset() assumes.
  std::uint64_t offset = 0;
  pool_.node_nr = static_cast<std::uint32_t>(nodes);
  pool_.kern_pages = static_cast<std::uint32_t>(kern_data + kern_table);
  pool_.gpu_pages = static_cast<std::uint32_t>(gpu_data + gpu_table);
  pool_.kern_pt_page = static_cast<std::uint32_t>(kern_data);
  pool_.gpu_pt_page = static_cast<std::uint32_t>(gpu_data);
  for (std::uint32_t n = 0; n < nodes; ++n) {
    pool_.node_ids[n] = static_cast<std::uint8_t>(n);
    pool_.kern_node_paddr[n] = DMA_PHYS_BASE + offset;
    pool_.kern_pt_paddr[n] = pool_.kern_node_paddr[n] + kern_data * PAGE;
    offset += std::uint64_t{pool_.kern_pages} * PAGE;
    pool_.gpu_node_paddr[n] = DMA_PHYS_BASE + offset;
    pool_.gpu_pt_paddr[n] = pool_.gpu_node_paddr[n] + gpu_data * PAGE;
    offset += std::uint64_t{pool_.gpu_pages} * PAGE;
  }
  for (std::size_t i = 0; i < kavro::driver::PREALLOC_ADDR_NR; ++i) {
    prealloc_.paddr[i] = DMA_PHYS_BASE + offset;
    offset += round_up(prealloc_size(i), PAGE);
  }
  dma_size_ = offset;
  bar_size_ = static_cast<std::uint64_t>(controller_slots > 0 ? controller_slots : 1) * BAR_SIZE;

  fd_ = ::memfd_create("kavro-dma", MFD_CLOEXEC);
  if (fd_ < 0) return;
  if (::ftruncate(fd_, static_cast<off_t>(dma_size_ + bar_size_)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  void* v = ::mmap(nullptr, dma_size_ + bar_size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (v == MAP_FAILED) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  view_ = static_cast<std::uint8_t*>(v);
  // Each pool range's page table (its last pages) lists the physical pages of the range.
  for (std::uint32_t n = 0; n < pool_.node_nr; ++n) {
    const std::pair<std::uint64_t, std::uint32_t> ranges[] = {{pool_.kern_node_paddr[n], pool_.kern_pages},
                                                              {pool_.gpu_node_paddr[n], pool_.gpu_pages}};
    const std::uint64_t tables[] = {pool_.kern_pt_paddr[n], pool_.gpu_pt_paddr[n]};
    for (int r = 0; r < 2; ++r) {
      auto [node, pages] = ranges[r];
      auto* table = static_cast<std::uint64_t*>(view(tables[r], (node + pages * PAGE) - tables[r]));
      for (std::uint32_t p = 0; p < pages; ++p) table[p] = node + p * PAGE;
    }
  }
}

std::vector<std::uint64_t> DmaMemory::kernel_pool_pages() const {
  std::vector<std::uint64_t> pages;
  // Stops at kern_pt_page: the table pages behind it must not be handed out, or DgSubmitter would
  // copy I/O data over them.
  pages.reserve(std::uint64_t{pool_.node_nr} * pool_.kern_pt_page);
  for (std::uint32_t n = 0; n < pool_.node_nr; ++n)
    for (std::uint32_t p = 0; p < pool_.kern_pt_page; ++p) pages.push_back(pool_.kern_node_paddr[n] + p * PAGE);
  return pages;
}

DmaMemory::~DmaMemory() {
  std::scoped_lock lock(mu_);
  for (auto& [addr, m] : mappings_) ::munmap(m.base, m.base_length);
  if (view_) ::munmap(view_, dma_size_ + bar_size_);
  if (fd_ >= 0) ::close(fd_);
}

bool DmaMemory::in_dma(std::uint64_t paddr, std::uint64_t length) const {
  // Subtracts rather than computing paddr + length, so a huge length cannot wrap round and pass.
  return length > 0 && paddr >= DMA_PHYS_BASE && paddr - DMA_PHYS_BASE <= dma_size_ &&
         length <= dma_size_ - (paddr - DMA_PHYS_BASE);
}

bool DmaMemory::in_bar(int slot, std::uint64_t paddr, std::uint64_t length) const {
  std::uint64_t base = bar_paddr(slot);
  if (slot < 0 || static_cast<std::uint64_t>(slot + 1) * BAR_SIZE > bar_size_) return false;
  return length > 0 && paddr >= base && paddr - base <= BAR_SIZE && length <= BAR_SIZE - (paddr - base);
}

std::uint64_t DmaMemory::file_offset(std::uint64_t paddr) const {
  return paddr >= BAR_PHYS_BASE ? dma_size_ + (paddr - BAR_PHYS_BASE) : paddr - DMA_PHYS_BASE;
}

void* DmaMemory::map(std::uint64_t paddr, std::uint64_t length) {
  if (fd_ < 0) return nullptr;
  std::uint64_t off = file_offset(paddr);
  // mmap takes only page-aligned offsets. With 4 KiB pages, offset 0x1234 and length 0xE00 map
  // from 0x1000 with delta 0x234; the sum 0x1034 rounds up to two pages, and the caller gets base
  // + 0x234.
  std::uint64_t aligned = off & ~(PAGE - 1);
  std::uint64_t delta = off - aligned;
  std::uint64_t base_length = round_up(delta + length, PAGE);
  void* base = ::mmap(nullptr, base_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return nullptr;
  void* addr = static_cast<std::uint8_t*>(base) + delta;
  std::scoped_lock lock(mu_);
  mappings_[reinterpret_cast<std::uintptr_t>(addr)] = Mapping{paddr, length, base, base_length};
  return addr;
}

int DmaMemory::unmap(std::uint64_t paddr, void* vaddr, std::uint64_t length) {
  Mapping m{};
  {
    std::scoped_lock lock(mu_);
    auto it = mappings_.find(reinterpret_cast<std::uintptr_t>(vaddr));
    if (it == mappings_.end() || it->second.paddr != paddr || it->second.length != length) return -22;
    m = it->second;
    // Erased before the munmap: once the address is free, another thread's map() may get the same
    // one, and a later erase would drop that new entry.
    mappings_.erase(it);
  }
  ::munmap(m.base, m.base_length);
  return 0;
}

std::size_t DmaMemory::mapping_count() const {
  std::scoped_lock lock(mu_);
  return mappings_.size();
}

void* DmaMemory::view(std::uint64_t paddr, std::uint64_t length) const {
  if (!view_) return nullptr;
  bool ok = in_dma(paddr, length);
  // Takes the BARs of all slots as one run, so a range may cross from one slot into the next,
  // which in_bar() refuses.
  if (!ok && paddr >= BAR_PHYS_BASE)
    ok = paddr - BAR_PHYS_BASE <= bar_size_ && length <= bar_size_ - (paddr - BAR_PHYS_BASE);
  return ok ? view_ + file_offset(paddr) : nullptr;
}

}  // namespace kavro::emu
