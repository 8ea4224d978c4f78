/*
 * Finds the volumes that lie on a physical disk, switches the disk's offline and read-only
 * attributes, and reads or writes its raw bytes. Volumes and disks are matched by device number:
 * walk_volumes gathers the disk numbers behind a volume, and device_number gives that of an open
 * disk. The attribute changes lock and dismount the volumes found, and need those volume handles
 * open until the unlock, since a lock belongs to the handle that took it. Raw transfers go through
 * dev_rw, which splits a request by sector size.
 */
#include "kavro/os/volumes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "device_open.h"
#include "os_log.h"

#ifndef IOCTL_DISK_SET_DISK_ATTRIBUTES
#define IOCTL_DISK_SET_DISK_ATTRIBUTES CTL_CODE(IOCTL_DISK_BASE, 0x3d, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#endif

namespace kavro::os {

namespace {

constexpr DWORD VOLUME_NAME_CHARS = 1024;
// Room for 42 extents: 8 bytes come before the array and an extent takes 24, so (1024 - 8) / 24
// gives 42.
constexpr DWORD EXTENTS_BUFFER = 1024;
constexpr DWORD BOUNCE_SIZE = 4096;
constexpr DWORD SECTOR_SIZE = 512;

bool device_number(HANDLE h, DWORD& number) {
  STORAGE_DEVICE_NUMBER dn{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &dn, sizeof(dn), &returned, nullptr))
    return false;
  number = dn.DeviceNumber;
  return true;
}

// Calls `visit(handle, disk numbers)` for every volume that opens and reports its
// extents; `visit` returns true to keep the handle open (it then owns it).
template <typename Visit>
void walk_volumes(DWORD access, DWORD flags, Visit visit) {
  char name[VOLUME_NAME_CHARS] = {};
  HANDLE find = FindFirstVolumeA(name, VOLUME_NAME_CHARS);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::string volume(name);
    // FindFirstVolume names end in a backslash; with it CreateFile would open the root directory
    // instead of the volume.
    if (!volume.empty() && volume.back() == '\\') volume.pop_back();
    HANDLE h = CreateFileA(volume.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      os_log()->error("open {} failed. last error = 0x{:08X}", volume, GetLastError());
      // In a do-while loop this still runs FindNextVolumeA, so a volume that fails to open is
      // skipped and the walk goes on.
      continue;
    }
    alignas(8) BYTE buffer[EXTENTS_BUFFER] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer, sizeof(buffer), &returned,
                         nullptr)) {
      os_log()->error("{} IOCTL failed. last error = 0x{:08X}", volume, GetLastError());
      CloseHandle(h);
      continue;
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer);
    // Only the extents that fit in the buffer are read, whatever count the volume reports.
    constexpr DWORD fit = (EXTENTS_BUFFER - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    std::set<DWORD> disks;
    // A volume may have several extents on one disk, or extents on several disks; the set holds
    // each disk number once.
    for (DWORD i = 0; i < std::min(extents->NumberOfDiskExtents, fit); ++i) disks.insert(extents->Extents[i].DiskNumber);
    if (!visit(h, disks)) CloseHandle(h);
  } while (FindNextVolumeA(find, name, VOLUME_NAME_CHARS));
  FindVolumeClose(find);
}

HANDLE open_disk_for_attributes(const std::string& path) {
  HANDLE h = open_device(path, GENERIC_READ | GENERIC_WRITE, 0);
  if (h == INVALID_HANDLE_VALUE) os_log()->debug("failed to open devpath[{}] LastError={}", path, GetLastError());
  return h;
}

void unlock_all(const std::vector<HANDLE>& volumes) {
  for (HANDLE v : volumes) {
    DWORD returned = 0;
    DeviceIoControl(v, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    GetLogicalDrives();
  }
}

void close_all(const std::vector<HANDLE>& volumes) {
  for (HANDLE v : volumes) CloseHandle(v);
}

}  // namespace

