#include "kavro/storage/disk_drives.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

int BlockDeviceDrive::init_drive(int mode) {
  clear_geometry();
  if (guid_.size() < 10) {
    update_state(PD_MODE_MISSING);
    return -22;
  }
  devpath_ = guid_.substr(10);
  // A device may take a while to appear; wait up to its time-out, and try at
  // least once even when the entry has no time-out.
  unsigned attempts = (timeout_ms_ + 999) / 1000;
  if (attempts == 0) attempts = 1;
  uint64_t size = 0;
  bool got = false;
  for (unsigned i = 0; i < attempts; ++i) {
    if (ctx_.platform->get_dev_size(devpath_, &size) == 0 && size > 0) {
      got = true;
      break;
    }
    ctx_.platform->sleep_sec(1);
  }
  if (!got) {
    update_state(PD_MODE_MISSING);
    return -22;
  }
  if (apply_size(size) < 0) return -22;
  if (register_blk(mode) < 0) return -22;
  model_ = "KAVRO_Generic_Blk";
  return 0;
}

int BlockDeviceDrive::hot_plugged() {
  const int rc = init_drive(PD_MODE_REDERIVE);
  if (rc != 0) return rc;
  slog()->info("PD{} hot_plugged: guid {} devpath {} state {} nrq {} qlen {}", pd_id_, guid_, devpath_,
               pd_state_str(state_), nrq_, qlen_);
  return 0;
}

}  // namespace kavro::storage
