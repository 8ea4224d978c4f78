// Helper programs of the emulated host. A program registered here never starts
// on this machine: CreateProcessA records the call and hands the handler's
// output to the child's standard output, and the process ends at once with the
// handler's exit code. Emulated device parts register the programs they stand
// in for (the emulated driver registers "dmsetup"); tests script answers the
// same way. The output of one run must fit a pipe buffer (64 KiB); more is cut.
// Thread-safe; handlers run without the registry's lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavro::emu::win32 {

struct ProgramResult {
  std::string output;
  int exit_code = 0;
};

// argv[0] is the program as the command line named it.
using ProgramHandler = std::function<ProgramResult(const std::vector<std::string>& argv)>;

class EmulatedPrograms {
 public:
  static EmulatedPrograms& instance();
  // Registers (or, with an empty handler, removes) the program by its name
  // without folder or ".exe"; later registrations replace earlier ones.
  void set(const std::string& name, ProgramHandler handler);
  bool has(const std::string& name) const;
  // Runs the registered program of argv[0]: false when none is registered.
  bool run(const std::vector<std::string>& argv, ProgramResult* result);
  // Every emulated run, oldest first (argv as given).
  std::vector<std::vector<std::string>> runs() const;
  void clear_runs();
};

// The name a program is registered under: the last path element of argv[0],
// lower case, without ".exe".
std::string program_key(const std::string& program);

}  // namespace kavro::emu::win32
