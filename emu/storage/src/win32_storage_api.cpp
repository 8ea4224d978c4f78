// The Win32 functions the emulated storage stack answers: volume enumeration and
// mount points, NUMA nodes, driver lists and device installation, the registry,
// COM/WMI and the processor brand.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>

#include "kavro/emu/win32/api_faults.h"
#include "stack_state.h"

using namespace kavro::emu;
using namespace kavro::emu::storage;

namespace {

// Answers Win32 calls out of the state of the running storage stack, which calls that need it look
// up afresh and read or change under that state's mutex. Many entry points first ask fault()
// whether a failure is planned for them, and report it in their own error style. Multi-step calls
// are tied together by handles and records: a volume search by a snapshot, a driver choice by the
// list position held in its record, a registry key by its path. The find and driver tables have
// mutexes of their own, held apart from the stack's. COM needs CoInitializeEx on the calling
// thread before CoCreateInstance, and from there the path runs locator, services, enumerator,
// object.
constexpr DWORD ERROR_NO_MORE_FILES_EMU = 18;
constexpr DWORD ERROR_NO_SUCH_DEVINST_EMU = 0xE000020B;
constexpr DWORD ERROR_UNSUPPORTED_TYPE_EMU = 1630;

// True when the named call is to fail now, with the code left in `error`. Callers ask before they
// change any state here, so a planned failure leaves nothing half done.
bool fault(const char* function, DWORD* error) { return win32::ApiFaults::instance().hit(function, error); }

// Lets a BOOL function set the last error and leave in one statement.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A null text becomes an empty one, so a null registry value name and "" find the same entry.
std::u16string wide_of(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(); }

bool iequal(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

// Copies a text with its closing zero into a buffer of `capacity` characters.
template <typename C>
bool copy_out(const std::basic_string<C>& text, C* out, std::size_t capacity) {
  // The capacity counts the closing zero: a text of 3 characters needs 4. On failure nothing is
  // written, so the caller's buffer keeps what it had.
  if (!out || text.size() + 1 > capacity) return false;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return true;
}

// Volume enumeration handles.
struct VolumeFind {
  // Copied when the search starts, so volumes that come or go later do not disturb a running
  // enumeration.
  std::vector<std::string> names;
  // Index of the name FindNextVolumeA gives next.
  std::size_t next = 0;
};
// Guards both the set and the searches in it.
std::mutex find_mu;
// The open handles. A handle is the address of its VolumeFind; the set owns nothing,
// FindVolumeClose deletes.
std::set<VolumeFind*> finds;

}  // namespace

HANDLE FindFirstVolumeA(LPSTR name, DWORD length) {
  DWORD error = 0;
  if (fault("FindFirstVolumeA", &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto stack = running_stack();
  auto find = std::make_unique<VolumeFind>();
  if (stack) {
    // Released at the end of this block, before find_mu is taken, so no lock order between the two
    // arises.
    std::scoped_lock lock(stack->state()->mu);
    for (const auto& v : stack->state()->volumes) find->names.push_back(v->name);
  }
  if (find->names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES_EMU);
    return INVALID_HANDLE_VALUE;
  }
  // On a buffer too short the unique_ptr frees the snapshot: the caller gets no handle and has
  // nothing to close.
  if (!copy_out(find->names[0], name, length)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  find->next = 1;
  std::scoped_lock lock(find_mu);
  // Entered before release() gives up ownership, so a throwing insert still frees the search.
  finds.insert(find.get());
  return find.release();
}

BOOL FindNextVolumeA(HANDLE handle, LPSTR name, DWORD length) {
  std::scoped_lock lock(find_mu);
  auto* find = static_cast<VolumeFind*>(handle);
  // Looks the pointer up without following it, so a closed or foreign handle is refused before any
  // access to its memory.
  if (!finds.count(find)) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return fail(ERROR_NO_MORE_FILES_EMU);
  // `next` moves on only after a successful copy, so a caller can retry the same name with a
  // larger buffer.
  if (!copy_out(find->names[find->next], name, length)) return fail(ERROR_FILENAME_EXCED_RANGE);
  ++find->next;
  return TRUE;
}

BOOL FindVolumeClose(HANDLE handle) {
  std::scoped_lock lock(find_mu);
  auto* find = static_cast<VolumeFind*>(handle);
  // Erasing finds nothing on a second close, which therefore fails instead of deleting twice. The
  // lock keeps a FindNextVolumeA on another thread from using the search meanwhile.
  if (!finds.erase(find)) return fail(ERROR_INVALID_HANDLE);
  delete find;
  return TRUE;
}

DWORD GetLogicalDrives() {
  auto stack = running_stack();
  DWORD mask = 0;
  if (!stack) return 0;
  std::scoped_lock lock(stack->state()->mu);
  // Only mounts that begin with a letter and a colon count. "C:\" sets bit 'C' - 'A' = 2, a mask
  // of 0x4; a lower-case letter sets the same bit.
  for (const auto& v : stack->state()->volumes)
    if (v->mount.size() >= 2 && v->mount[1] == ':' && std::isalpha(static_cast<unsigned char>(v->mount[0])))
      mask |= 1u << (std::toupper(static_cast<unsigned char>(v->mount[0])) - 'A');
  return mask;
}

// The return value tells three cases apart: 0 for failure, the length without the zero for
// success, and the size needed with the zero when the buffer is short.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  DWORD error = 0;
  if (fault("GetWindowsDirectoryW", &error)) {
    SetLastError(error);
    return 0;
  }
  auto stack = running_stack();
  std::string dir;
  if (stack) {
    std::scoped_lock lock(stack->state()->mu);
    dir = stack->state()->windows_dir;
  }
  if (dir.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::u16string w = u16(dir);
  // For "C:\Windows", 10 characters, a buffer of 10 returns 11 and stays untouched; one of 11 is
  // filled and returns 10.
  if (!copy_out(w, buffer, size)) return static_cast<UINT>(w.size() + 1);
  return static_cast<UINT>(w.size());
}

// Picks the longest mount point that begins the file name, ignoring case.
BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path, DWORD length) {
  DWORD error = 0;
  if (fault("GetVolumePathNameW", &error)) return fail(error);
  auto stack = running_stack();
  std::string file = upper(u8(wide_of(file_name)));
  if (!stack) return fail(ERROR_PATH_NOT_FOUND);
  std::string best;
  {
    std::scoped_lock lock(stack->state()->mu);
    // rfind from position 0 is a prefix test. With mounts "C:\" and "C:\MNT\", the file
    // "c:\mnt\a.txt" matches both and the longer one wins whatever the order of the volumes.
    for (const auto& v : stack->state()->volumes)
      if (!v->mount.empty() && file.rfind(upper(v->mount), 0) == 0 && v->mount.size() > best.size()) best = v->mount;
  }
  if (best.empty()) return fail(ERROR_PATH_NOT_FOUND);
  if (!copy_out(u16(best), volume_path, length)) return fail(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

// Unlike GetVolumePathNameW this compares the whole mount point, case aside, so a path below the
// mount finds nothing.
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mount_point, LPWSTR volume_name, DWORD length) {
  DWORD error = 0;
  if (fault("GetVolumeNameForVolumeMountPointW", &error)) return fail(error);
  auto stack = running_stack();
  if (!stack) return fail(ERROR_INVALID_PARAMETER);
  std::string mount = u8(wide_of(mount_point));
  std::string name;
  {
    std::scoped_lock lock(stack->state()->mu);
    for (const auto& v : stack->state()->volumes)
      if (!v->mount.empty() && iequal(v->mount, mount)) name = v->name;
  }
  if (name.empty()) return fail(ERROR_INVALID_PARAMETER);
  if (!copy_out(u16(name), volume_name, length)) return fail(ERROR_FILENAME_EXCED_RANGE);
  return TRUE;
}

// Asks the device through DeviceIoControl, whose last error stands when it fails; `node` is
// written only on success.
BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node) {
  std::uint32_t value = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(file, IOCTL_EMU_GET_NUMA_NODE, nullptr, 0, &value, sizeof(value), &returned, nullptr))
    return FALSE;
  *node = static_cast<USHORT>(value);
  return TRUE;
}

// ---- Driver lists and device installation ---------------------------------

namespace {

// Guards driver_lists; listed_driver relies on its caller holding it.
std::mutex driver_mu;
// One list for each device of a device set, kept until SetupDiDestroyDriverInfoList drops it or a
// new build replaces it.
std::map<std::pair<HDEVINFO, DWORD>, std::vector<CompatDriver>> driver_lists;

// The NVMe drive whose controller the device record names.
std::shared_ptr<NvmeDrive> drive_of(HDEVINFO set, SP_DEVINFO_DATA* info, std::shared_ptr<StorageStack>& stack) {
  // Zeroed, and two bytes are held back from the size passed below, so the UTF-16 text ends in a
  // zero even if the property fills the buffer.
  BYTE buffer[1024] = {};
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, info, &PKEY_INSTANCE_ID, &type, buffer, sizeof(buffer) - 2, nullptr, 0))
    return nullptr;
  std::string id = u8(reinterpret_cast<const char16_t*>(buffer));
  // Handed back to the caller too, who needs the same stack to lock the state its drive belongs
  // to.
  stack = running_stack();
  if (!stack) return nullptr;
  std::scoped_lock lock(stack->state()->mu);
  // A drive is recognised by its index: index 3 answers to "PCI\VEN_1B36&DEV_0010\EMU3", in any
  // case.
  for (const auto& [name, drive] : stack->state()->nvme)
    if (iequal("PCI\\VEN_1B36&DEV_0010\\EMU" + std::to_string(drive->index), id)) return drive;
  return nullptr;
}

