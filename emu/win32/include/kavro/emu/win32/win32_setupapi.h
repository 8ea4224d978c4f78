// The SetupAPI subset of the emulated platform: device-information sets built from
// the emulated device registry (device.h), interface enumeration and properties.
#pragma once

#include "kavro/emu/win32/win32_types.h"

using HDEVINFO = void*;
using DEVINST = DWORD;
using DEVPROPTYPE = ULONG;

#define DIGCF_DEFAULT 0x1u
#define DIGCF_PRESENT 0x2u
#define DIGCF_ALLCLASSES 0x4u
#define DIGCF_PROFILE 0x8u
#define DIGCF_DEVICEINTERFACE 0x10u

#define SPINT_ACTIVE 0x1u
#define SPINT_DEFAULT 0x2u
#define SPINT_REMOVED 0x4u

#define DEVPROP_TYPE_EMPTY 0x0u
#define DEVPROP_TYPE_UINT32 0x7u
#define DEVPROP_TYPE_UINT64 0x9u
#define DEVPROP_TYPE_GUID 0xDu
#define DEVPROP_TYPE_BOOLEAN 0x11u
#define DEVPROP_TYPE_STRING 0x12u
#define DEVPROP_TYPE_BINARY 0x1003u
// The value is the string type 0x12 with 0x2000 added for a list. The text is a run of
// null-terminated strings closed by one more null, so a reader must not stop at the first
// terminator.
#define DEVPROP_TYPE_STRING_LIST 0x2012u

struct DEVPROPKEY {
  GUID fmtid;
  ULONG pid;
};

// By the SetupAPI contract the caller sets cbSize to sizeof before passing the record in. With
// 8-byte pointers that is 32, since Reserved starts at offset 24.
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// DevicePath is the head of a variable-length string. cbSize holds sizeof this fixed part, which
// is 8 after padding, and not the size of the allocated buffer, which goes in detail_size.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// In SetupAPI a failure is INVALID_HANDLE_VALUE, so a null test does not detect it. A set that was
// obtained is released with SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags);
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* class_guid, HWND parent);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* class_guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA iface);
// Usually called twice: first with no detail buffer to learn the byte count through required, then
// with a buffer of that size.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                      PDWORD required, PSP_DEVINFO_DATA info);
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, PCWSTR path, DWORD flags, PSP_DEVICE_INTERFACE_DATA iface);
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA info, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, PBYTE buffer, DWORD size, PDWORD required, DWORD flags);
