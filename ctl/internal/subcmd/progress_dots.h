// Progress dots of the long create calls: while a call is outstanding, a second
// thread prints "." (no line end) each time the pacer says a dot is due. stop()
// (or the destructor) ends the printing and waits for that thread, so nothing is
// written after it returns and the caller may print its results.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <thread>

namespace kavroctl::subcmd {

// Says when the next dot is due. next() blocks until then and returns true, or
// returns false once stop() was called; stop() may come from another thread.
class DotPacer {
 public:
  virtual ~DotPacer() = default;
  virtual bool next() = 0;
  virtual void stop() = 0;
};

using DotPacerFactory = std::function<std::unique_ptr<DotPacer>()>;

// One dot per interval of the steady clock.
DotPacerFactory interval_pacer(std::chrono::milliseconds interval);

class ProgressDots {
 public:
  // With `quiet` nothing is printed and no thread runs.
  ProgressDots(std::ostream& out, bool quiet, const DotPacerFactory& pacer);
  ~ProgressDots();
  ProgressDots(const ProgressDots&) = delete;
  ProgressDots& operator=(const ProgressDots&) = delete;

  void stop();

 private:
  std::ostream& out_;
  std::unique_ptr<DotPacer> pacer_;
  std::thread thread_;
};

}  // namespace kavroctl::subcmd
