// A Windows command line from a program and its arguments, for CreateProcess:
// every item quoted when it needs it, with the quote and backslash rules of the
// C runtime's parser, so each argument reaches the program as one, unchanged.
// Plain text work with no Windows calls; the service and the tool share it.
#pragma once

#include <string>
#include <vector>

namespace kavro::os {

// The program name is always quoted (it is read up to the closing quote, with
// no escapes), so it must not hold a quote itself; callers refuse such names.
std::string build_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace kavro::os
