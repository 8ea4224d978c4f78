// SetupAPI device-information sets over the emulated device registry.
#include <cstddef>
#include <cstring>
#include <optional>

#include "handles.h"
#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace kavro::emu::win32 {

namespace {

// Builds lists of emulated devices and answers queries on them through the SetupAPI calls. A set
// starts either filled from the device registry or empty, and lives behind a handle that later
// calls resolve again. Enumeration writes positions in the set into the Reserved fields of the
// caller's structures, and the detail and property calls read them back to find the entry. Such a
// structure therefore has meaning only together with the set that filled it.
constexpr DWORD ERROR_INVALID_USER_BUFFER_EMU = 1784;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE_EMU = 0xE000020B;
constexpr DWORD ERROR_INVALID_FLAGS_EMU = 1004;

// Holds its own copies of the interface records, while each device shares its registry slot and so
// keeps it alive; properties are read through that slot at query time.
struct DevInfoSet : Object {
  struct Dev {
    std::shared_ptr<DeviceRegistry::Slot> slot;
    std::vector<DeviceInterface> interfaces;
  };
  // Entries are only appended, since their indexes are handed out in Reserved fields; removing or
  // reordering them would make earlier results point at another device.
  std::vector<Dev> devices;
};

DevInfoSet::Dev* device_of(DevInfoSet& set, const SP_DEVINFO_DATA* info) {
  // Reserved is the index plus one, so 0 marks a structure that no call has filled; with two
  // devices, 1 and 2 are accepted and 3 gives null.
  if (!info || info->Reserved == 0 || info->Reserved > set.devices.size()) return nullptr;
  return &set.devices[info->Reserved - 1];
}

void fill_info(SP_DEVINFO_DATA* info, std::size_t index) {
  if (!info) return;
  std::memset(&info->ClassGuid, 0, sizeof(info->ClassGuid));
  info->DevInst = static_cast<DWORD>(index + 1);
  info->Reserved = index + 1;
}

void fill_iface(SP_DEVICE_INTERFACE_DATA* data, const DeviceInterface& i, std::size_t dev, std::size_t n) {
  data->InterfaceClassGuid = i.class_guid;
  data->Flags = i.active ? SPINT_ACTIVE : 0;
  // Packs both positions into one value: the device index plus one above bit 15, the interface
  // index in the low 16 bits. Device index 1 with interface index 2 gives 0x20002.
  data->Reserved = ((dev + 1) << 16) | n;
}

}  // namespace

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

