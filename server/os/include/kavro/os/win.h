// The one platform header of the platform layer: the real Windows headers on
// Windows, the emulated Win32 subset (emu/win32) everywhere else. Code in
// server/os includes this and nothing else for Windows declarations.
#pragma once

#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <shlobj.h>
#include <devpropdef.h>
#else
#include "kavro/emu/win32/win32.h"
#endif

namespace kavro::os {

// UTF-16 text as the platform's wide calls take it (wchar_t on Windows, char16_t here).
using wstring = std::basic_string<WCHAR>;

}  // namespace kavro::os
