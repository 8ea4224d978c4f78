#pragma once
// AsyncTask: runs one int-returning function on a thread of its own, started
// when the task is built. The result travels through a promise/future pair;
// the function reports failures through its result; an exception that escapes
// it is logged and becomes the task's result (-ENOMEM for an allocation
// failure, else -EIO). wait() collects the result and joins the thread; it is
// called once.

#include <functional>
#include <future>
#include <thread>

namespace kavro {

class AsyncTask {
 public:
  explicit AsyncTask(std::function<int()> fn);
  // Joins a thread nobody waited for, so a forgotten wait cannot abort the process.
  ~AsyncTask();
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  // Waits for the result and joins the thread.
  int wait();

 private:
  void thread_main();

  std::promise<int> promise_;
  std::future<int> future_;
  std::function<int()> fn_;
  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace kavro
