// DeviceIoControl and the control-code layout of the emulated platform.
#pragma once

#include "kavro/emu/win32/win32_sync.h"
#include "kavro/emu/win32/win32_types.h"

// Packs four fields into the control code that DeviceIoControl sends to a device.
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u

#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 1u
#define FILE_WRITE_ACCESS 2u

// Nothing is masked, so function must stay below 0x1000 or it runs into the access bits. Example:
// CTL_CODE(FILE_DEVICE_DISK, 1, METHOD_BUFFERED, FILE_READ_ACCESS) is 0x70000 | 0x4000 | 0x4 =
// 0x74004.
#define CTL_CODE(device_type, function, method, access) \
  ((static_cast<DWORD>(device_type) << 16) | (static_cast<DWORD>(access) << 14) | \
   (static_cast<DWORD>(function) << 2) | static_cast<DWORD>(method))

#define FILE_DEVICE_CONTROLLER 0x4u
#define FILE_DEVICE_DISK 0x7u
#define FILE_DEVICE_MASS_STORAGE 0x2Du
#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED overlapped);
