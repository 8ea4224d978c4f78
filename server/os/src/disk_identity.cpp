/*
 * Reads a disk's identity (WWID or NQN), model, size and NUMA node through storage queries, and
 * finds the disks to ask by walking Windows' disk interfaces. Queries on a handle do the work. The
 * path functions open the disk, run them and close it again, and the WWID lookup repeats this over
 * the listed non-NVMe disks until one matches. The WWID is picked from the device's identifier
 * list by a separate parser that works on plain bytes. The only state kept is the set of system
 * disk identities, filled on first use under a mutex and copied out to callers.
 */
#include "kavro/os/disk_identity.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "dev_keys.h"
#include "device_open.h"
#include "kavro/os/nvme_admin.h"
#include "kavro/os/text_conv.h"
#include "os_log.h"
#include "setupapi_util.h"

namespace kavro::os {

namespace {

constexpr std::size_t WORK_AREA = 256;  // identity texts are built in this much, closing zero included
// Bytes of an entry before its identifier data. The parser steps through the reply by this offset
// and by the 12 byte descriptor header, so the assertions stop the build if a platform header lays
// the structures out differently.
constexpr std::size_t ID_HEADER = offsetof(STORAGE_IDENTIFIER, Identifier);
static_assert(ID_HEADER == 16);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);

std::mutex system_disk_mu;
// The set is allocated once and never freed, so it outlives static destruction and can still be
// read while the process exits. Callers hold system_disk_mu.
std::set<std::string>& system_disk_ids() {
  static auto* ids = new std::set<std::string>;
  return *ids;
}

// Builds a zeroed buffer that serves as both the query and the reply area of one DeviceIoControl
// call. Null when memory is short, which callers turn into -12. The zero fill matters afterwards:
// entries the device did not write read as empty and end a walk or a text.
std::unique_ptr<BYTE[]> query_buffer(STORAGE_PROPERTY_ID id) {
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[DEV_QUERY_BUFFER_SIZE]());
  if (buffer) {
    auto* query = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(buffer.get());
    query->PropertyId = id;
    query->QueryType = PropertyStandardQuery;
  }
  return buffer;
}

// Bytes up to the first zero, at most `max` of them.
std::string text_until_zero(const std::uint8_t* p, std::size_t max) {
  std::size_t n = 0;
  while (n < max && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::string hex_upper(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 0xF];
  }
  return out;
}

// Strict check: stray continuation bytes, truncated sequences, overlong forms, surrogates and
// values above 0x10FFFF are refused. C3 A9 passes as 0xE9, while E0 80 80 decodes to 0 and fails
// the 0x800 minimum for three bytes. An empty text is valid here, so text_or_hex tests for that
// itself.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are left out of this range because they could only start overlong
      // forms, so two-byte sequences need no minimum check below.
      extra = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra and must lie inside the text; this keeps the
    // loop below from reading past the end.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// The identifier's bytes as they are (up to the first zero) are the stored
// form; where they make no valid UTF-8 text, or no text at all, the bytes are
// written in hex instead, so two disks never share an empty or garbled
// identity. `room` is the text's room in the work area.
std::string text_or_hex(const std::uint8_t* p, std::size_t n, std::size_t room) {
  std::string raw = text_until_zero(p, std::min(n, room));
  if (!raw.empty() && valid_utf8(raw)) return raw;
  // Each byte takes two digits, hence half the room: with 251 characters left after a
  // four-character prefix, at most 125 bytes are written as 250 digits. The hex covers bytes after
  // a zero too, unlike the text form.
  return hex_upper(p, std::min(n, room / 2));
}

bool starts_with_icase(const std::string& s, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return s.size() >= n && iequals(s.substr(0, n), prefix);
}

HANDLE open_disk_rw(const std::string& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return open_device(path, GENERIC_READ | GENERIC_WRITE, flags);
}

}  // namespace

