/*
 * Turns Windows device-change broadcasts into calls on the running service. Two registrations feed
 * it, one for disk interfaces and one for the driver's handle; their recipient is the service
 * status handle or, in console mode, a hidden window with its own thread. HandleDeviceEvent checks
 * a record's stated size and routes it by device type to the driver or the disk path. In console
 * mode the window must be published before registration, because registration reads its handle
 * from the shared state.
 */
#include "kavro/server/device_notifications.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kavro/base/logger.h"
#include "kavro/os/disk_identity.h"
#include "kavro/server/host_state.h"
#include "kavro/server/kavro_service.h"
#include "kavro/server/run_server.h"
#include "kavro/server/service_control.h"

namespace kavro::server {

namespace {

// The disk device-interface class.
constexpr GUID DISK_INTERFACE_GUID = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// The kernel driver's drive events: a u32 kind, then the drive's NQN.
constexpr GUID DRIVER_EVENT_GUID = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};

// Guards the two notification handles. Registration takes g_console_mutex while holding this one,
// so code that holds g_console_mutex must not call in here.
std::mutex g_notify_mutex;
HDEVNOTIFY g_disk_notify = nullptr;
HDEVNOTIFY g_driver_notify = nullptr;

// Console mode's hidden window and the thread that owns it. The window is
// known (created, or null when it could not be) before start returns, so a
// stop never misses it.
constexpr const WCHAR* WINDOW_CLASS = KAVRO_WIDE("ConsoleRegisterDeviceEvents");
// Guards the window, its known flag and the thread object below.
std::mutex g_console_mutex;
std::condition_variable g_console_changed;
HWND g_console_window = nullptr;
bool g_console_window_known = false;
std::thread g_console_thread;

// The window thread calls this twice: first with the new window or null, which releases the
// waiting start, and later with null, so that a stop no longer posts to a window about to be
// destroyed.
void publish_console_window(HWND window) {
  std::scoped_lock lock(g_console_mutex);
  g_console_window = window;
  g_console_window_known = true;
  g_console_changed.notify_all();
}

HWND console_window() {
  std::scoped_lock lock(g_console_mutex);
  return g_console_window;
}

// The zero-terminated text at `p`, never read past `size` bytes: the record
// comes from outside and its text need not be terminated.
std::string bounded_text(const BYTE* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Needs a record that reaches at least to dbch_data, which HandleDeviceEvent has checked; with a
// shorter one the unsigned subtraction below would wrap to a huge size.
void route_driver_event(DWORD event_type, const DEV_BROADCAST_HANDLE* rec) {
  auto log = logger();
  const size_t data_offset = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
  const size_t data_size = rec->dbch_size - data_offset;
  // The first four data bytes hold the kind, so 20 data bytes leave at most 16 for the NQN, and
  // four or fewer leave it empty.
  const std::string nqn = data_size > 4 ? bounded_text(rec->dbch_data + 4, data_size - 4) : std::string();
  log->debug("HandleDeviceEvent: evType {} nqn {}", event_type, nqn);
  // Every handle event is logged above, but just a custom event with the driver's GUID and a
  // complete kind goes on to the service.
  if (event_type != DBT_CUSTOMEVENT || !IsEqualGUID(rec->dbch_eventguid, DRIVER_EVENT_GUID) || data_size < 4) return;
  uint32_t kind = 0;
  // Copied bytewise because dbch_data is a byte array with no promise of alignment for a u32.
  std::memcpy(&kind, rec->dbch_data, sizeof(kind));
  log->info("KAVRO event {} nqn {}", kind, nqn);
  with_running_service([&](KavroService& service) { service.handle_pd_event(kind, nqn); });
}

void route_disk_event(DWORD event_type, const DEV_BROADCAST_DEVICEINTERFACE_W* rec) {
  const size_t name_offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
  // The size counts bytes and the name is in two-byte units: 60 bytes after the fixed part make 30
  // units. The loop stops there even when no terminator comes.
  const size_t units = (rec->dbcc_size - name_offset) / sizeof(WCHAR);
  // Interface paths are ASCII: the low byte of every unit is the character.
  std::string path;
  for (size_t i = 0; i < units && rec->dbcc_name[i] != 0; ++i)
    path.push_back(static_cast<char>(rec->dbcc_name[i] & 0xFF));
  logger()->debug("HandleDeviceEvent: evType {} devpath {}", event_type, path);
  if (event_type == DBT_DEVICEREMOVECOMPLETE) {
    // Removal passes the path alone, since a disk that has gone can no longer be asked for its
    // identity.
    with_running_service([&](KavroService& service) { service.handle_disk_removed(path); });
  } else if (event_type == DBT_DEVICEARRIVAL) {
    with_running_service([&](KavroService& service) {
      std::string identity;
      kvapi::PhysicalDriveType type = kvapi::PDT_UNKNOWN;
      // The identity is needed just for the subsystem call; when it cannot be read, the disk is
      // still reported by its path.
      if (os::get_dev_id_by_path(path, identity, type) >= 0) service.handle_nvme_subsys_added(identity);
      service.handle_disk_added(path);
    });
  }
}

}  // namespace

// Stops at the first registration that fails. If that is the second, the disk handle stays stored
// until unregister_device_notifications releases it. A new call overwrites both handles, so
// unregister before registering again.
bool register_device_notifications(HANDLE driver) {
  std::scoped_lock lock(g_notify_mutex);
  // The recipient and the flag must be of the same kind, a window or a service handle, so both
  // follow console_mode.
  const HANDLE recipient = console_mode ? static_cast<HANDLE>(console_window())
                                        : reinterpret_cast<HANDLE>(service_status_handle());
  const DWORD flags = console_mode ? DEVICE_NOTIFY_WINDOW_HANDLE : DEVICE_NOTIFY_SERVICE_HANDLE;
  DEV_BROADCAST_DEVICEINTERFACE_W disks{};
  disks.dbcc_size = sizeof(disks);
  disks.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  disks.dbcc_classguid = DISK_INTERFACE_GUID;
  g_disk_notify = RegisterDeviceNotificationW(recipient, &disks, flags);
  if (!g_disk_notify) {
    logger()->error("Failed register disk device interface notify");
    return false;
  }
  DEV_BROADCAST_HANDLE events{};
  events.dbch_size = sizeof(events);
  events.dbch_devicetype = DBT_DEVTYP_HANDLE;
  events.dbch_handle = driver;
  events.dbch_eventguid = DRIVER_EVENT_GUID;
  events.dbch_nameoffset = -1;
  g_driver_notify = RegisterDeviceNotificationW(recipient, &events, flags);
  if (!g_driver_notify) {
    logger()->error("Failed register device interface notify");
    return false;
  }
  return true;
}

// Null handles are skipped and both are cleared afterwards, so this works after a partial
// registration and a repeated call does nothing.
void unregister_device_notifications() {
  std::scoped_lock lock(g_notify_mutex);
  if (g_disk_notify) UnregisterDeviceNotification(g_disk_notify);
  if (g_driver_notify) UnregisterDeviceNotification(g_driver_notify);
  g_disk_notify = g_driver_notify = nullptr;
}

// Body of the console thread. Windows delivers a window's messages to the thread that created it,
// and only that thread may destroy it, so creation, message loop and destruction all happen here.
DWORD ConsoleRegisterDeviceEvents(HANDLE driver) {
  auto log = logger();
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = device_event_wndproc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = WINDOW_CLASS;
  // A class stays registered for the process: a later start finds it there.
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    log->error("Failed to register window class: {}", GetLastError());
  HWND window = CreateWindowExW(0, WINDOW_CLASS, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, window_class.hInstance,
                                nullptr);
  if (!window) log->error("Failed to create device event window: {}", GetLastError());
  // Published even when creation failed: start_console_device_events waits for this and would
  // otherwise never return.
  publish_console_window(window);
  if (!window) return 0;

  register_device_notifications(driver);
  MSG msg{};
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the loop on both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The registrations go first, while the window they name still exists.
  unregister_device_notifications();
  publish_console_window(nullptr);
  DestroyWindow(window);
  return 0;
}

// Runs on the console thread while it fetches or dispatches messages, so events are handled one
// after another and a slow handler delays the next.
LRESULT CALLBACK device_event_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_POWERBROADCAST:
      HandlePowerEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
      return 0;
    case WM_DEVICECHANGE:
      if (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE || wparam == DBT_CUSTOMEVENT)
        HandleDeviceEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
      else
        HandlePowerEvent(static_cast<DWORD>(wparam), reinterpret_cast<LPVOID>(lparam));
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// A second start must follow a stop, because assigning to a std::thread that is still joinable
// terminates the process.
void start_console_device_events(HANDLE driver) {
  std::unique_lock lock(g_console_mutex);
  g_console_window = nullptr;
  // Cleared before the thread starts, or a true left from an earlier run would end the wait at
  // once. The new thread cannot publish until the wait releases the lock.
  g_console_window_known = false;
  g_console_thread = std::thread(ConsoleRegisterDeviceEvents, driver);
  g_console_changed.wait(lock, [] { return g_console_window_known; });
}

void stop_console_device_events() {
  HWND window = nullptr;
  std::thread thread;
  {
    std::scoped_lock lock(g_console_mutex);
    window = g_console_window;
    // Moved out so that the join happens without the lock: the thread's last publish takes the
    // same mutex, and joining while holding it would deadlock.
    thread = std::move(g_console_thread);
  }
  // Posting puts WM_QUIT in the owning thread's queue, which ends its loop. With a null window the
  // loop never ran or is over, and the join is enough.
  if (window) PostMessageW(window, WM_QUIT, 0, 0);
  if (thread.joinable()) thread.join();
}

void HandleDeviceEvent(DWORD event_type, LPVOID record) {
  if (!record) return;
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(record);
  // The record states its own size; nothing beyond it is read.
  size_t needed = sizeof(DEV_BROADCAST_HDR);
  // The size is tested twice, since the device type may be read only once the common header is
  // known to be there. A 12-byte handle record passes this test but fails the next, which asks for
  // the fixed part up to the data. Other device types are dropped without a log line.
  if (header->dbch_size >= needed) {
    if (header->dbch_devicetype == DBT_DEVTYP_HANDLE)
      needed = offsetof(DEV_BROADCAST_HANDLE, dbch_data);
    else if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
      needed = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    else
      return;
  }
  if (header->dbch_size < needed) {
    logger()->warn("HandleDeviceEvent: evType {} record of {} bytes is too short", event_type, header->dbch_size);
    return;
  }
  if (header->dbch_devicetype == DBT_DEVTYP_HANDLE)
    route_driver_event(event_type, static_cast<const DEV_BROADCAST_HANDLE*>(record));
  else
    route_disk_event(event_type, static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record));
}

void HandlePowerEvent(DWORD event_type, LPVOID /*data*/) {
  if (event_type == PBT_APMSUSPEND) logger()->debug("HandlePowerEvent PBT_APMSUSPEND");
  if (event_type == PBT_APMRESUMESUSPEND) logger()->debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
}

}  // namespace kavro::server
