/*
 * One thread and the callers of enter() share the map of deadlines under mu_: tickets add and
 * erase entries, and run() sleeps towards the smallest one. When that passes, it moves the
 * emulation clock and counts the firing.
 */
#include "transfer_watchdog.h"

#include "kavro/emu/driver/emu_driver.h"
#include "kavro/emu/emu_clock.h"

namespace kavro::engine_testing {

TransferWatchdog::TransferWatchdog(std::chrono::milliseconds bound) : bound_(bound) {
  thread_ = std::thread([this] { run(); });
}

TransferWatchdog::~TransferWatchdog() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TransferWatchdog::Ticket TransferWatchdog::enter() {
  std::scoped_lock lock(mu_);
  const std::uint64_t id = next_id_++;
  in_flight_[id] = std::chrono::steady_clock::now() + bound_;
  // An idle run() waits with no time limit, so it must be woken here; leave() need not notify,
  // since a stale wake-up only recomputes the minimum.
  cv_.notify_all();
  return Ticket(*this, id);
}

int TransferWatchdog::fired() const {
  std::scoped_lock lock(mu_);
  return fired_;
}

void TransferWatchdog::leave(std::uint64_t id) {
  std::scoped_lock lock(mu_);
  in_flight_.erase(id);
}

void TransferWatchdog::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (in_flight_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto earliest = in_flight_.begin()->second;
    for (const auto& [id, deadline] : in_flight_) earliest = std::min(earliest, deadline);
    if (std::chrono::steady_clock::now() < earliest) {
      cv_.wait_until(lock, earliest);
      continue;
    }
    // Every overdue transfer gets a fresh bound: one advance ends them all.
    for (auto& [id, deadline] : in_flight_) deadline = std::chrono::steady_clock::now() + bound_;
    ++fired_;
    // Transfers ended by the advance go on to leave(), which takes mu_.
    lock.unlock();
    emu::clock::advance(emu::DRIVER_IO_TIMEOUT + std::chrono::seconds(1));
    lock.lock();
  }
}

}  // namespace kavro::engine_testing
