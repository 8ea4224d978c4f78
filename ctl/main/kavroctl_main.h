// The program entry of kavroctl as a function: builds the logger, checks the first
// argument, builds the command tree and runs it. It returns the exit status and
// never ends the process, so tests run whole command lines in-process with their
// own streams, process probe and program runner.
#pragma once

#include "internal/app/app.h"
#include "internal/cmdline/command.h"
#include "internal/kvapi/service_process.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavroctl {

struct RunOptions {
  cmdline::Io io;
  kvclient::ProcessProbe probe = [] { return kvclient::find_service_process(); };
  common::ProgramRunner run_program = common::run_program;
  std::string build_mode;      // empty: the build's own
  std::string client_version;  // empty: the build's own
  std::string host_root;       // prefix of the Linux host paths; empty: the real host
  subcmd::DotPacerFactory dot_pacer;  // empty: one dot a second
  // How the program waits before it ends after a start from the desktop.
  std::function<void(std::chrono::seconds)> sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
};

// The root command with every verb.
std::unique_ptr<cmdline::Command> new_root_cmd(App& app);
// True when there is no argument, or the first word after any leading global flags
// names a verb (or an alias); otherwise prints "Unknown command <word>" and the
// root usage and returns false.
bool check_first_arg(cmdline::Command& root, const std::vector<std::string>& args);

// `argv` holds the program path first, as main() gets it. Started from the
// desktop rather than a console, the program says it is a command-line tool,
// gives the user 5 seconds to read that and ends with status 1.
int run_kavroctl(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace kavroctl
