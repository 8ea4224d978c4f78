#pragma once
// KavroEventDB: the service's event log (SQLite "event.db", table events_v2)
// and its event catalogue.
//
// add_event() logs an event as a sentence and stores it as one row (epoch,
// severity, message version, code, key texts as a compact JSON object); the
// event methods list, count and purge rows. The catalogue (built in, or the
// localisation file when it can be read) is fixed at creation and read-only
// afterwards, so event_types()/event_catalogue() may be read from any thread.
// The object has no lock of its own: its one connection runs in SQLite's
// serialized mode. Every SQL value is passed as a bound parameter.
//
// One process instance exists (instance()), created under singleton_mutex()
// and released by the process clean-up list; open() builds an independent
// object over any file (tests, tools).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavro/base/clock.h"
#include "kavro/base/event_catalogue.h"

struct sqlite3;

namespace kavro {

inline constexpr const char* EVENTS_TABLE = "events_v2";
inline constexpr int32_t EVENT_KEEP_DEFAULT = 1000;

// One stored event as listed.
struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;
  uint32_t severity = 0;
  uint64_t message_version = 0;
  uint64_t event_type = 0;
  std::map<std::string, std::string> event_keys;
};

class KavroEventDB {
 public:
  using Keys = std::map<std::string, std::string>;

  // The process instance over "event.db" in the install folder's "conf" folder and
  // the localisation file "en-us.json" in its "l10n" folder.
  static std::shared_ptr<KavroEventDB> instance();
  // The process instance over `db_path` and `l10n_path`, created on the first call;
  // later calls return it whatever paths they name. Empty when it cannot be created
  // (the next call tries again).
  static std::shared_ptr<KavroEventDB> instance(const std::string& db_path, const std::string& l10n_path);
  // Drops the process instance (the process clean-up list does this at exit).
  static void reset_instance();

  // An independent database object; empty on failure (the cause is logged).
  static std::shared_ptr<KavroEventDB> open(const std::string& db_path, const std::string& l10n_path,
                                            std::shared_ptr<Clock> clock = system_clock());

  ~KavroEventDB();
  KavroEventDB(const KavroEventDB&) = delete;
  KavroEventDB& operator=(const KavroEventDB&) = delete;

  // 0 when stored; -2 when the catalogue lacks the code (logged, nothing stored);
  // otherwise the negated SQLite result code.
  int add_event(uint64_t code, const Keys& keys);
  // Rows with severity >= `severity` and start <= epoch <= end, in ascending id.
  // 0 or the negated SQLite result code; `out` is emptied first.
  int list_events(uint64_t start, uint64_t end, int32_t severity, std::vector<EventRecord>& out);
  // Number of rows, or the negated SQLite result code.
  int64_t count_events();
  // epoch > 0 first removes rows older than epoch; then entries < 0 keeps the newest
  // EVENT_KEEP_DEFAULT rows, 0 removes all, N > 0 keeps the newest N (newest by epoch,
  // then id). 0 or the negated SQLite result code.
  int purge_events(int64_t epoch, int32_t entries);

  const std::map<uint64_t, EventTypeInfo>& event_types() const { return catalogue_.event_types; }
  const std::map<std::string, kvapi::EventJsonEntity>& event_catalogue() const { return catalogue_.event_catalogue; }

 private:
  KavroEventDB(sqlite3* db, EventCatalogue catalogue, std::shared_ptr<Clock> clock);
  static int create_events_table(sqlite3* db);

  sqlite3* db_;
  EventCatalogue catalogue_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace kavro
