/*
 * Handles a drive found by its guid in the platform's list of NVMe disks. init_drive looks the
 * namespace up, takes over its path, id, model and size, and registers the block device. dealloc
 * and the write-cache calls then work from the path and capabilities it stored, and hot_plugged
 * simply runs it again.
 */
#include "kavro/storage/disk_drives.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

int NVMeFabricDrive::init_drive(int mode) {
  clear_geometry();
  NvmeDiskList list;
  int rc = ctx_.platform->list_nvme_disks(&list);
  if (rc != 0) {
    update_state(PD_MODE_MISSING);
    return rc;
  }
  // The index turns the guid into a subsystem key and a namespace id; both must still resolve, or
  // ns stays null.
  auto idx = list.ns_index.find(guid_);
  const NvmeSubsysInfo* subsys = nullptr;
  const NvmeNamespaceInfo* ns = nullptr;
  if (idx != list.ns_index.end()) {
    auto sit = list.subsystems.find(idx->second.first);
    if (sit != list.subsystems.end()) {
      auto nit = sit->second.namespaces.find(idx->second.second);
      if (nit != sit->second.namespaces.end()) {
        subsys = &sit->second;
        ns = &nit->second;
      }
    }
  }
  // Absence is not an error: rc is 0 here, so callers learn of it from the MISSING state.
  if (!ns) {
    update_state(PD_MODE_MISSING);
    return rc;
  }
  devpath_ = ns->disk_path;
  nsid_ = idx->second.second;
  model_ = subsys->model;
  slog()->debug("blk dev: {}", devpath_);
  if (apply_size(ns->size_bytes) < 0) return -22;
  rc = register_blk(mode);
  if (rc < 0) return rc;
  // Capabilities come first because disable_vwc depends on caps_.
  ctx_.platform->nvme_get_caps(devpath_, &caps_);
  if (flags_ & kvapi::PDF_VWC_OFF) disable_vwc(false);
  return 0;
}

int NVMeFabricDrive::dealloc() {
  slog()->debug("Dealloc PD{}", pd_id_);
  if (state_ == kvapi::PDS_MISSING) {
    slog()->warn("Cannot dealloc missing PD");
    return 0;
  }
  if (!(caps_ & NVME_CAP_DEALLOC_READS_ZERO)) {
    slog()->debug("PD{} does not support dealloc", pd_id_);
    return PD_ERR_NOT_SUPPORTED;
  }
  const int rc = ctx_.platform->nvme_dealloc(devpath_, nr_sects_, nsid_);
  if (rc < 0) return rc;
  slog()->debug("Dealloc PD{} done", pd_id_);
  return 0;
}

int NVMeFabricDrive::get_vwc(bool* on) { return nvme_get_vwc(caps_, on); }

int NVMeFabricDrive::disable_vwc(bool value) { return nvme_disable_vwc(caps_, value); }

int NVMeFabricDrive::hot_plugged() {
  const int rc = init_drive(PD_MODE_REDERIVE);
  if (rc < 0) {
    slog()->error("PD{} hot_plugged: failed to init drive", pd_id_);
    return rc;
  }
  slog()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, devpath_, pd_state_str(state_));
  return 0;
}

}  // namespace kavro::storage
