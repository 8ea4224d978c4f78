/*
 * Checks the manual clock's reported time and its timed waits and sleeps without real delays, and
 * the system clock against the standard one. In the threaded tests a second thread blocks on the
 * clock while the test thread first calls await_waiters and then moves the time. That order
 * matters: if time moved before the wait had begun, the wait would be measured from the later time
 * and the join would hang.
 */
#include "kavro/base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kavro {
namespace {

using std::chrono::milliseconds;

TEST(ManualClock, ReportsTheEpochItIsSetTo) {
  auto clock = ManualClock::at_epoch(1700000000);
  EXPECT_EQ(clock->epoch_seconds(), 1700000000u);
  // 1999 ms is one whole second and 999 ms more; epoch_seconds drops the fraction, which gives
  // 1700000001.
  clock->advance(milliseconds(1999));
  EXPECT_EQ(clock->epoch_seconds(), 1700000001u);
  clock->set_epoch(5);
  EXPECT_EQ(clock->epoch_seconds(), 5u);
}

TEST(ManualClock, TimedWaitEndsOnlyWhenTheClockPassesTheDeadline) {
  auto clock = ManualClock::at_epoch(100);
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> returned{false};
  // Starts as true so that the false of a timed-out wait is seen to come from wait_for.
  bool result = true;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    result = clock->wait_for(lock, cv, milliseconds(500), [] { return false; });
    returned = true;
  });
  clock->await_waiters(1);
  // One millisecond short of the 500 ms deadline; the next step of 1 ms reaches it exactly, and
  // that already ends the wait.
  clock->advance(milliseconds(499));
  EXPECT_FALSE(returned.load());
  clock->advance(milliseconds(1));
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(result);
  EXPECT_EQ(clock->waiters(), 0u);
}

TEST(ManualClock, TimedWaitEndsWhenSignalledWithoutTimeMoving) {
  auto clock = ManualClock::at_epoch(100);
  std::mutex mutex;
  std::condition_variable cv;
  bool kicked = false;
  bool result = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    result = clock->wait_for(lock, cv, milliseconds(500), [&] { return kicked; });
  });
  clock->await_waiters(1);
  {
    // The flag changes under the waiter's mutex, so the change cannot slip in between its
    // predicate check and its blocking.
    std::scoped_lock lock(mutex);
    kicked = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(clock->epoch_seconds(), 100u);
}

TEST(ManualClock, SleepEndsWhenTheClockIsMoved) {
  auto clock = ManualClock::at_epoch(0);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock->sleep_for(milliseconds(1000));
    woke = true;
  });
  clock->await_waiters(1);
  clock->advance(milliseconds(999));
  EXPECT_FALSE(woke.load());
  clock->advance(milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(ManualClock, RepeatedSleepsFollowOneMoveEach) {
  // A waiter stops counting as soon as the clock passes its deadline, so a test
  // can wait for the next sleep to begin before it moves the clock again.
  auto clock = ManualClock::at_epoch(0);
  std::thread sleeper([&] {
    for (int i = 0; i < 20; ++i) clock->sleep_for(milliseconds(1000));
  });
  for (int i = 0; i < 20; ++i) {
    clock->await_waiters(1);
    clock->advance(milliseconds(1000));
  }
  sleeper.join();
  EXPECT_EQ(clock->epoch_seconds(), 20u);
  EXPECT_EQ(clock->waiters(), 0u);
}

TEST(SystemClock, FollowsTheWallClock) {
  auto before = std::chrono::system_clock::now();
  auto now = system_clock()->now();
  EXPECT_GE(now, before);
  EXPECT_GT(system_clock()->epoch_seconds(), 1600000000u);
}

}  // namespace
}  // namespace kavro
