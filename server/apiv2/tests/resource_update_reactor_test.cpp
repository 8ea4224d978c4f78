/*
 * Tests ResourceUpdateReactor with a real notifier and a fake writer, without a gRPC server. A
 * test announces kinds through the notifier, calls write_pending() itself and inspects what the
 * writer kept. The tests count on notify() having reached the reactor by the time it returns, so
 * they need no waits; only the last one uses a second thread.
 */
#include "kavro/apiv2/resource_update_reactor.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro/base/testing/test_support.h"
#include "kavro/base/testing/resource_change_testing.h"

namespace kavro::apiv2 {
namespace {

using namespace kavro::testing;

// A stream that keeps what is written to it, or refuses writes.
class FakeWriter : public grpc::ServerWriterInterface<kvapiv2::ResourceChangeInfo> {
 public:
  void SendInitialMetadata() override {}
  bool Write(const kvapiv2::ResourceChangeInfo& msg, grpc::WriteOptions) override {
    // Counted before the refusal, so a test can tell a write that was refused from one that was
    // never tried.
    ++attempts;
    if (fail) return false;
    messages.push_back(msg);
    return true;
  }
  // The qualified call is needed because this member hides the free function of the same name.
  Types types_of(size_t i) const { return kavro::testing::types_of(messages.at(i)); }
  std::vector<kvapiv2::ResourceChangeInfo> messages;
  int attempts = 0;
  bool fail = false;
};

struct ReactorCase {
  const char* name;
  std::vector<Types> announcements;
  Types expected;  // one message; empty: nothing written
};

class ReactorDrain : public ::testing::TestWithParam<ReactorCase> {};

TEST_P(ReactorDrain, GathersAnnouncementsIntoOneAscendingMessage) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  for (const Types& t : GetParam().announcements) notifier->notify(std::span<const kvapiv2::ResourceType>(t));
  // Having nothing to send also counts as success, so the empty cases expect true as well.
  EXPECT_TRUE(reactor.write_pending());
  if (GetParam().expected.empty()) {
    EXPECT_EQ(writer.attempts, 0);
  } else {
    ASSERT_EQ(writer.messages.size(), 1u);
    EXPECT_EQ(writer.types_of(0), GetParam().expected);
  }
}

// In UnsortedWithRepeats the values 8, 0 and then 2, 8, 0 merge to 0, 2, 8. The lambda makes each
// case's name part of the test name, so names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReactorDrain,
    ::testing::Values(
        ReactorCase{"NothingPending", {}, {}},
        ReactorCase{"PdThenPdDg", {{KAVRO_PD}, {KAVRO_PD, KAVRO_DG}}, {KAVRO_PD, KAVRO_DG}},
        ReactorCase{"AllFour", {{KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC}}, {KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC}},
        ReactorCase{"UnsortedWithRepeats", {{KAVRO_CC, KAVRO_PD}, {KAVRO_VD, KAVRO_CC, KAVRO_PD}},
                    {KAVRO_PD, KAVRO_VD, KAVRO_CC}},
        ReactorCase{"EmptyAnnouncement", {{}}, {}}),
    [](const ::testing::TestParamInfo<ReactorCase>& info) { return std::string(info.param.name); });

TEST(ResourceUpdateReactor, AllFourKindsOnTheWire) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  notifier->notify({KAVRO_CC, KAVRO_VD, KAVRO_DG, KAVRO_PD});
  ASSERT_TRUE(reactor.write_pending());
  // The length 6 is passed below because the expected bytes contain a zero, at which a plain C
  // string would end after two bytes.
  ASSERT_EQ(writer.messages.size(), 1u);
  // Field 1, packed: tag 0x0a, length 4, values 0, 1, 2, 8.
  EXPECT_EQ(writer.messages[0].SerializeAsString(), std::string("\x0a\x04\x00\x01\x02\x08", 6));
}

TEST(ResourceUpdateReactor, EachDrainTakesOnlyWhatCameSinceTheLast) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  notifier->notify({KAVRO_DG});
  ASSERT_TRUE(reactor.write_pending());
  EXPECT_TRUE(reactor.write_pending());  // nothing new
  notifier->notify({KAVRO_CC});
  ASSERT_TRUE(reactor.write_pending());
  ASSERT_EQ(writer.messages.size(), 2u);
  EXPECT_EQ(writer.types_of(0), Types{KAVRO_DG});
  EXPECT_EQ(writer.types_of(1), Types{KAVRO_CC});
}

