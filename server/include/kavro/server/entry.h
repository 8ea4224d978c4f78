// The program's entry: the process clean-up list and singleton mutex, the
// logger, the startup line, then the action the first argument chooses.
//
// server_entry() is the whole body of the entry point (main/wmain stay thin);
// dispatch() runs one parsed command line once the logger exists.
#pragma once

#include <string>
#include <vector>

#include "kavro/server/command_line.h"

namespace kavro::server {

inline constexpr const char* STARTUP_LINE = "========KavroServer startup!========";

// `args` are the arguments after the program name, as UTF-8.
int server_entry(const std::vector<std::string>& args);
int dispatch(const CommandLine& command_line);
// Writes the version text and a line feed to real_stdout().
void print_version();

}  // namespace kavro::server