// Finds the list entry a driver record came from. Call with driver_mu held and use the pointer
// only that long: a rebuild or destroy of the list ends its life.
const CompatDriver* listed_driver(HDEVINFO set, SP_DEVINFO_DATA* info, const SP_DRVINFO_DATA_W* driver) {
  if (!info || !driver) return nullptr;
  auto it = driver_lists.find({set, info->DevInst});
  // Reserved is the position plus one, so 0 marks a record no enumeration filled. In a list of 3,
  // Reserved 2 gives element 1 and 4 gives null.
  if (it == driver_lists.end() || driver->Reserved == 0 || driver->Reserved > it->second.size()) return nullptr;
  return &it->second[driver->Reserved - 1];
}

}  // namespace

// Finds the device by opening an interface path made from its instance ID, then has the detail
// query fill the device record.
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, PCWSTR instance_id, HWND, DWORD, PSP_DEVINFO_DATA info) {
  DWORD error = 0;
  if (fault("SetupDiOpenDeviceInfoW", &error)) return fail(error);
  std::u16string path = u16("\\\\?\\emu-node#") + wide_of(instance_id);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  if (!SetupDiOpenDeviceInterfaceW(set, path.c_str(), 0, &iface)) return fail(ERROR_NO_SUCH_DEVINST_EMU);
  DWORD need = 0;
  SP_DEVINFO_DATA local{};
  local.cbSize = sizeof(local);
  // Called without a detail buffer, just for the device record. Such a size query normally reports
  // failure, so its result is ignored and the last error is reset below. `local` stands in when
  // the caller wants no record.
  SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, info ? info : &local);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Takes a copy of the drive's candidates. A device that is no known NVMe drive gets an empty list
