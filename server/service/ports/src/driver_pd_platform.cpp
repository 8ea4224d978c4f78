/*
 * Carries out the drive's platform calls by two routes. Kernel-driver requests always go out on
 * the stored handle, even when a replacement for the storage queries was supplied. Storage
 * queries, the sleep and the clock go to that replacement if there is one, and its answers come
 * back as they are; otherwise the platform layer answers and its results are adapted here to the
 * drive's types. That second route dereferences the output pointers without a check, so callers
 * must pass valid ones.
 */
#include "kavro/server/ports/driver_pd_platform.h"

#include <chrono>
#include <cstring>

#include "kavro/os/disk_identity.h"
#include "kavro/os/nvme_admin.h"
#include "kavro/os/nvme_binding.h"
#include "kavro/os/sleep_util.h"
#include "kavro/os/volumes.h"
#include "kavro/os/wmi_facts.h"
#include "kavro/base/logger.h"

namespace kavro::server {

namespace {

// Copies a text into a fixed, NUL-terminated record field; false when it does
// not fit (the request is then not sent rather than sent cut short).
template <size_t N>
bool put_text(char (&field)[N], const std::string& text) {
  // A text of exactly N characters is refused too, as it would leave no room for the terminator: a
  // field of 8 takes at most 7. A refused text leaves the field untouched.
  if (text.size() >= N) return false;
  // Clearing the whole field first supplies the terminator and keeps stale bytes after a short
  // text out of the request.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
  return true;
}
}  // namespace

int DriverPdPlatform::alloc_id() { return os::kavro_drv_alloc_id(h_); }
int DriverPdPlatform::free_id(uint32_t id) { return os::kavro_drv_free_id(h_, id); }

int DriverPdPlatform::blk_create(const std::string& devpath, uint32_t nr_queues, uint32_t* id_out) {
  driver::BlkCreateRequest req{};
  req.queue_nr = nr_queues;
  if (!put_text(req.path, devpath)) {
    logger()->error("Device path too long for the driver: {}", devpath);
    // The negative of EINVAL, returned before anything reaches the driver; id_out stays as it was.
    return -22;
  }
  const int rc = os::kavro_drv_blk_create(h_, req);
  // The new instance number comes back in the request structure itself, and is handed on only on
  // success.
  if (rc == 0) *id_out = req.instance;
  return rc;
}

int DriverPdPlatform::blk_destroy(uint32_t id) { return os::kavro_drv_blk_destroy(h_, id); }
int DriverPdPlatform::blk_reset(uint32_t dg_id, uint32_t id) { return os::kavro_drv_blk_reset(h_, dg_id, id); }

int DriverPdPlatform::query_pci_nvme(const std::string& nqn, storage::NvmeQueryInfo* out) {
  driver::PciNvmeQuery q{};
  if (!put_text(q.nqn, nqn)) return -22;
  const int rc = os::kavro_drv_query_pci_nvme(h_, q);
  // The caller's record is filled only after this check, so a failed query leaves its earlier
  // contents in place.
  if (rc != 0) return rc;
  out->bar0 = q.reg_paddr;
  out->sectors = q.capacity;
  // A negative number from the driver reads as out of range and is refused.
  out->instance = static_cast<uint32_t>(q.instance);
  out->nrq = q.io_queue_nr;
  out->db_stride = q.doorbell_stride;
  out->forced_dblfwd = q.force_forward;
  // Handed on as the driver gives it: the shift is not expanded into a number of entries here.
  out->qlen = q.queue_len_shift;
  out->mdts = q.max_xfer_pages;
  out->lba_shift = q.lba_shift;
  out->mpsmin = q.mps_min;
  // Copies the full width of the field, so no terminator is needed, but padding comes along: a
  // 40-byte field gives a string of size 40 however short the text in it. Trim before comparing or
  // showing it. The serial below behaves the same way.
  out->model.assign(q.model, sizeof(q.model));
  out->serial.assign(q.serial, sizeof(q.serial));
  out->timeout_ms = q.timeout_ms;
  // The source field has an unrelated name; its value is used as the namespace number without any
  // computation.
  out->nsid = q.ipc_value;
  return 0;
}

int DriverPdPlatform::pci_nvme_reset(uint32_t dg_id, uint32_t id) { return os::kavro_drv_pci_nvme_reset(h_, dg_id, id); }
int DriverPdPlatform::pci_nvme_ctrler_disable(uint32_t id) { return os::kavro_drv_pci_nvme_ctrler_disable(h_, id); }
int DriverPdPlatform::pci_nvme_dealloc(uint32_t id) { return os::kavro_drv_pci_nvme_dealloc(h_, id); }

int DriverPdPlatform::dblfw_setup(uint32_t id, uint32_t nrq, uint32_t dg_id) {
  // The values are matched to the fields by position, and all three are uint32_t, so the compiler
  // would not notice a swap. Keep this order in step with the structure.
  driver::DblfwSetupRequest req{id, nrq, dg_id};
  return os::kavro_drv_dblfw_setup(h_, req);
}

int DriverPdPlatform::dblfw_clear(uint32_t id) { return os::kavro_drv_dblfw_clear(h_, id); }
int DriverPdPlatform::forcekmem_set(const std::string& nqn) { return os::kavro_drv_forcekmem_set(h_, nqn); }

int DriverPdPlatform::pci_internal_io(const storage::InternalIoRequest& req) {
  // Starts zeroed, so a field not assigned below goes to the driver as zero.
  driver::PciInternalIoRequest r{};
  r.pd_id = req.pd_id;
  r.instance = req.instance;
  r.kind = req.type;
  // Only this value is handed over; no data is copied here, so the buffer must stay valid at least
  // until the call returns.
  r.buffer = req.buf;
  r.offset = req.offset;
  r.length = req.length;
  return os::kavro_drv_pci_internal_io(h_, r);
}

// The Windows storage queries go through the platform layer, unless the
// owner supplied its own (tests that stand in for parts of Windows).
int DriverPdPlatform::nvme_bind(const std::string& nqn) {
  return os_ ? os_->nvme_bind(nqn) : os::kavro_os_nvme_bind(nqn);
}
int DriverPdPlatform::nvme_unbind_devpath(const std::string& nqn, const std::string& devpath) {
  return os_ ? os_->nvme_unbind_devpath(nqn, devpath) : os::kavro_os_nvme_unbind_devpath(nqn, devpath);
}
int DriverPdPlatform::nvme_get_devpath(const std::string& nqn, std::string* devpath, int choice) {
  if (os_) return os_->nvme_get_devpath(nqn, devpath, choice);
  // The platform layer takes a yes or no where the drive passes a choice: NVME_ON_KAVRO becomes
  // true and every other value false, so an unknown choice is not reported as an error. The two
  // address lookups below narrow it likewise, while a replacement receives the choice itself.
  return os::kavro_os_nvme_get_devpath(nqn, *devpath, choice == storage::NVME_ON_KAVRO);
}
int DriverPdPlatform::get_slot_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int choice) {
  if (os_) return os_->get_slot_bdf_by_nqn(nqn, bdf, choice);
  return os::get_slot_bdf_by_nqn(nqn, *bdf, choice == storage::NVME_ON_KAVRO);
}
int DriverPdPlatform::get_bdf_by_nqn(const std::string& nqn, uint64_t* bdf, int choice) {
  if (os_) return os_->get_bdf_by_nqn(nqn, bdf, choice);
  return os::get_bdf_by_nqn(nqn, *bdf, choice == storage::NVME_ON_KAVRO);
}
int DriverPdPlatform::nvme_get_caps(const std::string& devpath, uint64_t* caps) {
  return os_ ? os_->nvme_get_caps(devpath, caps) : os::kavro_os_nvme_get_caps(devpath, *caps);
}
int DriverPdPlatform::nvme_get_smart(const std::string& devpath, uint8_t* log512) {
  return os_ ? os_->nvme_get_smart(devpath, log512) : os::kavro_os_nvme_get_smart(devpath, log512);
}
int DriverPdPlatform::nvme_get_write_cache(const std::string& devpath, bool* on) {
  return os_ ? os_->nvme_get_write_cache(devpath, on) : os::kavro_os_nvme_get_write_cache(devpath, *on);
}
int DriverPdPlatform::nvme_set_write_cache(const std::string& devpath, bool on) {
  return os_ ? os_->nvme_set_write_cache(devpath, on) : os::kavro_os_nvme_set_write_cache(devpath, on ? 1u : 0u);
}
// The sector count and namespace number reach only a replacement. The platform call gets the path
// alone, so a caller cannot limit the trim through them.
int DriverPdPlatform::nvme_dealloc(const std::string& devpath, uint64_t sectors, uint32_t nsid) {
  // Windows trims the whole disk it shows; that disk is the one namespace.
  return os_ ? os_->nvme_dealloc(devpath, sectors, nsid) : os::kavro_os_nvme_dealloc(devpath);
}

