// One wrapper per private request of the kernel driver. Each builds its record,
// sends it through win_ioctl on the shared driver handle, logs a failure and
// returns an int: 0, -5 when the driver refused the request, -12 when the
// envelope could not be allocated or the request's event could not be made.
// Wrappers keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kavro/driver_records.h"
#include "kavro/os/kavro_handle.h"

namespace kavro::os {

using DriverHandle = std::shared_ptr<KavroHandle>;

int kavro_drv_get_dma_pool(const DriverHandle& h, driver::KAVRO_DMA_Pool& pool);
int kavro_drv_get_prealloc_mem(const DriverHandle& h, driver::PreallocMemInfo& info);
// The address of the mapping in this process, or null.
void* kavro_drv_map_addr(const DriverHandle& h, std::uint64_t paddr, std::uint64_t length);
void kavro_drv_unmap_addr(const DriverHandle& h, std::uint64_t paddr, void* vaddr, std::uint64_t length);
// 0 when the driver holds the controller (capacity nonzero), -12 while it does
// not (nothing logged), -5 on failure.
int kavro_drv_query_pci_nvme(const DriverHandle& h, driver::PciNvmeQuery& query);
int kavro_drv_pci_nvme_dealloc(const DriverHandle& h, std::uint32_t instance);
int kavro_drv_pci_nvme_reset(const DriverHandle& h, std::uint32_t dg_id, std::uint32_t instance);
// The new instance id (0 or more), or -5.
int kavro_drv_alloc_id(const DriverHandle& h);
int kavro_drv_free_id(const DriverHandle& h, std::uint32_t instance);
// The device path at `path` is looked up for its PDO name first: -2 or -22 when
// that fails (nothing is sent).
int kavro_drv_blk_create(const DriverHandle& h, driver::BlkCreateRequest& req);
int kavro_drv_blk_destroy(const DriverHandle& h, std::uint32_t instance);
int kavro_drv_blk_reset(const DriverHandle& h, std::uint32_t dg_id, std::uint32_t instance);
int kavro_drv_dg_create(const DriverHandle& h, const driver::DgCreatePayload& payload);
int kavro_drv_dg_destroy(const DriverHandle& h, std::uint32_t dg_id);
int kavro_drv_dg_reset(const DriverHandle& h, std::uint32_t dg_id);
// On success the payload holds what the driver returned (its text at driver_text).
int kavro_drv_vd_create(const DriverHandle& h, driver::VdCreatePayload& payload);
int kavro_drv_vd_destroy(const DriverHandle& h, std::uint32_t vd_key);
// key_and_ready: the virtual-drive key in bits 0-31, the ready flag in bit 32.
int kavro_drv_vd_resume(const DriverHandle& h, std::uint64_t key_and_ready);
// The CPU count, or -5.
int kavro_drv_get_cpu_nr(const DriverHandle& h);
int kavro_drv_dblfw_setup(const DriverHandle& h, const driver::DblfwSetupRequest& req);
int kavro_drv_dblfw_clear(const DriverHandle& h, std::uint32_t instance);
int kavro_drv_get_version(const DriverHandle& h, std::string& version);
int kavro_drv_forcekmem_set(const DriverHandle& h, const std::string& nqn);
// Read: `data` receives `length` bytes; write: `length` bytes are sent from `data`.
int kavro_drv_pci_internal_io(const DriverHandle& h, const driver::PciInternalIoRequest& req);
int kavro_drv_set_pd_dg_id(const DriverHandle& h, const std::string& guid, std::int32_t dg_id);
int kavro_drv_pci_nvme_ctrler_disable(const DriverHandle& h, std::uint32_t instance);

// Looks up the PDO name of the disk interface at req.path into req.pdo_name:
// 0, -2 (no such interface) or -22 (no usable name).
int get_pdo_name(driver::BlkCreateRequest& req);

// Stand-ins for operations this platform does not have: BAR1 steps of the GPU
// set-up (-1) and removing a stripe-cache VD's mapping device (-130).
int os_op_unavailable(...);
int os_op_not_supported(...);

// The limit value L and its exponent E of a driver::VdCreatePayload for a group of
// `members` drives in `mode` (DriveGroupMode value).
struct VdLimit {
  std::uint32_t limit;
  std::uint8_t shift;
};
VdLimit vd_create_limit(int mode, int members);

}  // namespace kavro::os
