// The first command-line argument chooses what the program does; it is compared
// without regard to case and further arguments are ignored, except the port that
// follows "-p" (read like the C runtime's text-to-int: no check, not a number is 0).
#pragma once

#include <string>
#include <vector>

namespace kavro::server {

enum class EntryAction {
  SERVICE,    // none, "-p" (with or without a port), anything unknown
  INSTALL,    // "install"
  UNINSTALL,  // "uninstall"
  VERSION,    // "-v"
  CONSOLE,    // "debug"
};

struct CommandLine {
  EntryAction action = EntryAction::SERVICE;
  bool port_given = false;  // "-p" followed by a second argument
  int port = 0;             // that argument read as a decimal integer
};

// `args` are the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace kavro::server
