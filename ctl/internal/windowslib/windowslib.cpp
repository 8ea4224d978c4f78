/*
 * Wraps the Win32 calls for raw disks, storage drivers and the install lock behind standard C++
 * types. Disk work starts with enum_physical_drives, whose names can be passed to
 * DiskHandle::open; the open handle then serves the size query, seek and read. Functions returning
 * a string use an empty one for success and an error text otherwise, while the driver functions
 * write their problems to a stream and carry on where they can. Device sets, driver lists and
 * handles are released by hand, so loops leave through break to reach the cleanup.
 */
#include "internal/windowslib/windowslib.h"

#include "internal/windowslib/win_platform.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>

namespace kavroctl::windowslib {

namespace {

using wstring = std::basic_string<WCHAR>;

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}: disks.
const GUID DISK_INTERFACE_CLASS = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {2ACCFE60-C130-11D2-B082-00A0C91EFB8B}: storage ports (NVMe controllers).
const GUID STORAGE_PORT_INTERFACE_CLASS = {
    0x2ACCFE60, 0xC130, 0x11D2, {0xB0, 0x82, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {A8B865DD-2E3D-4094-AD97-E593A70C75D6} 4: the driver description.
const DEVPROPKEY DRIVER_DESC_KEY = {{0xA8B865DD, 0x2E3D, 0x4094, {0xAD, 0x97, 0xE5, 0x93, 0xA7, 0x0C, 0x75, 0xD6}}, 4};

// A control code packs device type, access, function and method. Here 0x2D is the type, 0x4000
// asks for read access and 0x1140 is function 0x450 shifted left by two; the disk must therefore
// be opened for reading.
constexpr DWORD READ_CAPACITY_CODE = 0x2D5140;     // IOCTL_STORAGE_READ_CAPACITY
constexpr DWORD DEVICE_NUMBER_CODE = 0x2D1080;     // IOCTL_STORAGE_GET_DEVICE_NUMBER
constexpr DWORD SHOW_SEARCH_UI = 1;                // DIIDFLAG_SHOWSEARCHUI

// The storage stack's capacity record (32 bytes).
struct ReadCapacity {
  // The system fills this record byte for byte, so field order and widths must stay: four 4-byte
  // fields and two 8-byte ones make 32.
  uint32_t version;
  uint32_t size;
  uint32_t block_length;
  uint32_t padding;
  int64_t number_of_blocks;
  int64_t disk_length;
};
static_assert(sizeof(ReadCapacity) == 32);

struct DeviceNumber {
  uint32_t device_type;
  uint32_t device_number;
  uint32_t partition_number;
};
static_assert(sizeof(DeviceNumber) == 12);

// Device paths and driver texts are ASCII; anything else passes through unit by unit.
wstring wide(const std::string& text) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into wrong code
  // units.
  wstring out;
  for (unsigned char c : text) out.push_back(static_cast<WCHAR>(c));
  return out;
}

// Encodes text as UTF-8, with null giving an empty string. For example 0xE9 takes the two-byte
// branch: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
std::string narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) {
    auto u = static_cast<uint32_t>(*text);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Call this right after the failing function, since another API call in between may replace the
// last error.
std::string last_error_text() { return error_text(GetLastError()); }

// The driver description of one device of the set; false when it cannot be read.
bool driver_description(HDEVINFO set, SP_DEVINFO_DATA& info, std::string& desc) {
  DEVPROPTYPE type = 0;
  DWORD need = 0;
  BYTE probe[2];
  // With a zero size the call is expected to fail with ERROR_INSUFFICIENT_BUFFER and to put the
  // needed byte count in need.
  if (!SetupDiGetDevicePropertyW(set, &info, &DRIVER_DESC_KEY, &type, probe, 0, &need, 0) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  if (need == 0) return false;
  // The extra zeroed WCHAR guarantees a terminator for narrow, even if the property's data has
  // none.
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[need + sizeof(WCHAR)]());
  if (!buffer) return false;
  if (!SetupDiGetDevicePropertyW(set, &info, &DRIVER_DESC_KEY, &type, buffer.get(), need, &need, 0)) return false;
  desc = narrow(reinterpret_cast<const WCHAR*>(buffer.get()));
  return true;
}

// Moves the device off the named driver by installing the first compatible driver with another
// description. If the list holds no other, the device is left as it is.
void unbind_driver_by_device(HDEVINFO set, SP_DEVINFO_DATA& info, const std::string& driver_desc, std::ostream& out) {
  if (!SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER)) {
    out << fmt::format("SetupDiBuildDriverInfoList() failed, err={}\n", last_error_text());
    return;
  }
  SP_DRVINFO_DATA_W driver{};
  driver.cbSize = sizeof(driver);
  for (DWORD index = 0; SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, index, &driver); ++index) {
    if (iequals(narrow(driver.Description), driver_desc)) continue;
    BOOL reboot = FALSE;
    if (!DiInstallDevice(nullptr, set, &info, &driver, SHOW_SEARCH_UI, &reboot)) {
      out << fmt::format("DiInstallDevice() failed. errmsg={}\n", last_error_text());
    }
    // One attempt only: further candidates are not tried, even when the installation failed.
    break;
  }
  SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER);
}

}  // namespace

DiskHandle::~DiskHandle() {
  if (is_open()) CloseHandle(handle_);
}

