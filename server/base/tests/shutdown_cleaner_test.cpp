#include "kavro/base/shutdown_cleaner.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(ShutdownCleaner, RunsNewestFirstAndOnlyOnce) {
  std::string order;
  ShutdownCleaner cleaner;
  cleaner.add([&] { order += "A"; });
  cleaner.add([&] { order += "B"; });
  cleaner.add([&] { order += "C"; });
  cleaner.run_all();
  EXPECT_EQ(order, "CBA");
  cleaner.run_all();
  EXPECT_EQ(order, "CBA");
  // Empty after a run, it can be filled again.
  cleaner.add([&] { order += "D"; });
  cleaner.run_all();
  EXPECT_EQ(order, "CBAD");
}

TEST(ShutdownCleaner, DestructionRunsWhatIsLeft) {
  std::string order;
  {
    ShutdownCleaner cleaner;
    cleaner.add([&] { order += "A"; });
    cleaner.add([&] { order += "B"; });
  }
  EXPECT_EQ(order, "BA");
}

TEST(ShutdownCleaner, DismissRunsNothingThenOrLater) {
  int calls = 0;
  {
    ShutdownCleaner cleaner;
    cleaner.add([&] { ++calls; });
    cleaner.dismiss();
    cleaner.run_all();
  }
  EXPECT_EQ(calls, 0);
}

TEST(ShutdownCleaner, EmptyCleanupRaisesAndKeepsTheList) {
  int calls = 0;
  ShutdownCleaner cleaner;
  cleaner.add(ShutdownCleaner::Cleanup());
  cleaner.add([&] { ++calls; });
  EXPECT_THROW(cleaner.run_all(), std::bad_function_call);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(cleaner.run_all(), std::bad_function_call);  // still there
  EXPECT_EQ(calls, 2);
  cleaner.dismiss();
}

TEST(ShutdownCleaner, RollbackListRunsAnotherListFirstAdded) {
  // The rollback pattern of a service start: the first clean-up runs the service's
  // own list; steps add their undo; a failed start unwinds newest first.
  std::string order;
  ShutdownCleaner service;
  service.add([&] { order += "s"; });
  {
    ShutdownCleaner rollback;
    rollback.add([&] { service.run_all(); });
    rollback.add([&] { order += "1"; });
    rollback.add([&] { order += "2"; });
  }
  EXPECT_EQ(order, "21s");
}

}  // namespace
}  // namespace kavro
