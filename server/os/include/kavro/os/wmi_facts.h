// Facts about the machine: system vendor, product, product version and BIOS
// version through WMI (they select the drive-bay LED configuration), the CPU
// brand text and die kind, and the GPU scheduling registry value HwSchMode.
//
// wmi_query initialises and uninitialises COM around every query on the calling
// thread, so it may be called from any thread that has not entered a
// single-threaded apartment. Nothing else keeps state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kavro/os/kavro_handle.h"
#include "kavro/os/win.h"

namespace kavro::os {

// COM results print as signed 32-bit values in hexadecimal.
inline long hr_value(HRESULT hr) { return static_cast<long>(static_cast<std::int32_t>(hr)); }

// Owns one BSTR.
class Bstr {
 public:
  explicit Bstr(const wstring& text) : value_(SysAllocString(text.c_str())) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// 0 with both objects held, or -1 (COM is then uninitialised and nothing is held).
int wmi_connect(IWbemLocator*& locator, IWbemServices*& services, const wstring& ns);
// The named property of the last object of `cls` in namespace `ns`, as UTF-8;
// `value` stays as it was when no object matches. 0 or -1.
int wmi_query(const wstring& ns, const wstring& property, const std::string& cls, std::string& value);
// "sys_vendor", "product_name", "product_version", "bios_version", or any other
// key as a property of Win32_ComputerSystem. 0 or -1.
int get_sysinfo(std::string& value, const std::string& key);
// The processor's brand text, unchanged.
std::string get_cpu_brand();
// The CPU die kind ("xcc", "mcc" or "none") from a PCI register read through the
// kernel driver. Always 0.
int get_cpu_sku(std::shared_ptr<KavroHandle> handle, std::string& sku);
// Makes sure HwSchMode is 2; `changed` is true only when this call wrote it (a
// reboot is then needed).
void set_hwsch_mode(bool& changed);

}  // namespace kavro::os
