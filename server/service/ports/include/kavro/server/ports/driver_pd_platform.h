#pragma once
// DriverPdPlatform: the drive's platform port with every kernel-driver request
// sent through the platform layer's wrappers on the service's driver handle.
// The Windows storage queries (controller binding, disk listings, SMART,
// write cache, raw disk I/O) go through the platform layer too, unless
// `os_queries` is given: then they go to it (tests standing in for Windows).
// Stateless apart from its two shared pointers; any thread may call it.
#include <memory>

#include "kavro/os/driver_requests.h"
#include "kavro/os/nvme_inventory.h"
#include "kavro/storage/pd_ports.h"

namespace kavro::server {

class DriverPdPlatform : public storage::PdPlatform {
 public:
  explicit DriverPdPlatform(os::DriverHandle handle, std::shared_ptr<storage::PdPlatform> os_queries = nullptr)
      : h_(std::move(handle)), os_(std::move(os_queries)) {}

  int alloc_id() override;
  int free_id(uint32_t id) override;
  int blk_create(const std::string& devpath, uint32_t nr_queues, uint32_t* id_out) override;
  int blk_destroy(uint32_t id) override;
  int blk_reset(uint32_t dg_id, uint32_t id) override;
  int query_pci_nvme(const std::string& nqn, storage::NvmeQueryInfo* out) override;
  int pci_nvme_reset(uint32_t dg_id, uint32_t id) override;
  int pci_nvme_ctrler_disable(uint32_t id) override;
  int pci_nvme_dealloc(uint32_t id) override;
  int dblfw_setup(uint32_t id, uint32_t nrq, uint32_t dg_id) override;
  int dblfw_clear(uint32_t id) override;
  int forcekmem_set(const std::string& nqn) override;
  int pci_internal_io(const storage::InternalIoRequest& req) override;

  int nvme_bind(const std::string& nqn) override;
  int nvme_unbind_devpath(const std::string& nqn, const std::string& devpath) override;
  int nvme_get_devpath(const std::string& nqn, std::string* devpath, int choice) override;
  int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int choice) override;
  int get_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int choice) override;
  int nvme_get_caps(const std::string& devpath, uint64_t* caps) override;
  int nvme_get_smart(const std::string& devpath, uint8_t* log512) override;
  int nvme_get_write_cache(const std::string& devpath, bool* on) override;
  int nvme_set_write_cache(const std::string& devpath, bool on) override;
  int nvme_dealloc(const std::string& devpath, uint64_t sectors, uint32_t nsid) override;
  int list_nvme_disks(storage::NvmeDiskList* out) override;
  int get_dev_numa_node(const std::string& devpath, int* node) override;
  int scsi_get_devpath_by_wwid(const std::string& wwid, std::string* devpath) override;
  int scsi_get_dev_info(const std::string& devpath, std::string* wwid, std::string* model, uint64_t* size,
                        uint8_t* slow_media) override;
  int get_dev_size(const std::string& devpath, uint64_t* size) override;
  int dev_rw(const std::string& devpath, void* buf, uint64_t offset, uint64_t len, bool read) override;
  std::string cpu_brand() override;
  void sleep_sec(unsigned seconds) override;
  uint64_t mono_sec() override;

 private:
  os::DriverHandle h_;
  std::shared_ptr<storage::PdPlatform> os_;
};

// The platform layer's NVMe inventory in the form the drives read it.
storage::NvmeDiskList convert_nvme_disks(const os::NvmeDiskList& list);

}  // namespace kavro::server
