/*
 * Prints dots from a worker thread that blocks in the pacer between two dots; stopping the pacer
 * wakes that wait at once, so the join after it does not sit out the interval.
 */
#include "internal/subcmd/progress_dots.h"

#include <ostream>

namespace kavroctl::subcmd {

namespace {

class IntervalPacer : public DotPacer {
 public:
  explicit IntervalPacer(std::chrono::milliseconds interval) : interval_(interval) {}

  bool next() override {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value: false after a full interval without a stop, so a dot
    // is due. A stop made before the wait is seen too.
    return !cv_.wait_for(lock, interval_, [this] { return stopped_; });
  }
  void stop() override {
    {
      std::scoped_lock lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace

DotPacerFactory interval_pacer(std::chrono::milliseconds interval) {
  return [interval] { return std::make_unique<IntervalPacer>(interval); };
}

ProgressDots::ProgressDots(std::ostream& out, bool quiet, const DotPacerFactory& pacer) : out_(out) {
  if (quiet || !pacer) return;
  pacer_ = pacer();
  if (!pacer_) return;
  thread_ = std::thread([this] {
    while (pacer_->next()) out_ << "." << std::flush;
  });
}

ProgressDots::~ProgressDots() { stop(); }

void ProgressDots::stop() {
  if (!pacer_) return;
  // Pacer first, then join: the other way round the join would wait for a loop that nothing ends.
  pacer_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kavroctl::subcmd
