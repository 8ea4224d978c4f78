// Windows disk and driver functions of `restore config`: hand the NVMe
// controllers that the product's kernel driver holds back to another
// compatible driver, list the disks as "\\.\PhysicalDrive<n>", size a disk and
// position a read on it. The functions print the Windows failures they meet on
// `out` as the command shows them and carry no state between calls.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kavroctl::windowslib {

// An open disk; closed when the object goes.
class DiskHandle {
 public:
  DiskHandle() = default;
  ~DiskHandle();
  DiskHandle(DiskHandle&& other) noexcept;
  DiskHandle& operator=(DiskHandle&& other) noexcept;
  DiskHandle(const DiskHandle&) = delete;
  DiskHandle& operator=(const DiskHandle&) = delete;

  // Opens for reading, sharing read and write. Empty text on success.
  std::string open(const std::string& name);
  bool is_open() const;
  void* native() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// The text of a Windows error code.
std::string error_text(uint32_t code);

// Reinstalls every storage-port device whose driver description equals
// `driver_desc` (ignoring case) with the first other compatible driver.
void find_and_unbind_driver(const std::string& driver_desc, std::ostream& out);

// The "\\.\PhysicalDrive<n>" names of the present disks in enumeration order.
// Empty text on success; a disk that does not open is reported on `out` and left out.
std::string enum_physical_drives(std::vector<std::string>& names, std::ostream& out);

// Number of blocks and block length of the disk. Empty text on success.
std::string query_disk_size_by_handle(const DiskHandle& disk, uint64_t& blocks, uint32_t& block_length);

// Sets the position from the start of the disk. Empty text on success.
std::string seek_file(const DiskHandle& disk, int64_t offset);

// Reads exactly `length` bytes at the current position. Empty text on success.
std::string read_file(const DiskHandle& disk, void* buffer, uint32_t length);

// Whether a service holds the lock file of its install root (the service keeps an
// exclusive lock on it for as long as it runs), so that only the service of this
// install root counts, not one of another root on the same machine. A lock file
// that does not exist is held by nobody; one that cannot be opened or tried
// counts as held, since nothing then shows that the service is gone.
bool install_root_lock_held(const std::string& lock_path);

}  // namespace kavroctl::windowslib
