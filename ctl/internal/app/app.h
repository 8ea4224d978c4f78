// What the commands of one run share: the streams (held by the root command), the
// logger, the API client, the program runner and the build's texts. Owned by the
// program entry for the length of the run.
#pragma once

#include "internal/cmdline/command.h"
#include "internal/kvapi/api_client.h"
#include "internal/kvapi/common_check.h"
#include "internal/kvlog/logger.h"
#include "internal/subcmd/progress_dots.h"
#include "pkg/common/host.h"
#include "pkg/common/run_program.h"

#include <string>
#include <vector>

namespace kavroctl {

struct App {
  kvlog::Logger* log = nullptr;
  kvclient::ApiClient* api = nullptr;
  common::ProgramRunner run_program = common::run_program;
  std::string build_mode = "release";
  std::string client_version;     // "Stellamarch <version>"
  std::vector<std::string> argv;  // the whole command line, program path first
  // Prefix of the Linux host paths (md configuration, sysfs, fstab, systemd).
  std::string host_root;
  // Paces the progress dots of long calls.
  subcmd::DotPacerFactory dot_pacer = subcmd::interval_pacer(std::chrono::seconds(1));

  common::Host host() const { return {host_root, run_program}; }

  // The pre-run hook of the verbs that need the service.
  cmdline::Hook common_check() {
    return [this](cmdline::Command& cmd, const std::vector<std::string>& args) {
      return kvclient::common_check(cmd, args, *api);
    };
  }
};

}  // namespace kavroctl
