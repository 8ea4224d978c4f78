#pragma once
// What a physical drive reaches outside itself, as narrow interfaces: the
// platform layer (kernel-driver requests and Windows disk queries), the DMA
// space and GPU mappings, the LED manager, the event database, the
// resource-change notifier, the Opal unlock and the server options.
//
// The service hands every drive one PdContext. Adapters over the real
// subsystems implement these ports; tests use small doubles. A null port is
// tolerated where the real subsystem may be absent (events, notifier, LED).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kavro/gpu/ipc_layout.h"
#include "kavro/gpu/nvme_qp_table.h"
#include "kavroapi.pb.h"

namespace kavro::storage {

// The kernel driver's answer to the NVMe controller query, as the drive reads it.
struct NvmeQueryInfo {
  uint64_t bar0 = 0;           // bus address of the controller's registers
  uint64_t sectors = 0;        // usable sectors the driver reports
  uint32_t instance = 0;       // the driver's number of the controller
  uint32_t nrq = 0;            // I/O queue pairs
  uint16_t db_stride = 0;      // doorbell stride in bytes
  uint16_t forced_dblfwd = 0;  // non-zero: the driver forces doorbell forwarding
  uint16_t qlen = 0;           // log2 of the queue depth
  uint16_t mdts = 0;           // maximum transfer in memory pages
  uint16_t lba_shift = 0;
  uint16_t mpsmin = 0;
  std::string model;   // 40 bytes as reported
  std::string serial;  // 20 bytes as reported
  uint32_t timeout_ms = 0;
  uint32_t nsid = 0;
};

// Internal I/O request; layout of the driver's internal-I/O record header.
struct InternalIoRequest {
  uint32_t pd_id = 0;
  uint32_t instance = 0;
  uint32_t type = 0;  // INTERNAL_IO_READ / _WRITE / _FLUSH
  uint32_t pad = 0;
  uint64_t buf = 0;   // address of the caller's buffer
  uint64_t offset = 0;
  uint64_t length = 0;
};
static_assert(sizeof(InternalIoRequest) == 40);
constexpr uint32_t INTERNAL_IO_READ = 0;
constexpr uint32_t INTERNAL_IO_WRITE = 1;
constexpr uint32_t INTERNAL_IO_FLUSH = 2;

// NVMe disks on the inbox driver, as the platform layer lists them.
struct NvmeNamespaceInfo {
  std::string wwid;      // identity text of the namespace
  uint64_t size_bytes = 0;
  std::string disk_path;
};
struct NvmeSubsysInfo {
  std::string nqn;
  std::string model;
  std::vector<std::string> transports;  // "pcie", "tcp", ...
  std::map<uint32_t, NvmeNamespaceInfo> namespaces;  // by namespace id
};
struct NvmeDiskList {
  std::map<std::string, NvmeSubsysInfo> subsystems;                  // by NQN
  std::map<std::string, std::pair<std::string, uint32_t>> ns_index;  // wwid -> {NQN, nsid}
};

// Controller lists to search: the kernel driver's or the inbox NVMe driver's.
constexpr int NVME_ON_INBOX = 0;
constexpr int NVME_ON_KAVRO = 1;

class PdPlatform {
 public:
  virtual ~PdPlatform() = default;
  // Kernel-driver requests: 0 (alloc_id: the number) or a negative errno.
  virtual int alloc_id() = 0;
  virtual int free_id(uint32_t id) = 0;
  virtual int blk_create(const std::string& devpath, uint32_t nr_queues, uint32_t* id_out) = 0;
  virtual int blk_destroy(uint32_t id) = 0;
  virtual int blk_reset(uint32_t dg_id, uint32_t id) = 0;
  // 0 filled, -12 not held by the driver yet, -5 failed.
  virtual int query_pci_nvme(const std::string& nqn, NvmeQueryInfo* out) = 0;
  virtual int pci_nvme_reset(uint32_t dg_id, uint32_t id) = 0;
  virtual int pci_nvme_ctrler_disable(uint32_t id) = 0;
  virtual int pci_nvme_dealloc(uint32_t id) = 0;
  virtual int dblfw_setup(uint32_t id, uint32_t nrq, uint32_t dg_id) = 0;
  virtual int dblfw_clear(uint32_t id) = 0;
  virtual int forcekmem_set(const std::string& nqn) = 0;
  virtual int pci_internal_io(const InternalIoRequest& req) = 0;
  // NVMe controllers and disks through Windows.
  virtual int nvme_bind(const std::string& nqn) = 0;
  virtual int nvme_unbind_devpath(const std::string& nqn, const std::string& devpath) = 0;
  virtual int nvme_get_devpath(const std::string& nqn, std::string* devpath, int choice) = 0;
  virtual int get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int choice) = 0;
  virtual int get_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int choice) = 0;
  virtual int nvme_get_caps(const std::string& devpath, uint64_t* caps) = 0;
  virtual int nvme_get_smart(const std::string& devpath, uint8_t* log512) = 0;
  virtual int nvme_get_write_cache(const std::string& devpath, bool* on) = 0;
  virtual int nvme_set_write_cache(const std::string& devpath, bool on) = 0;
  virtual int nvme_dealloc(const std::string& devpath, uint64_t sectors, uint32_t nsid) = 0;
  virtual int list_nvme_disks(NvmeDiskList* out) = 0;
  virtual int get_dev_numa_node(const std::string& devpath, int* node) = 0;
  // SCSI and other disks.
  virtual int scsi_get_devpath_by_wwid(const std::string& wwid, std::string* devpath) = 0;
  virtual int scsi_get_dev_info(const std::string& devpath, std::string* wwid, std::string* model,
                                uint64_t* size, uint8_t* slow_media) = 0;
  virtual int get_dev_size(const std::string& devpath, uint64_t* size) = 0;
  virtual int dev_rw(const std::string& devpath, void* buf, uint64_t offset, uint64_t len, bool read) = 0;
  // Host facts and time.
  virtual std::string cpu_brand() = 0;
  virtual void sleep_sec(unsigned seconds) = 0;
  virtual uint64_t mono_sec() = 0;
};

