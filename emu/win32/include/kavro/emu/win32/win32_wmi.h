// The COM and WMI subset of the emulated platform: enough of the locator,
// services, enumerator and class-object interfaces to run a WQL "SELECT * FROM"
// query and read properties. Implemented by the emulated storage stack
// (emu/storage) over the machine's WMI facts; also the processor identification
// instruction, which answers the machine's CPU brand.
#pragma once

#include "kavro/emu/win32/win32_types.h"

using OLECHAR = WCHAR;
using BSTR = OLECHAR*;
using VARTYPE = USHORT;
using CIMTYPE = LONG;
using REFCLSID = const GUID&;
using REFIID = const GUID&;
using CLSID = GUID;
using IID = GUID;

#define S_OK 0
#define S_FALSE 1
// Tests the sign only, so positive codes such as S_FALSE count as success. The error codes below
// have the top bit set and become negative through the cast to the 32-bit HRESULT.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define RPC_E_TOO_LATE static_cast<HRESULT>(0x80010119u)
// COM gives this when the thread already runs in the other apartment mode. That CoInitializeEx
// call took no reference, so it must not be paired with CoUninitialize.
#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002u)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100Eu)
#define WBEM_E_INVALID_CLASS static_cast<HRESULT>(0x80041010u)
// Positive, so SUCCEEDED holds for it. A loop over query results has to check this code or the
// returned count to see the end.
#define WBEM_S_FALSE 1

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define CLSCTX_INPROC_SERVER 0x1u
#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHZ_NONE 0u
#define EOAC_NONE 0u
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_INFINITE (-1)

#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I4 3
#define VT_BSTR 8

// vt tells which union member is valid, so test it before reading; a property without a value
// comes as VT_NULL. The four WORDs place the union at offset 8.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    ULONGLONG ullVal;
    BSTR bstrVal;
    void* byref;
  };
};

// Lifetime is by reference count: each AddRef, and each interface pointer handed out through an
// output parameter, is matched by one Release.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
 protected:
  // Protected, so that code holding an interface pointer cannot delete it and has to go through
  // Release.
  virtual ~IUnknown() = default;
};

struct IWbemContext;
struct IWbemClassObject : IUnknown {
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
};
struct IEnumWbemClassObject : IUnknown {
  // May deliver fewer than count objects; only the first *returned entries are valid, and the
  // caller releases each of them.
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;
};
struct IWbemServices : IUnknown {
  virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** objects) = 0;
};
// Start of the query path: ConnectServer yields the services, ExecQuery the enumerator, Next the
// class objects, and Get their properties.
struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(const BSTR network_resource, const BSTR user, const BSTR password, const BSTR locale,
                                LONG security_flags, const BSTR authority, IWbemContext* context,
                                IWbemServices** services) = 0;
};

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;

// Each successful call, S_FALSE included, is balanced by one CoUninitialize on the same thread,
// after the interfaces obtained there have been released.
HRESULT CoInitializeEx(LPVOID reserved, DWORD flags);
void CoUninitialize();
HRESULT CoInitializeSecurity(void* descriptor, LONG auth_count, void* auth_services, void* reserved1,
                             DWORD authn_level, DWORD imp_level, void* auth_list, DWORD capabilities,
                             void* reserved3);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service, OLECHAR* principal,
                          DWORD authn_level, DWORD imp_level, void* auth_info, DWORD capabilities);

// A BSTR carries its length in front of the characters, so a plain WCHAR array cannot stand in for
// one. Free it with SysFreeString, unless a VARIANT owns it.
BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
// Sets VT_EMPTY. Needed before a fresh VARIANT reaches VariantClear, which would otherwise act on
// an indeterminate vt and could free a garbage pointer.
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// The processor identification instruction.
void __cpuidex(int info[4], int leaf, int subleaf);
