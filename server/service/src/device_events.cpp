// Device events: drives that leave and return, NVMe controllers that come
// back on the inbox driver, and the Windows disks of the service's own
// virtual drives. Every handler does its whole work under service_mutex and
// nothing while the service is inactive.
#include <algorithm>
#include <cctype>

#include "kavro/base/event_db.h"
#include "kavro/base/logger.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/driver_requests.h"
#include "kavro/os/nvme_binding.h"
#include "kavro/os/win.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/text_trim.h"
#include "kavro/storage/kavro_config.h"
#include "kavro/storage/physical_drive.h"
#include "kavro/storage/state_text.h"
#include "kavro/storage/text_util.h"
#include "kavro/storage/virtual_drive.h"

namespace kavro::server {

namespace {

constexpr uint64_t EVENT_PD_HOT_PLUGGED = 10009;
constexpr uint64_t EVENT_PD_HOT_REMOVED = 10010;
constexpr uint32_t PD_EVENT_ADDED = 0;
constexpr uint32_t PD_EVENT_REMOVED = 1;
constexpr uint32_t PD_EVENT_RESET = 2;
constexpr uint32_t PD_EVENT_ERROR = 3;

// "\\.\PHYSICALDRIVEn" of the disk behind an interface path, or empty.
std::string raw_disk_path(const std::string& path) {
  // Failures are only logged and give an empty string, so handle_disk_added skips the
  // virtual-drive step and carries on.
  auto log = logger();
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (disk == INVALID_HANDLE_VALUE) {
    log->debug("Failed to open devpath[{}] LastError={}", path, GetLastError());
    return {};
  }
  STORAGE_DEVICE_NUMBER number{};
  DWORD returned = 0;
  std::string raw;
  if (DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned,
                      nullptr))
    raw = "\\\\.\\PHYSICALDRIVE" + std::to_string(number.DeviceNumber);
  else
    log->debug("Failed to get drive number. LastError={}", GetLastError());
  CloseHandle(disk);
  return raw;
}

}  // namespace

// Trailing spaces go first because pd_map is searched for the exact text. The GPU thread is kicked
// only when a handler reports that a group member was affected.
void KavroService::handle_pd_event(uint32_t type, const std::string& nqn_text) {
  std::string nqn = nqn_text;
  rtrim(nqn, " ");
  std::scoped_lock lock(service_mutex);
  if (!active) return;
  switch (type) {
    case PD_EVENT_ADDED:
      if (handle_pd_added(nqn, true)) kick_gpu_thread(false);
      break;
    case PD_EVENT_REMOVED:
      if (handle_pd_removed(nqn)) kick_gpu_thread(false);
      break;
    case PD_EVENT_RESET:
      logger()->debug("{}", "KavroService::handle_pd_reset");
      break;
    case PD_EVENT_ERROR:
      logger()->debug("{}", "KavroService::handle_pd_error");
      break;
    default:
      break;
  }
}

void KavroService::handle_disk_added(const std::string& path) {
  auto log = logger();
  log->debug("{}: {}", "KavroService::handle_disk_added", path);
  std::scoped_lock lock(service_mutex);
  if (!active) return;

  const std::string raw = raw_disk_path(path);
  // The service's own virtual drives are matched in lower case, so the letter case of the path
  // does not matter.
  if (!raw.empty() && storage::to_lower(path).find("scsi#disk&ven_kavro&prod_virtual_drive") != std::string::npos)
    prepare_vd_disks(raw);

  std::string identity;
  kvapi::PhysicalDriveType type = kvapi::PDT_UNKNOWN;
  if (os::get_dev_id_by_path(path, identity, type) < 0) return;
  log->debug("event thread: guid '{}' ({}) added", identity, path);
  std::string guid = identity;
  if (type == kvapi::PDT_NVME_PCI) {
    log->debug("event thread: got local nvme disk added");
    const std::string blk = "kavro.blk:" + path;
    // A local NVMe disk is handled here only if pd_map knows it by its kavro.blk path. Without
    // this return, handle_pd_added would ask for the unbind of a disk the service does not hold.
    if (!pd_map.count(blk)) {
      log->debug("ignore nvme disk");
      return;
    }
    log->debug("event thread: convert guid {} to {}", identity, blk);
    guid = blk;
  }
  if (handle_pd_added(guid, false)) kick_gpu_thread(false);
  log->debug("{} exit", "KavroService::handle_disk_added");
}

void KavroService::handle_disk_removed(const std::string& path) {
  auto log = logger();
  log->debug("{}: {}", "KavroService::handle_disk_removed", path);
  std::scoped_lock lock(service_mutex);
  if (!active) return;
  for (auto& [guid, pd] : pd_map) {
    // pd_map is keyed by identity, so the path needs a search; the first match is the only one
    // handled.
    if (pd->devpath() != path) continue;
    if (pd->pd_type() == kvapi::PDT_NVME_FABRIC) {
      log->debug("Ignore disk removed event from NVMe-of disk");
    } else {
      const std::string g = guid;  // the handler may change the map's drive, not its keys
      if (handle_pd_removed(g)) kick_gpu_thread(false);
      log->debug("event thread: guid '{}' ({}) got removed", g, path);
    }
    return;
  }
  log->debug("{} exit", "KavroService::handle_disk_removed");
}

