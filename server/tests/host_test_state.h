// What one test of the service host changes in the process, given back when
// the test ends: the install folder (ProgramFiles), the singletons a run makes
// (configuration, event database, LED manager, notifier, consistency-check
// manager), the emulated GPU's registrations and the emulated machine.
//
// While it lives, the singletons register their reset with it as they do with
// the entry point's clean-up list, so none outlives the test's folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kavro/base/process_state.h"
#include "kavro/base/shutdown_cleaner.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/emu/machine.h"

namespace kavro::server::testing {

// Polls `pred` until it holds or 30 s pass; for what another thread of the
// host brings about.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class HostTestState {
 public:
  explicit HostTestState(const std::string& program_files) {
    if (const char* old = std::getenv("ProgramFiles")) old_program_files_ = old;
    ::setenv("ProgramFiles", program_files.c_str(), 1);
    publish_process_state(&cleanups_, &singleton_mutex_);
    emu_cuda::EmuGpu::instance().reset();
  }
  ~HostTestState() {
    cleanups_.run_all();
    publish_process_state(nullptr, nullptr);
    emu_cuda::EmuGpu::instance().reset();
    emu::Machine::shutdown();
    if (old_program_files_) {
      ::setenv("ProgramFiles", old_program_files_->c_str(), 1);
    } else {
      ::unsetenv("ProgramFiles");
    }
  }
  HostTestState(const HostTestState&) = delete;
  HostTestState& operator=(const HostTestState&) = delete;

 private:
  ShutdownCleaner cleanups_;
  std::recursive_mutex singleton_mutex_;
  std::optional<std::string> old_program_files_;
};

}  // namespace kavro::server::testing
