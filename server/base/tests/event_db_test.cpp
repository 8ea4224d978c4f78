/*
 * Runs KavroEventDB against real SQLite files in a temporary folder and checks its results, its
 * log lines and the rows it leaves. add_event looks a code up in the catalogue, logs the finished
 * sentence and stores the keys as JSON; list_events reads them back, filtered by time and
 * severity. A separate raw connection prepares old or damaged tables and inspects rows without the
 * class under test. Time comes from a manual clock, so epochs are exact. Opening also migrates a
 * legacy table and loads the catalogue, and a failure in either yields a null pointer.
 */
#include "kavro/base/event_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "kavro/base/async_task_group.h"
#include "kavro/base/process_state.h"
#include "kavro/base/testing/test_support.h"

namespace kavro {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Keys = KavroEventDB::Keys;

// A second connection to the same file, for fixtures and for looking at rows.
class RawDb {
 public:
  // sqlite3_open creates a missing file, so a test can lay down a legacy table before the database
  // class has run. A fatal ASSERT cannot be used in a constructor, hence EXPECT.
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  // A failing ASSERT returns from exec only; the calling test goes on with its next line.
  void exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  }
  // The rows of a query, each row's columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    // stmt stays null when the prepare fails; the check then skips the loop and the list comes
    // back empty.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite converts each column to text, so the integer 10 appears as "10", and hands back a
        // null pointer for an SQL NULL, which is shown as the word NULL.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(row);
    }
    // Has to happen before the connection closes, since sqlite3_close refuses while a statement is
    // open. Finalizing a null statement does nothing.
    sqlite3_finalize(stmt);
    return out;
  }
  // Adds rows to events_v2 in one transaction: epoch of row i is epochs[i].
  void add_events(const std::vector<uint64_t>& epochs, int severity = 10) {
    // Without an explicit transaction SQLite would commit each insert by itself, which is slow for
    // the 1005 rows of the default purge test. The rows bypass the clock and the catalogue, so
    // epochs can be chosen freely; ids follow insertion order, from 1 in a new table.
    exec("BEGIN;");
    for (uint64_t epoch : epochs)
      exec("INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (" +
           std::to_string(epoch) + ", " + std::to_string(severity) + ", 0, 10007, '{\"pd_id\":\"1\"}');");
    exec("COMMIT;");
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test its own folder, log capture and clock, as GoogleTest builds a new fixture object
// per test. Calling open_db again reopens the same file, which is how the tests play a second
// start. No localisation file exists unless a test writes one.
class EventDbTest : public ::testing::Test {
 protected:
  std::shared_ptr<KavroEventDB> open_db() { return KavroEventDB::open(db_path(), l10n_path(), clock_); }
  std::string db_path() const { return dir_.file("event.db"); }
  std::string l10n_path() const { return dir_.file("en-us.json"); }
  // The defaults set no time limit and a severity of 0, which lets every row through. A failed
  // listing is reported, but the helper still returns the ids of whatever records holds.
  std::vector<uint64_t> ids(KavroEventDB& db, uint64_t start = 0,
                            uint64_t end = std::numeric_limits<uint64_t>::max(), int32_t severity = 0) {
    std::vector<EventRecord> records;
    EXPECT_EQ(db.list_events(start, end, severity, records), 0);
    std::vector<uint64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the capture and the clock.
  TempDir dir_;
  LogCapture log_;
  std::shared_ptr<ManualClock> clock_ = ManualClock::at_epoch(1700000000);
};

TEST_F(EventDbTest, FreshDatabaseGetsTheEventsTable) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(log_.has("info Creating new events_v2 table ..."));
  EXPECT_TRUE(log_.has("info Created new events_v2 table"));
  EXPECT_TRUE(log_.has("debug No legacy table 'events' found"));
  EXPECT_TRUE(log_.has("info No L10N file found, using built-in EN-US"));
  EXPECT_EQ(db->event_catalogue().size(), 75u);
  EXPECT_EQ(db->count_events(), 0);

  RawDb raw(db_path());
  // SQLite keeps the text of the CREATE statement, so the comparison covers the double spaces too
  // and a changed column shows up here. AUTOINCREMENT means that the ids of purged rows are not
  // handed out again.
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master WHERE name='events_v2';"),
            std::vector<std::string>{
                "CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER "
                "UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT "
                "NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT)"});
}

