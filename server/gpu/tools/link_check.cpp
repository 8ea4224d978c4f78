// Pulls every public entry of kavro_gpu into one program, so a build proves the
// library and its GPU program link against the chosen back end. Never run by
// the tests; run by hand it reports whether a GPU could be set up.
#include <cstdio>

#include "kavro/gpu/dma_space.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/gpu_launch.h"
#include "kavro/gpu/nvme_qp_table.h"

int main(int argc, char** argv) {
  reset_host_nvme_qps();
  bool reboot = false;
  const bool tcc = ensure_tcc_mode(0, reboot);
  auto device = GPUDevice::create(nullptr, 0);
  std::printf("tcc check: %d, device: %s\n", tcc, device ? device->pci_text().c_str() : "none");
  if (argc > 5) {  // never taken; keeps the rest of the library in the link
    auto dma = DMASpace::create(nullptr, device);
    init_device_resources(dma->dma_pool(), dma->dmapool_paddr(), 0, 0, 0, nullptr, 0, 0, nullptr);
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable kick, state;
    run_gpu_kernels(device, dma, lock, kick, state, dma->ipc_page_addrs(), 1, 65, {});
    fetch_assert_info();
    copy_diag_pools(nullptr);
    free_device_tables();
    uint32_t n = 0;
    const uint64_t* list = nullptr;
    fetch_event_list(*device, n, list);
    std::puts(argv[0]);
  }
  return device ? 0 : 1;
}