// The caller owns the returned handles and must close them. The list is empty both for a disk
// without volumes and for one whose number cannot be read.
std::vector<HANDLE> get_disk_volumes(HANDLE disk) {
  std::vector<HANDLE> volumes;
  DWORD number = 0;
  if (!device_number(disk, number)) return volumes;
  walk_volumes(GENERIC_READ, 0, [&](HANDLE h, const std::set<DWORD>& disks) {
    if (!disks.count(number)) return false;
    volumes.push_back(h);
    return true;
  });
  return volumes;
}

bool disk_has_volume(const std::string& path) {
  std::set<DWORD> used;
  // Access 0 is enough to query extents and asks for no read right on the volume. The visitor
  // returns false, so the walk closes the handles itself.
  walk_volumes(0, FILE_FLAG_BACKUP_SEMANTICS, [&](HANDLE, const std::set<DWORD>& disks) {
    used.insert(disks.begin(), disks.end());
    return false;
  });
  // A disk that cannot be examined counts as holding a volume, so that drive
  // creation and replacement refuse it rather than overwrite a file system.
  ScopedHandle disk(open_device(path, GENERIC_READ));
  if (!disk.valid()) {
    os_log()->error("open {} failed. last error = 0x{:08X}", path, GetLastError());
    return true;
  }
  DWORD number = 0;
  if (!device_number(disk.get(), number)) {
    os_log()->error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
    return true;
  }
  return used.count(number) != 0;
}

void lock_and_dismount_volume(HANDLE volume) {
  DWORD returned = 0;
  bool locked = false;
  // Another program's open file can make the lock fail, so it is tried up to 5 times, without a
  // pause. The dismount below goes ahead even if no attempt succeeds.
  for (int attempt = 0; attempt < 5 && !locked; ++attempt)
    locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
  if (!locked) os_log()->warn("lock volume failed. last error = 0x{:08X}", GetLastError());
  DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool set_disk_attributes(HANDLE disk, std::uint64_t mask, bool set) {
  DiskAttributeRequest request{};
  request.version = sizeof(DiskAttributeRequest);
  request.persist = 0;
  // The mask picks the bits to change and attributes gives their new values: setting sends the
  // mask in both, clearing sends 0 with the same mask. Bits outside the mask stay as they are.
  request.attributes = set ? mask : 0;
  request.mask = mask;
  DWORD returned = 0;
  return DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &request, sizeof(request), nullptr, 0, &returned,
                         nullptr) != 0;
}

// Returns -11 when the disk does not open, otherwise 0; a failed attribute change is only logged
// and the later steps still run.
int set_disk_offline(const std::string& path, bool offline) {
  ScopedHandle disk(open_disk_for_attributes(path));
  if (!disk.valid()) return -11;
  std::vector<HANDLE> volumes = get_disk_volumes(disk.get());
  if (offline) {
    // Going offline takes two rounds. The disk becomes read-only while its volumes are locked and
    // dismounted, and only then goes offline.
    for (HANDLE v : volumes) lock_and_dismount_volume(v);
    if (!set_disk_attributes(disk.get(), DISK_ATTR_READ_ONLY, true))
      os_log()->error("Set {} readonly failed. last error = 0x{:08X}", path, GetLastError());
    unlock_all(volumes);
    // The first round's locks are gone, and a volume may have been mounted again since, so it is
    // locked and dismounted once more before the disk goes offline.
    for (HANDLE v : volumes) lock_and_dismount_volume(v);
    if (!set_disk_attributes(disk.get(), DISK_ATTR_OFFLINE, true))
      os_log()->error("Set {} offline failed. last error = 0x{:08X}", path, GetLastError());
    unlock_all(volumes);
  } else {
    // Coming online undoes the two attributes in the order they were set, and takes no volume
    // locks.
    if (!set_disk_attributes(disk.get(), DISK_ATTR_READ_ONLY, false))
      os_log()->error("Clear {} readonly failed. last error = 0x{:08X}", path, GetLastError());
    if (!set_disk_attributes(disk.get(), DISK_ATTR_OFFLINE, false))
      os_log()->error("Set {} online failed. last error = 0x{:08X}", path, GetLastError());
  }
  close_all(volumes);
  return 0;
}

