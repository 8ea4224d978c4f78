#include "driver_dma.h"

#include <cstring>

#include "kavro/os/driver_requests.h"

namespace kavro::server {

int DriverDma::get_dma_pool(KAVRO_DMA_Pool& pool) {
  // The platform layer and the GPU engine each declare the driver's record;
  // the layouts are the same bytes.
  static_assert(sizeof(os::KAVRO_DMA_Pool) == sizeof(KAVRO_DMA_Pool));
  os::KAVRO_DMA_Pool reply{};
  if (int rc = os::kavro_drv_get_dma_pool(handle_, reply); rc != 0) return rc;
  std::memcpy(&pool, &reply, sizeof(pool));
  return 0;
}

int DriverDma::get_prealloc_mem(std::vector<uint64_t>& addrs) {
  // The reply is large; keep it off the stack.
  auto info = std::make_unique<os::PreallocMemInfo>();
  if (int rc = os::kavro_drv_get_prealloc_mem(handle_, *info); rc != 0) return rc;
  addrs.assign(info->paddr, info->paddr + os::PREALLOC_ADDR_NR);
  return 0;
}

void* DriverDma::map_addr(uint64_t phys_addr, uint64_t length) {
  return os::kavro_drv_map_addr(handle_, phys_addr, length);
}

void DriverDma::unmap_addr(uint64_t phys_addr, void* host_addr, uint64_t length) {
  os::kavro_drv_unmap_addr(handle_, phys_addr, host_addr, length);
}

}  // namespace kavro::server
