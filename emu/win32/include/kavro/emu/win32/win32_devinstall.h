// Driver lists and device installation (SetupAPI and DiInstallDevice) of the
// emulated platform. Implemented by the emulated storage stack (emu/storage),
// which moves NVMe controllers between the inbox driver and the kernel driver.
#pragma once

#include "kavro/emu/win32/win32_setupapi.h"
#include "kavro/emu/win32/win32_types.h"

// Declares the calls that pick a driver for one device and install it. SetupDiOpenDeviceInfoW
// yields the device's info record, SetupDiBuildDriverInfoList must then build the driver list
// before SetupDiEnumDriverInfoW can walk it by index. The SP_DRVINFO_DATA_W filled there names the
// chosen driver to SetupDiGetDriverInfoDetailW and DiInstallDevice, and
// SetupDiDestroyDriverInfoList drops the list at the end.
#define SPDIT_NODRIVER 0x0u
#define SPDIT_CLASSDRIVER 0x1u
#define SPDIT_COMPATDRIVER 0x2u
#define LINE_LEN 256

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SP_DRVINFO_DATA_W {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  WCHAR Description[LINE_LEN];
  WCHAR MfgName[LINE_LEN];
  WCHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  ULONGLONG DriverVersion;
};
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;

struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  FILETIME InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  ULONG_PTR Reserved;
  WCHAR SectionName[LINE_LEN];
  WCHAR InfFileName[MAX_PATH];
  WCHAR DrvDescription[LINE_LEN];
  // First element of a variable-length tail, so a buffer for SetupDiGetDriverInfoDetailW can be
  // larger than this struct; its full byte count goes in `size`, not in cbSize.
  WCHAR HardwareID[1];
};
using PSP_DRVINFO_DETAIL_DATA_W = SP_DRVINFO_DETAIL_DATA_W*;

BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, PCWSTR instance_id, HWND parent, DWORD flags, PSP_DEVINFO_DATA info);
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD type);
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD type, DWORD index, PSP_DRVINFO_DATA_W driver);
BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA info, PSP_DRVINFO_DATA_W driver,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD size, PDWORD required);
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD type);
BOOL DiInstallDevice(HWND parent, HDEVINFO set, PSP_DEVINFO_DATA info, PSP_DRVINFO_DATA_W driver, DWORD flags,
                     BOOL* need_reboot);
