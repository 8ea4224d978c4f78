/*
 * Lets handlers inside this process stand in for external programs. Handlers are filed under the
 * result of program_key, so set, has and run agree on a program however its path is written. A run
 * looks up argv[0], records the arguments and calls the handler. The state is shared by the whole
 * process and guarded by one mutex, which is not held while a handler runs.
 */
#include "kavro/emu/win32/emulated_programs.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace kavro::emu::win32 {

namespace {

struct ProgramsState {
  std::mutex mu;
  std::map<std::string, ProgramHandler> handlers;
  std::vector<std::vector<std::string>> runs;
};

ProgramsState& programs_state() {
  static auto* s = new ProgramsState;  // outlives every static that may still start programs
  return *s;
}

}  // namespace

// Cuts the folder part at the last slash of either kind, lowers the case and drops a trailing
// .exe: C:\Tools\Foo.EXE becomes foo. A name that is just .exe is kept, so the key does not turn
// empty.
std::string program_key(const std::string& program) {
  std::string name = program.substr(program.find_last_of("/\\") == std::string::npos
                                        ? 0
                                        : program.find_last_of("/\\") + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

EmulatedPrograms& EmulatedPrograms::instance() {
  static EmulatedPrograms programs;
  return programs;
}

// An empty handler removes the program, after which has and run return false for it.
void EmulatedPrograms::set(const std::string& name, ProgramHandler handler) {
  ProgramsState& s = programs_state();
  std::scoped_lock lock(s.mu);
  if (handler) {
    s.handlers[program_key(name)] = std::move(handler);
  } else {
    s.handlers.erase(program_key(name));
  }
}

bool EmulatedPrograms::has(const std::string& name) const {
  ProgramsState& s = programs_state();
  std::scoped_lock lock(s.mu);
  return s.handlers.count(program_key(name)) != 0;
}

// When it returns false, result is untouched and nothing was recorded.
bool EmulatedPrograms::run(const std::vector<std::string>& argv, ProgramResult* result) {
  if (argv.empty()) return false;
  ProgramHandler handler;
  {
    ProgramsState& s = programs_state();
    std::scoped_lock lock(s.mu);
    auto it = s.handlers.find(program_key(argv[0]));
    if (it == s.handlers.end()) return false;
    // Copied so that the call below stays valid if set replaces or erases the handler meanwhile,
    // and so that a handler can use this class itself.
    handler = it->second;
    s.runs.push_back(argv);
  }
  *result = handler(argv);
  return true;
}

std::vector<std::vector<std::string>> EmulatedPrograms::runs() const {
  ProgramsState& s = programs_state();
  std::scoped_lock lock(s.mu);
  return s.runs;
}

void EmulatedPrograms::clear_runs() {
  ProgramsState& s = programs_state();
  std::scoped_lock lock(s.mu);
  s.runs.clear();
}

}  // namespace kavro::emu::win32