HDEVINFO SetupDiGetClassDevsW(const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags) {
  if (api_fault("SetupDiGetClassDevsW")) return INVALID_HANDLE_VALUE;
  if (!(flags & DIGCF_DEVICEINTERFACE) || !class_guid) {
    // Only interface-class lists exist on the emulated platform.
    SetLastError(ERROR_INVALID_FLAGS_EMU);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DevInfoSet>();
  for (auto& [slot, iface] : DeviceRegistry::instance().interfaces_of(*class_guid, (flags & DIGCF_PRESENT) != 0)) {
    // Only the last entry is compared, so interfaces of one slot share a device entry when the
    // registry yields them one after another.
    if (set->devices.empty() || set->devices.back().slot != slot) set->devices.push_back({slot, {}});
    set->devices.back().interfaces.push_back(iface);
  }
  return put_object(std::move(set));
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID*, HWND) {
  if (api_fault("SetupDiCreateDeviceInfoList")) return INVALID_HANDLE_VALUE;
  return put_object(std::make_shared<DevInfoSet>());
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  if (!get_as<DevInfoSet>(set)) return fail_with(ERROR_INVALID_HANDLE);
  return CloseHandle(set);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA info) {
  auto set = get_as<DevInfoSet>(handle);
  if (!set) return fail_with(ERROR_INVALID_HANDLE);
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail_with(ERROR_INVALID_USER_BUFFER_EMU);
  if (index >= set->devices.size()) return fail_with(ERROR_NO_MORE_ITEMS);
  fill_info(info, index);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA info, const GUID* class_guid, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA iface) {
  if (api_fault("SetupDiEnumDeviceInterfaces")) return FALSE;
  auto set = get_as<DevInfoSet>(handle);
  if (!set) return fail_with(ERROR_INVALID_HANDLE);
  if (!iface || iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || !class_guid)
    return fail_with(ERROR_INVALID_USER_BUFFER_EMU);
  DWORD seen = 0;
  for (std::size_t d = 0; d < set->devices.size(); ++d) {
    if (info && info->Reserved != d + 1) continue;
    const auto& ifs = set->devices[d].interfaces;
    for (std::size_t n = 0; n < ifs.size(); ++n) {
      if (!(ifs[n].class_guid == *class_guid)) continue;
      // The index counts matches across the devices, not within one. If the first device has two
      // matching interfaces and the second has one, index 2 reaches the second device's first
      // match.
      if (seen++ == index) {
        fill_iface(iface, ifs[n], d, n);
        return TRUE;
      }
    }
  }
  return fail_with(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA iface,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detail_size,
                                      PDWORD required, PSP_DEVINFO_DATA info) {
  auto set = get_as<DevInfoSet>(handle);
  if (!set) return fail_with(ERROR_INVALID_HANDLE);
  if (!iface) return fail_with(ERROR_INVALID_PARAMETER);
  std::size_t d = (iface->Reserved >> 16);
  std::size_t n = iface->Reserved & 0xFFFF;
  // A zeroed Reserved gives a d of 0 and is refused here, which also keeps d - 1 below from
  // wrapping round.
  if (d == 0 || d > set->devices.size() || n >= set->devices[d - 1].interfaces.size())
    return fail_with(ERROR_INVALID_PARAMETER);
  if (info) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) return fail_with(ERROR_INVALID_USER_BUFFER_EMU);
    fill_info(info, d - 1);
  }
  const std::u16string& path = set->devices[d - 1].interfaces[n].path;
  DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                  (path.size() + 1) * sizeof(WCHAR));
  // Written before the buffer check so that a first call with no buffer fails but tells the caller
  // how much to allocate.
  if (required) *required = need;
  if (!detail || detail_size < need) return fail_with(ERROR_INSUFFICIENT_BUFFER);
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return fail_with(ERROR_INVALID_USER_BUFFER_EMU);
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return TRUE;
}

BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO handle, PCWSTR path, DWORD, PSP_DEVICE_INTERFACE_DATA iface) {
  auto set = get_as<DevInfoSet>(handle);
  if (!set) return fail_with(ERROR_INVALID_HANDLE);
  if (!path) return fail_with(ERROR_INVALID_PARAMETER);
  auto found = DeviceRegistry::instance().interface_by_path(path);
  if (!found) return fail_with(ERROR_NO_SUCH_DEVICE_INTERFACE_EMU);
  // Adds a new entry even if the slot is already in the set, with the opened interface as its only
  // one; hence interface index 0 below.
  set->devices.push_back({found->first, {found->second}});
  if (iface) {
    if (iface->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail_with(ERROR_INVALID_USER_BUFFER_EMU);
    fill_iface(iface, found->second, set->devices.size() - 1, 0);
  }
  return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO handle, PSP_DEVINFO_DATA info, const DEVPROPKEY* key, DEVPROPTYPE* type,
                               PBYTE buffer, DWORD size, PDWORD required, DWORD flags) {
  auto set = get_as<DevInfoSet>(handle);
  if (!set) return fail_with(ERROR_INVALID_HANDLE);
  if (!key || !type || flags != 0) return fail_with(ERROR_INVALID_PARAMETER);
  auto* dev = device_of(*set, info);
  if (!dev) return fail_with(ERROR_INVALID_PARAMETER);
  for (const auto& [k, value] : dev->slot->entry.properties) {
    if (!(k.fmtid == key->fmtid) || k.pid != key->pid) continue;
    *type = value.type;
    // The type and the required size are both set before the size check, so a failed size query
    // still yields them.
    if (required) *required = static_cast<DWORD>(value.data.size());
    if (!buffer || size < value.data.size()) return fail_with(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data.data(), value.data.size());
    return TRUE;
  }
  *type = DEVPROP_TYPE_EMPTY;
  return fail_with(ERROR_NOT_FOUND);
}
