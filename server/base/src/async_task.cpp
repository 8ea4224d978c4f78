#include "kavro/base/async_task.h"

namespace kavro {

AsyncTask::AsyncTask(std::function<int()> fn)
    : future_(promise_.get_future()), fn_(std::move(fn)), thread_(&AsyncTask::thread_main, this) {}

AsyncTask::~AsyncTask() {
  if (thread_.joinable()) thread_.join();
}

void AsyncTask::thread_main() { promise_.set_value(fn_()); }

int AsyncTask::wait() {
  int result = future_.get();
  thread_.join();
  return result;
}

}  // namespace kavro