// Walks the identifier entries of a reply and keeps the best one that belongs to the device.
// Vendor ids yield to all other accepted types, and an EUI-64 never replaces an NAA name. An NAA
// name or a SCSI name string replaces whatever came before, so the order of entries counts: NAA
// then EUI-64 stays "naa.", but NAA then a name string gives the name string. Returns -2 with
// `wwid` untouched when nothing fits, -22 for a bad header.
int wwid_from_device_id_reply(const std::uint8_t* reply, std::size_t size, std::string& wwid) {
  if (size < offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers)) {
    os_log()->error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -22;
  }
  const auto* desc = reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(reply);
  if (desc->Version != sizeof(STORAGE_DEVICE_ID_DESCRIPTOR)) {
    os_log()->error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -22;
  }
  if (desc->NumberOfIdentifiers == 0) return -2;

  // Type codes start at 0, so the "nothing yet" mark has to be negative.
  enum { NONE = -1 };
  int chosen = NONE;
  std::size_t offset = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
  for (DWORD i = 0; i < desc->NumberOfIdentifiers; ++i) {
    // A device may report offsets and sizes that lie outside its reply; such an
    // entry and everything after it is not read.
    if (offset > size || size - offset < ID_HEADER) {
      os_log()->warn("scsi_get_dev_wwid: identifier {} at offset {} lies outside the reply", i, offset);
      break;
    }
    // Copied out instead of cast in place, because the device's NextOffset may put an entry at an
    // unaligned address.
    STORAGE_IDENTIFIER id;
    std::memcpy(&id, reply + offset, ID_HEADER);
    const std::uint8_t* bytes = reply + offset + ID_HEADER;
    if (size - offset - ID_HEADER < id.IdentifierSize) {
      os_log()->warn("scsi_get_dev_wwid: identifier {} of {} bytes runs past the reply", i, id.IdentifierSize);
      break;
    }
    const std::size_t id_size = id.IdentifierSize;
    // Entries tied to a port or target do not name the disk itself and are passed over.
    if (id.Association == StorageIdAssocDevice) {
      switch (id.Type) {
        case StorageIdTypeVendorId:
          if (id_size != 0 && (chosen == NONE || chosen == StorageIdTypeVendorId)) {
            wwid = "t10." + text_or_hex(bytes, id_size, WORK_AREA - 1 - 4);
            chosen = StorageIdTypeVendorId;
          }
          break;
        case StorageIdTypeEUI64:
          if ((id_size == 8 || id_size == 12 || id_size == 16) && chosen != StorageIdTypeFCPHName) {
            wwid = "eui." + text_or_hex(bytes, id_size, WORK_AREA - 1 - 4);
            chosen = StorageIdTypeEUI64;
          }
          break;
        case StorageIdTypeFCPHName:
          if (id_size == 8 || id_size == 16) {
            // NAA names are binary and go straight to hex, so 8 bytes give 16 digits after the
            // prefix and 16 bytes give 32.
            wwid = "naa." + hex_upper(bytes, id_size);
            chosen = StorageIdTypeFCPHName;
          }
          break;
        case StorageIdTypeScsiNameString:
          if (id_size != 0) {
            wwid = text_or_hex(bytes, id_size, WORK_AREA - 1);
            chosen = StorageIdTypeScsiNameString;
          }
          break;
        default:
          break;
      }
    }
    // NextOffset counts from the start of this entry: 24 in the first entry, at 12, leads to 36.
    // Zero ends the list even if the count promises more; without this check the same entry would
    // be read again.
    if (id.NextOffset == 0) break;
    offset += id.NextOffset;
  }
  return chosen == NONE ? -2 : 0;
}