TEST_F(EventDbTest, SecondStartNeitherCreatesNorMigrates) {
  // The returned pointer is a temporary that dies at the end of this statement, so the file is
  // opened afresh below.
  ASSERT_NE(open_db(), nullptr);
  // Takes over the "kavro_server" logger name, so lines of the second start land here and those of
  // the first stay out of the checks.
  LogCapture second;
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(second.text().find("Creating new"), std::string::npos);
  EXPECT_EQ(second.text().find("legacy"), std::string::npos);
}

TEST_F(EventDbTest, AddEventLogsTheSentenceAndStoresTheKeys) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(db->add_event(20027, {{"dg_id", "1"}}), 0);
  EXPECT_TRUE(log_.has("info DG1 CC has started."));
  clock_->set_epoch(1700000005);
  ASSERT_EQ(db->add_event(10001, {{"pd_id", "4"}, {"st_old", "online"}}), 0);
  // Code 10001 is critical and stored as 40, yet its log line carries the level error.
  EXPECT_TRUE(log_.has("error Physical Drive 4 state has transitioned from online to failed."));
  ASSERT_EQ(db->add_event(10010, {{"pd_id", "4"}}), 0);
  EXPECT_TRUE(log_.has("warning Physical Drive 4 has been hot removed."));

  RawDb raw(db_path());
  // The columns are id, epoch, severity, message_version, event_type and event_keys. The first row
  // has the starting epoch and the other two the one set afterwards, so the time is read at each
  // add and not once at opening.
  EXPECT_EQ(raw.rows("SELECT * FROM events_v2;"),
            (std::vector<std::string>{"1|1700000000|10|0|20027|{\"dg_id\":\"1\"}",
                                      "2|1700000005|40|0|10001|{\"pd_id\":\"4\",\"st_old\":\"online\"}",
                                      "3|1700000005|20|0|10010|{\"pd_id\":\"4\"}"}));

  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].id, 2u);
  EXPECT_EQ(records[1].epoch, 1700000005u);
  EXPECT_EQ(records[1].severity, 40u);
  EXPECT_EQ(records[1].message_version, 0u);
  EXPECT_EQ(records[1].event_type, 10001u);
  EXPECT_EQ(records[1].event_keys, (Keys{{"pd_id", "4"}, {"st_old", "online"}}));
}

TEST_F(EventDbTest, UnknownCodeIsLoggedAndNotStored) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  // A code missing from the catalogue has no severity or template to use, so the call returns -2
  // and the table stays empty.
  EXPECT_EQ(db->add_event(12345, {{"pd_id", "1"}}), -2);
  EXPECT_TRUE(log_.has("error Event type 12345 not found. Event will NOT be logged."));
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDbTest, HostileKeyTextsAreStoredAndListedUnchanged) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  // Covers quotes that would end an SQL string early, JSON escapes, a line break, a placeholder
  // inside a value, bytes beyond ASCII, and a key name with SQL in it. The template of 20009 needs
  // dg_id alone, but the other pairs must be stored all the same.
  const Keys keys = {{"dg_id", "1'); DROP TABLE events_v2; --"},
                     {"pd_id", "\"quoted\" \\back\\slash\\ 'apos' \n new line ${dg_id} \xc3\xa9"},
                     {"x'); DELETE FROM events_v2; --", "name too"}};
  ASSERT_EQ(db->add_event(20009, keys), 0);
  // A second add can only work if the table is still there, and the count of 2 at the end shows
  // that neither row was lost.
  ASSERT_EQ(db->add_event(20009, {{"dg_id", "2"}}), 0);
  EXPECT_TRUE(log_.has("info Drive Group 1'); DROP TABLE events_v2; -- has been created."));
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].event_keys, keys);
  EXPECT_EQ(db->count_events(), 2);
}

