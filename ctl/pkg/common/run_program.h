// Runs another program with an argument vector (never through a shell) and
// captures its output.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavroctl::common {

struct ProgramResult {
  std::string output;  // standard output, and standard error when merged
  std::string error;   // empty when the program ran and ended with status 0
  bool ok() const { return error.empty(); }
};

ProgramResult run_program(const std::vector<std::string>& argv, bool merge_stderr);

using ProgramRunner = std::function<ProgramResult(const std::vector<std::string>& argv, bool merge_stderr)>;

}  // namespace kavroctl::common
