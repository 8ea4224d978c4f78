// Help and usage texts of a command, built from the tree.
#pragma once

#include "internal/cmdline/command.h"

#include <string>

namespace kavroctl::cmdline {

// "kavroctl create physical_drive <nqn or devpath>... [flags]"
std::string use_line(Command& cmd);
// Usage, aliases, examples, commands and flags.
std::string usage_text(Command& cmd);
// The long text (or the short one), an empty line, then the usage.
std::string help_text(Command& cmd);

}  // namespace kavroctl::cmdline