// and still succeeds; enumerating it then ends at once with ERROR_NO_MORE_ITEMS.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD type) {
  DWORD error = 0;
  if (fault("SetupDiBuildDriverInfoList", &error)) return fail(error);
  if (type != SPDIT_COMPATDRIVER || !info) return fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<StorageStack> stack;
  auto drive = drive_of(set, info, stack);
  std::vector<CompatDriver> list;
  if (drive) {
    std::scoped_lock lock(stack->state()->mu);
    list = drive->compat;
  }
  std::scoped_lock lock(driver_mu);
  // Replaces an earlier list of the same device, so records enumerated from that one now index
  // into this one.
  driver_lists[{set, info->DevInst}] = std::move(list);
  return TRUE;
}

BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD type, DWORD index, PSP_DRVINFO_DATA_W driver) {
  std::scoped_lock lock(driver_mu);
  if (!info || !driver || driver->cbSize != sizeof(SP_DRVINFO_DATA_W)) return fail(ERROR_INVALID_PARAMETER);
  auto it = driver_lists.find({set, info->DevInst});
  if (it == driver_lists.end() || index >= it->second.size()) return fail(ERROR_NO_MORE_ITEMS);
  const CompatDriver& d = it->second[index];
  // Clears all but the leading cbSize, which the caller has set.
  std::memset(reinterpret_cast<BYTE*>(driver) + sizeof(DWORD), 0, sizeof(*driver) - sizeof(DWORD));
  driver->DriverType = type;
  // The link to later calls: listed_driver finds the entry again by this number. Index 0 is stored
  // as 1.
  driver->Reserved = index + 1;
  // A text too long for its field is left out whole, and the field stays empty from the clearing
  // above.
  copy_out(u16(d.description), driver->Description, LINE_LEN);
  copy_out(u16("Emulated"), driver->MfgName, LINE_LEN);
  copy_out(u16("Emulated"), driver->ProviderName, LINE_LEN);
  return TRUE;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, PSP_DEVINFO_DATA info, PSP_DRVINFO_DATA_W driver,
                                 PSP_DRVINFO_DETAIL_DATA_W detail, DWORD size, PDWORD required) {
  DWORD error = 0;
  if (fault("SetupDiGetDriverInfoDetailW", &error)) return fail(error);
  std::scoped_lock lock(driver_mu);
  const CompatDriver* d = listed_driver(set, info, driver);
  if (!d) return fail(ERROR_INVALID_PARAMETER);
  DWORD need = sizeof(SP_DRVINFO_DETAIL_DATA_W);
  // Set before the buffer is checked, so a query without a buffer learns the size along with
  // ERROR_INSUFFICIENT_BUFFER.
  if (required) *required = need;
  if (!detail || size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
  // Read only once `size` has shown that the structure is there.
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) return fail(ERROR_INVALID_PARAMETER);
  copy_out(u16("Install"), detail->SectionName, LINE_LEN);
  copy_out(u16(d->inf_file), detail->InfFileName, MAX_PATH);
  copy_out(u16(d->description), detail->DrvDescription, LINE_LEN);
  detail->HardwareID[0] = 0;
  return TRUE;
}

