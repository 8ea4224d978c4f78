// Registrations of device-change notifications on the emulated platform.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "handles.h"
#include "kavro/emu/win32/win32_devnotify.h"

namespace kavro::emu::win32 {

namespace {

struct Registrations {
  std::mutex mutex;
  std::vector<DeviceNotification> live;
  std::uintptr_t next = 1;
};

Registrations& registrations() {
  static Registrations r;
  return r;
}

}  // namespace

std::vector<DeviceNotification> device_notifications() {
  auto& r = registrations();
  std::scoped_lock lock(r.mutex);
  return r.live;
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  if (api_fault("RegisterDeviceNotificationW")) return nullptr;
  if (!recipient || !filter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DEV_BROADCAST_HDR header{};
  std::memcpy(&header, filter, sizeof(header));
  DeviceNotification n;
  n.recipient = recipient;
  n.flags = flags;
  n.device_type = header.dbch_devicetype;
  if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE && header.dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    DEV_BROADCAST_DEVICEINTERFACE_W f{};
    std::memcpy(&f, filter, sizeof(f));
    n.class_guid = f.dbcc_classguid;
  } else if (header.dbch_devicetype == DBT_DEVTYP_HANDLE && header.dbch_size >= sizeof(DEV_BROADCAST_HANDLE)) {
    DEV_BROADCAST_HANDLE f{};
    std::memcpy(&f, filter, sizeof(f));
    n.device = f.dbch_handle;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto& r = registrations();
  std::scoped_lock lock(r.mutex);
  n.handle = reinterpret_cast<HDEVNOTIFY>(r.next++);
  r.live.push_back(n);
  return n.handle;
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  auto& r = registrations();
  std::scoped_lock lock(r.mutex);
  auto it = std::find_if(r.live.begin(), r.live.end(), [&](const auto& n) { return n.handle == handle; });
  if (it == r.live.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  r.live.erase(it);
  return TRUE;
}
