// The Linux host as the tool sees it: every absolute path it reads or writes
// (/etc, /sys, /dev, /var/lock) is taken under `root` (empty on a real host, a
// temporary folder in tests), and other programs run through `run`.
#pragma once

#include "pkg/common/run_program.h"

#include <string>

namespace kavroctl::common {

struct Host {
  std::string root;
  ProgramRunner run = run_program;

  std::string path(const std::string& absolute) const { return root + absolute; }
};

}  // namespace kavroctl::common
