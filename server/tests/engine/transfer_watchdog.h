// Bounds the VD transfers of a test in real time, so that a test fails instead
// of hanging when the engine does not serve a command.
//
// Every transfer holds a Ticket while it is in flight. When one has been in
// flight longer than the bound, the watchdog moves the emulation clock past the
// driver's I/O time-out, which ends every waiting transfer with an error, and
// remembers that it did (fired()); the test then fails on that. Its thread
// sleeps until the earliest deadline of what is in flight, never polls.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace kavro::engine_testing {

class TransferWatchdog {
 public:
  explicit TransferWatchdog(std::chrono::milliseconds bound);
  ~TransferWatchdog();
  TransferWatchdog(const TransferWatchdog&) = delete;
  TransferWatchdog& operator=(const TransferWatchdog&) = delete;

  class Ticket {
   public:
    Ticket(TransferWatchdog& dog, std::uint64_t id) : dog_(&dog), id_(id) {}
    Ticket(Ticket&& other) noexcept : dog_(other.dog_), id_(other.id_) { other.dog_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (dog_) dog_->leave(id_);
    }

   private:
    TransferWatchdog* dog_;
    std::uint64_t id_;
  };

  Ticket enter();
  // How many times a transfer outlived the bound.
  int fired() const;

 private:
  void leave(std::uint64_t id);
  void run();

  const std::chrono::milliseconds bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> in_flight_;  // id -> deadline
  std::uint64_t next_id_ = 0;
  int fired_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kavro::engine_testing