// Succeeds as well when there is no list to drop.
BOOL SetupDiDestroyDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD) {
  std::scoped_lock lock(driver_mu);
  if (info) driver_lists.erase({set, info->DevInst});
  return TRUE;
}

// Installs the entry an earlier enumeration returned, so the list must still exist. The choice
// comes down to one question, whether the description is KAVRO_DESC, and set_nvme_driver gets the
// answer once both locks are released.
BOOL DiInstallDevice(HWND, HDEVINFO set, PSP_DEVINFO_DATA info, PSP_DRVINFO_DATA_W driver, DWORD, BOOL* need_reboot) {
  DWORD error = 0;
  if (fault("DiInstallDevice", &error)) return fail(error);
  CompatDriver chosen;
  {
    std::scoped_lock lock(driver_mu);
    const CompatDriver* d = listed_driver(set, info, driver);
    if (!d) return fail(ERROR_INVALID_PARAMETER);
    // Copied, since the list may be rebuilt as soon as driver_mu is released.
    chosen = *d;
  }
  std::shared_ptr<StorageStack> stack;
  auto drive = drive_of(set, info, stack);
  if (!drive) return fail(ERROR_NO_SUCH_DEVINST_EMU);
  bool reboot = false;
  {
    std::scoped_lock lock(stack->state()->mu);
    // Read once, so the note, the switch and the caller's answer all agree even if the flag
    // changes meanwhile.
    reboot = stack->state()->reboot_required;
    stack->state()->note(drive->name + ": install \"" + chosen.description + "\"" + (reboot ? " after reboot" : ""));
  }
  // A switch Windows finishes only at the next boot leaves the controller where it is.
  if (!reboot) stack->set_nvme_driver(drive->name, iequal(chosen.description, KAVRO_DESC));
  if (need_reboot) *need_reboot = reboot ? TRUE : FALSE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---- Registry --------------------------------------------------------------

struct HKEY__ {
  std::string path;  // upper case, without the root
};

namespace {

// Builds the upper-case path under which the registry map keeps a key, which makes lookups ignore
// case. A key "SOFTWARE\X" with "Params" gives "SOFTWARE\X\PARAMS".
std::string key_path(HKEY key, LPCWSTR sub_key) {
  // HKEY_LOCAL_MACHINE is a fixed handle value with no HKEY__ behind it, so it must not be
  // followed; it stands for an empty base.
  std::string base = (key == HKEY_LOCAL_MACHINE || !key) ? std::string() : key->path;
  std::string sub = upper(u8(wide_of(sub_key)));
  if (base.empty()) return sub;
  // Without a sub key the path is the key's own, with no trailing backslash that would miss the
  // map entry.
  return sub.empty() ? base : base + "\\" + sub;
}

}  // namespace

// Values are stored as text without a type, so the type is worked out here from the text and then
// held against what `flags` admits.
LSTATUS RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value, DWORD flags, LPDWORD type, PVOID data, LPDWORD size) {
  DWORD error = 0;
  if (fault("RegGetValueW", &error)) return static_cast<LSTATUS>(error);
  auto stack = running_stack();
  if (!stack) return ERROR_FILE_NOT_FOUND;
  std::string text;
  {
    std::scoped_lock lock(stack->state()->mu);
    auto& reg = stack->state()->registry;
    auto k = reg.find(key_path(key, sub_key));
    if (k == reg.end()) return ERROR_FILE_NOT_FOUND;
    auto v = k->second.find(upper(u8(wide_of(value))));
    if (v == k->second.end()) return ERROR_FILE_NOT_FOUND;
    text = v->second;
  }
  char* end = nullptr;
  // Base 0 takes decimal, 0x and octal forms: "16" and "0x10" are both 16. "12ab" stops at the 'a'
  // and so counts as a string.
  unsigned long number = std::strtoul(text.c_str(), &end, 0);
  // An empty text also leaves `end` on the closing zero, so it is ruled out by itself and answers
  // as a string.
  bool is_number = !text.empty() && end && *end == 0;
  if (is_number && (flags & RRF_RT_REG_DWORD)) {
    if (type) *type = REG_DWORD;
    if (size && *size < 4) {
      *size = 4;
      return ERROR_MORE_DATA;
    }
    if (data) *static_cast<DWORD*>(data) = static_cast<DWORD>(number);
    if (size) *size = 4;
    return ERROR_SUCCESS;
  }
  if (!is_number && (flags & RRF_RT_REG_SZ)) {
    std::u16string w = u16(text);
    // In bytes, with the closing zero: "abc" needs 8. A short buffer gets this number back with
    // ERROR_MORE_DATA and no data.
    DWORD need = static_cast<DWORD>((w.size() + 1) * 2);
    if (type) *type = REG_SZ;
    if (size && *size < need) {
      *size = need;
      return ERROR_MORE_DATA;
    }
    if (data) std::memcpy(data, w.c_str(), need);
    if (size) *size = need;
    return ERROR_SUCCESS;
  }
  // The value exists, but the caller's flags do not admit its type.
  return ERROR_UNSUPPORTED_TYPE_EMU;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                        LPDWORD disposition) {
  DWORD error = 0;
  if (fault("RegCreateKeyExW", &error)) return static_cast<LSTATUS>(error);
  auto stack = running_stack();
  if (!stack || !result) return ERROR_INVALID_PARAMETER;
  std::string path = key_path(key, sub_key);
  bool existed;
  {
    std::scoped_lock lock(stack->state()->mu);
    // Must come before the next line, which enters the key if it is missing and leaves an existing
    // one's values alone.
    existed = stack->state()->registry.count(path) != 0;
    stack->state()->registry[path];
  }
  if (disposition) *disposition = existed ? 2 : 1;  // opened / created
  *result = new HKEY__{path};
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR value, DWORD, DWORD type, const BYTE* data, DWORD size) {
  DWORD error = 0;
  if (fault("RegSetValueExW", &error)) return static_cast<LSTATUS>(error);
  auto stack = running_stack();
  // A value needs an opened key, because the path is read from the HKEY__ and the root has none.
  if (!stack || !key || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_PARAMETER;
  std::string text;
  if (type == REG_DWORD && size == 4) {
    DWORD v;
    // Copied bytewise, as `data` need not be aligned for a DWORD.
    std::memcpy(&v, data, 4);
    // Stored in decimal, which RegGetValueW parses back to the same number.
    text = std::to_string(v);
  } else if (type == REG_SZ) {
    // `size` usually counts the closing zero; going through c_str() cuts the text at the first
    // zero. "abc" with size 8 makes 4 characters and is stored as 3.
    text = u8(std::u16string(reinterpret_cast<const char16_t*>(data), size / 2).c_str());
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  std::string name = upper(u8(wide_of(value)));
  std::scoped_lock lock(stack->state()->mu);
  stack->state()->registry[key->path][name] = text;
  stack->state()->note("registry: HKLM\\" + key->path + "\\" + name + "=" + text);
  return ERROR_SUCCESS;
}

// Frees the handle that RegCreateKeyExW allocated; the key and its values stay in the stack's
// registry.
LSTATUS RegCloseKey(HKEY key) {
  if (!key || key == HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

// ---- COM and WMI -----------------------------------------------------------

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
const CLSID CLSID_WbemLocator = {0x4590f811, 0x1d3a, 0x11d0, {0x89, 0x1f, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
const IID IID_IWbemLocator = {0xdc12a687, 0x737f, 0x11cf, {0x88, 0x4d, 0x00, 0xaa, 0x00, 0x4b, 0x2e, 0x24}};

namespace {

// Counted per thread: a thread that has not initialized COM is refused even while others have.
thread_local int com_inits = 0;
// Process-wide and never reset, not even by the last CoUninitialize.
std::atomic<bool> com_security_set{false};

// A code with the top bit set is already an HRESULT and passes unchanged. Others are wrapped as
// Win32 errors: 5 becomes 0x80070005.
HRESULT hresult_of(DWORD error) {
  return (error & 0x80000000u) ? static_cast<HRESULT>(error) : static_cast<HRESULT>(0x80070000u | (error & 0xFFFF));
}

// Reference counting shared by the WMI objects. An object starts with one reference, which belongs
// to whoever receives it from the creating call; the last Release deletes it.
template <typename Base>
struct ComObject : Base {
  std::atomic<ULONG> refs{1};
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    // The result is kept in a local because the object may be gone when it is returned.
    ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }
};

struct WbemObject : ComObject<IWbemClassObject> {
  std::map<std::string, std::string> properties;
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG*) override {
    // Property names must match in case too, unlike registry names.
    auto it = properties.find(u8(wide_of(name)));
    if (it == properties.end()) return WBEM_E_NOT_FOUND;
    if (value) {
      VariantInit(value);
      value->vt = VT_BSTR;
      // A fresh string that the caller owns and frees with VariantClear.
      value->bstrVal = SysAllocString(u16(it->second).c_str());
    }
    if (type) *type = VT_BSTR;
    return S_OK;
  }
};

struct WbemEnum : ComObject<IEnumWbemClassObject> {
  std::vector<std::map<std::string, std::string>> objects;
  std::size_t next = 0;
  // Gives up to `count` objects without waiting, each with its own copy of the properties, so it
  // may outlive the enumerator.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** out, ULONG* returned) override {
    ULONG n = 0;
    while (n < count && next < objects.size()) {
      auto* o = new WbemObject;
      o->properties = objects[next++];
      out[n++] = o;
    }
    if (returned) *returned = n;
    // WBEM_S_FALSE marks the end: asking for 2 with 1 left returns 1 object and this code, and a
    // further call returns 0 objects.
    return n == count ? S_OK : WBEM_S_FALSE;
  }
};

struct WbemServices : ComObject<IWbemServices> {
  HRESULT ExecQuery(const BSTR language, const BSTR query, LONG, IWbemContext*, IEnumWbemClassObject** out) override {
    DWORD error = 0;
    if (fault("ExecQuery", &error)) return hresult_of(error);
    std::string q = u8(wide_of(query));
    const std::string select = "SELECT * FROM ";
    // Keywords match in any case, but the spacing must be exactly that of `select`.
    if (upper(u8(wide_of(language))) != "WQL" || upper(q).rfind(select, 0) != 0) return static_cast<HRESULT>(0x80041017u);
    // Taken from the query as written, because the class lookup below respects case. All that
    // follows FROM is the name.
    std::string cls = q.substr(select.size());
    auto* e = new WbemEnum;
    // With no stack or an unknown class the query still succeeds, with an enumerator that is
    // empty. A known class yields one object.
    if (auto stack = running_stack()) {
      std::scoped_lock lock(stack->state()->mu);
      auto it = stack->state()->wmi.find(cls);
      if (it != stack->state()->wmi.end()) e->objects.push_back(it->second);
    }
    *out = e;
    return S_OK;
  }
};

struct WbemLocator : ComObject<IWbemLocator> {
  HRESULT ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, LONG, const BSTR, IWbemContext*,
                        IWbemServices** services) override {
    DWORD error = 0;
    if (fault("ConnectServer", &error)) return hresult_of(error);
    // One namespace is served, in any case; user, password and the other arguments are ignored.
    if (upper(u8(wide_of(resource))) != "ROOT\\CIMV2") return WBEM_E_INVALID_NAMESPACE;
    *services = new WbemServices;
    return S_OK;
  }
};

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD flags) {
  DWORD error = 0;
  if (fault("CoInitializeEx", &error)) return hresult_of(error);
  if (flags != COINIT_MULTITHREADED && com_inits > 0) return RPC_E_CHANGED_MODE;
  // The first call on a thread gives S_OK, nested ones S_FALSE. Both count and each needs its
  // CoUninitialize; a refused call adds nothing.
  return com_inits++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (com_inits > 0) --com_inits;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  DWORD error = 0;
  if (fault("CoInitializeSecurity", &error)) return hresult_of(error);
  // Checked before the flag is touched, so a call made too early does not use up the one setting.
  if (com_inits == 0) return CO_E_NOTINITIALIZED;
  // Like Windows: process security is set once.
  return com_security_set.exchange(true) ? RPC_E_TOO_LATE : S_OK;
}

// Creates just the WMI locator, and only for its own interface. The pointer is cast to
// IWbemLocator before it becomes a void*, so the caller reads it back as the right type.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID iid, LPVOID* object) {
  DWORD error = 0;
  if (fault("CoCreateInstance", &error)) return hresult_of(error);
  if (com_inits == 0) return CO_E_NOTINITIALIZED;
  if (!(clsid == CLSID_WbemLocator) || !(iid == IID_IWbemLocator)) return static_cast<HRESULT>(0x80040154u);
  *object = static_cast<IWbemLocator*>(new WbemLocator);
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown*, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
  DWORD error = 0;
  if (fault("CoSetProxyBlanket", &error)) return hresult_of(error);
  return S_OK;
}

// Lays out a BSTR: a 4-byte length in bytes, the characters, a zero. The caller gets the address
// of the characters. "ab" takes 4 + 6 = 10 bytes with a length of 4, as the zero is not counted.
BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  std::u16string s(text);
  auto* block = static_cast<std::uint8_t*>(::operator new(4 + (s.size() + 1) * 2));
  std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
  std::memcpy(block, &bytes, 4);
  auto* chars = reinterpret_cast<OLECHAR*>(block + 4);
  std::copy(s.begin(), s.end(), chars);
  chars[s.size()] = 0;
  return chars;
}

