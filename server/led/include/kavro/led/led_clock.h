#pragma once
// LedClock: the time source of the LED lighter thread. sleep_until returns when
// the clock reaches the deadline or when a stop is requested, whichever comes
// first. SteadyLedClock is the real one; tests inject a clock they advance.
#include <chrono>
#include <stop_token>

namespace kavro::led {

class LedClock {
 public:
  virtual ~LedClock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) = 0;
};

class SteadyLedClock : public LedClock {
 public:
  std::chrono::nanoseconds now() override;
  void sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) override;
};

}  // namespace kavro::led