int DriverPdPlatform::list_nvme_disks(storage::NvmeDiskList* out) {
  if (os_) return os_->list_nvme_disks(out);
  os::NvmeDiskList list;
  const int rc = os::list_nvme_disks(list);
  // Only a negative code counts as failure, and it leaves the caller's list untouched. A positive
  // code is treated as success and returned as 0.
  if (rc < 0) return rc;
  *out = convert_nvme_disks(list);
  return 0;
}

int DriverPdPlatform::get_dev_numa_node(const std::string& devpath, int* node) {
  return os_ ? os_->get_dev_numa_node(devpath, node) : os::get_dev_numa_node(devpath, *node);
}
int DriverPdPlatform::scsi_get_devpath_by_wwid(const std::string& wwid, std::string* devpath) {
  return os_ ? os_->scsi_get_devpath_by_wwid(wwid, devpath) : os::scsi_get_devpath_by_wwid(wwid, *devpath);
}
int DriverPdPlatform::scsi_get_dev_info(const std::string& devpath, std::string* wwid, std::string* model,
                                        uint64_t* size, uint8_t* slow_media) {
  if (os_) return os_->scsi_get_dev_info(devpath, wwid, model, size, slow_media);
  // Needed only because the platform call has this output; the answer is dropped.
  bool is_nvme = false;
  // Writes straight into the caller's variables, so check the result before using them. The media
  // flag below is set even when this fails.
  const int rc = os::scsi_get_dev_info(devpath, *wwid, *model, *size, is_nvme);
  // Windows does not tell rotating media apart here: never slow.
  *slow_media = 0;
  return rc;
}
int DriverPdPlatform::get_dev_size(const std::string& devpath, uint64_t* size) {
  return os_ ? os_->get_dev_size(devpath, size) : os::get_dev_size(devpath, *size);
}
int DriverPdPlatform::dev_rw(const std::string& devpath, void* buf, uint64_t offset, uint64_t len, bool read) {
  return os_ ? os_->dev_rw(devpath, buf, offset, len, read) : os::dev_rw(devpath, buf, offset, len, read);
}

