#pragma once
// ShutdownCleaner: a list of clean-up functions that run newest first.
//
// Start-up steps add their undo as they succeed; the list is then either run
// (run_all() or destruction) or dismissed, and is empty afterwards either way.
// One non-recursive mutex guards the list and is held while the clean-ups run,
// so a clean-up must never touch the list that is running it.

#include <functional>
#include <list>
#include <mutex>

namespace kavro {

class ShutdownCleaner {
 public:
  using Cleanup = std::function<void()>;

  ShutdownCleaner() = default;
  ~ShutdownCleaner();
  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

  // Puts the clean-up at the front: it runs before every clean-up added earlier.
  void add(Cleanup cleanup);
  // Calls every clean-up, newest first, then empties the list. An empty function
  // raises std::bad_function_call and leaves the list as it was.
  void run_all();
  // Empties the list without calling anything.
  void dismiss();

 private:
  std::mutex mutex_;
  std::list<Cleanup> cleanups_;  // newest at the front
};

}  // namespace kavro
