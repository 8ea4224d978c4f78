/*
 * Ties a SCSI drive to its device on the platform. init_drive() turns the guid into a device path,
 * then into model, size and media type, and last registers the block device; a hot plug repeats
 * that in rederive mode.
 */
#include "kavro/storage/disk_drives.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/storage_log.h"

namespace kavro::storage {

SCSIDrive::~SCSIDrive() {
  if (ctx_.led) ctx_.led->release_pd_led(led_location());
}

int SCSIDrive::init_drive(int mode) {
  std::string wwid;
  uint64_t size = 0;
  // The info query needs the path found here, so the order is fixed. A failure of either call
  // marks the drive missing and gives -22, whatever code the platform returned.
  int rc = ctx_.platform->scsi_get_devpath_by_wwid(guid_, &devpath_);
  if (rc == 0) rc = ctx_.platform->scsi_get_dev_info(devpath_, &wwid, &model_, &size, &slow_media_);
  if (rc != 0) {
    update_state(PD_MODE_MISSING);
    return -22;
  }
  if (apply_size(size) < 0) return -22;
  return register_blk(mode) < 0 ? -22 : 0;
}

void SCSIDrive::update_led() { show_state_led(); }

int SCSIDrive::hot_plugged() {
  const int rc = init_drive(PD_MODE_REDERIVE);
  if (rc < 0) {
    slog()->error("PD{} hot_plugged: failed to initialize drive", pd_id_);
    return rc;
  }
  slog()->info("PD{} hot_plugged: guid {} devpath {} state {}", pd_id_, guid_, devpath_, pd_state_str(state_));
  return 0;
}

}  // namespace kavro::storage
