// Device names of Linux hosts for the file-system table and stripe-cache devices.
// `root` prefixes every absolute path (tests use a temporary folder).
#pragma once

#include "pkg/common/parsed.h"
#include "pkg/common/run_program.h"

#include <string>

namespace kavroctl::common {

// "UUID=x" names /dev/disk/by-uuid/x; a link is resolved; the result is the last
// element of the path ("kvd0p1").
Parsed<std::string> get_fstab_dev_name(const std::string& spec, const std::string& root = "");
// The device beneath a stripe-cache device-mapper device, or `name` unchanged.
std::string get_stripecache_backend_dev(const std::string& name, const ProgramRunner& run = run_program,
                                        const std::string& root = "");

}  // namespace kavroctl::common
