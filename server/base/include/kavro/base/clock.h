#pragma once
// Clock: the service's one notion of time, injectable so that tests drive the
// worker, GPU supervision and event time stamps without sleeping for real.
//
// now() is wall-clock time (what events and schedules store); wait_for() and
// sleep_for() measure their durations on the same clock. The service takes a
// std::shared_ptr<Clock> where it needs time and defaults to system_clock().
//
// ManualClock stands still until a test moves it. Threads waiting on it wake
// when it is moved past their deadline (or when their condition is signalled);
// await_waiters() lets a test hold off until its threads are parked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace kavro {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // With `lock` held on entry and exit: waits on `cv` until pred() holds or `timeout`
  // has passed on this clock; answers pred().
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::chrono::milliseconds timeout, const std::function<bool()>& pred) = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // Seconds since 1970-01-01 00:00 UTC.
  uint64_t epoch_seconds() const;
};

// The process's real clock.
std::shared_ptr<Clock> system_clock();

class ManualClock : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{});
  static std::shared_ptr<ManualClock> at_epoch(uint64_t seconds);

  time_point now() const override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds timeout, const std::function<bool()>& pred) override;
  void sleep_for(std::chrono::milliseconds duration) override;

  void set_epoch(uint64_t seconds);
  void advance(std::chrono::milliseconds duration);
  // Number of threads inside wait_for() or sleep_for() whose deadline the clock
  // has not reached yet: a waiter stops counting the moment the clock passes
  // its deadline, so a test can move the clock again as soon as the next wait began.
  size_t waiters() const;
  // Blocks until at least `count` threads wait on this clock.
  void await_waiters(size_t count);

 private:
  uint64_t add_waiter(time_point deadline, std::condition_variable* cv);
  void remove_waiter(uint64_t id);
  void set_locked(time_point t);

  struct Waiter {
    time_point deadline;
    std::condition_variable* cv;  // the caller's, or nullptr for sleep_for
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // time moved or a waiter came or left
  time_point now_;
  uint64_t next_waiter_id_ = 0;
  std::map<uint64_t, Waiter> waiters_;  // the blocked ones
  std::multiset<std::condition_variable*> waiting_cvs_;  // every caller cv inside wait_for
};

}  // namespace kavro