TEST_F(EventDbTest, ListingFiltersByTimeWindowAndLeastSeverity) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  // id: epoch, severity -> 1: 100 info, 2: 200 warning, 3: 200 critical, 4: 300 fatal, 5: 400 error-free info
  clock_->set_epoch(100);
  // Empty keys are accepted: the row is stored although the template's placeholders have no
  // values.
  db->add_event(10004, {});  // info
  clock_->set_epoch(200);
  db->add_event(10002, {});  // warning
  db->add_event(10003, {});  // critical
  clock_->set_epoch(300);
  db->add_event(20000, {});  // fatal
  clock_->set_epoch(400);
  db->add_event(10007, {});  // info
  const uint64_t MAX = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t start, end;
    int32_t severity;
    std::vector<uint64_t> ids;
  };
  // Both ends of the window are included: 200 to 200 finds ids 2 and 3, and 101 to 399 leaves out
  // the rows at 100 and 400. A start after the end gives an empty list, not an error. Severity is
  // a lower bound, so 30 finds the rows with 40 and 50 though no row has exactly 30.
  const std::vector<Case> cases = {
      {0, MAX, 0, {1, 2, 3, 4, 5}},  {0, 0, 0, {}},         {200, 300, 0, {2, 3, 4}}, {200, 200, 0, {2, 3}},
      {300, 200, 0, {}},             {0, MAX, 30, {3, 4}},  {0, MAX, 20, {2, 3, 4}},  {0, MAX, 50, {4}},
      {0, MAX, 60, {}},              {101, 399, 10, {2, 3, 4}}, {MAX, MAX, 0, {}},    {401, MAX, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(*db, c.start, c.end, c.severity), c.ids) << c.start << ".." << c.end << " sev " << c.severity;
}

TEST_F(EventDbTest, PurgeKeepsTheNewestRows) {
  struct Case {
    const char* name;
    std::vector<uint64_t> epochs;  // epoch of id 1, 2, ...
    int64_t epoch;
    int32_t entries;
    std::vector<uint64_t> kept;
  };
  const std::vector<uint64_t> rising = {10, 20, 30, 40, 50};
  // Rows older than epoch go first, then only the newest of the rest stay, as many as entries
  // says. With rising epochs, epoch 25 and 2 entries, ids 1 and 2 go first, and of 3, 4 and 5 the
  // last two stay. Newest means the highest epoch, with the higher id winning a tie: epochs 10,
  // 30, 30, 30, 20 keep ids 3 and 4. Zero entries empties the table; a negative number stands for
  // the default limit.
  const std::vector<Case> cases = {
      {"zero empties", rising, 0, 0, {}},
      {"zero empties whatever the epoch", rising, 35, 0, {}},
      {"keep two", rising, 0, 2, {4, 5}},
      {"newest by epoch, not by id", {50, 40, 30, 20, 10}, 0, 2, {1, 2}},
      {"equal epochs keep the higher ids", {10, 30, 30, 30, 20}, 0, 2, {3, 4}},
      {"older first, then at most five", rising, 25, 5, {3, 4, 5}},
      {"older first, then two", rising, 25, 2, {4, 5}},
      {"keep more than there are", rising, 0, 10, {1, 2, 3, 4, 5}},
      {"negative keeps the default", rising, 0, -7, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new file, because the kept lists count on ids starting at 1.
    TempDir dir;
    auto db = KavroEventDB::open(dir.file("event.db"), dir.file("none.json"), clock_);
    ASSERT_NE(db, nullptr);
    // The temporary connection closes at the end of this statement, so it holds no lock when the
    // purge starts.
    RawDb(dir.file("event.db")).add_events(c.epochs);
    ASSERT_EQ(db->purge_events(c.epoch, c.entries), 0);
    EXPECT_EQ(ids(*db), c.kept);
  }
}

TEST_F(EventDbTest, DefaultPurgeKeepsTheNewestThousand) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  // 1005 rows, epoch 1000 + id, except id 1003 which is the oldest of all.
  std::vector<uint64_t> epochs;
  for (uint64_t id = 1; id <= 1005; ++id) epochs.push_back(id == 1003 ? 5 : 1000 + id);
  RawDb(db_path()).add_events(epochs);
  EXPECT_EQ(db->count_events(), 1005);
  // With -1 the default of 1000 applies, so five of the 1005 rows must go. The five lowest epochs
  // are 5 and 1001 to 1004, which belong to id 1003 and ids 1 to 4.
  ASSERT_EQ(db->purge_events(0, -1), 0);
  auto kept = ids(*db);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front(), 5u);  // ids 1-4 and 1003 are gone
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 1003u), 0);
  EXPECT_EQ(kept.back(), 1005u);

  // With an epoch the older rows go first, then the newest 1000 of the rest stay.
  ASSERT_EQ(db->purge_events(1010, -1), 0);
  kept = ids(*db);
  // Epoch 1010 belongs to id 10, and that row stays: only epochs strictly below the limit are
  // removed. Ids 5 to 9 go, and 1000 - 5 = 995 rows remain, too few for the second step to remove
  // more.
  ASSERT_EQ(kept.size(), 995u);
  EXPECT_EQ(kept.front(), 10u);
}

