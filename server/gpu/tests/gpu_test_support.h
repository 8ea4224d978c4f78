// Fixtures of the GPU engine tests: a captured "kavro_server" log, a fake
// kernel driver with DMA memory, and a supervision clock the test drives.
#pragma once

#include <sys/mman.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <cstring>
#include <vector>

#include "kavro/base/testing/test_support.h"
#include "kavro/emu/cuda_runtime_emu.h"
#include "kavro/emu/emu_gpu.h"
#include "kavro/gpu/dma_driver.h"
#include "kavro/gpu/ipc_layout.h"
#include "kavro/gpu/supervision_clock.h"

// The service log in "[level] message" form; has and count look for a part of it.
class LogCapture : public kavro::testing::LogCapture {
 public:
  LogCapture() : kavro::testing::LogCapture("[%l] %v") {}
  bool has(const std::string& fragment) const { return contains(fragment); }
  // Occurrences of the fragment anywhere in the text.
  size_t count(const std::string& fragment) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(fragment); p != std::string::npos; p = t.find(fragment, p + 1)) ++n;
    return n;
  }
};

// The kernel driver's DMA memory: every physical range maps to zero-filled
// host memory that stays the same across mappings of the same address.
class FakeDmaDriver : public DmaDriver {
 public:
  static constexpr uint64_t PREALLOC_BASE = 0x100000000ull;
  static constexpr uint64_t PREALLOC_STRIDE = 0x100000ull;

  FakeDmaDriver() {
    std::memset(&pool, 0, sizeof(pool));
    for (int i = 0; i < DMA_PREALLOC_ADDR_NR; ++i) prealloc.push_back(PREALLOC_BASE + i * PREALLOC_STRIDE);
  }
  ~FakeDmaDriver() override {
    for (auto& [paddr, mem] : memory_) munmap(mem.first, mem.second);
  }

  int get_dma_pool(KAVRO_DMA_Pool& out) override {
    if (fail_pool) return -5;
    out = pool;
    return 0;
  }
  int get_prealloc_mem(std::vector<uint64_t>& addrs) override {
    if (fail_prealloc) return -5;
    addrs = prealloc;
    return 0;
  }
  void* map_addr(uint64_t paddr, uint64_t length) override {
    std::lock_guard lock(mu_);
    ++map_calls;
    if (fail_map.count(paddr)) return nullptr;
    auto& mem = memory_[paddr];
    if (!mem.first) {
      // Anonymous pages stay unbacked until touched, like most of the real pool;
      // shared, as DMA memory is, so the emulated GPU can map them too.
      void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      mem.first = p == MAP_FAILED ? nullptr : p;
      mem.second = length;
    }
    live_.insert(paddr);
    return mem.first;
  }
  void unmap_addr(uint64_t paddr, void* host, uint64_t length) override {
    std::lock_guard lock(mu_);
    ++unmap_calls;
    live_.erase(paddr);
  }
  // Host memory behind a physical address (mapped or not).
  void* host_of(uint64_t paddr) {
    std::lock_guard lock(mu_);
    auto it = memory_.find(paddr);
    return it == memory_.end() ? nullptr : it->second.first;
  }
  bool live(uint64_t paddr) {
    std::lock_guard lock(mu_);
    return live_.count(paddr) != 0;
  }
  size_t live_count() {
    std::lock_guard lock(mu_);
    return live_.size();
  }

  KAVRO_DMA_Pool pool;
  std::vector<uint64_t> prealloc;
  std::set<uint64_t> fail_map;
  bool fail_pool = false;
  bool fail_prealloc = false;
  int map_calls = 0;
  int unmap_calls = 0;

 private:
  std::mutex mu_;
  std::map<uint64_t, std::pair<void*, uint64_t>> memory_;
  std::set<uint64_t> live_;
};

// A clock the test advances. Waits return when the test advances time past
// the deadline or when the waited-on condition is notified (a kick).
class FakeClock : public SupervisionClock {
 public:
  int64_t wall_seconds() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  TimePoint steady_now() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    {
      std::lock_guard g(mu_);
      waiter_cv_ = &cv;
      waiter_mu_ = lock.mutex();
      ++waits_;
      if (steady_ >= deadline) return true;
    }
    waits_cv_.notify_all();
    cv.wait(lock);
    std::lock_guard g(mu_);
    return steady_ >= deadline;
  }
  void park() override {
    std::unique_lock lock(mu_);
    parked_ = true;
    waits_cv_.notify_all();
    waits_cv_.wait(lock, [&] { return released_; });
  }

  // Moves both clocks on and wakes the supervision loop. Taking the loop's
  // mutex first means the loop is either before its deadline check (and sees
  // the new time) or inside its wait (and gets the notification).
  void advance(std::chrono::milliseconds ms) {
    std::mutex* m;
    std::condition_variable* cv;
    {
      std::lock_guard lock(mu_);
      m = waiter_mu_;
      cv = waiter_cv_;
    }
    if (m) {
      std::lock_guard outer(*m);
      std::lock_guard lock(mu_);
      steady_ += ms;
      wall_ = start_wall_ + std::chrono::duration_cast<std::chrono::seconds>(steady_ - TimePoint{}).count();
    } else {
      std::lock_guard lock(mu_);
      steady_ += ms;
      wall_ = start_wall_ + std::chrono::duration_cast<std::chrono::seconds>(steady_ - TimePoint{}).count();
    }
    if (cv) cv->notify_all();
  }
  // Blocks until the loop has entered its wait `n` times in total (a tick is
  // done when the loop waits again). Gives up after 20 s of real time.
  bool wait_for_waits(int n) {
    std::unique_lock lock(mu_);
    return waits_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return waits_ >= n; });
  }
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  bool wait_parked() {
    std::unique_lock lock(mu_);
    return waits_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return parked_; });
  }
  void release_park() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    waits_cv_.notify_all();
  }

  static constexpr int64_t START_WALL = 1'800'000'000;

 private:
  std::mutex mu_;
  std::condition_variable waits_cv_;
  const int64_t start_wall_ = START_WALL;
  int64_t wall_ = START_WALL;
  TimePoint steady_{};
  std::condition_variable* waiter_cv_ = nullptr;
  std::mutex* waiter_mu_ = nullptr;
  int waits_ = 0;
  bool parked_ = false;
  bool released_ = false;
};

// A failed runtime call leaves its error pending on the calling thread until
// someone asks for it; a test that injected one drops it, so that no later
// test's cudaGetLastError finds it.
inline void drop_pending_cuda_error() { cudaGetLastError(); }

// Whether the emulated GPU's operation log holds `op`.
inline bool has_op(const std::string& op) {
  auto ops = emu_cuda::EmuGpu::instance().ops();
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

// Waits (bounded) until `pred` holds; for state the emulated GPU changes.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 4000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}
