// Run-time library loading on the emulated platform: LoadLibraryW and
// GetProcAddress over the system's dynamic loader, so a library named by its
// Linux file name ("libnvidia-ml.so.1") loads as a DLL would on Windows.
#pragma once

#include "kavro/emu/win32/win32_types.h"

using HMODULE = void*;
using FARPROC = void*;

HMODULE LoadLibraryW(LPCWSTR file_name);
FARPROC GetProcAddress(HMODULE module, const char* proc_name);
BOOL FreeLibrary(HMODULE module);
