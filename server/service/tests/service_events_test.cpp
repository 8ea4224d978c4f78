// The event methods over gRPC: listing by window and severity, purging, and the
// catalogue (also while the service is inactive).
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "kavro/base/event_db.h"
#include "kavro/base/testing/test_support.h"
#include "kavro/server/cc_manager.h"
#include "kavro/server/service_fixture.h"
#include "inactive_service.h"
#include "kavro/storage/kavro_config.h"

namespace kavro::server::testing {
namespace {

// Events are written straight into a database driven by a manual clock, then listed, purged and
// looked up through the gRPC stub. Set-up swaps that database into the running service, so time
// stamps are exact multiples of ten seconds after T0 and windows can be checked to the second.
// Most expectations rest on store_four(), which must run on an empty table with the clock at T0.
// The last tests take away the active state or the database itself and check which methods still
// answer. ALL serves as an open upper end for a window.
constexpr uint64_t T0 = 1767578400;
constexpr uint64_t ALL = std::numeric_limits<uint64_t>::max();

// Members are destroyed in reverse order, so the service ends before the clock and the temporary
// directory that its event database uses.
class EventMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.init_result(), 0);
    // A database of its own whose time stamps follow the test's clock.
    auto db = KavroEventDB::open(dir.file("event.db"), dir.file("none.json"), clock);
    ASSERT_TRUE(db);
    // Replaces the database the service opened at start-up, so listings hold nothing but what a
    // test stores.
    f.service().hold().set_events(db);
  }
  // Dereferences without a check, so it needs a database in place. It must not be called after
  // set_events(nullptr).
  KavroEventDB& db() { return *f.service().events(); }

  // One event of each severity, ten seconds apart: info, warning, critical, fatal.
  kavro::testing::LogCapture log;
  kavro::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = ManualClock::at_epoch(T0);
  ServiceFixture f;

  // The clock moves on after each insert, so the stamps are T0, T0 + 10, T0 + 20 and T0 + 30, and
  // the clock ends at T0 + 40.
  void store_four() {
    const std::pair<uint64_t, const char*> events[] = {
        {10007, "pd_id"}, {10000, "pd_id"}, {10001, "pd_id"}, {20000, "dg_id"}};
    for (const auto& [code, key] : events) {
      ASSERT_EQ(db().add_event(code, {{key, "3"}, {"st_old", "online"}}), 0);
      clock->advance(std::chrono::seconds(10));
    }
  }
  // Returns the event codes in the order the service sent them, so comparisons check order as well
  // as content. The four stored codes all differ, so each identifies one event.
  std::vector<uint64_t> listed(uint64_t start, uint64_t end, kvapi::EventSeverity severity, grpc::Status* status = nullptr) {
    grpc::ClientContext ctx;
    kvapi::EventListRequest req;
    req.set_starttime(start);
    req.set_endtime(end);
    req.set_severity(severity);
    kvapi::EventListReply reply;
    auto st = f.stub().EventList(&ctx, req, &reply);
    if (status) *status = st;
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::vector<uint64_t> codes;
    for (const auto& e : reply.event_list()) codes.push_back(e.event_type());
    return codes;
  }
  grpc::Status purge(int64_t epoch, int32_t entries) {
    grpc::ClientContext ctx;
    kvapi::EventDeleteRequest req;
    req.set_epoch(epoch);
    req.set_entries(entries);
    kvapi::Void reply;
    return f.stub().EventDelete(&ctx, req, &reply);
  }
};

TEST_F(EventMethods, ListSelectsByWindowAndSeverity) {
  store_four();
  struct Case {
    const char* what;
    uint64_t start, end;
    kvapi::EventSeverity severity;
    std::vector<uint64_t> want;
  } cases[] = {
      {"everything", 0, ALL, kvapi::EVS_ALL, {10007, 10000, 10001, 20000}},
      {"no fields set: epoch 0 only", 0, 0, kvapi::EVS_ALL, {}},
      {"window, both ends inside", T0 + 10, T0 + 20, kvapi::EVS_ALL, {10000, 10001}},
      {"errors and worse", 0, ALL, kvapi::EVS_ERROR, {10001, 20000}},
      {"warnings and worse", 0, ALL, kvapi::EVS_WARN, {10000, 10001, 20000}},
      {"start after end", T0 + 30, T0, kvapi::EVS_ALL, {}},
  };
  // Both ends of a window count: T0 + 10 to T0 + 20 gives the second and third events. Severity is
  // a lower limit, not an exact match: none of the four has severity error, yet EVS_ERROR returns
  // the critical and the fatal one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listed(c.start, c.end, c.severity), c.want);
  }
}

