/*
 * Checks how ResourceUpdateNotifier keeps its listeners and passes announcements on. Listeners are
 * registered by pointer and stay owned by the tests; notify hands the list of types to those
 * registered at that moment, and RecordingListener stores each list for comparison. The tests look
 * at the results right after notify, so they rely on the calls being made before it returns. The
 * notifier behind instance() is shared, while the other tests build their own. The last test sets
 * an announcing thread against repeated adding and removing.
 */
#include "kavro/base/resource_update_notifier.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/base/testing/resource_change_testing.h"

namespace kavro {
namespace {

using namespace kavro::testing;

// Counts matches that do not overlap, moving on by the whole length after each hit. The search
// text must not be empty, or the position would never advance and the loop would not end. Callers
// include the final \n so that a longer line with the same beginning is not counted.
int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++n;
  return n;
}

TEST(ResourceUpdateNotifier, HandsTheListUnchangedToEveryListener) {
  ResourceUpdateNotifier notifier;
  RecordingListener a, b;
  notifier.add_listener(&a);
  notifier.add_listener(&b);
  // Order and repeats are the caller's; the notifier neither sorts nor merges.
  notifier.notify({KAVRO_VD, KAVRO_PD, KAVRO_PD});
  notifier.notify({KAVRO_CC});
  const std::vector<Types> expected = {{KAVRO_VD, KAVRO_PD, KAVRO_PD}, {KAVRO_CC}};
  EXPECT_EQ(a.calls(), expected);
  EXPECT_EQ(b.calls(), expected);
}

TEST(ResourceUpdateNotifier, SpanFormReachesListenersToo) {
  ResourceUpdateNotifier notifier;
  RecordingListener a;
  notifier.add_listener(&a);
  const Types runtime_list = {KAVRO_PD, KAVRO_DG};
  notifier.notify(std::span<const kvapiv2::ResourceType>(runtime_list));
  ASSERT_EQ(a.calls().size(), 1u);
  EXPECT_EQ(a.calls()[0], runtime_list);
}

TEST(ResourceUpdateNotifier, NotifyWithoutListenersDoesNothing) {
  ResourceUpdateNotifier notifier;
  notifier.notify({KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC});
  EXPECT_EQ(notifier.listener_count(), 0u);
}

TEST(ResourceUpdateNotifier, AddingTwiceKeepsOneEntryAndOneRemovalUnregisters) {
  kavro::testing::LogCapture log;
  ResourceUpdateNotifier notifier;
  RecordingListener a;
  notifier.add_listener(&a);
  notifier.add_listener(&a);
  EXPECT_EQ(notifier.listener_count(), 1u);
  // The second add is logged although it leaves the list as it was, so these lines count calls,
  // not entries.
  EXPECT_EQ(count_lines(log.text(), "debug [ResourceUpdateNotifier] Listener added.\n"), 2);

  notifier.notify({KAVRO_DG});
  EXPECT_EQ(a.calls().size(), 1u) << "one registration, one call";

  notifier.remove_listener(&a);
  EXPECT_EQ(notifier.listener_count(), 0u);
  EXPECT_TRUE(log.has("debug [ResourceUpdateNotifier] Listener removed."));
  notifier.notify({KAVRO_DG});
  EXPECT_EQ(a.calls().size(), 1u) << "no call after removal";
}

TEST(ResourceUpdateNotifier, RemovingAnAbsentListenerChangesNothing) {
  ResourceUpdateNotifier notifier;
  RecordingListener a, b;
  notifier.add_listener(&a);
  notifier.remove_listener(&b);
  EXPECT_EQ(notifier.listener_count(), 1u);
  notifier.notify({KAVRO_PD});
  EXPECT_EQ(a.calls().size(), 1u);
}

TEST(ResourceUpdateNotifier, AnnouncementBeforeRegistrationIsNotDelivered) {
  ResourceUpdateNotifier notifier;
  RecordingListener early, late;
  notifier.add_listener(&early);
  notifier.notify({KAVRO_PD});
  // Announcements are not stored for later listeners: this one misses KAVRO_PD, and its first call
  // carries KAVRO_DG.
  notifier.add_listener(&late);
  notifier.notify({KAVRO_DG});
  EXPECT_EQ(early.calls(), (std::vector<Types>{{KAVRO_PD}, {KAVRO_DG}}));
  EXPECT_EQ(late.calls(), (std::vector<Types>{{KAVRO_DG}}));
}

TEST(ResourceUpdateNotifier, DestructionDropsEveryListenerStillRegistered) {
  kavro::testing::LogCapture log;
  // Declared outside the block so that they outlive the notifier, which still holds pointers to
  // them when it is destroyed.
  RecordingListener a, b, c;
  {
    ResourceUpdateNotifier notifier;
    notifier.add_listener(&a);
    notifier.add_listener(&b);
    notifier.add_listener(&c);
  }
  EXPECT_EQ(count_lines(log.text(), "debug [ResourceUpdateNotifier] Listener removed.\n"), 3);
  EXPECT_TRUE(a.calls().empty());
}

TEST(ResourceUpdateNotifier, InstanceIsOneSharedNotifier) {
  std::shared_ptr<ResourceUpdateNotifier> first = ResourceUpdateNotifier::instance();
  std::shared_ptr<ResourceUpdateNotifier> second = ResourceUpdateNotifier::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  RecordingListener a;
  first->add_listener(&a);
  second->notify({KAVRO_VD});
  // The listener lives on this test's stack but the notifier is shared, so leaving it registered
  // would keep a pointer to a dead object.
  first->remove_listener(&a);
  EXPECT_EQ(a.calls(), (std::vector<Types>{{KAVRO_VD}}));
}

// A listener must never be called once its removal has returned, even while
// another thread keeps announcing.
class RemovalCheckingListener : public ResourceUpdateListener {
 public:
  // Runs on the announcing thread as well as on the test's own thread, which is why both members
  // are atomic. Calls made before removed is set are legitimate and are not counted.
  void on_resource_update(std::span<const kvapiv2::ResourceType>) override {
    if (removed.load()) late_calls.fetch_add(1);
  }
  std::atomic<bool> removed{false};
  std::atomic<int> late_calls{0};
};

// Each round uses a new listener that dies at the end of the round, so a late call would reach a
// destroyed object. The removed flag is set only once remove_listener has returned; a call that
// sees it set therefore came too late. The notify that follows guarantees one announcement after
// the removal in every round, however the other thread is scheduled.
TEST(ResourceUpdateNotifier, NoCallReachesAListenerAfterItsRemovalReturned) {
  ResourceUpdateNotifier notifier;
  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    while (!stop.load()) notifier.notify({KAVRO_PD, KAVRO_DG});
  });
  for (int i = 0; i < 2000; ++i) {
    RemovalCheckingListener listener;
    notifier.add_listener(&listener);
    notifier.remove_listener(&listener);
    listener.removed.store(true);
    notifier.notify({KAVRO_CC});
    EXPECT_EQ(listener.late_calls.load(), 0);
  }
  // The flag must be set before the join, or the announcer would loop for ever. The join must come
  // before the end of the test, because the thread uses notifier and stop by reference.
  stop.store(true);
  announcer.join();
  EXPECT_EQ(notifier.listener_count(), 0u);
}

}  // namespace
}  // namespace kavro
