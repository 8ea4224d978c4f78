/*
 * Connects a disk, named by its device path, to the platform's block driver and keeps the number
 * under which the driver knows it. Registration obtains that number, resets and doorbell lookups
 * use it, and hot removal or destruction hands it back. Internal reads and writes go through the
 * device path instead. A size that is too small or a failed registration puts the drive into
 * missing mode.
 */
#include "kavro/storage/disk_drives.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

// A hot-removed drive has instance_ at -1, so its number is not handed back a second time.
DiskDrive::~DiskDrive() {
  if (state_ != kvapi::PDS_MISSING && instance_ >= 0 && ctx_.platform) {
    ctx_.platform->blk_destroy(static_cast<uint32_t>(instance_));
  }
  slog()->info("PD{} destroyed: guid {}", pd_id_, guid_);
}

void DiskDrive::clear_geometry() {
  instance_ = -1;
  nrq_ = 0;
  qlen_ = 0;
  lba_shift_ = 0;
  nr_sects_ = 0;
}

int DiskDrive::apply_size(uint64_t size_bytes) {
  if (size_bytes < DISK_MIN_BYTES) {
    slog()->error("PD{} size too small: {}", pd_id_, size_bytes);
    update_state(PD_MODE_MISSING);
    return -22;
  }
  nr_sects_ = disk_usable_sectors(size_bytes, restricted_nr_sects_);
  return 0;
}

int DiskDrive::register_blk(int mode) {
  blk_path_ = devpath_;
  uint32_t id = 0;
  int rc = ctx_.platform->blk_create(devpath_, DISK_NR_QUEUES, &id);
  if (rc >= 0 && !instance_in_range(id)) {
    // The IPC page and the descriptor table hold 32 drives; a larger number
    // cannot be used, so give it back.
    slog()->error("PD{}: driver number {} out of range", pd_id_, id);
    ctx_.platform->blk_destroy(id);
    rc = -22;
  }
  if (rc < 0) {
    update_state(PD_MODE_MISSING);
    return rc;
  }
  // The number and queue geometry are set before update_state(), so the new mode takes effect with
  // usable values in place.
  instance_ = static_cast<int>(id);
  nrq_ = DISK_NR_QUEUES;
  qlen_ = DISK_QLEN;
  lba_shift_ = DISK_LBA_SHIFT;
  update_state(mode);
  return 0;
}

int DiskDrive::get_doorbell(DMAAddr* out) {
  if (!ctx_.dma || !instance_in_range(instance_)) return -19;
  *out = ctx_.dma->pd_doorbell_addrs(instance_);
  return 0;
}

int DiskDrive::reset_drive() {
  const int rc = ctx_.platform->blk_reset(static_cast<uint32_t>(dg_id_), static_cast<uint32_t>(instance_));
  if (rc < 0) {
    slog()->error("Failed to reset PD{}", pd_id_);
    return rc;
  }
  return 0;
}

int DiskDrive::internal_io(InternalIoRequest& req) {
  // Other types must stop here, because the call below treats whatever is not a read as a write.
  if (req.type != INTERNAL_IO_READ && req.type != INTERNAL_IO_WRITE) {
    slog()->error("Unknown internal req type {}", req.type);
    return -1;
  }
  const int rc = ctx_.platform->dev_rw(devpath_, reinterpret_cast<void*>(req.buf), req.offset, req.length,
                                       req.type == INTERNAL_IO_READ);
  if (rc != 0) slog()->error("PD{}: Failed to do internal IO: {}", pd_id_, rc);
  return rc;
}

// The state changes before the driver number is given up, and a second removal ends early with
// PD_ERR_ALREADY.
int DiskDrive::hot_removed() {
  if (state_ == kvapi::PDS_MISSING) {
    slog()->warn("PD{}/{} hotremoved in missing state", pd_id_, blk_path_);
    return PD_ERR_ALREADY;
  }
  update_state(PD_MODE_MISSING);
  if (instance_ >= 0) ctx_.platform->blk_destroy(static_cast<uint32_t>(instance_));
  instance_ = -1;
  blk_path_.clear();
  return 0;
}

}  // namespace kavro::storage
