#include "kavro/base/async_task.h"

#include <cerrno>
#include <exception>
#include <new>

#include "kavro/base/logger.h"

namespace kavro {

AsyncTask::AsyncTask(std::function<int()> fn)
    : future_(promise_.get_future()), fn_(std::move(fn)), thread_(&AsyncTask::thread_main, this) {}

AsyncTask::~AsyncTask() {
  if (thread_.joinable()) thread_.join();
}

// An exception leaving a thread would end the whole process; it ends only
// this task, as a failure its waiter sees.
void AsyncTask::thread_main() {
  int result = -EIO;
  try {
    result = fn_();
  } catch (const std::bad_alloc&) {
    logger()->error("Parallel task failed: out of memory");
    result = -ENOMEM;
  } catch (const std::exception& e) {
    logger()->error("Parallel task failed: {}", e.what());
  } catch (...) {
    logger()->error("Parallel task failed: unknown exception");
  }
  promise_.set_value(result);
}

int AsyncTask::wait() {
  int result = future_.get();
  thread_.join();
  return result;
}

}  // namespace kavro
