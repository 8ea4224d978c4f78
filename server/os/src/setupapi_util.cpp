/*
 * Works on a SetupAPI device set in small steps: reads a text property, finds the path of a
 * device's first interface, or goes from an interface path back to its device record. The set
 * belongs to the caller and nothing here frees it. Detail queries are first made without a buffer,
 * to learn the size needed or to get the device record alone.
 */
#include "setupapi_util.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "kavro/os/text_conv.h"
#include "os_log.h"

namespace kavro::os {

namespace {

// Shifts A to Z and nothing else, e.g. 'Q' is 81 - 65 + 97 = 113, 'q'; other code units pass
// through, so no locale is involved.
template <typename C>
C lower(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c - 'A' + 'a') : c;
}

template <typename S>
bool iequals_t(const S& a, const S& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool iequals(const std::string& a, const std::string& b) { return iequals_t(a, b); }
bool iequals(const wstring& a, const wstring& b) { return iequals_t(a, b); }

bool read_string_property(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY& key, std::size_t buffer_size,
                          wstring& value) {
  // The spare zero WCHAR lies past the size told to the API, so the text assigned below ends
  // inside the buffer even when the property fills it.
  std::vector<BYTE> buffer(buffer_size + sizeof(WCHAR), 0);
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, info, &key, &type, buffer.data(), static_cast<DWORD>(buffer_size), nullptr,
                                 0) ||
      type != DEVPROP_TYPE_STRING)
    return false;
  value.assign(reinterpret_cast<const WCHAR*>(buffer.data()));
  return true;
}

InterfaceResult first_interface_path(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID& cls, std::size_t extra,
                                     std::string& path) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  if (!SetupDiEnumDeviceInterfaces(set, info, &cls, 0, &iface)) return InterfaceResult::ENUM_FAILED;
  if (!(iface.Flags & SPINT_ACTIVE)) return InterfaceResult::INACTIVE;
  DWORD need = 0;
  SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
  // A failed size query leaves need at 0, and the structure size then serves as the floor; need
  // 200 with extra 16 gives 216.
  std::size_t size = std::max<std::size_t>(need, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) + extra;
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]());
  if (!buffer) return InterfaceResult::NO_MEMORY;
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  // cbSize names the fixed structure, not the whole buffer; SetupAPI refuses the call otherwise.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, static_cast<DWORD>(size), nullptr, nullptr))
    return InterfaceResult::DETAIL_FAILED;
  path = wide_to_multibyte(detail->DevicePath, CP_UTF8);
  return InterfaceResult::OK;
}

int open_interface_device(HDEVINFO set, const wstring& path, SP_DEVINFO_DATA& info) {
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &iface)) {
    os_log()->error("SetupDiOpenDeviceInterface failed: {}", GetLastError());
    return -2;
  }
  info = SP_DEVINFO_DATA{};
  info.cbSize = sizeof(info);
  DWORD need = 0;
  // With no buffer the call is expected to fail with ERROR_INSUFFICIENT_BUFFER, yet it still fills
  // info.
  if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, &info) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    os_log()->error("SetupDiGetDeviceInterfaceDetail failed: {}", GetLastError());
    return -22;
  }
  return 0;
}

}  // namespace kavro::os
