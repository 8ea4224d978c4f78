// Waits for something an emulated device's thread does on its own: a condition,
// never a fixed sleep; gives up after 20 s of real time so a fault fails the
// test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}
