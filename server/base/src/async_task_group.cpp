/*
 * Task threads start in add() and are joined in wait_all().
 */
#include "kavro/base/async_task_group.h"

namespace kavro {

void AsyncTaskGroup::add(std::function<int()> fn) {
  std::scoped_lock lock(mutex_);
  tasks_.push_back(std::make_unique<AsyncTask>(std::move(fn)));
}

int AsyncTaskGroup::wait_all() {
  std::scoped_lock lock(mutex_);
  int result = 0;
  for (auto& task : tasks_) {
    int value = task->wait();
    // Results -5, 0, -12, 0 give -12.
    if (value != 0) result = value;
  }
  // Spent tasks must go, as wait() works once per task.
  tasks_.clear();
  return result;
}

}  // namespace kavro
