// The registry subset of the emulated platform. Implemented by the emulated
// storage stack (emu/storage) over the machine's registry values.
#pragma once

#include "kavro/emu/win32/win32_types.h"

// Declares the calls that read, create, set and close registry keys through an opaque HKEY.
// RegCreateKeyExW hands out a key that RegSetValueExW writes to and RegCloseKey gives back. Errors
// come back as the LSTATUS result, 0 meaning success.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

// A fixed handle value, not an address: compare or pass it, but do not dereference it.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_DWORD 4u
#define REG_OPTION_NON_VOLATILE 0x0u
#define KEY_QUERY_VALUE 0x1u
#define KEY_SET_VALUE 0x2u
#define KEY_READ 0x20019u
#define RRF_RT_REG_SZ 0x2u
#define RRF_RT_REG_DWORD 0x10u
#define RRF_NOEXPAND 0x10000000u

LSTATUS RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD size);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                        LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR value, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegCloseKey(HKEY key);
