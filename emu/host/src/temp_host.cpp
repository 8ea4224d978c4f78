/*
 * Gives a test its own emulated host in a new temporary folder. The constructor points two
 * environment variables into that folder, drops any running machine, saves a description and boots
 * from it unless told to defer; the destructor undoes this. The environment and the machine belong
 * to the whole process, so hosts must not overlap on different threads.
 */
#include "kavro/emu/temp_host.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "kavro/emu/win32/api_faults.h"

namespace kavro::emu {

namespace {

// An unset variable gives nullopt, distinct from an empty one, so restore_env() can unset it
// again.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

TempHost::TempHost() : TempHost(Options{}) {}

TempHost::TempHost(Options options) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "kavro-host-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("TempHost: mkdtemp failed");
  root_ = pattern;
  program_files_ = root_ + "/ProgramFiles";
  yaml_ = root_ + "/host.yaml";
  fs::create_directories(program_files_);
  old_program_files_ = get_env("ProgramFiles");
  old_host_ = get_env("KAVRO_EMU_HOST");
  ::setenv("ProgramFiles", program_files_.c_str(), 1);
  ::setenv("KAVRO_EMU_HOST", yaml_.c_str(), 1);

  // Without this, Machine::instance() would return a machine built from the previous paths.
  Machine::shutdown();
  HostDescription desc = default_host_description(options.nvme_count, options.nvme_size);
  // Edits come before the save because the boot reads the description back from the file.
  if (options.edit) options.edit(desc);
  if (save_host_description(yaml_, desc) != 0) throw std::runtime_error("TempHost: cannot write " + yaml_);
  if (!options.defer_boot) Machine::instance();
}

TempHost::~TempHost() {
  Machine::shutdown();
  win32::ApiFaults::instance().clear();
  restore_env("ProgramFiles", old_program_files_);
  restore_env("KAVRO_EMU_HOST", old_host_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::shared_ptr<Machine> TempHost::machine() const { return Machine::instance(); }

}  // namespace kavro::emu
