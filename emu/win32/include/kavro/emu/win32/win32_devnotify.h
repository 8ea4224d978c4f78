// Device-change notifications on the emulated platform: the broadcast records
// Windows hands a registered recipient (a service's control handler, or a
// window), their event and power codes, and the registration calls.
//
// Registrations are kept for tests to read (device_notifications()). The
// emulated devices broadcast their changes as Windows does (the broadcast_*
// calls below): to a service through the service control dispatcher (queued,
// send_service_control with the record's bytes), to a window as a
// WM_DEVICECHANGE sent to it (SendMessageW, win32_window.h: the call returns
// once the window's thread has handled it). A test may also deliver a record
// itself the same two ways.
#pragma once

#include <string>
#include <vector>

#include "kavro/emu/win32/win32_types.h"

using HDEVNOTIFY = void*;

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x0u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x1u

#define DBT_DEVTYP_DEVICEINTERFACE 0x5u
#define DBT_DEVTYP_HANDLE 0x6u

#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_CUSTOMEVENT 0x8006u

#define PBT_APMSUSPEND 0x4u
#define PBT_APMRESUMESUSPEND 0x7u

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

struct DEV_BROADCAST_HANDLE {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
  HANDLE dbch_handle;
  HDEVNOTIFY dbch_hdevnotify;
  GUID dbch_eventguid;
  LONG dbch_nameoffset;
  BYTE dbch_data[1];
};
static_assert(sizeof(DEV_BROADCAST_HANDLE) == 56);

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

namespace kavro::emu::win32 {

// One live registration as the emulated platform keeps it.
struct DeviceNotification {
  HDEVNOTIFY handle = nullptr;
  HANDLE recipient = nullptr;
  DWORD flags = 0;
  DWORD device_type = 0;
  GUID class_guid{};  // device-interface filters
  HANDLE device = nullptr;  // handle filters
};

std::vector<DeviceNotification> device_notifications();

// A device interface of `class_guid` at `path` arrived (DBT_DEVICEARRIVAL) or
// went (DBT_DEVICEREMOVECOMPLETE): told to every registration of that class.
void broadcast_interface_change(DWORD event_type, const GUID& class_guid, const std::string& path);
// A device's custom event (DBT_CUSTOMEVENT, `event_guid`, the event's bytes):
// told to every registration on a handle opened on the device registered as
// `device_name`; the record names the registration's own handle.
void broadcast_custom_event(const std::string& device_name, const GUID& event_guid, const std::vector<BYTE>& data);

}  // namespace kavro::emu::win32