TEST(ResourceUpdateReactor, FailedWriteReportsFalseAndDropsItsKinds) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  writer.fail = true;
  // write_pending() empties the pending set before it writes, so a refused message is not put
  // back. The second call finds nothing and returns true without touching the writer, even though
  // it would accept again.
  notifier->notify({KAVRO_PD});
  EXPECT_FALSE(reactor.write_pending());
  writer.fail = false;
  EXPECT_TRUE(reactor.write_pending());
  EXPECT_EQ(writer.attempts, 1) << "the dropped kinds must not be sent again";
}

TEST(ResourceUpdateReactor, StartsEmptyAndMissesEarlierAnnouncements) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  notifier->notify({KAVRO_PD});
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  EXPECT_TRUE(reactor.write_pending());
  EXPECT_EQ(writer.attempts, 0);
}

TEST(ResourceUpdateReactor, TwoStreamsEachReceiveEveryAnnouncementWhileBothRegistered) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter w1, w2;
  ResourceUpdateReactor r1(&w1, notifier);
  // Sent between the two registrations, so only r1 gathers VD. Its later PD joins the same
  // undrained set, which gives PD, VD in one message.
  notifier->notify({KAVRO_VD});
  ResourceUpdateReactor r2(&w2, notifier);
  notifier->notify({KAVRO_PD});
  ASSERT_TRUE(r1.write_pending());
  ASSERT_TRUE(r2.write_pending());
  ASSERT_EQ(w1.messages.size(), 1u);
  ASSERT_EQ(w2.messages.size(), 1u);
  EXPECT_EQ(w1.types_of(0), (Types{KAVRO_PD, KAVRO_VD}));
  EXPECT_EQ(w2.types_of(0), Types{KAVRO_PD});
}

TEST(ResourceUpdateReactor, UndefinedValueFailsTheDrain) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  FakeWriter writer;
  ResourceUpdateReactor reactor(&writer, notifier);
  // The reactor stores any value unchecked, so notify() passes. The check comes in
  // write_pending(), which throws while building the message, before the writer is called.
  notifier->notify({static_cast<kvapiv2::ResourceType>(9)});
  try {
    reactor.write_pending();
    FAIL() << "expected invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown ResourceType.");
  }
  EXPECT_EQ(writer.attempts, 0);
}

TEST(ResourceUpdateReactor, RegistersForItsLifeAndKeepsTheNotifierAlive) {
  kavro::testing::LogCapture log;
  // Watches the notifier's lifetime without owning it.
  std::weak_ptr<ResourceUpdateNotifier> weak;
  FakeWriter writer;
  {
    auto notifier = std::make_shared<ResourceUpdateNotifier>();
    weak = notifier;
    auto reactor = std::make_unique<ResourceUpdateReactor>(&writer, notifier);
    EXPECT_EQ(notifier->listener_count(), 1u);
    // From here the reactor holds the last lasting reference; the lock() below lends one only for
    // its own statement.
    notifier.reset();
    ASSERT_FALSE(weak.expired()) << "the reactor shares ownership";
    EXPECT_EQ(weak.lock()->listener_count(), 1u);
    // The destructor removes the listener first and then gives up its reference, which destroys
    // the notifier.
    reactor.reset();
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(log.has("debug [ResourceUpdateNotifier] Listener added."));
  EXPECT_TRUE(log.has("debug [ResourceUpdateNotifier] Listener removed."));
}

TEST(ResourceUpdateReactor, StreamEndingDuringAnnouncementsNeitherDeadlocksNorHearsLater) {
  auto notifier = std::make_shared<ResourceUpdateNotifier>();
  std::atomic<bool> stop{false};
  // Announces without pause so that registration, draining and removal in the loop below all run
  // against notify() on another thread.
  std::thread announcer([&] {
    while (!stop.load()) notifier->notify({KAVRO_PD, KAVRO_DG, KAVRO_VD, KAVRO_CC});
  });
  // Keep to EXPECT in this loop: a failing ASSERT would return with the announcer still joinable,
  // and destroying such a thread terminates the process.
  for (int i = 0; i < 2000; ++i) {
    // Outlives the reactor's block, so the messages can be counted after the reactor has gone.
    FakeWriter writer;
    {
      ResourceUpdateReactor reactor(&writer, notifier);
      EXPECT_TRUE(reactor.write_pending());
    }
    // One drain writes at most one message, and none if no announcement arrived in the reactor's
    // short life.
    EXPECT_LE(writer.messages.size(), 1u);
  }
  stop.store(true);
  announcer.join();
  EXPECT_EQ(notifier->listener_count(), 0u);
}

}  // namespace
}  // namespace kavro::apiv2
