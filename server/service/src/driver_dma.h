// The GPU engine's view of the kernel driver (DMA pool, preallocated memory,
// mappings into this process) over the service's driver handle. Stateless
// beyond the handle, so any thread may call it.
#pragma once

#include <memory>

#include "kavro/gpu/dma_driver.h"
#include "kavro/os/kavro_handle.h"

namespace kavro::server {

class DriverDma : public DmaDriver {
 public:
  explicit DriverDma(std::shared_ptr<os::KavroHandle> handle) : handle_(std::move(handle)) {}
  int get_dma_pool(KAVRO_DMA_Pool& pool) override;
  int get_prealloc_mem(std::vector<uint64_t>& addrs) override;
  void* map_addr(uint64_t phys_addr, uint64_t length) override;
  void unmap_addr(uint64_t phys_addr, void* host_addr, uint64_t length) override;

 private:
  std::shared_ptr<os::KavroHandle> handle_;
};

}  // namespace kavro::server
