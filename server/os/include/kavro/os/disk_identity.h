// Disk and SCSI identity: what a Windows disk is called durably (the WWID text of
// a SCSI disk, the NQN of an NVMe disk), its product id and length; the present
// disk interfaces by kind; a SCSI disk's path from its WWID; a device's NUMA node;
// and the identities of the disk that holds Windows.
//
// Identity texts are stored in the configuration as drive keys, so their form
// never changes. Results are 0 or negative (-2 nothing found, -5 request failed,
// -12 no memory, -13 cannot open, -22 invalid, or minus the Windows error where a
// path does not open). No state is kept except the system-disk identities, which
// are computed once; callers hold the service mutex around get_system_disk_ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "kavro/os/win.h"

// The Windows COM headers define `interface` as a keyword macro; the generated
// schema uses it as a field name.
#pragma push_macro("interface")
#undef interface
#include "kavroapi.pb.h"
#pragma pop_macro("interface")

namespace kavro::os {

// Size of the buffer of the identity queries.
inline constexpr std::size_t DEV_QUERY_BUFFER_SIZE = 1036;

int scsi_get_dev_model(HANDLE handle, std::string& model);
int scsi_get_dev_wwid(HANDLE handle, std::string& wwid);
int scsi_get_dev_size(HANDLE handle, std::uint64_t& size);
// Opens the path and reads WWID, model and size; only a failed size query (or
// open) fails the call. `is_nvme` is set to false.
int scsi_get_dev_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                      bool& is_nvme);
int get_disk_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                  bool& is_nvme);
int get_dev_size(const std::string& path, std::uint64_t& size);

// Adds the paths of present disk interfaces: the kernel driver's own disks when
// `driver_disks`, NVMe disks when `nvme_disks`. Always 0.
int list_disk_interfaces(std::set<std::string>& paths, bool driver_disks, bool nvme_disks);
int list_scsi_disks(std::set<std::string>& paths);
int scsi_get_devpath_by_wwid(const std::string& wwid, std::string& path);
// Identity and kind of the disk at `path`; -22 for the kernel driver's own disks.
int get_dev_id_by_path(const std::string& path, std::string& id, kvapi::PhysicalDriveType& type);
bool is_device_interface_path(const std::string& text);
int get_dev_numa_node(const std::string& path, int& node);

// The identities of the disk that holds Windows, computed at the first call that
// finds none. 0 with the set; -5 with an empty set when the system disk could not
// be identified: a caller that protects the system disk must then refuse, never
// take the empty set as "no system disk".
int get_system_disk_ids(std::set<std::string>& ids);

// The WWID text of a StorageDeviceIdProperty reply of `size` bytes (the rules of
// scsi_get_dev_wwid). Every offset the reply holds is checked against `size`.
int wwid_from_device_id_reply(const std::uint8_t* reply, std::size_t size, std::string& wwid);

}  // namespace kavro::os
