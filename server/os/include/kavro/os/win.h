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
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
// The COM headers spell their interfaces with an `interface` macro; the API
// schema has fields of that name, whose generated accessors the macro would
// break wherever a Windows source includes the API header after this one. Every
// COM declaration the product uses is above, so the name is given back here.
#undef interface
#else
#include "kavro/emu/win32/win32.h"
#endif

namespace kavro::os {

// UTF-16 text as the platform's wide calls take it (wchar_t on Windows, char16_t here).
using wstring = std::basic_string<WCHAR>;

}  // namespace kavro::os