void SysFreeString(BSTR text) {
  // Steps back over the length to the address that was allocated, so it fits only strings from
  // SysAllocString.
  if (text) ::operator delete(reinterpret_cast<std::uint8_t*>(text) - 4);
}

UINT SysStringLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<std::uint8_t*>(text) - 4, 4);
  return bytes / 2;
}

// All zeros is VT_EMPTY.
void VariantInit(VARIANT* v) { std::memset(v, 0, sizeof(*v)); }

// Frees a string and empties the variant, so a second clear finds nothing to free.
HRESULT VariantClear(VARIANT* v) {
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  std::memset(v, 0, sizeof(*v));
  return S_OK;
}

void __cpuidex(int info[4], int leaf, int) {
  std::memset(info, 0, 4 * sizeof(int));
  auto l = static_cast<unsigned>(leaf);
  // The brand text is spread over leaves 0x80000002 to 0x80000004; other leaves answer with zeros.
  if (l < 0x80000002u || l > 0x80000004u) return;
  std::string brand = "Kavro Emulated CPU @ 2.00GHz";
  if (auto stack = running_stack()) {
    std::scoped_lock lock(stack->state()->mu);
    // Taken from the same record a WMI query of this class returns, so both ways of asking name
    // the same processor.
    auto cpu = stack->state()->wmi.find("CPU");
    if (cpu != stack->state()->wmi.end() && cpu->second.count("Brand")) brand = cpu->second.at("Brand");
  }
  // Pads with zeros or cuts to 48 bytes, so each of the three leaves has its full 16 to copy. Leaf
  // 0x80000003 gets bytes 16 to 31.
  brand.resize(48, '\0');
  std::memcpy(info, brand.data() + 16 * (l - 0x80000002u), 16);
}