TEST_F(EventDbTest, LegacyTableIsMigratedOnceAndLeftInPlace) {
  {
    // The inner scope closes this connection before the database class opens the file.
    RawDb raw(db_path());
    raw.exec(
        "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT, detail TEXT);");
    raw.exec("INSERT INTO events VALUES (1600000000, 20, 'pd', '3', 'plain detail');");
    // In SQL the doubled quote stands for one, so the stored detail begins with "it's". The braces
    // and ${dg_id} show that old text is carried over as it is and not expanded like a template.
    raw.exec("INSERT INTO events VALUES (1600000100, 40, 'dg', '0', 'it''s \"quoted\" \\ back\\slash {} ${dg_id}');");
  }
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(log_.has("info Migrating data from table events ..."));
  EXPECT_TRUE(log_.has("info Migration completed"));

  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].epoch, 1600000000u);
  EXPECT_EQ(records[0].severity, 20u);
  // A legacy row has no event code. It becomes code 0, kt.raid.legacy in the built-in catalogue,
  // and its three text columns turn into keys.
  EXPECT_EQ(records[0].event_type, 0u);
  EXPECT_EQ(records[0].message_version, 0u);
  EXPECT_EQ(records[0].event_keys, (Keys{{"component_type", "pd"}, {"component_id", "3"}, {"detail", "plain detail"}}));
  EXPECT_EQ(records[1].severity, 40u);
  EXPECT_EQ(records[1].event_keys.at("detail"), "it's \"quoted\" \\ back\\slash {} ${dg_id}");

  // Releases the first instance, so the next open is a true second start on a file that already
  // has events_v2.
  db.reset();
  LogCapture second;
  db = open_db();
  ASSERT_NE(db, nullptr);
  // A repeated migration would make this 4.
  EXPECT_EQ(db->count_events(), 2);
  EXPECT_EQ(second.text().find("Migrating"), std::string::npos);
  EXPECT_EQ(RawDb(db_path()).rows("SELECT count(*) FROM events;"), std::vector<std::string>{"2"});
}

TEST_F(EventDbTest, FailedMigrationLeavesNoTableSoTheNextStartRetries) {
  {
    RawDb raw(db_path());
    raw.exec(
        "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, component_id TEXT, detail TEXT);");
    raw.exec("INSERT INTO events VALUES (1600000000, 20, 'pd', '3', 'first');");
    // The bad row follows a good one, so a failure here must undo the whole migration: neither a
    // copied row nor the new table may remain.
    raw.exec("INSERT INTO events VALUES (NULL, 20, 'pd', '4', 'no time');");  // events_v2 needs an epoch
  }
  EXPECT_EQ(open_db(), nullptr);
  // Only the start of the line is matched, since SQLite words the rest of the message.
  EXPECT_NE(log_.text().find("error Failed to migrate event: NOT NULL constraint failed"), std::string::npos);
  EXPECT_NE(log_.text().find("error Failed to migrate data: "), std::string::npos);
  // If events_v2 stayed behind, the next start would take the migration as done and the old events
  // would not be copied.
  EXPECT_TRUE(RawDb(db_path()).rows("SELECT name FROM sqlite_master WHERE name='events_v2';").empty());

  RawDb(db_path()).exec("UPDATE events SET epoch = 1600000001 WHERE epoch IS NULL;");
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->count_events(), 2);
}

TEST_F(EventDbTest, LocalisationFileReplacesTheBuiltInCatalogue) {
  // The severity differs from the built-in info, and there are two message versions. Version 1 is
  // the higher and supplies the logged text, and the row is stored with severity 20 and
  // message_version 1.
  dir_.write("en-us.json", R"({"kt.raid.pd.created":{"code":10007,"severity":"warning","messages":)"
                           R"({"0":"old","1":"Drive ${pd_id} is new."}}})");
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(log_.text().find("No L10N file found"), std::string::npos);
  EXPECT_EQ(db->event_catalogue().size(), 1u);
  EXPECT_EQ(db->event_types().size(), 1u);
  EXPECT_EQ(db->add_event(20027, {{"dg_id", "1"}}), -2);  // nothing merged from the built-in text
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "9"}}), 0);
  EXPECT_TRUE(log_.has("warning Drive 9 is new."));
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, 20u);
  EXPECT_EQ(records[0].message_version, 1u);
}

