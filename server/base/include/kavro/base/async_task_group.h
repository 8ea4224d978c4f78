#pragma once
// AsyncTaskGroup: one AsyncTask per added function, all running in parallel.
//
// wait_all() waits for every task in the order they were added and answers 0
// when all returned 0, else the result of the LAST task (in adding order) that
// did not return 0. The group mutex is held for the whole of wait_all(), so an
// add() from another thread waits for it; a task must never add to its own
// group. The group is empty and reusable after wait_all().

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kavro/base/async_task.h"

namespace kavro {

class AsyncTaskGroup {
 public:
  AsyncTaskGroup() = default;
  AsyncTaskGroup(const AsyncTaskGroup&) = delete;
  AsyncTaskGroup& operator=(const AsyncTaskGroup&) = delete;

  // The task is running when add() returns.
  void add(std::function<int()> fn);
  int wait_all();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<AsyncTask>> tasks_;  // in adding order
};

}  // namespace kavro
