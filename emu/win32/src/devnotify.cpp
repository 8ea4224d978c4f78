// Registrations of device-change notifications on the emulated platform.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "handles.h"
#include "kavro/emu/win32/win32_devnotify.h"
#include "kavro/emu/win32/win32_service.h"
#include "kavro/emu/win32/win32_window.h"

namespace kavro::emu::win32 {

namespace {

// Live registrations and the counter their handles come from. It starts at 1 because a handle of 0
// would look like the null that RegisterDeviceNotificationW returns on failure.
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

// Returns a copy so that broadcasts can deliver without the lock. A registration removed during a
// broadcast may therefore still get that event.
std::vector<DeviceNotification> device_notifications() {
  auto& r = registrations();
  std::scoped_lock lock(r.mutex);
  return r.live;
}

namespace {

// Called without the registrations' lock: a window's handler may register or
// unregister while it runs.
void deliver(const DeviceNotification& n, DWORD event_type, std::vector<BYTE> record) {
  if (n.flags == DEVICE_NOTIFY_SERVICE_HANDLE) {
    send_service_control(SERVICE_CONTROL_DEVICEEVENT, event_type, std::move(record));
  } else {
    // The window receives a pointer into record, which lives only until this function returns, so
    // a handler that needs the data later must copy it.
    SendMessageW(static_cast<HWND>(n.recipient), WM_DEVICECHANGE, event_type,
                 reinterpret_cast<LPARAM>(record.data()));
  }
}

// Empty when the handle is not an open device, for example because it was closed after
// registering. Since DeviceRegistry::add refuses empty names, this cannot be mistaken for a
// registered device.
std::string device_name_of(HANDLE handle) {
  auto device = get_as<DeviceObject>(handle);
  return device && device->slot ? device->slot->entry.name : std::string();
}

}  // namespace

void broadcast_interface_change(DWORD event_type, const GUID& class_guid, const std::string& path) {
  const std::u16string name = to_utf16(path);
  const std::size_t name_offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The record is the fixed part plus the name with its terminating zero: a path of 10 UTF-16
  // units gives name_offset + 22 bytes.
  std::vector<BYTE> record(name_offset + (name.size() + 1) * sizeof(WCHAR), 0);
  DEV_BROADCAST_DEVICEINTERFACE_W head{};
  head.dbcc_size = static_cast<DWORD>(record.size());
  head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  head.dbcc_classguid = class_guid;
  // Copies only up to the name. The whole structure can be longer than the record when the path is
  // empty, because of its padding at the end.
  std::memcpy(record.data(), &head, name_offset);
  std::memcpy(record.data() + name_offset, name.data(), name.size() * sizeof(WCHAR));
  for (const auto& n : device_notifications())
    if (n.device_type == DBT_DEVTYP_DEVICEINTERFACE && IsEqualGUID(n.class_guid, class_guid))
      deliver(n, event_type, record);
}

void broadcast_custom_event(const std::string& device_name, const GUID& event_guid, const std::vector<BYTE>& data) {
  const std::size_t data_offset = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  for (const auto& n : device_notifications()) {
    if (n.device_type != DBT_DEVTYP_HANDLE || device_name_of(n.device) != device_name) continue;
    // Built anew for each registration, since the record carries that registration's own device
    // handle and notification handle.
    std::vector<BYTE> record(data_offset + data.size(), 0);
    DEV_BROADCAST_HANDLE head{};
    head.dbch_size = static_cast<DWORD>(record.size());
    head.dbch_devicetype = DBT_DEVTYP_HANDLE;
    head.dbch_handle = n.device;
    head.dbch_hdevnotify = n.handle;
    head.dbch_eventguid = event_guid;
    // The record holds event data but no name text, which -1 marks.
    head.dbch_nameoffset = -1;
    std::memcpy(record.data(), &head, data_offset);
    std::memcpy(record.data() + data_offset, data.data(), data.size());
    deliver(n, DBT_CUSTOMEVENT, std::move(record));
  }
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  if (api_fault("RegisterDeviceNotificationW")) return nullptr;
  if (!recipient || !filter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only the common header is read at first: its type and size decide whether the filter may be
  // read as one of the longer structures.
  DEV_BROADCAST_HDR header{};
  std::memcpy(&header, filter, sizeof(header));
  DeviceNotification n;
  n.recipient = recipient;
  n.flags = flags;
  n.device_type = header.dbch_devicetype;
  // The size is checked before the full copy, so a filter that declares itself too short is
  // refused with ERROR_INVALID_PARAMETER and not read past its end.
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
  // Numbering and insertion happen under one lock, so two threads cannot get the same handle.
  // Unregistering does not give a number back.
  n.handle = reinterpret_cast<HDEVNOTIFY>(r.next++);
  r.live.push_back(n);
  return n.handle;
}

// A second call with the same handle finds nothing and fails with ERROR_INVALID_HANDLE.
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
