/*
 * Moves NVMe controllers between the inbox stornvme driver and the kavro driver through SetupAPI,
 * and reads their PCI address and NUMA node. A caller usually names a controller by nqn;
 * kavro_os_nvme_get_devpath turns that into a device path by listing the controllers on one of the
 * two drivers and querying them one by one. The driver_bound flag picks the side to search: true
 * for kavro, false for inbox. A switch by nqn then runs through switch_driver, which holds a
 * process-wide lock, to bind_nvme_driver, which opens the device and installs the matching
 * compatible driver.
 */
#include "kavro/os/nvme_binding.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <regex>

#include "dev_keys.h"
#include "kavro/os/disk_identity.h"
#include "kavro/os/nvme_admin.h"
#include "kavro/os/text_conv.h"
#include "os_log.h"
#include "setupapi_util.h"

#ifdef _WIN32
#include <newdev.h>
#endif

namespace kavro::os {

namespace {

// Held by switch_driver for its whole sequence, so that one caller's closing diskperf step cannot
// run in the middle of another caller's switch.
std::mutex nvme_bind_lock;

// The two spellings serve different comparisons: the listing matches the bare INF name held in a
// device property, while the install step matches the full path reported in the driver details.
const char* const INBOX_INF = "stornvme.inf";
const char* const INBOX_INF_PATH = "C:\\Windows\\INF\\stornvme.inf";

std::string utf8(const wstring& text) { return wide_to_multibyte(text.c_str(), CP_UTF8); }

// Runs one command line through the command shell and waits for it; its exit
// code is of no interest.
void run_shell(const char* command) {
  // The commands rely on redirections such as >nul 2>&1, which only a shell interprets, hence
  // cmd.exe /c.
  std::string line = std::string("cmd.exe /c ") + command;
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    os_log()->debug("Failed to run {}: {}", command, GetLastError());
    return;
  }
  // Waiting keeps the steps of switch_driver in order: each command that started has ended before
  // the next one is launched.
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// The switch sequence shared by bind, unbind and unbind by path.
int switch_driver(const std::string& path, bool bind) {
  // The disk performance counters are turned off, and Task Manager and the WMI performance adapter
  // are ended, before the driver changes. The counters are turned on again whatever rc says, so do
  // not add an early return between the two diskperf calls.
  std::scoped_lock lock(nvme_bind_lock);
  run_shell("diskperf.exe -N >nul 2>&1");
  run_shell("taskkill /F /IM taskmgr* >nul 2>&1");
  run_shell("taskkill /F /IM wmiapsrv* >nul 2>&1");
  int rc = bind_nvme_driver(utf8_to_wide(path), bind);
  run_shell("diskperf.exe -Y >nul 2>&1");
  return rc;
}

void trim_trailing_blanks(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// Walks the compatible drivers of an opened device and installs the wanted one.
int install_compatible_driver(HDEVINFO set, SP_DEVINFO_DATA& info, bool bind) {
  // The list built here belongs to the device in the set and must be destroyed on each way out
  // after this point, which is why errors in the loop break instead of returning.
  if (!SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER)) {
    os_log()->error("SetupDiBuildDriverInfoList failed: {}", GetLastError());
    return -22;
  }
  int rc = 0;
  SP_DRVINFO_DATA_W driver{};
  driver.cbSize = sizeof(driver);
  for (DWORD index = 0; SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, index, &driver); ++index) {
    DWORD need = 0;
    // This first call only asks for the size: the detail record ends in variable-length text, so
    // its length differs per driver. The max below keeps the buffer at least as large as the fixed
    // structure.
    SetupDiGetDriverInfoDetailW(set, &info, &driver, nullptr, 0, &need);
    std::size_t size = std::max<std::size_t>(need, sizeof(SP_DRVINFO_DETAIL_DATA_W));
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[size]());
    auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buffer.get());
    // SetupAPI expects the size of the fixed structure here, not the size of the allocated buffer;
    // the latter goes in as a separate argument.
    if (detail) detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!detail || !SetupDiGetDriverInfoDetailW(set, &info, &driver, detail, static_cast<DWORD>(size), nullptr)) {
      os_log()->error("SetupDiGetDriverInfoDetail failed: {}", GetLastError());
      rc = -22;
      break;
    }
    std::string description = utf8(detail->DrvDescription);
    os_log()->debug("Compat Driver: {}", description);
    // The target is recognised differently per direction: by its description when binding to
    // kavro, by its full INF path when going back to the inbox driver.
    bool chosen = bind ? iequals(description, KAVRO_NVME_DRIVER_DESC)
                       : iequals(utf8(detail->InfFileName), INBOX_INF_PATH);
    if (!chosen) continue;
    os_log()->debug("Set driver to {}", description);
    BOOL reboot = FALSE;
    if (!DiInstallDevice(nullptr, set, &info, &driver, 0, &reboot)) {
      os_log()->error("DiInstallDevice failed: {}", GetLastError());
      rc = -22;
    } else if (reboot) {
      // A pending reboot still counts as success: rc stays 0 and the need to restart is only
      // logged.
      os_log()->info("Please reboot to finish!!!\n");
    }
    break;
  }
  SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER);
  return rc;
}