// The source is emptied so that just one object closes the handle.
DiskHandle::DiskHandle(DiskHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

DiskHandle& DiskHandle::operator=(DiskHandle&& other) noexcept {
  // Without this test a self-move would close the handle and then lose it.
  if (this != &other) {
    if (is_open()) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// Null marks a handle never opened or moved away, and INVALID_HANDLE_VALUE is what CreateFileW
// returns on failure; neither may be closed.
bool DiskHandle::is_open() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

std::string DiskHandle::open(const std::string& name) {
  HANDLE h = CreateFileW(wide(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_text();
  // The old handle is closed only once the new one is open, so a failed open leaves the object as
  // it was.
  if (is_open()) CloseHandle(handle_);
  handle_ = h;
  return "";
}

std::string error_text(uint32_t code) {
#ifdef _WIN32
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  // A code without a system message still gives readable text with its number.
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : fmt::format("error {}", code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
#else
  // The emulated platform has no message tables; the common codes get Windows' words.
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NEGATIVE_SEEK: return "An attempt was made to move the file pointer before the beginning of the file.";
    case ERROR_IO_DEVICE: return "The request could not be performed because of an I/O device error.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    default: return fmt::format("error {}", code);
  }
#endif
}

void find_and_unbind_driver(const std::string& driver_desc, std::ostream& out) {
  HDEVINFO set = SetupDiGetClassDevsW(&STORAGE_PORT_INTERFACE_CLASS, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    out << fmt::format("SetupDiGetClassDevsEx() failed, err={}\n", last_error_text());
    return;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    if (!SetupDiEnumDeviceInfo(set, index, &info)) {
      // ERROR_NO_MORE_ITEMS is the normal end of the enumeration; other codes are reported.
      if (GetLastError() != ERROR_NO_MORE_ITEMS) {
        out << fmt::format("SetupDiEnumDeviceInfo() failed. err={}\n", last_error_text());
      }
      break;
    }
    std::string desc;
    if (!driver_description(set, info, desc)) {
      out << fmt::format("SetupDiGetDeviceProperty() failed. err={}\n", last_error_text());
      // A device without a readable description is skipped so that the remaining ones are still
      // examined.
      continue;
    }
    if (iequals(desc, driver_desc)) unbind_driver_by_device(set, info, driver_desc, out);
  }
  SetupDiDestroyDeviceInfoList(set);
}

// Appends to names without clearing it, and drives found before a failure stay in the list. A
// drive that cannot be opened or gives no number is skipped and does not count as a failure.
std::string enum_physical_drives(std::vector<std::string>& names, std::ostream& out) {
  HDEVINFO set = SetupDiGetClassDevsW(&DISK_INTERFACE_CLASS, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return last_error_text();
  std::string failure;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &DISK_INTERFACE_CLASS, index, &iface)) {
      if (GetLastError() != ERROR_NO_MORE_ITEMS) failure = last_error_text();
      break;
    }
    DWORD need = 0;
    // This call only asks for the size, so its result is ignored; the second call below reports
    // real errors.
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
    // Guards the cbSize write below, which needs room for the whole structure even if no size came
    // back.
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) need = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[need + sizeof(WCHAR)]());
    if (!buffer) {
      failure = error_text(ERROR_NOT_ENOUGH_MEMORY);
      break;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
    // cbSize is the size of the fixed structure, not of the buffer with the path behind it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, nullptr)) {
      failure = last_error_text();
      break;
    }
    HANDLE h = CreateFileW(detail->DevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      out << fmt::format("CreateFile() failed, errmsg = {}\n", last_error_text());
      continue;
    }
    DeviceNumber number{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, DEVICE_NUMBER_CODE, nullptr, 0, &number, sizeof(number), &returned, nullptr);
    CloseHandle(h);
    if (!ok || returned < sizeof(number)) continue;
    // The name comes from the device number, not from the loop index: number 2 gives
    // \\.\PhysicalDrive2.
    names.push_back(fmt::format("\\\\.\\PhysicalDrive{}", number.device_number));
  }
  SetupDiDestroyDeviceInfoList(set);
  return failure;
}

std::string query_disk_size_by_handle(const DiskHandle& disk, uint64_t& blocks, uint32_t& block_length) {
  ReadCapacity cap{};
  cap.version = sizeof(ReadCapacity);
  DWORD returned = 0;
  if (!DeviceIoControl(disk.native(), READ_CAPACITY_CODE, &cap, sizeof(cap), &cap, sizeof(cap), &returned,
                       nullptr)) {
    return last_error_text();
  }
  // A short reply would leave fields at zero, and a negative count would turn into a huge one when
  // cast to unsigned. The outputs are written only after this test.
  if (returned < sizeof(cap) || cap.number_of_blocks < 0) return error_text(ERROR_INVALID_PARAMETER);
  blocks = static_cast<uint64_t>(cap.number_of_blocks);
  block_length = cap.block_length;
  return "";
}

// Sets the handle's file position, where the next read_file starts; a successful read moves it on
// by the bytes read.
std::string seek_file(const DiskHandle& disk, int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(disk.native(), to, nullptr, FILE_BEGIN)) return last_error_text();
  return "";
}

std::string read_file(const DiskHandle& disk, void* buffer, uint32_t length) {
  DWORD done = 0;
  if (!ReadFile(disk.native(), buffer, length, &done, nullptr)) return last_error_text();
  // ReadFile succeeds with fewer bytes at the end of the data; callers get an error instead of a
  // partly filled buffer.
  if (done != length) return error_text(ERROR_HANDLE_EOF);
  return "";
}

bool install_root_lock_held(const std::string& lock_path) {
  HANDLE file = CreateFileA(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A missing file or directory means nobody holds the lock. Other failures, such as denied
    // access, count as held because the state cannot be known.
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  // The service's whole-file range; taken only for the moment of the try, and
  // let go when the handle closes.
  OVERLAPPED whole = {};
  // Failing immediately keeps this a probe; without that flag the call would wait for the holder.
  // Any failure to lock is reported as held.
  const BOOL taken =
      LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole);
  CloseHandle(file);
  return !taken;
}

}  // namespace kavroctl::windowslib
