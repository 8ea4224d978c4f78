// Failure injection for emulated Win32 functions that are not device requests
// (CreateEventW, SetupDiGetClassDevsW, CreateProcessA, CreatePipe, ...).
//
// A test names the function and the error; the emulated function then fails
// that many calls, after letting `skip` calls through. Thread-safe.
#pragma once

#include <string>

#include "kavro/emu/win32/win32_types.h"

namespace kavro::emu::win32 {

class ApiFaults {
 public:
  static ApiFaults& instance();
  void fail(const std::string& function, DWORD error, int count = 1, int skip = 0);
  void clear();
  // Used by the emulated functions: true (and the error) when this call must fail.
  bool hit(const char* function, DWORD* error);
};

}  // namespace kavro::emu::win32