// Compares the current driver with the wanted one before installing, which makes repeated calls
// harmless.
int switch_open_device(HDEVINFO set, const wstring& path, bool bind) {
  SP_DEVINFO_DATA info{};
  int rc = open_interface_device(set, path, info);
  if (rc != 0) return rc;
  wstring desc;
  if (!read_string_property(set, &info, KEY_DEVICE_DRIVER_DESC, 8192, desc)) {
    os_log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    return -22;
  }
  bool on_kavro = iequals(utf8(desc), KAVRO_NVME_DRIVER_DESC);
  os_log()->debug("Current driver '{}'; kavro_binded={}, {}", utf8(desc), on_kavro,
                  bind ? "bind to kavro" : "unbind from kavro");
  // Equal flags mean nothing is left to do. With bind true and the device on kavro it is already
  // bound; with bind false and any other driver in place, inbox or not, there is nothing to
  // unbind.
  if (bind == on_kavro) {
    os_log()->debug("Driver already binded");
    return 0;
  }
  return install_compatible_driver(set, info, bind);
}

// Opens the controller of `path` in a new device list; -2 / -22 as the lookups give them.
int open_controller(const std::string& path, HDEVINFO& set, SP_DEVINFO_DATA& info) {
  set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    os_log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  int rc = open_interface_device(set, utf8_to_wide(path), info);
  if (rc != 0) {
    SetupDiDestroyDeviceInfoList(set);
    set = INVALID_HANDLE_VALUE;
  }
  return rc;
}

}  // namespace

