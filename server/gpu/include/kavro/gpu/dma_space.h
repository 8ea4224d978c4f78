// DMASpace: the DMA memory the kernel driver prepared for the I/O path, mapped
// into this process and into the GPU (through GPUDevice), with its address
// table of DMAAddr entries. Drives and drive groups ask it for their queue,
// completion and doorbell pages; start-up hands its pool description to the GPU.
//
// Created once at start-up; afterwards immutable, so the accessors may be
// called from any thread. Arguments of the accessors are not validated:
// callers keep to dg 0-3, inst 0-31, qid 1-128 (groups) or 1-65 (drives).
#pragma once

#include <memory>
#include <vector>

#include "kavro/gpu/dma_driver.h"
#include "kavro/gpu/dma_pool.h"
#include "kavro/gpu/gpu_device.h"
#include "kavro/gpu/ipc_layout.h"

// What start-up hands init_device_resources about the BAR1 mirror; all zero or
// null without one.
struct Bar1MirrorValues {
  uint64_t window_gaddr = 0;
  uint64_t unit_nr = 0;
  const uint64_t* unit_paddrs = nullptr;
  uint64_t pdprp_gaddr = 0;  // the bit-5 region
  uint64_t pdp2p_gaddr = 0;  // the bit-6 region
  const uint64_t* counter_pages = nullptr;  // 3 GPU addresses
};

class DMASpace {
 public:
  // Null on failure (logged once, everything mapped so far undone).
  static std::shared_ptr<DMASpace> create(std::shared_ptr<DmaDriver> driver, std::shared_ptr<GPUDevice> device);
  ~DMASpace();
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  DMAAddr ipc_page_addrs() const;
  DMAAddr dg_sq_addrs(int dg, int qid) const;
  DMAAddr dg_cq_addrs(int dg, int qid) const;
  DMAAddr pd_sq_addrs(int inst, int qid, bool host_only) const;
  DMAAddr pd_cq_addrs(int inst, int qid, bool host_only) const;
  DMAAddr pd_doorbell_addrs(int inst) const;
  DMAAddr dg_doorbell_addrs(int dg) const;

  const KAVRO_DMA_Pool& dma_pool() const { return pool_; }
  const DmaPoolOffsets& dmapool_paddr() const { return offsets_; }
  // The BAR1 mirror is never built on this platform (no driver support).
  bool has_bar1_mirror() const { return !mirror_.empty(); }
  Bar1MirrorValues bar1_values() const { return Bar1MirrorValues{}; }

 private:
  DMASpace() = default;
  DMAAddr pick(int index, bool host_only) const;

  std::shared_ptr<DmaDriver> driver_;
  std::shared_ptr<GPUDevice> device_;
  std::vector<DMAAddr> mirror_;  // index = table index - 1; empty without BAR1
  std::vector<DMAAddr> table_;
  KAVRO_DMA_Pool pool_{};
  DmaPoolOffsets offsets_{};
};
