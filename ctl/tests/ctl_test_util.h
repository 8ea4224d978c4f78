// Runs whole kavroctl command lines in-process with captured streams, a temporary
// install folder (ProgramFiles) and an injected service-process probe.
#pragma once

#include "main/kavroctl_main.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kavroctl::testing {

struct RunOutput {
  int code = 0;
  std::string out;
  std::string err;
};

// The status line (first line of standard error).
inline std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavroctl-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ProgramFiles", root_.path().c_str(), 1); }

  RunOutput run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    RunOptions options;
    options.io = {&in, &out, &err};
    options.probe = [this] { return probe_; };
    options.run_program = runner_;
    options.build_mode = build_mode_;
    options.client_version = "Stellamarch 9.9.9";
    options.host_root = host_root_.path().string();
    options.dot_pacer = dot_pacer_;
    options.sleep = [this](std::chrono::seconds s) { slept_.push_back(s); };
    std::vector<std::string> argv = {"kavroctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOutput r;
    r.code = run_kavroctl(argv, options);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  std::filesystem::path log_file() const { return root_.path() / "Stellamarch" / "logs" / "kavroctl.log"; }

  TempDir root_;
  kvclient::ProcessProbeResult probe_{true, false};  // no service process
  common::ProgramRunner runner_ = common::run_program;
  std::string build_mode_ = "release";
  TempDir host_root_;  // the Linux host paths (/etc, /sys, /dev, /var/lock) of the run
  subcmd::DotPacerFactory dot_pacer_ = [] { return nullptr; };  // no progress dots unless a test paces them
  std::vector<std::chrono::seconds> slept_;  // the waits a run asked for; none is real
};

}  // namespace kavroctl::testing