TEST_F(EventMethods, ListedEventCarriesItsRecord) {
  store_four();
  grpc::ClientContext ctx;
  kvapi::EventListRequest req;
  // Equal start and end select a single second, here that of the third event stored. Its id is 3
  // because the database is new and ids count from 1.
  req.set_starttime(T0 + 20);
  req.set_endtime(T0 + 20);
  kvapi::EventListReply reply;
  ASSERT_TRUE(f.stub().EventList(&ctx, req, &reply).ok());
  ASSERT_EQ(reply.event_list_size(), 1);
  const auto& e = reply.event_list(0);
  EXPECT_EQ(e.id(), 3u);
  EXPECT_EQ(e.epoch(), T0 + 20);
  EXPECT_EQ(e.severity(), kvapi::EVS_CRITICAL);
  EXPECT_EQ(e.event_type(), 10001u);
  EXPECT_EQ(e.message_version(), 0u);
  ASSERT_EQ(e.event_keys_size(), 2);
  EXPECT_EQ(e.event_keys().at("pd_id"), "3");
  EXPECT_EQ(e.event_keys().at("st_old"), "online");
}

TEST_F(EventMethods, DeleteKeepsWhatItIsAskedToKeep) {
  struct Case {
    const char* what;
    int64_t epoch;
    int32_t entries;
    std::vector<uint64_t> left;
  } cases[] = {
      {"entries 0 empties the table", static_cast<int64_t>(T0 + 25), 0, {}},
      {"only an epoch also removes all", static_cast<int64_t>(T0), 0, {}},
      {"newest two", 0, 2, {10001, 20000}},
      {"older than the epoch, then the newest 1000", static_cast<int64_t>(T0 + 15), -1, {10001, 20000}},
      {"default keep of 1000", 0, -1, {10007, 10000, 10001, 20000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty table, and the clock goes back to T0. Without the reset,
    // later cases would store events past the epochs they are purged by.
    ASSERT_EQ(db().purge_events(0, 0), 0);
    clock->set_epoch(T0);
    store_four();
    auto st = purge(c.epoch, c.entries);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // With epoch T0 + 15 and entries -1, the events at T0 and T0 + 10 go and two remain, well
    // under the keep of 1000. With entries 0, the epoch does not matter: even the event at T0 +
    // 30, later than T0 + 25, is removed.
    EXPECT_EQ(listed(0, ALL, kvapi::EVS_ALL), c.left);
  }
}

TEST_F(EventMethods, CatalogueHasEveryBuiltInEntry) {
  grpc::ClientContext ctx;
  kvapi::EventJsonReply reply;
  ASSERT_TRUE(f.stub().EventJson(&ctx, kvapi::EventJsonRequest(), &reply).ok());
  // Adding or dropping a built-in entry changes this count, which the inactive-service test
  // repeats.
  EXPECT_EQ(reply.eventjson_map_size(), 75);
  for (const auto& [key, entity] : reply.eventjson_map()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key.rfind("kt.raid.", 0), 0u);
    EXPECT_EQ(entity.messages_size(), 1);
    EXPECT_EQ(entity.messages().count("0"), 1u);
  }
  const auto& failed = reply.eventjson_map().at("kt.raid.pd.state_failed");
  EXPECT_EQ(failed.code(), 10001u);
  EXPECT_EQ(failed.severity(), "critical");
  // The catalogue returns the template with its placeholders unfilled. Their names, pd_id and
  // st_old, are the keys a listed event carries in event_keys.
  EXPECT_EQ(failed.messages().at("0"), "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed.");
}

TEST_F(EventMethods, InactiveServiceStillGivesTheCatalogue) {
  InactiveService inactive(f.service());
  grpc::ClientContext ctx;
  kvapi::EventJsonReply reply;
  EXPECT_TRUE(f.stub().EventJson(&ctx, kvapi::EventJsonRequest(), &reply).ok());
  EXPECT_EQ(reply.eventjson_map_size(), 75);

  // The first context has been used for a call, so the second call needs a new one.
  grpc::ClientContext list_ctx;
  kvapi::EventListReply list;
  auto st = f.stub().EventList(&list_ctx, kvapi::EventListRequest(), &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "Service not activated");
  EXPECT_EQ(purge(0, 0).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(EventMethods, MissingEventDatabaseIsAnErrorNotACrash) {
  // The service stays active here, so the answers differ from those of an inactive one: the
  // catalogue reports UNAVAILABLE with its own message, while listing and purging report INTERNAL
  // and also log an error.
  f.service().hold().set_events(nullptr);
  grpc::ClientContext ctx;
  kvapi::EventJsonReply reply;
  auto st = f.stub().EventJson(&ctx, kvapi::EventJsonRequest(), &reply);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "Event DB not available");
  EXPECT_EQ(reply.eventjson_map_size(), 0);

  grpc::ClientContext list_ctx;
  kvapi::EventListReply list;
  st = f.stub().EventList(&list_ctx, kvapi::EventListRequest(), &list);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Failed to retrieve events from Event DB");
  EXPECT_TRUE(log.has("error Failed to retrieve events from Event DB"));

  st = purge(0, 0);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Failed to purge events from Event DB");
  EXPECT_TRUE(log.has("error Failed to purge events from Event DB"));
}

}  // namespace
}  // namespace kavro::server::testing