// The record a drive hands the LED manager.
struct PdLedLocation {
  uint64_t slot_bdf = ~0ull;
  uint64_t dev_bdf = ~0ull;
  std::string devpath;
  kvapi::PhysicalDriveState state = kvapi::PDS_UNKNOWN;
};

class PdLedPort {
 public:
  virtual ~PdLedPort() = default;
  virtual void update_pd_led(const PdLedLocation& loc) = 0;
  virtual void locate_pd_led(const PdLedLocation& loc) = 0;
  virtual void release_pd_led(const PdLedLocation& loc) = 0;
  virtual void query_led_reg(uint64_t slot_bdf, int slot) = 0;
  virtual int slot_of_bdf(uint64_t slot_bdf, int& slot) = 0;
};

class PdEventSink {
 public:
  virtual ~PdEventSink() = default;
  // 0 stored, -2 unknown code (nothing stored), else negative.
  virtual int add_event(int64_t code, const std::map<std::string, std::string>& keys) = 0;
};

// Resource types of the version 2 change stream (the drives send KAVRO_PD).
constexpr int RESOURCE_KAVRO_PD = 0;

class PdNotifier {
 public:
  virtual ~PdNotifier() = default;
  virtual int notify(const std::vector<int>& types) = 0;
};

class PdDmaPort {
 public:
  virtual ~PdDmaPort() = default;
  virtual DMAAddr pd_doorbell_addrs(int instance) = 0;
  virtual DMAAddr pd_sq_addrs(int instance, int qid, bool host_table) = 0;
  virtual DMAAddr pd_cq_addrs(int instance, int qid, bool host_table) = 0;
};

class PdGpuPort {
 public:
  virtual ~PdGpuPort() = default;
  // A triple with null addresses on failure.
  virtual DMAAddr map_host(uint64_t bus_addr, uint64_t len) = 0;
  virtual void queue_unmap(uint64_t bus_addr, uint64_t len) = 0;
};

class PdSedPort {
 public:
  virtual ~PdSedPort() = default;
  virtual int discover(uint32_t instance, bool* locked) = 0;
  // The key is a credential: never logged.
  virtual int unlock(uint32_t instance, const std::string& key) = 0;
};

class PdOptions {
 public:
  virtual ~PdOptions() = default;
  virtual bool get_bool(const std::string& key) = 0;
};

struct PdContext {
  std::shared_ptr<PdPlatform> platform;
  std::shared_ptr<PdDmaPort> dma;
  std::shared_ptr<PdGpuPort> gpu;
  std::shared_ptr<PdLedPort> led;
  std::shared_ptr<PdEventSink> events;
  std::shared_ptr<PdNotifier> notifier;
  std::shared_ptr<PdSedPort> sed;
  std::shared_ptr<PdOptions> options;
  IPCPage* ipc = nullptr;            // the shared page; null: no slots written
  NvmeQpTable* qps = nullptr;        // null: the process table host_nvme_qps()
  unsigned smart_tick_ms = 1000;     // SMART worker tick; tests shorten it
};

}  // namespace kavro::storage
