// States of the md drive groups, their drives and their virtual drives, read
// from the md arrays themselves: "mdadm --misc --query --detail -Y" and the
// kernel's sysfs tree. Paths are taken under the host's root; mdadm runs with an
// argument vector through the host's runner.
#pragma once

#include "pkg/common/host.h"
#include "pkg/common/parsed.h"

#include "kavroapi.pb.h"

#include <cstdint>
#include <map>
#include <string>

namespace kavroctl::mdutil {

// The state of one md array.
struct MD {
  std::string name;
  std::string metadata;
  std::string uuid;
  std::string level;
  std::string state;  // "OFFLINE", "OPTIMAL", "DEGRADED", "REBUILD (pending)", "REBUILD"
  int nr_devices = 0;
  std::map<int, std::string> devices;             // member index -> "/dev/nvme0n1p1", "" when unreadable
  std::map<std::string, std::string> device_state;  // "/dev/nvme0n1" -> "in_sync", "rebuild", ...
  uint64_t capacity = 0;                          // bytes
  double sync_status = 0;                         // percent done
  uint64_t sync_pos = 0;                          // sectors done
};

common::Parsed<MD> get_md_info(const common::Host& host, const std::string& path);
common::Parsed<MD> get_md_info_by_uuid(const common::Host& host, const std::string& uuid);
// "/dev/" and the array's name behind "/dev/disk/by-id/md-uuid-<uuid>", or the error.
common::Parsed<std::string> md_dev_path_by_uuid(const common::Host& host, const std::string& uuid);
// The state text of the array of a virtual drive: the array's state, "OFFLINE"
// when it cannot be found, "REBUILD (12.50%)" while it rebuilds.
std::string md_vd_state_text(const common::Host& host, const std::string& uuid);
// "/dev/nvme0n1" for the namespace whose controller has this subsystem NQN.
common::Parsed<std::string> get_nvme_device_path(const common::Host& host, const std::string& nqn);
// "ONLINE", "MISSING", "OFFLINE", "HOTSPARE", "FAILED", "REBUILD" or "UNKNOWN".
std::string get_pd_state(const common::Host& host, const ::kvapi::MDDriveGroup& dg, const std::string& nqn);
// "REBUILD", "OPTIMAL", "DEGRADED" or "OFFLINE".
std::string get_dg_state(const common::Host& host, const ::kvapi::MDDriveGroup& dg);

// Surrounding blanks (and line ends) removed.
std::string trim_space(const std::string& text);
// Trailing blanks removed.
std::string trim_right_blanks(const std::string& text);

}  // namespace kavroctl::mdutil
