/*
 * Reads the steady clock and sleeps on it; a stop request on the token ends the sleep early.
 */
#include "kavro/led/led_clock.h"

#include <condition_variable>
#include <mutex>

namespace kavro::led {

std::chrono::nanoseconds SteadyLedClock::now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void SteadyLedClock::sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wakeup goes back to waiting until the deadline or the
  // stop.
  cv.wait_until(lock, stop, std::chrono::steady_clock::time_point(deadline), [] { return false; });
}

}  // namespace kavro::led
