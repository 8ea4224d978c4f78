/*
 * When the service has loaded a blank configuration, searches the attached disks for a stored
 * configuration copy and records one event that names the drives holding one. The search reads a
 * header and then the configuration body from each disk's metadata area, and a disk that fails a
 * step adds nothing. The results are folded into a single event, so several finds give one
 * warning.
 */
#include "kavro/server/config_copy_warning.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "kavro/base/event_db.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/volumes.h"
#include "kavro/server/kavro_service.h"
#include "kavro/storage/config_copy.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"

namespace kavro::server {

namespace {

constexpr uint64_t EVENT_CONFIG_COPY_FOUND = 10020;

// Region offsets are relative to the metadata area, so `area` is added here. Callers take any
// non-zero result as a failed read.
int read_region(const std::string& disk, uint64_t area, int region, void* buffer, uint64_t length) {
  return os::dev_rw(disk, buffer, area + storage::META_REGIONS[region].offset, length, true);
}

}  // namespace

// A disk that fails a step is skipped, so it cannot hide a copy on another. The set keeps a path
// once even if both listings report it.
std::vector<FoundConfigCopy> find_config_copies() {
  std::set<std::string> disks;
  os::list_disk_interfaces(disks, false, true);
  os::list_scsi_disks(disks);
  std::vector<FoundConfigCopy> found;
  for (const std::string& disk : disks) {
    uint64_t size = 0;
    if (os::get_dev_size(disk, size) != 0) continue;
    const uint64_t sectors = storage::disk_usable_sectors(size, 0);
    if (sectors == 0) continue;
    // The metadata area starts where the usable sectors end: 1000 usable sectors put it at byte
    // 512000.
    const uint64_t area = sectors * 512;
    uint8_t header[storage::KAVRO_META_HEADER_SIZE];
    if (read_region(disk, area, storage::META_REGION_HEADER, header, sizeof(header)) != 0) continue;
    kvapi::KavroConfig record;
    // The body's length comes from the parser, so the callback sizes the string before reading
    // into it.
    const int rc = storage::parse_config_copy(header, [&](uint32_t length, std::string& copy) {
      copy.assign(length, '\0');
      return read_region(disk, area, storage::META_REGION_CONFIG, copy.data(), length);
    }, record);
    if (rc != 0) continue;
    // Named as `create pd` takes it (NQN or WWID), the path when that cannot be read.
    std::string identity;
    kvapi::PhysicalDriveType type = kvapi::PDT_UNKNOWN;
    if (os::get_dev_id_by_path(disk, identity, type) < 0 || identity.empty()) identity = disk;
    found.push_back({identity, record.config_epoch()});
  }
  return found;
}

void warn_of_config_copies(KavroService& service) {
  const std::shared_ptr<storage::KavroConfig> config = service.configuration();
  // Tested first, so a service with a real configuration does no disk reads here.
  if (!config || !config->loaded_blank()) return;
  const std::vector<FoundConfigCopy> found = find_config_copies();
  if (found.empty()) return;
  std::string drives;
  uint64_t epoch = 0;
  for (const FoundConfigCopy& copy : found) {
    drives += (drives.empty() ? "" : ", ") + copy.disk;
    // One event covers several drives, so it carries the highest epoch: copies at 4, 9 and 7 give
    // 9.
    epoch = std::max(epoch, copy.epoch);
  }
  // The event database writes the event's sentence to the log at warning level.
  if (const std::shared_ptr<KavroEventDB> events = service.events()) {
    events->add_event(EVENT_CONFIG_COPY_FOUND, {{"drives", drives}, {"epoch", std::to_string(epoch)}});
  }
}

}  // namespace kavro::server
