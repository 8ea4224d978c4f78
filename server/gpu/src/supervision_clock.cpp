/*
 * Backs the SupervisionClock interface with the real system clocks and sleeps, through one
 * stateless instance shared by the whole process.
 */
#include "kavro/gpu/supervision_clock.h"

#include <thread>

namespace {

class SystemSupervisionClock final : public SupervisionClock {
 public:
  int64_t wall_seconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  TimePoint steady_now() override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) override {
    // False covers a spurious wakeup as well as a notify, so the caller must recheck its
    // condition.
    return cv.wait_until(lock, deadline) == std::cv_status::timeout;
  }
  void park() override {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
};

}  // namespace

SupervisionClock& system_supervision_clock() {
  static SystemSupervisionClock clock;
  return clock;
}
