// The systemd drop-ins that bind the mount units of file systems on virtual
// drives ("kvd..." block devices) to "kavro.service". A mount point's unit name is
// its path in systemd's own escaping ("/data-1" -> "data\x2d1"), so every mount
// point has exactly one drop-in and the name maps back to it. Paths are taken
// under the host's root; systemctl runs with an argument vector.
#pragma once

#include "pkg/common/host.h"
#include "pkg/common/parsed.h"

#include <string>
#include <vector>

namespace kavroctl::subcmd {

inline constexpr const char* KAVRO_MOUNT_DROPIN =
    "[Unit]\nBindsTo=kavro.service\nAfter=kavro.service\n";

// systemd's path escaping of a mount point: "/" -> "-", "/mnt/a-b" -> "mnt-a\x2db".
std::string systemd_escape_path(const std::string& path);
// The reverse: "mnt-a\x2db" -> "/mnt/a-b".
std::string systemd_unescape_path(const std::string& unit);
// "/etc/systemd/system/<unit>.mount.d/override.conf"
std::string mount_dropin_path(const std::string& mount_point);

// The mount points of the file-system table whose device is a virtual drive.
common::Parsed<std::vector<std::string>> depended_mount_points(const common::Host& host);

struct MountDependencyUpdate {
  std::vector<std::string> depended;  // every mount point on a virtual drive
  std::vector<std::string> removed;   // mount points whose drop-in was removed
  // Mount points whose drop-in could not be written, with the reason.
  std::vector<std::pair<std::string, std::string>> failed;
};

// Removes our drop-ins of mount points that no longer qualify and writes one for
// every depended mount point. Drop-ins with any other content are left alone.
MountDependencyUpdate update_mount_dropins(const common::Host& host, const std::vector<std::string>& depended);

}  // namespace kavroctl::subcmd
