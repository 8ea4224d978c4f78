// The Windows declarations of the service host: the platform header of the
// platform layer plus the service control manager, console control, event log
// and module calls (winsvc.h and friends on Windows, emu/win32 elsewhere).
#pragma once

#include "kavro/os/win.h"

#ifdef _WIN32
#include <dbt.h>
#include <winsvc.h>
#define KAVRO_WIDE(text) L##text
#else
#include "kavro/emu/win32/win32_devnotify.h"
#include "kavro/emu/win32/win32_service.h"
#include "kavro/emu/win32/win32_window.h"
#define KAVRO_WIDE(text) u##text
#endif

namespace kavro::server {

// The service's name, display name and event-log source.
inline constexpr const WCHAR* SERVICE_NAME = KAVRO_WIDE("KavroServer");

}  // namespace kavro::server
