// Time as the GPU supervision sees it: wall-clock seconds for heartbeat stamps,
// a steady clock for the 500 ms ticks, the timed wait on the kick condition,
// and the endless park after a GPU assert. Tests substitute a clock they drive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SupervisionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~SupervisionClock() = default;
  virtual int64_t wall_seconds() = 0;
  virtual TimePoint steady_now() = 0;
  // Waits on cv (lock held on entry and on return) until notified or until the
  // deadline; true when the deadline has passed.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) = 0;
  // Called with `lock` already released; the system clock never returns from it.
  virtual void park() = 0;
};

// The real clock: system time, steady clock, sleeps of 60 s while parked.
SupervisionClock& system_supervision_clock();