int scsi_get_dev_model(HANDLE handle, std::string& model) {
  auto buffer = query_buffer(StorageDeviceProperty);
  if (!buffer) {
    os_log()->error("scsi_get_dev_model: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), DEV_QUERY_BUFFER_SIZE, buffer.get(),
                       DEV_QUERY_BUFFER_SIZE, &returned, nullptr)) {
    os_log()->error("scsi_get_dev_model: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  const auto* desc = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.get());
  if (desc->Version != sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
    os_log()->error("scsi_get_dev_model: data descriptor header not valid.");
    return -22;
  }
  // Offset 0 is how the descriptor says that the device gave no product id.
  if (desc->ProductIdOffset == 0) {
    os_log()->error("scsi_get_dev_model: no product id found");
    return -2;
  }
  if (desc->ProductIdOffset >= DEV_QUERY_BUFFER_SIZE) {
    os_log()->error("scsi_get_dev_model: product id offset {} lies outside the reply", desc->ProductIdOffset);
    return -22;
  }
  // The text ends at its zero or at the end of the buffer, whichever comes first; padding blanks
  // are kept.
  model = text_until_zero(buffer.get() + desc->ProductIdOffset, DEV_QUERY_BUFFER_SIZE - desc->ProductIdOffset);
  return 0;
}

int scsi_get_dev_wwid(HANDLE handle, std::string& wwid) {
  auto buffer = query_buffer(StorageDeviceIdProperty);
  if (!buffer) {
    os_log()->error("scsi_get_dev_wwid: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer.get(), DEV_QUERY_BUFFER_SIZE, buffer.get(),
                       DEV_QUERY_BUFFER_SIZE, &returned, nullptr)) {
    os_log()->error("scsi_get_dev_wwid: DeviceIoControl failed: {}", GetLastError());
    return -22;
  }
  return wwid_from_device_id_reply(buffer.get(), DEV_QUERY_BUFFER_SIZE, wwid);
}

int scsi_get_dev_size(HANDLE handle, std::uint64_t& size) {
  GET_LENGTH_INFORMATION info{};
  DWORD returned = 0;
  if (!DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof(info), &returned, nullptr)) {
    os_log()->error("scsi_get_dev_size: DeviceIoControl failed: {}", GetLastError());
    return -5;
  }
  size = static_cast<std::uint64_t>(info.Length.QuadPart);
  return 0;
}

// Only the size query decides the result once the disk is open. A failed WWID or model query is
// logged and leaves its output as it was, so a caller that needs the identity must also check that
// `wwid` is not empty. An open failure gives minus the Windows error, for example -5 for access
// denied.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                      bool& is_nvme) {
  ScopedHandle h(open_disk_rw(path));
  if (!h.valid()) {
    // Taken before logging, which may itself change the thread's last error.
    DWORD error = GetLastError();
    os_log()->error("Failed to CreateFile {}: {}", path, error);
    return -static_cast<int>(error);
  }
  int rc = scsi_get_dev_wwid(h.get(), wwid);
  if (rc != 0) os_log()->warn("Faid to get WWID of {}: {}", path, rc);
  rc = scsi_get_dev_model(h.get(), model);
  if (rc != 0) os_log()->warn("Faid to get model of {}: {}", path, rc);
  rc = scsi_get_dev_size(h.get(), size);
  if (rc != 0) os_log()->error("Faid to get size of {}: {}", path, rc);
  is_nvme = false;
  return rc;
}

int get_disk_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                  bool& is_nvme) {
  return scsi_get_dev_info(path, wwid, model, size, is_nvme);
}

