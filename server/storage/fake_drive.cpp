/*
 * Builds a drive with no disk behind it: the constructor takes a driver number from the platform,
 * fills in a fixed queue shape and a size, and only then derives a state. Without a usable number
 * it ends as missing with none of those fields set, and the destructor returns the number only for
 * a drive that is not missing.
 */
#include "kavro/storage/disk_drives.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

namespace {
constexpr uint64_t FAKE_MAX_SECTS = uint64_t{1} << 31;  // 1 TiB of 512-byte sectors
}

FakeDrive::FakeDrive(const PdContext& ctx, const kvapi::PhysicalDriveConfig& conf) : KavroPhysicalDrive(ctx, conf) {
  int id = ctx_.platform ? ctx_.platform->alloc_id() : -19;
  if (id >= 0 && !instance_in_range(id)) {
    // Only 32 driver numbers fit the IPC page and the descriptor table.
    slog()->error("PD{}: driver number {} out of range", pd_id_, id);
    // Handed back here because instance_ is not set on this path, so the destructor would not free
    // it.
    ctx_.platform->free_id(static_cast<uint32_t>(id));
    id = -22;
  }
  if (id < 0) {
    update_state(PD_MODE_MISSING);
    return;
  }
  instance_ = id;
  devpath_ = "kavrodev:fake" + std::to_string(pd_id_);
  model_ = "KAVRO_Fake_PD";
  // A limit from 1 to 2^31 is cut to a multiple of 8, so 1001 becomes 1000; 0 or a larger limit
  // gives the full size.
  if (restricted_nr_sects_ >= 1 && restricted_nr_sects_ <= FAKE_MAX_SECTS) {
    nr_sects_ = restricted_nr_sects_ & ~uint64_t{7};
  } else {
    nr_sects_ = FAKE_MAX_SECTS;
  }
  nrq_ = DISK_NR_QUEUES;
  qlen_ = DISK_QLEN;
  lba_shift_ = DISK_LBA_SHIFT;
  update_state(PD_MODE_DERIVE);
  slog()->info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id_, guid_, pd_state_str(state_), nrq_, qlen_);
}

FakeDrive::~FakeDrive() {
  if (state_ != kvapi::PDS_MISSING && instance_ >= 0 && ctx_.platform) {
    ctx_.platform->free_id(static_cast<uint32_t>(instance_));
  }
  slog()->info("PD{} destroyed", pd_id_);
}

int FakeDrive::get_doorbell(DMAAddr* out) {
  if (!ctx_.dma || !instance_in_range(instance_)) return -19;
  *out = ctx_.dma->pd_doorbell_addrs(instance_);
  return 0;
}

int FakeDrive::dealloc() {
  slog()->debug("PD{} supports fake dealloc", pd_id_);
  return 0;
}

}  // namespace kavro::storage
