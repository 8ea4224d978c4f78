// The version verb: the client's version, and the service's and the kernel
// driver's as the service reports them, or the service program's own "-v" output
// when the service does not answer.
#pragma once

#include "internal/cmdline/command.h"

#include <string>

namespace kavroctl::subcmd {

struct VersionResult {
  std::string kavroctl_version;
  std::string kavro_server_version;
  std::string kavro_kernel_driver_version;
};

// Three lines, each label in a field of 30 columns.
void print_version_result(cmdline::Command& cmd, const VersionResult& result);

}  // namespace kavroctl::subcmd
