// The one Windows header of the tool's disk and driver functions: the real
// Windows headers on Windows, the emulated Win32 subset of the emulated host
// everywhere else (so `restore config` reads the emulated machine's drives).
#pragma once

#ifdef _WIN32
#include "pkg/common/windows_headers.h"
#include <winioctl.h>
#include <setupapi.h>
#include <devpropdef.h>
#include <newdev.h>
#else
#include "kavro/emu/win32/win32.h"
#endif
