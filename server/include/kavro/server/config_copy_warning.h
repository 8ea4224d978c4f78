// A start on a missing or empty kavro.conf while the machine's disks carry a
// configuration copy: the service runs blank, and a create on those disks
// would overwrite the groups they hold. The administrator is told at once, in
// the log and as an event, which disks carry a copy, the newest epoch found and
// how to bring the configuration back (kavroctl restore config). Runs once the
// controllers the configuration does not list are back on their Windows driver,
// where their disks can be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavro::server {

class KavroService;

struct FoundConfigCopy {
  std::string disk;  // the identity `create pd` takes, or the disk's path
  uint64_t epoch = 0;
};

// The configuration copies on the present NVMe and SCSI disks (those on a Windows driver), in path order.
std::vector<FoundConfigCopy> find_config_copies();

// Warns and records the event when the configuration was loaded blank and a copy was found.
void warn_of_config_copies(KavroService& service);

}  // namespace kavro::server
