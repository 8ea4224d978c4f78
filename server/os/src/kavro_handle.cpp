/*
 * Finds the driver's control device, opens it and runs I/O control requests on it.
 * open_kavro_interface tries the paths gathered by control_device_paths and wraps the first that
 * opens in a shared object that closes it. The handle is opened for overlapped I/O, so win_ioctl
 * gives each request its own event and waits on that, which lets callers share one handle.
 */
#include "kavro/os/kavro_handle.h"

#include <set>
#include <vector>

#include "kavro/os/text_conv.h"
#include "os_log.h"

namespace kavro::os {

namespace {

// Both values mean no handle: CreateFile reports failure with INVALID_HANDLE_VALUE, while null
// marks one never set.
bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// Device paths of the present control-device interfaces, ordered by UTF-16 code units.
std::set<wstring> control_device_paths() {
  std::set<wstring> paths;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_KAVRO, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    // Index 0 asks for the first matching interface of this device, so a device adds at most one
    // path.
    if (!SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_KAVRO, 0, &iface)) {
      os_log()->error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(iface.Flags & SPINT_ACTIVE)) {
      os_log()->debug("Skip inactive interface");
      continue;
    }
    DWORD size = 0;
    // This call is only meant to report the needed size. If it sets none, size stays 0 and the
    // length check below skips the device.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr);
    std::vector<BYTE> buf;
    try {
      buf.assign(size, 0);
    } catch (const std::bad_alloc&) {
      os_log()->error("Failed to alloc memory for detailed interface data");
      continue;
    }
    if (buf.size() < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      os_log()->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
    // cbSize takes the size of the fixed structure, not of the whole buffer; SetupAPI rejects
    // other values.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) {
      os_log()->debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    os_log()->debug("found path: {}", wide_to_multibyte(detail->DevicePath, CP_UTF8));
    paths.insert(wstring(detail->DevicePath));
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

}  // namespace

// The object owns the handle, which closes when the last shared pointer goes, so copies of the raw
// value must not outlive it.
KavroWinHandle::~KavroWinHandle() { CloseHandle(handle_); }

std::shared_ptr<KavroHandle> open_kavro_interface() {
  for (const auto& path : control_device_paths()) {
    // FILE_FLAG_OVERLAPPED is needed because win_ioctl passes an OVERLAPPED and may wait for a
    // pending request.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return std::shared_ptr<KavroHandle>(new KavroWinHandle(h));
  }
  os_log()->error("Failed to CreateFile: {}", GetLastError());
  return nullptr;
}

bool is_valid_handle(std::shared_ptr<KavroHandle> handle) { return handle && usable(handle->native_handle()); }

// Returns 1 on success and 0 on failure, with the reason in error, which must not be null;
// returned may be null.
int win_ioctl(HANDLE handle, std::uint32_t code, void* in, std::uint32_t in_size, void* out, std::uint32_t out_size,
              std::uint32_t* returned, std::int32_t* error) {
  *error = 0;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    // Waiting on the shared handle instead could be woken by another caller's
    // completion, so the request is not sent at all.
    *error = WIN_IOCTL_NO_EVENT;
    os_log()->error("[{}]CreateEvent failed, error{}", code, GetLastError());
    return 0;
  }
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD bytes = 0;
  int result = 0;
  if (DeviceIoControl(handle, code, in, in_size, out, out_size, reinterpret_cast<LPDWORD>(returned), &ov)) {
    result = 1;
  } else {
    DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING) {
      // Waits without a time limit. The request uses ov, the event and the caller's buffers until
      // it completes, so returning earlier would leave the driver writing to dead memory.
      result = GetOverlappedResult(handle, &ov, &bytes, TRUE) ? 1 : 0;
      if (!result) *error = static_cast<std::int32_t>(GetLastError());
      else if (returned) *returned = bytes;
    } else {
      *error = static_cast<std::int32_t>(e);
      os_log()->error("[{}]DeviceIoControl failed, error{}", code, e);
    }
  }
  CloseHandle(event);
  return result;
}

void close_handle(HANDLE& handle) {
  if (!usable(handle)) return;
  CloseHandle(handle);
  // Resetting the caller's variable makes a second call do nothing.
  handle = INVALID_HANDLE_VALUE;
}

}  // namespace kavro::os
