#include "kavro/base/async_task_group.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro {
namespace {

struct ResultCase {
  const char* name;
  std::vector<int> results;
  int expected;
};

class AsyncTaskGroupResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(AsyncTaskGroupResult, ZeroOrLastNonZeroInAddingOrder) {
  AsyncTaskGroup group;
  for (int r : GetParam().results) group.add([r] { return r; });
  EXPECT_EQ(group.wait_all(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Results, AsyncTaskGroupResult,
                         ::testing::Values(ResultCase{"NoTasks", {}, 0}, ResultCase{"AllZero", {0, 0}, 0},
                                           ResultCase{"LastNonZeroOfTwo", {3, 0, 7}, 7},
                                           ResultCase{"LastOfTwoFailures", {0, -5, 0, -19}, -19},
                                           ResultCase{"FailureBeforeSuccess", {-5, 0}, -5},
                                           ResultCase{"OneFailure", {-1}, -1}),
                         [](const ::testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

// A gate the tasks wait on; a generous real-time bound turns a hang into a failure.
class Gate {
 public:
  void open() {
    std::scoped_lock lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(AsyncTaskGroup, TasksRunInParallelFromTheirAdd) {
  // The first task can only finish once the last one has run: serial execution
  // would never get there.
  Gate last_ran;
  AsyncTaskGroup group;
  group.add([&] { return last_ran.wait() ? 0 : -110; });
  group.add([] { return 0; });
  group.add([&] {
    last_ran.open();
    return 0;
  });
  EXPECT_EQ(group.wait_all(), 0);
}

TEST(AsyncTaskGroup, ResultFollowsAddingOrderNotFinishingOrder) {
  // The second task fails and finishes first; the first fails afterwards. The
  // answer is the second's result: the last failure in adding order.
  Gate second_done;
  AsyncTaskGroup group;
  group.add([&] { return second_done.wait() ? -1 : -110; });
  group.add([&] {
    second_done.open();
    return -2;
  });
  EXPECT_EQ(group.wait_all(), -2);
}

TEST(AsyncTaskGroup, ReusableAfterWaitAll) {
  AsyncTaskGroup group;
  group.add([] { return -5; });
  EXPECT_EQ(group.wait_all(), -5);
  EXPECT_EQ(group.wait_all(), 0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) group.add([&] { return ++ran, 0; });
  EXPECT_EQ(group.wait_all(), 0);
  EXPECT_EQ(ran.load(), 8);
}

TEST(AsyncTask, WaitGivesTheResult) {
  AsyncTask task([] { return 42; });
  EXPECT_EQ(task.wait(), 42);
}

// A throwing task must not end the process: its exception is its failure, and
// the other tasks of the group still report as usual.
TEST(AsyncTaskGroup, ExceptionBecomesThatTasksFailure) {
  AsyncTaskGroup group;
  group.add([]() -> int { throw std::runtime_error("boom"); });
  group.add([] { return 0; });
  EXPECT_EQ(group.wait_all(), -EIO);

  group.add([] { return -19; });
  group.add([]() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(group.wait_all(), -ENOMEM);

  group.add([]() -> int { throw 7; });
  group.add([] { return -19; });
  EXPECT_EQ(group.wait_all(), -19);
}

}  // namespace
}  // namespace kavro
