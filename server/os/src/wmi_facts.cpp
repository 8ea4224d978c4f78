/*
 * Gathers facts about the machine from WMI, the CPUID instruction, PCI configuration space and the
 * registry, and can write one registry setting. A WMI fact passes from get_sysinfo, which maps a
 * key to a class and property, to wmi_query, which starts COM, connects through wmi_connect, reads
 * the objects and shuts COM down again. The other functions stand alone and need no COM.
 */
#include "kavro/os/wmi_facts.h"

#include <cstring>

#include "kavro/os/pci_config.h"
#include "kavro/os/text_conv.h"
#include "os_log.h"

#ifdef _WIN32
#include <intrin.h>
#endif

namespace kavro::os {

// COM must already be initialized on this thread. On success the caller owns both interfaces; on
// failure both pointers are null and CoUninitialize has already been called for the caller.
int wmi_connect(IWbemLocator*& locator, IWbemServices*& services, const wstring& ns) {
  locator = nullptr;
  services = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<LPVOID*>(&locator));
  if (FAILED(hr)) {
    os_log()->error("Failed to create IWbemLocator object. Error code = 0x{0:x}", hr_value(hr));
    locator = nullptr;
    CoUninitialize();
    return -1;
  }
  Bstr name(ns);
  hr = locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  if (FAILED(hr)) {
    os_log()->error("Could not connect. Error code = 0x{0:x}", hr_value(hr));
    locator->Release();
    locator = nullptr;
    services = nullptr;
    CoUninitialize();
    return -1;
  }
  // WMI answers from another process, so the proxy needs its security set before the first query;
  // the impersonation level lets the provider act as the caller.
  hr = CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) {
    os_log()->error("Could not set proxy blanket. Error code = 0x{0:x}", hr_value(hr));
    services->Release();
    locator->Release();
    services = nullptr;
    locator = nullptr;
    CoUninitialize();
    return -1;
  }
  return 0;
}

// Reads one property from the instances of cls. Returns 0 even if no object or no text value was
// found, so the caller can't tell that from the code and has to look at value.
int wmi_query(const wstring& ns, const wstring& property, const std::string& cls, std::string& value) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    os_log()->error("Failed to initialize COM library. Error code = 0x{0:x}", hr_value(hr));
    return -1;
  }
  hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                            nullptr, EOAC_NONE, nullptr);
  // Security can be set once per process; a later query finds it already set
  // (RPC_E_TOO_LATE), which is what it asked for.
  if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
    os_log()->error("Failed to initialize security. Error code = 0x{0:x}", hr_value(hr));
    CoUninitialize();
    return -1;
  }
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  // No CoUninitialize here: wmi_connect has done it on its failure paths, and a second one would
  // unbalance the count.
  if (wmi_connect(locator, services, ns) != 0) return -1;

  IEnumWbemClassObject* objects = nullptr;
  Bstr language(utf8_to_wide("WQL"));
  Bstr query(utf8_to_wide("SELECT * FROM " + cls));
  // Forward-only with immediate return gives a cursor that is read once; waiting for the results
  // happens in Next below.
  hr = services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, &objects);
  if (FAILED(hr)) {
    os_log()->error("Query for operating system name failed.. Error code = 0x{0:x}", hr_value(hr));
    services->Release();
    locator->Release();
    CoUninitialize();
    return -1;
  }
  // The loop runs through the whole result, and a later object's text replaces an earlier one, so
  // the last text value stays.
  for (;;) {
    IWbemClassObject* object = nullptr;
    ULONG returned = 0;
    objects->Next(WBEM_INFINITE, 1, &object, &returned);
    if (returned == 0 || !object) break;
    VARIANT v;
    VariantInit(&v);
    // Only a text value is taken; a property the object lacks or that is not a
    // text leaves the value as it was.
    if (SUCCEEDED(object->Get(property.c_str(), 0, &v, nullptr, nullptr)) && v.vt == VT_BSTR && v.bstrVal) {
      wstring text(v.bstrVal, SysStringLen(v.bstrVal));
      value = wide_to_multibyte(text.c_str(), CP_UTF8);
    }
    // Frees the string held by the variant, so the text has to be copied before this.
    VariantClear(&v);
    object->Release();
  }
  services->Release();
  locator->Release();
  objects->Release();
  CoUninitialize();
  return 0;
}

int get_sysinfo(std::string& value, const std::string& key) {
  std::string cls = "Win32_ComputerSystem";
  // A key without a mapping is used as the property name itself, on Win32_ComputerSystem.
  std::string property = key;
  if (key == "sys_vendor") {
    property = "Manufacturer";
  } else if (key == "product_name") {
    property = "Model";
  } else if (key == "product_version") {
    cls = "Win32_ComputerSystemProduct";
    property = "Version";
  } else if (key == "bios_version") {
    cls = "Win32_BIOS";
    property = "SMBIOSBIOSVersion";
  }
  if (wmi_query(utf8_to_wide("ROOT\\CIMV2"), utf8_to_wide(property), cls, value) != 0) {
    os_log()->error("Failed to get sysinfo {} error: {}", key, GetLastError());
    return -1;
  }
  return 0;
}

std::string get_cpu_brand() {
  // Three leaves of 16 bytes make 48; the 49th byte stays zero and ends the string.
  char brand[49] = {};
  for (int i = 0; i < 3; ++i) {
    int regs[4] = {};
    // The leaves 0x80000002 to 0x80000004 hold the text in register order; i = 2 fills bytes 32 to
    // 47.
    __cpuidex(regs, static_cast<int>(0x80000002u + i), 0);
    std::memcpy(brand + 16 * i, regs, sizeof(regs));
  }
  return std::string(brand);
}

int get_cpu_sku(std::shared_ptr<KavroHandle> handle, std::string& sku) {
  // Die kind register of the uncore function 0000:ff:1e.3; a failed read gives 0xFF.
  constexpr std::uint64_t DIE_KIND_FUNCTION = (0xFFull << 16) | (0x1Eull << 8) | 3;
  std::uint8_t kind = pci_config_accessor(DIE_KIND_FUNCTION, std::move(handle)).read8(0x94);
  // The 0xFF of a failed read matches neither kind and so ends as "none"; the function returns 0
  // in that case too.
  sku = kind == 0xC0 ? "xcc" : kind == 0x40 ? "mcc" : "none";
  return 0;
}

void set_hwsch_mode(bool& changed) {
  changed = false;
  const wstring key = utf8_to_wide("SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers");
  const wstring name = utf8_to_wide("HwSchMode");
  // Stays 0 when the registry value is missing, which differs from 2 and so leads on to the write.
  DWORD value = 0;
  DWORD size = sizeof(value);
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_REG_DWORD | RRF_NOEXPAND, nullptr,
                            &value, &size);
  if (rc != ERROR_SUCCESS) os_log()->debug("Failed to read reg HwSchMode. rc={}", rc);
  if (value == 2) return;
  HKEY handle = nullptr;
  // Opens the key or creates it if missing, asking for no more than the right to set values.
  rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                       &handle, nullptr);
  if (rc != ERROR_SUCCESS) {
    os_log()->error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  const DWORD wanted = 2;
  rc = RegSetValueExW(handle, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted), sizeof(wanted));
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) {
    os_log()->error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  // Reached only after a successful write; a value that was already 2 and the failures above leave
  // changed false.
  changed = true;
}

}  // namespace kavro::os