std::string DriverPdPlatform::cpu_brand() { return os_ ? os_->cpu_brand() : os::get_cpu_brand(); }

void DriverPdPlatform::sleep_sec(unsigned seconds) {
  // The sleep and mono_sec both go to the replacement, so it can move its clock on by the time
  // slept and let a timed wait finish without real delay.
  if (os_) os_->sleep_sec(seconds);
  else os::sleep_sec(static_cast<int>(seconds));
}

uint64_t DriverPdPlatform::mono_sec() {
  if (os_) return os_->mono_sec();
  // The steady clock has an arbitrary starting point, so only differences between two readings
  // mean anything. Fractions are cut off: readings at 1.9 and 2.1 seconds give 1 and 2, a
  // difference of 1 after only 0.2 seconds.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

storage::NvmeDiskList convert_nvme_disks(const os::NvmeDiskList& list) {
  storage::NvmeDiskList out;
  for (const auto& [nqn, sub] : list.subsystems) {
    // Creates the entry at once, so a subsystem without controllers or usable namespaces is still
    // listed.
    storage::NvmeSubsysInfo& s = out.subsystems[nqn];
    s.nqn = sub.nqn;
    s.model = sub.model;
    // Adds one entry per controller and drops the controller's key, so two controllers on the same
    // transport give two equal entries.
    for (const auto& [key, ctrl] : sub.controllers) s.transports.push_back(ctrl.transport);
    for (const auto& [nsid, ns] : sub.namespaces) {
      // Without this check the cast would turn -1 into 4294967295, which looks like a real
      // namespace number.
      if (nsid < 0) continue;
      s.namespaces[static_cast<uint32_t>(nsid)] = storage::NvmeNamespaceInfo{ns.wwid, ns.size, ns.path};
    }
  }
  for (const auto& [wwid, where] : list.index) {
    // Applies the same rule as the namespaces above, so the index does not lead to a number that
    // was left out there.
    if (where.second < 0) continue;
    out.ns_index[wwid] = {where.first, static_cast<uint32_t>(where.second)};
  }
  return out;
}

}  // namespace kavro::server