int set_disk_readonly(const std::string& path, bool readonly) {
  ScopedHandle disk(open_disk_for_attributes(path));
  if (!disk.valid()) return -11;
  std::vector<HANDLE> volumes = get_disk_volumes(disk.get());
  // Clearing comes before the dismount, so that a volume mounted again afterwards finds the disk
  // writable. Setting waits until the volumes are locked and dismounted, below.
  if (!readonly && !set_disk_attributes(disk.get(), DISK_ATTR_READ_ONLY, false))
    os_log()->error("Clear {} readonly failed. last error = 0x{:08X}", path, GetLastError());
  for (HANDLE v : volumes) lock_and_dismount_volume(v);
  if (readonly && !set_disk_attributes(disk.get(), DISK_ATTR_READ_ONLY, true))
    os_log()->error("Set {} readonly failed. last error = 0x{:08X}", path, GetLastError());
  unlock_all(volumes);
  close_all(volumes);
  return 0;
}

namespace {

bool transfer(HANDLE h, BYTE* data, DWORD size, bool read) {
  DWORD done = 0;
  return read ? ReadFile(h, data, size, &done, nullptr) != 0 : WriteFile(h, data, size, &done, nullptr) != 0;
}

void log_transfer_failure(bool read, std::uint64_t offset, DWORD size) {
  if (read)
    os_log()->error("Failed to read offset({})-({})bytes => {}", offset, size, GetLastError());
  else
    os_log()->error("Failed to write offset({})-({})bytes => {}", offset, size, GetLastError());
}

// Moves `length` (< 4096) bytes through one zero-filled 4 KiB block at the current position.
bool bounce_transfer(HANDLE h, BYTE* data, DWORD length, bool read, std::uint64_t offset) {
  // A transfer moves the full 4096 bytes whatever length is. Reading 100 bytes copies only the
  // first 100 out; writing 100 bytes stores them followed by 3996 zeros, so the rest of that block
  // on the disk is overwritten.
  std::unique_ptr<BYTE[]> bounce(new (std::nothrow) BYTE[BOUNCE_SIZE]());
  if (!bounce) return false;
  if (!read) std::memcpy(bounce.get(), data, length);
  if (!transfer(h, bounce.get(), BOUNCE_SIZE, read)) {
    log_transfer_failure(read, offset, BOUNCE_SIZE);
    return false;
  }
  if (read) std::memcpy(data, bounce.get(), length);
  return true;
}

}  // namespace

int dev_rw(const std::string& path, void* buffer, std::uint64_t offset, std::uint64_t length, bool read) {
  ScopedHandle h(open_device(path, GENERIC_READ | GENERIC_WRITE, 0));
  if (!h.valid()) {
    os_log()->error("Failed to CreateFile {}: {}", path, GetLastError());
    return -13;
  }
  // A newly opened handle already stands at 0, so only another offset needs a seek. The position
  // then moves on with the transfers below, which take their offset argument for the log alone.
  if (offset != 0) {
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    LARGE_INTEGER reached{};
    if (!SetFilePointerEx(h.get(), distance, &reached, FILE_BEGIN) ||
        static_cast<std::uint64_t>(reached.QuadPart) != offset) {
      os_log()->error("SetFilePointer failed. desired offset({}), actual offset({})", offset,
                      static_cast<std::uint64_t>(reached.QuadPart));
      return -5;
    }
  }
  const auto len = static_cast<DWORD>(length);
  auto* data = static_cast<BYTE*>(buffer);
  // A request under 4096 bytes goes through the block as a whole, even when it is a multiple of
  // the sector size.
  if (len < BOUNCE_SIZE) return bounce_transfer(h.get(), data, len, read, offset) ? 0 : -5;
  // Windows moves raw disk data in whole sectors only: the whole sectors go
  // directly, a tail shorter than a sector goes through the 4 KiB block.
  const DWORD head = len - len % SECTOR_SIZE;
  if (!transfer(h.get(), data, head, read)) {
    log_transfer_failure(read, offset, head);
    return -5;
  }
  // The head left the position at the tail, so no second seek is needed. A failure here returns -5
  // although the head has already been moved.
  if (head != len && !bounce_transfer(h.get(), data + head, len - head, read, offset + head)) return -5;
  return 0;
}

}  // namespace kavro::os
