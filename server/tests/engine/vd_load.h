// Transfers on a VD from background threads until stopped, for tests that put
// faults under a running load: each thread asks `pick` for its next transfer,
// does it, and keeps what came of it (the Windows codes, the first read that
// did not match the shadow). The shadow knows the order of writes to a block
// only when no two threads write it: `pick` keeps each thread on blocks of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_rig.h"
#include "shadow_vd.h"

namespace kavro::engine_testing {

class VdLoad {
 public:
  struct Transfer {
    std::uint64_t start = 0;
    std::uint64_t count = 1;
    bool write = false;
    bool fua = false;
  };
  using Pick = std::function<Transfer(int thread, std::mt19937_64& rng)>;

  VdLoad(ShadowVd& vd, int threads, std::uint64_t seed, Pick pick) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([&vd, seed, t, pick, this] {
        std::mt19937_64 rng(seed + 100 + t);
        while (!stop_) {
          const Transfer x = pick(t, rng);
          std::string mismatch;
          const DWORD rc = x.write ? vd.write(x.start, x.count, x.fua) : vd.read(x.start, x.count, mismatch);
          std::scoped_lock lock(mu_);
          ++ops_;
          codes_.insert(rc);
          if (problem_.empty() && !mismatch.empty()) problem_ = mismatch;
        }
      });
    }
  }
  ~VdLoad() { stop(); }
  VdLoad(const VdLoad&) = delete;
  VdLoad& operator=(const VdLoad&) = delete;

  // Waits until the threads have done `n` transfers in all (bounded).
  bool await_ops(int n) {
    return EngineRig::await([&] {
      std::scoped_lock lock(mu_);
      return ops_ >= n;
    });
  }
  // Transfers done so far.
  int ops() {
    std::scoped_lock lock(mu_);
    return ops_;
  }
  void stop() {
    stop_ = true;
    for (auto& th : threads_)
      if (th.joinable()) th.join();
  }
  std::set<DWORD> codes() {
    std::scoped_lock lock(mu_);
    return codes_;
  }
  std::string problem() {
    std::scoped_lock lock(mu_);
    return problem_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int ops_ = 0;
  std::set<DWORD> codes_;
  std::string problem_;
  std::vector<std::thread> threads_;
};

}  // namespace kavro::engine_testing
