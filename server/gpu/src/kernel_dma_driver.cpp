/*
 * Adapts the kernel driver's request calls to the DmaDriver interface. The object shares ownership
 * of one driver handle, and its methods forward to requests on that handle, passing return codes
 * and mapped pointers back unchanged.
 */
#include "kavro/gpu/kernel_dma_driver.h"

#include <new>

#include "kavro/os/driver_requests.h"

namespace {

class KernelDmaDriver : public DmaDriver {
 public:
  explicit KernelDmaDriver(kavro::os::DriverHandle handle) : handle_(std::move(handle)) {}

  int get_dma_pool(KAVRO_DMA_Pool& pool) override { return kavro::os::kavro_drv_get_dma_pool(handle_, pool); }

  int get_prealloc_mem(std::vector<uint64_t>& addrs) override {
    // 43,840 bytes: kept off the stack of the start-up thread.
    std::unique_ptr<kavro::driver::PreallocMemInfo> info(new (std::nothrow) kavro::driver::PreallocMemInfo{});
    // A failed allocation is reported as a nonzero code, as a failed request is, and leaves addrs
    // untouched.
    if (!info) return -12;
    if (int rc = kavro::os::kavro_drv_get_prealloc_mem(handle_, *info); rc != 0) return rc;
    addrs.assign(std::begin(info->paddr), std::end(info->paddr));
    return 0;
  }

  void* map_addr(uint64_t phys_addr, uint64_t length) override {
    return kavro::os::kavro_drv_map_addr(handle_, phys_addr, length);
  }

  void unmap_addr(uint64_t phys_addr, void* host_addr, uint64_t length) override {
    kavro::os::kavro_drv_unmap_addr(handle_, phys_addr, host_addr, length);
  }

 private:
  const kavro::os::DriverHandle handle_;
};

}  // namespace

std::shared_ptr<DmaDriver> make_kernel_dma_driver(std::shared_ptr<kavro::os::KavroHandle> handle) {
  // A null handle yields a null driver, so callers must test the result before using it.
  if (!handle) return nullptr;
  return std::make_shared<KernelDmaDriver>(std::move(handle));
}
