// Reads one line typed at the terminal without showing it. When the input is
// not a terminal (a pipe, a test's stream) the line is read as it comes.
#pragma once

#include "internal/cmdline/command.h"

#include <string>

namespace kavroctl::subcmd {

// False when no line could be read.
bool read_secret_line(cmdline::Command& cmd, std::string& line);

}  // namespace kavroctl::subcmd