void KavroService::handle_nvme_subsys_added(const std::string& identity_text) {
  const std::string identity = rtrim_ws(identity_text);
  std::scoped_lock lock(service_mutex);
  logger()->debug("{}: {}", "KavroService::handle_nvme_subsys_added", identity);
  if (!active) return;
  auto it = pd_map.find(identity);
  // Controllers that are unknown or not local PCIe drives stay on the driver they have.
  if (it == pd_map.end() || it->second->pd_type() != kvapi::PDT_NVME_PCI) return;
  // A self-encrypting drive is unlocked after the bind, when the driver has
  // given it an instance (the drive's hot-plug).
  if (it->second->forced_dblfwd()) os::kavro_drv_forcekmem_set(handle, identity);
  // The kmem setting above has to come first, to be in place when the driver takes the controller.
  os::kavro_os_nvme_bind(identity);
}

// Returns whether the caller should kick the GPU thread, which is when a drive group is affected.
// For example, a disk event for a group member not marked missing removes it, saves, retires it,
// plugs it in and rejoins the group, giving true. If the plug fails, the removal alone still gives
// true.
bool KavroService::handle_pd_added(const std::string& guid, bool from_driver_event) {
  auto log = logger();
  log->debug("{}", "KavroService::handle_pd_added");
  auto it = pd_map.find(guid);
  if (it == pd_map.end()) {
    log->debug("Got PD added event of unknown NVMe: {}", guid);
    os::kavro_os_nvme_unbind(guid);
    return false;
  }
  auto pd = it->second;
  bool kick = false;
  if (pd->state() != kvapi::PDS_MISSING) {
    // A driver event for a drive that is present is ignored, but a disk event is taken to mean
    // that its removal was missed.
    if (from_driver_event) {
      log->debug("PD{}: ignore hotplug event in state {}", pd->pd_id(), storage::pd_state_str(pd->state()));
      return false;
    }
    log->warn("PD{}: hotplugged while not removed previously; remove it first", pd->pd_id());
    if (int rc = pd->hot_removed(); rc < 0) {
      log->warn("PD {}: hot-remove failed: {}", pd->pd_id(), rc);
      return false;
    }
    log->info("PD{} hot-removed", pd->pd_id());
    // The removal is saved on its own, so it is on record even if the plug below fails.
    config->update_pd(*pd);
    save_config_and_notify();
    if (pd->dg_id() >= 0) {
      retired_pds.push_back(pd);
      kick = true;
    }
  }
  if (int rc = pd->hot_plugged(); rc < 0) {
    log->warn("PD{}: hotplug failed: {}", pd->pd_id(), rc);
    return kick;
  }
  if (event_db) event_db->add_event(EVENT_PD_HOT_PLUGGED, {{"pd_id", std::to_string(pd->pd_id())}});
  // A drive outside any group needs only its own entry saved; there is no group to rejoin.
  if (pd->dg_id() < 0) {
    config->update_pd(*pd);
    save_config_and_notify();
    return kick;
  }
  // The save comes after the rejoin so that it takes in what that changed.
  rejoin_group(pd);
  save_config_and_notify();
  return true;
}

// True only for a member of a group. The driver and the disk path can both report one removal: the
// second report finds the drive missing and ends there, so the event is recorded once.
bool KavroService::handle_pd_removed(const std::string& guid) {
  auto log = logger();
  log->debug("{}: guid '{}'", "KavroService::handle_pd_removed", guid);
  auto it = pd_map.find(guid);
  if (it == pd_map.end()) return false;
  auto pd = it->second;
  if (pd->state() == kvapi::PDS_MISSING) {
    log->warn("PD{}: already missing", pd->pd_id());
    return false;
  }
  if (int rc = pd->hot_removed(); rc < 0) {
    log->warn("PD{}: hot-remove failed: {}", pd->pd_id(), rc);
    return false;
  }
  if (event_db) event_db->add_event(EVENT_PD_HOT_REMOVED, {{"pd_id", std::to_string(pd->pd_id())}});
  config->update_pd(*pd);
  save_config_and_notify();
  if (pd->dg_id() < 0) return false;
  // The shared pointer in retired_pds keeps the drive object alive past this call; the kick
  // follows from the true result.
  retired_pds.push_back(pd);
  return true;
}

namespace {

// The VD's disk opened for reading and writing, or INVALID_HANDLE_VALUE (logged).
HANDLE open_vd_disk(const storage::KavroVirtualDrive& vd) {
  const std::string path = vd.get_disk_path();
  // Both disk requests made on this handle require read and write access; the caller closes it.
  HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (disk == INVALID_HANDLE_VALUE)
    logger()->debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, vd.dg_id, vd.vd_id,
                    GetLastError());
  return disk;
}

}  // namespace

// Deletes the disk's partition layout. Failure is logged and not reported, so callers cannot tell
// whether it worked.
void KavroService::clean_vd_disk(const storage::KavroVirtualDrive& vd) {
  HANDLE disk = open_vd_disk(vd);
  if (disk == INVALID_HANDLE_VALUE) return;
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0, &returned, nullptr))
    logger()->debug("Clean VD failed. LastError={}", GetLastError());
  CloseHandle(disk);
}

void KavroService::enable_vd_disk_write_back(const storage::KavroVirtualDrive& vd) {
  HANDLE disk = open_vd_disk(vd);
  if (disk == INVALID_HANDLE_VALUE) return;
  // No current settings are read first, so the fields not set below are sent as zero.
  DISK_CACHE_INFORMATION info{};
  info.ParametersSavable = TRUE;
  info.ReadCacheEnabled = TRUE;
  info.WriteCacheEnabled = TRUE;
  DWORD returned = 0;
  if (!DeviceIoControl(disk, IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof(info), nullptr, 0, &returned, nullptr))
    logger()->debug("Enable disk wb failed. LastError={}", GetLastError());
  CloseHandle(disk);
}

}  // namespace kavro::server
