/*
 * Gives the program its time in two forms: one that passes straight through to the system clock
 * and real waits, and one whose time stands still until set_epoch or advance moves it. Waiters on
 * the manual clock register a deadline in manual time and sleep; a move drops the deadlines it has
 * reached, then wakes the sleepers, which compare the time again. The time, the waiter table and
 * the condition variables share mutex_, and add_waiter, remove_waiter and set_locked need the
 * caller to hold it.
 */
#include "kavro/base/clock.h"

#include <thread>

namespace kavro {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                std::chrono::milliseconds timeout, const std::function<bool()>& pred) override {
    return cv.wait_for(lock, timeout, pred);
  }

  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// A waiter of a manual clock re-checks at this real-time interval as well, which
// covers a move of the clock between its check and its wait on the caller's
// condition variable (the clock cannot take the caller's mutex to close that gap).
constexpr std::chrono::milliseconds MANUAL_RECHECK{2};

}  // namespace

uint64_t Clock::epoch_seconds() const {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // A time before the epoch is clamped, so -5 s gives 0 instead of wrapping to a huge unsigned
  // value.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(time_point start) : now_(start) {}

std::shared_ptr<ManualClock> ManualClock::at_epoch(uint64_t seconds) {
  return std::make_shared<ManualClock>(time_point{std::chrono::seconds(seconds)});
}

Clock::time_point ManualClock::now() const {
  std::scoped_lock lock(mutex_);
  return now_;
}

// A deadline already reached gets an id but no table entry, so waiters() does not count it and
// remove_waiter later erases nothing. The notify makes await_waiters count again.
uint64_t ManualClock::add_waiter(time_point deadline, std::condition_variable* cv) {
  uint64_t id = next_waiter_id_++;
  if (deadline > now_) waiters_[id] = Waiter{deadline, cv};
  if (cv) waiting_cvs_.insert(cv);
  changed_.notify_all();
  return id;
}

void ManualClock::remove_waiter(uint64_t id) {
  waiters_.erase(id);
  changed_.notify_all();
}

bool ManualClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  time_point deadline;
  uint64_t id;
  {
    // Released before the loop, because now() locks mutex_ itself on each round.
    std::scoped_lock own(mutex_);
    deadline = now_ + timeout;
    id = add_waiter(deadline, &cv);
  }
  while (!pred() && now() < deadline) cv.wait_for(lock, MANUAL_RECHECK);
  {
    std::scoped_lock own(mutex_);
    remove_waiter(id);
    waiting_cvs_.erase(waiting_cvs_.find(&cv));
  }
  // Evaluated once more, so a condition met just as the deadline passes still counts as success.
  return pred();
}

void ManualClock::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock own(mutex_);
  time_point deadline = now_ + duration;
  uint64_t id = add_waiter(deadline, nullptr);
  changed_.wait(own, [&] { return now_ >= deadline; });
  remove_waiter(id);
}

void ManualClock::set_locked(time_point t) {
  now_ = t;
  // Waiters whose deadline has come stop counting now, before they even wake.
  for (auto it = waiters_.begin(); it != waiters_.end();)
    it = it->second.deadline <= now_ ? waiters_.erase(it) : std::next(it);
  changed_.notify_all();
  // Notifying under mutex_ keeps each pointer valid: a waiter has to take mutex_ to withdraw its
  // condition variable before wait_for returns.
  for (auto* cv : waiting_cvs_) cv->notify_all();
}

void ManualClock::set_epoch(uint64_t seconds) {
  std::scoped_lock own(mutex_);
  set_locked(time_point{std::chrono::seconds(seconds)});
}

void ManualClock::advance(std::chrono::milliseconds duration) {
  std::scoped_lock own(mutex_);
  set_locked(now_ + duration);
}

size_t ManualClock::waiters() const {
  std::scoped_lock own(mutex_);
  return waiters_.size();
}

void ManualClock::await_waiters(size_t count) {
  std::unique_lock own(mutex_);
  changed_.wait(own, [&] { return waiters_.size() >= count; });
}

}  // namespace kavro
