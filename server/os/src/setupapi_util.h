// Small SetupAPI steps shared by the disk and controller walks.
#pragma once

#include <cstddef>
#include <string>

#include "kavro/os/win.h"

namespace kavro::os {

// A string property of a device read into a zero-filled buffer of `buffer_size`
// bytes. False when the read fails or the property is not a string.
bool read_string_property(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY& key, std::size_t buffer_size,
                          wstring& value);

enum class InterfaceResult { OK, ENUM_FAILED, INACTIVE, NO_MEMORY, DETAIL_FAILED };

// The device path (UTF-8) of the device's first interface of `cls`. The detail
// buffer is the size the size query gives plus `extra` bytes, zero-filled.
InterfaceResult first_interface_path(HDEVINFO set, SP_DEVINFO_DATA* info, const GUID& cls, std::size_t extra,
                                     std::string& path);

// Opens one device interface by path into `set` and fills `info` with its device.
// 0, -2 (the interface does not open) or -22 (no device record); logged.
int open_interface_device(HDEVINFO set, const wstring& path, SP_DEVINFO_DATA& info);

// Case-insensitive comparison of ASCII text.
bool iequals(const std::string& a, const std::string& b);
bool iequals(const wstring& a, const wstring& b);

}  // namespace kavro::os
