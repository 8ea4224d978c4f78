// Volumes, the Windows folder and NUMA nodes of devices on the emulated platform.
// Implemented by the emulated storage stack (emu/storage).
#pragma once

#include "kavro/emu/win32/win32_types.h"

HANDLE FindFirstVolumeA(LPSTR name, DWORD length);
BOOL FindNextVolumeA(HANDLE find, LPSTR name, DWORD length);
BOOL FindVolumeClose(HANDLE find);
DWORD GetLogicalDrives();
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path, DWORD length);
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD length);
BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node);