// Adds to paths without clearing it, and returns 0 on every path: a device list that cannot be
// opened looks the same as a machine without controllers.
int kavro_os_nvme_list(std::set<std::string>& paths, bool driver_bound) {
  HDEVINFO set =
      SetupDiGetClassDevsW(&STORAGE_PORT_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
    wstring desc, inf;
    // A device that lacks either property is passed over, whichever driver is being searched for.
    if (!read_string_property(set, &info, KEY_DEVICE_DRIVER_DESC, 4096, desc) ||
        !read_string_property(set, &info, KEY_DEVICE_DRIVER_INF_PATH, 4096, inf))
      continue;
    // The two filters are not complements: a controller run by a third driver appears in neither
    // listing.
    bool wanted = driver_bound ? iequals(utf8(desc), KAVRO_NVME_DRIVER_DESC) : iequals(utf8(inf), INBOX_INF);
    if (!wanted) continue;
    std::string path;
    switch (first_interface_path(set, &info, STORAGE_PORT_INTERFACE_GUID, 0, path)) {
      case InterfaceResult::OK:
        paths.insert(path);
        break;
      case InterfaceResult::ENUM_FAILED:
        os_log()->error("SetupDiEnumDeviceInterfaces failed");
        break;
      case InterfaceResult::INACTIVE:
        os_log()->debug("Skip inactive interface");
        break;
      case InterfaceResult::NO_MEMORY:
        os_log()->error("Failed to alloc memory for detailed interface data");
        break;
      case InterfaceResult::DETAIL_FAILED:
        os_log()->debug("SetupDiGetDeviceInterfaceDetail failed");
        break;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Returns 0 and sets path on a match, or -2 when no listed controller reports the nqn, leaving
// path as it was. The set is sorted, so if several controllers share an nqn the one whose path
// sorts first wins.
int kavro_os_nvme_get_devpath(const std::string& nqn, std::string& path, bool driver_bound) {
  std::string wanted = nqn;
  // Only the requested name is trimmed; the name reported by the controller is compared exactly as
  // it comes back.
  trim_trailing_blanks(wanted);
  std::set<std::string> controllers;
  int rc = kavro_os_nvme_list(controllers, driver_bound);
  if (rc != 0) {
    os_log()->error("kavro_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const auto& controller : controllers) {
    std::string found, model, serial, fw, transport;
    std::uint64_t capacity = 0;
    rc = kavro_os_nvme_get_info(controller, found, model, serial, fw, capacity, transport);
    if (rc != 0) {
      os_log()->debug("kavro_os_nvme_get_info failed: {}", rc);
      // One controller that cannot be queried must not hide the others, so the search goes on.
      continue;
    }
    if (found == wanted) {
      path = controller;
      return 0;
    }
  }
  return -2;
}

// Looks on the inbox side first, since a controller to be bound should still be there. If it is
// missing there but found on the kavro side, the work is already done and the result is 0. If it
// is on neither, the error of the first lookup is returned.
int kavro_os_nvme_bind(const std::string& nqn) {
  os_log()->debug("bind {}", nqn);
  std::string path;
  int rc = kavro_os_nvme_get_devpath(nqn, path, false);
  if (rc != 0) {
    std::string bound;
    if (kavro_os_nvme_get_devpath(nqn, bound, true) == 0) {
      os_log()->debug("nqn {} binded to kavro", nqn);
      return 0;
    }
    os_log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  rc = switch_driver(path, true);
  if (rc < 0)
    os_log()->error("bind {} failed", nqn);
  else
    os_log()->debug("bind {} done", nqn);
  return rc;
}

// Searches the kavro side only, so a controller that is not bound to kavro gives an error here,
// whereas bind accepts one already in its target state.
int kavro_os_nvme_unbind(const std::string& nqn) {
  os_log()->debug("unbind {}", nqn);
  std::string path;
  int rc = kavro_os_nvme_get_devpath(nqn, path, true);
  if (rc != 0) {
    os_log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  rc = switch_driver(path, false);
  if (rc < 0)
    os_log()->error("unbind {} failed", nqn);
  else
    os_log()->debug("unbind {} done", nqn);
  return rc;
}

// Skips the nqn lookup and works on the given path directly; label appears only in the log
// messages.
int kavro_os_nvme_unbind_devpath(const std::string& label, const std::string& path) {
  os_log()->debug("unbind {}", label);
  int rc = switch_driver(path, false);
  if (rc < 0)
    os_log()->error("unbind {} failed", label);
  else
    os_log()->debug("unbind {} done", label);
  return rc;
}

// Unbinds what is on kavro but not configured. With A and B bound and only A's nqn in configured,
// keep holds A's path and B is switched back to the inbox driver. Results of the single switches
// are not passed on: the return value reflects the listing.
int kavro_os_nvme_unbind_unused(const std::vector<std::string>& configured) {
  std::set<std::string> keep;
  for (const auto& id : configured) {
    std::string path;
    if (kavro_os_nvme_get_devpath(id, path, true) == 0) keep.insert(path);
  }
  std::set<std::string> bound;
  int rc = kavro_os_nvme_list(bound, true);
  if (rc != 0) return rc;
  for (const auto& path : bound)
    if (!keep.count(path)) bind_nvme_driver(utf8_to_wide(path), false);
  return 0;
}

// Runs inside switch_driver with nvme_bind_lock already held, and that mutex is not recursive, so
// locking it here would deadlock.
int bind_nvme_driver(const wstring& path, bool bind) {
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    os_log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  int rc = switch_open_device(set, path, bind);
  os_log()->debug(rc == 0 ? "Setting driver done" : "Setting driver failed");
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Packs the address as domain from bit 24, bus from bit 16, device from bit 8 and function from
// bit 0. For "PCI bus 59, device 0, function 0" the first group ends up empty, so the domain is 0
// and bdf becomes 0x3B0000. With four numbers in the text, the first is the domain. Text that does
// not match sets bdf to 0.
void parse_pci_location(const wstring& location, std::uint64_t& bdf) {
  static const std::regex pattern(R"(^PCI[^0-9]*(\d*)[^0-9]+(\d+)[^0-9]+(\d+)[^0-9]+(\d+)$)",
                                  std::regex::ECMAScript);
  std::string text = utf8(location);
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) {
    bdf = 0;
    return;
  }
  auto number = [&](int group) { return std::strtoull(m[group].str().c_str(), nullptr, 10); };
  std::uint64_t domain = m[1].length() ? number(1) : 0;
  bdf = ((domain & 0x1FFFF) << 24) | ((number(2) & 0xFF) << 16) | ((number(3) & 0xFF) << 8) | (number(4) & 0xFF);
}

// Reads the location text of the controller itself. On any error bdf keeps the value the caller
// gave it.
int get_bdf_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool driver_bound) {
  std::string path;
  int rc = kavro_os_nvme_get_devpath(nqn, path, driver_bound);
  if (rc != 0) {
    os_log()->error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA info{};
  rc = open_controller(path, set, info);
  if (rc != 0) return rc;
  wstring location;
  if (!read_string_property(set, &info, KEY_DEVICE_LOCATION_INFO, 512, location)) {
    os_log()->error("SetupDiGetDeviceProperty failed: {}", GetLastError());
    rc = -22;
  } else {
    parse_pci_location(location, bdf);
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Gives the address of the device above the controller: reads the controller's parent instance id,
// opens that parent in a second device list and parses the parent's location text.
int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool driver_bound) {
  std::string path;
  int rc = kavro_os_nvme_get_devpath(nqn, path, driver_bound);
  if (rc != 0) {
    os_log()->error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA info{};
  rc = open_controller(path, set, info);
  if (rc != 0) return rc;
  wstring parent;
  bool have_parent = read_string_property(set, &info, KEY_DEVICE_PARENT, 512, parent);
  // The error code is logged before the set is destroyed, because that call could overwrite it.
  if (!have_parent) os_log()->warn("SetupDiGetDeviceProperty failed: {}", GetLastError());
  SetupDiDestroyDeviceInfoList(set);
  if (!have_parent) return -22;

  set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    os_log()->error("SetupDiCreateDeviceInfoList failed: {}", GetLastError());
    return -2;
  }
  SP_DEVINFO_DATA parent_info{};
  parent_info.cbSize = sizeof(parent_info);
  wstring location;
  if (!SetupDiOpenDeviceInfoW(set, parent.c_str(), nullptr, 0, &parent_info)) {
    os_log()->error("SetupDiOpenDeviceInfoW failed: {}", GetLastError());
    rc = -2;
  } else if (!read_string_property(set, &parent_info, KEY_DEVICE_LOCATION_INFO, 512, location)) {
    os_log()->warn("Get parent device location info failed: {}", GetLastError());
    rc = -22;
  } else {
    parse_pci_location(location, bdf);
  }
  SetupDiDestroyDeviceInfoList(set);
  return rc;
}

// Tries the inbox side and then the kavro side, so the caller need not know which driver holds the
// controller.
int get_numa_node_by_nqn(const std::string& nqn, int& node) {
  std::string path;
  if (kavro_os_nvme_get_devpath(nqn, path, false) != 0 && kavro_os_nvme_get_devpath(nqn, path, true) != 0) {
    os_log()->error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return get_dev_numa_node(path, node);
}

}  // namespace kavro::os