TEST_F(EventDbTest, BrokenLocalisationFileLeavesNoDatabase) {
  dir_.write("en-us.json", R"({"kt.raid.pd.created":{"code":10007,)");
  // A file that is present but broken is not replaced by the built-in catalogue: the JSON stops
  // inside the entry, and open gives up.
  EXPECT_EQ(open_db(), nullptr);
  EXPECT_NE(log_.text().find("error Parsing L10N json file failed: "), std::string::npos);
}

TEST_F(EventDbTest, UnopenableDatabaseIsLogged) {
  // SQLite creates a missing file but not missing folders, so opening the file itself fails.
  auto db = KavroEventDB::open(dir_.file("no/such/folder/event.db"), l10n_path(), clock_);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(log_.has("error Failed to open event database: 14"));  // SQLITE_CANTOPEN
}

TEST_F(EventDbTest, RowWithBrokenKeysFailsTheListing) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  // A readable row is stored first, so the empty result below shows that a failed listing hands
  // out no partial list.
  db->add_event(10007, {{"pd_id", "1"}});
  RawDb(db_path()).exec(
      "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES (1, 10, 0, 1, 'nope');");
  std::vector<EventRecord> records;
  EXPECT_LT(db->list_events(0, std::numeric_limits<uint64_t>::max(), 0, records), 0);
  EXPECT_TRUE(records.empty());
  EXPECT_NE(log_.text().find("error Parse event keys failed: "), std::string::npos);
  EXPECT_NE(log_.text().find("error Failed to list events: "), std::string::npos);
}

TEST_F(EventDbTest, NonStringKeyMembersAreListedInCompactJson) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  RawDb(db_path()).exec(
      "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) VALUES "
      "(1, 10, 0, 1, '{\"n\": 5, \"l\": [1, 2], \"s\": \"t\"}');");
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, 10, 0, records), 0);
  ASSERT_EQ(records.size(), 1u);
  // Values that are not strings come back as their JSON text without spaces, so [1, 2] becomes
  // "[1,2]" and 5 becomes "5"; a string comes back without its quotes.
  EXPECT_EQ(records[0].event_keys, (Keys{{"n", "5"}, {"l", "[1,2]"}, {"s", "t"}}));
}

TEST_F(EventDbTest, EventsFromManyThreadsAllArrive) {
  auto db = open_db();
  ASSERT_NE(db, nullptr);
  AsyncTaskGroup group;
  // Each task copies t, since the loop variable changes while tasks run. A task stops at its first
  // failing add and returns that code, so an error shows in wait_all and a silently lost row in
  // the count of 8 * 10 = 80.
  for (int t = 0; t < 8; ++t)
    group.add([&db, t] {
      for (int i = 0; i < 10; ++i)
        if (int rc = db->add_event(10007, {{"pd_id", std::to_string(t)}})) return rc;
      return 0;
    });
  EXPECT_EQ(group.wait_all(), 0);
  EXPECT_EQ(db->count_events(), 80);
}

TEST_F(EventDbTest, ProcessInstanceIsSharedAndReleasedByTheCleanUpList) {
  ShutdownCleaner cleaner;
  std::recursive_mutex mutex;
  // Both objects are locals whose addresses become visible to the whole process, so they have to
  // be withdrawn again before the test returns.
  publish_process_state(&cleaner, &mutex);
  auto first = KavroEventDB::instance(db_path(), l10n_path());
  ASSERT_NE(first, nullptr);
  // While an instance exists, the path of a later call is ignored and the same object comes back.
  EXPECT_EQ(KavroEventDB::instance(dir_.file("other.db"), l10n_path()), first);
  // Watches the instance without keeping it alive. Once first is dropped, the test holds no
  // reference of its own, and run_all has to release the one that is left.
  std::weak_ptr<KavroEventDB> weak = first;
  first.reset();
  cleaner.run_all();
  EXPECT_TRUE(weak.expired());
  publish_process_state(nullptr, nullptr);
  // A new instance can be made after the clean-up, even with no cleaner published. With no list to
  // release it, reset_instance does so by hand; otherwise it would outlive the test and its
  // folder.
  auto again = KavroEventDB::instance(db_path(), l10n_path());
  ASSERT_NE(again, nullptr);
  KavroEventDB::reset_instance();
}

}  // namespace
}  // namespace kavro
