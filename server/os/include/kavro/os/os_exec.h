// Runs a helper program and captures its standard output.
//
// The program and each argument are passed apart and quoted for the program's
// own command-line parser, so no text can add arguments or commands; no shell is
// involved. Blocks until the program ends. Stateless, any thread.
#pragma once

#include <string>
#include <vector>

#include "kavro/os/command_line.h"

namespace kavro::os {

// 0 with the program's standard output in `output` (a program that starts and
// fails still gives 0), or -40 when the pipe or the launch fails. `exit_code`,
// when given, receives the program's exit code.
int os_exec(const std::string& program, const std::vector<std::string>& args, std::string& output,
            int* exit_code = nullptr);

}  // namespace kavro::os
