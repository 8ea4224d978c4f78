// The Windows declarations the transport uses: the platform layer's header,
// plus the storage pass-through records (the SDK's on Windows, the emulated
// platform's elsewhere).
#pragma once

#include "kavro/os/kavro_handle.h"
#include "kavro/os/win.h"

#ifdef _WIN32
#include <ntddscsi.h>
#else
#include "kavro/emu/win32_pass_through.h"
#endif
