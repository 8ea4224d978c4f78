// Volumes of a disk, disk attributes and raw disk transfers.
//
// Windows mounts file systems on every disk it sees; before the service uses a
// disk (a virtual drive's disk, a disk offered as a physical drive) it takes the
// volumes on it away from Windows (lock, dismount) and marks the disk read-only
// or offline, never persistently. dev_rw reads and writes disks that are not
// NVMe drives at byte offsets. No state lives between calls; every operation
// opens and closes its own handles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kavro/os/win.h"

namespace kavro::os {

inline constexpr std::uint64_t DISK_ATTR_OFFLINE = 1;
inline constexpr std::uint64_t DISK_ATTR_READ_ONLY = 2;

// The attribute request of IOCTL_DISK_SET_DISK_ATTRIBUTES (40 bytes, little-endian).
struct DiskAttributeRequest {
  std::uint32_t version;  // 40
  std::uint8_t persist;   // always 0
  std::uint8_t reserved1[3];
  std::uint64_t attributes;
  std::uint64_t mask;
  std::uint32_t reserved2[4];
};
static_assert(sizeof(DiskAttributeRequest) == 40);

// Open handles of the volumes that lie on the disk; the caller closes them.
std::vector<HANDLE> get_disk_volumes(HANDLE disk);
// True when a volume lies on the disk; also true when the disk cannot be
// examined, so that callers refuse a disk they cannot vouch for.
bool disk_has_volume(const std::string& path);
void lock_and_dismount_volume(HANDLE volume);
bool set_disk_attributes(HANDLE disk, std::uint64_t mask, bool set);
// 0, or -11 when the path does not open; step failures are only logged.
int set_disk_offline(const std::string& path, bool offline);
int set_disk_readonly(const std::string& path, bool readonly);
// Reads (read true) or writes `length` bytes (taken as 32 bits) at `offset`.
// A length below 4096 moves one zero-filled 4 KiB block: a short write zeroes the
// rest of that block. 0, -13 (does not open), -5 (seek or transfer failed).
int dev_rw(const std::string& path, void* buffer, std::uint64_t offset, std::uint64_t length, bool read);

}  // namespace kavro::os