int get_dev_size(const std::string& path, std::uint64_t& size) {
  ScopedHandle h(open_disk_rw(path, 0));
  if (!h.valid()) {
    os_log()->error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  int rc = scsi_get_dev_size(h.get(), size);
  if (rc != 0) {
    os_log()->error("Faid to get size of {}: {}", path, rc);
    return rc;
  }
  os_log()->debug("Got total size of {} => {}", path, size);
  return 0;
}

// Adds to `paths` without clearing it, and gives 0 even when the device list cannot be obtained.
// Both flags select rather than widen: a disk is added only when its driver side and its NVMe side
// each equal what was asked. Disks without a friendly name or a readable interface path are
// skipped.
int list_disk_interfaces(std::set<std::string>& paths, bool driver_disks, bool nvme_disks) {
  HDEVINFO set = SetupDiGetClassDevsW(&DISK_INTERFACE_GUID, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
    wstring name;
    if (!read_string_property(set, &info, KEY_DEVICE_FRIENDLY_NAME, 8192, name)) continue;
    std::string prefix = wide_to_multibyte(name.substr(0, 5).c_str(), CP_UTF8);
    // The first five characters of the friendly name, in any case, mark a disk of the kernel
    // driver.
    if (iequals(prefix, "kavro") != driver_disks) continue;
    std::string path;
    switch (first_interface_path(set, &info, DISK_INTERFACE_GUID, 4, path)) {
      case InterfaceResult::OK:
        break;
      case InterfaceResult::ENUM_FAILED:
        os_log()->error("SetupDiEnumDeviceInterfaces failed");
        continue;
      default:
        os_log()->debug("SetupDiGetDeviceInterfaceDetail failed");
        continue;
    }
    bool nvme = path.find("ven_nvme") != std::string::npos || path.find("VEN_NVME") != std::string::npos;
    if (nvme == nvme_disks) paths.insert(path);
  }
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

int list_scsi_disks(std::set<std::string>& paths) { return list_disk_interfaces(paths, false, false); }

// Opens the disks in path order and stops at the first whose WWID is exactly equal, case included.
// Disks that do not open or have no WWID are skipped; `path` is set only on a match.
int scsi_get_devpath_by_wwid(const std::string& wwid, std::string& path) {
  std::set<std::string> disks;
  list_disk_interfaces(disks, false, false);
  for (const auto& disk : disks) {
    ScopedHandle h(open_disk_rw(disk));
    if (!h.valid()) continue;
    std::string found;
    if (scsi_get_dev_wwid(h.get(), found) != 0) continue;
    os_log()->info("scsi_get_dev_wwid: {}: {}", disk, found);
    if (found == wwid) {
      path = disk;
      return 0;
    }
  }
  return -2;
}

// The path prefix alone decides which kind of query runs, and `type` is set before it, so it holds
// even when the query fails. The kernel driver's own disks are refused with -22 and leave `type`
// alone.
int get_dev_id_by_path(const std::string& path, std::string& id, kvapi::PhysicalDriveType& type) {
  int rc;
  if (starts_with_icase(path, "\\\\?\\scsi#disk&ven_nvme")) {
    type = kvapi::PDT_NVME_PCI;
    std::string model, serial, fw, transport;
    std::uint64_t capacity = 0;
    rc = kavro_os_nvme_get_info(path, id, model, serial, fw, capacity, transport);
  } else if (starts_with_icase(path, "\\\\?\\scsi#disk&ven_kavro")) {
    return -22;
  } else {
    type = kvapi::PDT_SCSI;
    std::string model;
    std::uint64_t size = 0;
    bool is_nvme = false;
    rc = scsi_get_dev_info(path, id, model, size, is_nvme);
  }
  return rc < 0 ? rc : 0;
}

bool is_device_interface_path(const std::string& text) { return text.rfind("\\\\?\\", 0) == 0; }

int get_dev_numa_node(const std::string& path, int& node) {
  ScopedHandle h(open_disk_rw(path));
  if (!h.valid()) {
    DWORD error = GetLastError();
    os_log()->error("Failed to CreateFile {}: {}", path, error);
    node = -1;
    return -static_cast<int>(error);
  }
  USHORT number = 0;
  if (!GetNumaNodeNumberFromHandle(h.get(), &number)) {
    node = -1;
    return -static_cast<int>(GetLastError());
  }
  node = number;
  return 0;
}

namespace {

// Fills `ids` with the identities of the disk under the Windows folder; leaves
// it as it was when a step fails.
void find_system_disk_ids(std::set<std::string>& ids) {
  // Goes from folder to volume: a Windows folder on C: gives the mount point C:\, and that gives
  // the volume's GUID name, which can be opened like a device.
  WCHAR win_dir[MAX_PATH] = {};
  if (GetWindowsDirectoryW(win_dir, MAX_PATH) == 0) {
    os_log()->error("Failed to get Windows directory");
    return;
  }
  os_log()->debug("win path: {}\n", wide_to_multibyte(win_dir, CP_UTF8));
  WCHAR vol_path[MAX_PATH] = {};
  if (!GetVolumePathNameW(win_dir, vol_path, MAX_PATH)) {
    os_log()->error("Failed to get windows volume path: {}", GetLastError());
    return;
  }
  os_log()->debug("vol path: {}", wide_to_multibyte(vol_path, CP_UTF8));
  WCHAR vol_name[MAX_PATH] = {};
  if (!GetVolumeNameForVolumeMountPointW(vol_path, vol_name, MAX_PATH)) {
    os_log()->error("Failed to get windows volume name: {}", GetLastError());
    return;
  }
  std::string name = wide_to_multibyte(vol_name, CP_UTF8);
  if (!name.empty()) name.pop_back();  // the volume device itself, not its root folder
  os_log()->debug("vol name: {}", name);

  std::string nqn, model, serial, fw, transport;
  std::uint64_t capacity = 0;
  // Only identities actually read: an empty one would match every drive whose
  // identity could not be read either, and would make the set look filled.
  if (kavro_os_nvme_get_info(name, nqn, model, serial, fw, capacity, transport) == 0 && !nqn.empty()) {
    os_log()->debug("got nqn {}", nqn);
    ids.insert(nqn);
  }
  std::string wwid;
  std::uint64_t size = 0;
  bool is_nvme = false;
  // Asked even when the NVMe query succeeded, so a disk that answers both is known by its NQN and
  // its WWID.
  if (scsi_get_dev_info(name, wwid, model, size, is_nvme) == 0 && !wwid.empty()) {
    os_log()->debug("got wwid {}", wwid);
    ids.insert(wwid);
  }
}

}  // namespace

int get_system_disk_ids(std::set<std::string>& ids) {
  std::scoped_lock lock(system_disk_mu);
  auto& known = system_disk_ids();
  // An empty set means the search has not succeeded yet, so the next call tries again; once filled
  // it is kept for the life of the process. The lock is held during the search, so concurrent
  // first callers wait instead of searching twice.
  if (known.empty()) find_system_disk_ids(known);
  ids = known;
  return known.empty() ? -5 : 0;
}

}  // namespace kavro::os
