// A thread that writes random ranges of a VD and reads each back against the
// shadow until told to stop, so a test keeps foreground I/O running across a
// background job.
#pragma once

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "bg_rig.h"

namespace kavro::bg_testing {

class VdWriter {
 public:
  explicit VdWriter(ShadowVd& vd) : vd_(vd), thread_([this] { run(); }) {}
  ~VdWriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int ops() const { return ops_; }
  // A few more operations completed (bounded in real time).
  bool moves() {
    const int before = ops_;
    return BgRig::await([&] { return ops_ >= before + 8; });
  }
  const std::string& problem() const { return problem_; }

 private:
  void run() {
    std::mt19937_64 rng(7);
    while (!stop_ && problem_.empty()) {
      const std::uint64_t count = std::uniform_int_distribution<std::uint64_t>(1, 64)(rng);
      const std::uint64_t start = std::uniform_int_distribution<std::uint64_t>(0, vd_.blocks() - count)(rng);
      if (const auto rc = vd_.write(start, count); rc != 0) {
        problem_ = "write of VD blocks " + std::to_string(start) + " failed: " + std::to_string(rc);
        break;
      }
      problem_ = vd_.verify(start, count);
      ++ops_;
    }
  }

  ShadowVd& vd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ops_{0};
  std::string problem_;
  std::thread thread_;
};

}  // namespace kavro::bg_testing
