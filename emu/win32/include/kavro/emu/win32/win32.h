// The emulated Win32 subset, in one include: what server/os includes on Linux in
// place of <windows.h> and the SetupAPI and shell headers.
#pragma once

#include "kavro/emu/win32/win32_console.h"
#include "kavro/emu/win32/win32_errors.h"
#include "kavro/emu/win32/win32_file.h"
#include "kavro/emu/win32/win32_ioctl.h"
#include "kavro/emu/win32/win32_library.h"
#include "kavro/emu/win32/win32_process.h"
#include "kavro/emu/win32/win32_setupapi.h"
#include "kavro/emu/win32/win32_shell.h"
#include "kavro/emu/win32/win32_sync.h"
#include "kavro/emu/win32/win32_text.h"
#include "kavro/emu/win32/win32_types.h"
// Storage stack, volumes, device installation, registry and WMI (emu/storage).
#include "kavro/emu/win32/win32_devinstall.h"
#include "kavro/emu/win32/win32_registry.h"
#include "kavro/emu/win32/win32_storage.h"
#include "kavro/emu/win32/win32_volume.h"
#include "kavro/emu/win32/win32_wmi.h"
