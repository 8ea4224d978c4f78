#pragma once
// Test doubles of the LED manager's platform: a clock the test advances,
// machine facts from a table, and a capture of the service log.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/led/led_system_facts.h"

namespace kavro::led::testing {

// A clock that stands still until the test moves it. advance_tick lets one
// 125 ms period pass and returns once the waiting thread has done its work and
// waits again, so every tick is observed in turn.
class TickClock : public Clock {
 public:
  time_point now() const override {
    std::scoped_lock lock(mutex_);
    return now_;
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds timeout, const std::function<bool()>& pred) override {
    time_point deadline;
    {
      std::scoped_lock own(mutex_);
      deadline = now_ + timeout;
      ++waits_;
      waiter_cv_ = &cv;
      deadline_ = deadline;
      changed_.notify_all();
    }
    // The short real-time recheck covers a move between the check and the wait.
    while (!pred() && now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(2));
    {
      std::scoped_lock own(mutex_);
      waiter_cv_ = nullptr;
    }
    return pred();
  }
  void sleep_for(std::chrono::milliseconds) override {}

  // Blocks until some thread has begun its n-th wait.
  void wait_waits(int n) {
    std::unique_lock own(mutex_);
    changed_.wait_for(own, std::chrono::seconds(30), [&] { return waits_ >= n; });
  }
  int waits() const {
    std::scoped_lock own(mutex_);
    return waits_;
  }
  // How long the latest wait lasts, from now, unless its condition ends it.
  std::chrono::milliseconds wait_left() const {
    std::scoped_lock own(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now_);
  }
  void advance_tick() {
    int before;
    {
      std::scoped_lock own(mutex_);
      before = waits_;
      now_ += std::chrono::milliseconds(125);
      if (waiter_cv_) waiter_cv_->notify_all();
    }
    wait_waits(before + 1);
  }
  int64_t now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{};
  int waits_ = 0;
  std::condition_variable* waiter_cv_ = nullptr;
  time_point deadline_{};
};

class TableFacts : public LedSystemFacts {
 public:
  std::map<std::string, std::string> facts;
  std::string brand;
  std::string sku = "none";
  int sku_result = 0;
  int get_sysinfo(std::string& value, const std::string& key) override {
    auto it = facts.find(key);
    if (it == facts.end()) return -1;
    value = it->second;
    return 0;
  }
  std::string get_cpu_brand() override { return brand; }
  int get_cpu_sku(std::string& out) override {
    if (sku_result == 0) out = sku;
    return sku_result;
  }
};

// The service log; has and count look for a part of a line.
class LogCapture : public kavro::testing::LogCapture {
 public:
  bool has(const std::string& fragment) const { return count(fragment) > 0; }
};

}  // namespace kavro::led::testing
