/*
 * Keeps a log of events in a SQLite table and answers queries on it. open prepares the connection,
 * creates the table if it is absent, copying in the rows of an older events table, and loads the
 * message catalogue; the process-wide instance is made through it. add_event looks a code up in
 * the catalogue, logs the expanded message and stores the keys rather than the text, and
 * list_events reads them back. Adding, listing, counting and purging hold the connection's mutex
 * through ConnectionLock, and Statement carries an error from prepare or bind on to step.
 */
#include "kavro/base/event_db.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "kavro/base/event_message.h"
#include "kavro/base/logger.h"
#include "kavro/base/process_state.h"
#include "kavro/os/file_util.h"
#include "kavro/os/install_paths.h"

namespace kavro {

namespace {

using nlohmann::json;

// list_events reads its SELECT * by position, so it depends on this column order: id 0, epoch 1,
// severity 2, message_version 3, event_type 4, event_keys 5.
const std::string CREATE_EVENTS_TABLE =
    std::string("CREATE TABLE IF NOT EXISTS ") + EVENTS_TABLE +
    " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT NULL,  severity    "
    "INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT "
    "NULL,  event_keys  TEXT);";
const std::string TABLE_EXISTS = "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?;";
const std::string INSERT_EVENT = std::string("INSERT INTO ") + EVENTS_TABLE +
                                 " (epoch, severity, message_version, event_type, event_keys) VALUES (?, ?, ?, ?, ?);";
const std::string SELECT_LEGACY = "SELECT epoch, severity, component_type, component_id, detail FROM events;";
// BETWEEN includes both ends, and a start above the end matches nothing. Without an ORDER BY the
// order of the rows is not guaranteed.
const std::string SELECT_EVENTS =
    std::string("SELECT * FROM ") + EVENTS_TABLE + " WHERE severity >= ? AND epoch BETWEEN ? AND ?;";
const std::string COUNT_EVENTS = std::string("SELECT COUNT(*) FROM ") + EVENTS_TABLE + ";";
const std::string PURGE_OLDER = std::string("DELETE FROM ") + EVENTS_TABLE + " WHERE epoch < ?;";
// The id breaks ties within one second: with LIMIT 2 and rows of id 1 at epoch 50 and ids 2, 3 and
// 4 at epoch 60, ids 4 and 3 stay.
const std::string PURGE_KEEP = std::string("DELETE FROM ") + EVENTS_TABLE + " WHERE id NOT IN (SELECT id FROM " +
                               EVENTS_TABLE + " ORDER BY epoch DESC, id DESC LIMIT ?);";
const std::string PURGE_ALL = std::string("DELETE FROM ") + EVENTS_TABLE + ";";

const char* const LEGACY_TABLE = "events";

// Holds the connection's own mutex across a statement and the read of its error
// text, so the text belongs to this caller's statement.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// Owns one prepared statement and keeps its first prepare or bind failure in rc_, so a caller can
// bind everything and check once, after step or run. A failed prepare leaves stmt_ null, which
// sqlite3_finalize accepts.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

  void bind_int64(int index, int64_t value) { keep(sqlite3_bind_int64(stmt_, index, value)); }
  // SQLite integers are signed: a larger value is bound as a real, which compares
  // with the stored integers by value, as a number written into the text would.
  void bind_u64(int index, uint64_t value) {
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      keep(sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(value)));
    else
      keep(sqlite3_bind_double(stmt_, index, static_cast<double>(value)));
  }
  void bind_text(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once; add_event and the migration pass a
    // temporary string that is gone before the statement runs.
    keep(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void bind_value(int index, sqlite3_value* value) { keep(sqlite3_bind_value(stmt_, index, value)); }

  // SQLITE_ROW, SQLITE_DONE or an error code (a failed bind comes out here).
  int step() {
    // After a failed bind the statement must not run, because SQLite treats an unbound parameter
    // as NULL.
    if (rc_ != SQLITE_OK) return rc_;
    int rc = sqlite3_step(stmt_);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? rc : (rc_ = rc);
  }
  int run() {
    int rc = step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

 private:
  // Later results must not hide the cause: after a failed prepare each bind on the null statement
  // fails too, with a less telling code.
  void keep(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
  }

  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// The text is fetched before its byte count, since the fetch may convert the value and change its
// length. The explicit count also keeps embedded zero bytes. SQL NULL gives an empty string.
std::string column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column)) : std::string();
}

// Answers the row count, or a negative SQLite code.
int64_t table_count(sqlite3* db, const char* table) {
  Statement stmt(db, TABLE_EXISTS);
  stmt.bind_text(1, table);
  int rc = stmt.step();
  // The count is of tables bearing this name, 0 when there is none, not of rows in the table.
  // Negating the error codes keeps them apart from a count.
  if (rc != SQLITE_ROW) return -(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
  return sqlite3_column_int64(stmt.get(), 0);
}

// Keys as one compact JSON object of strings, members in ascending name order.
// Text that is not valid UTF-8 cannot be JSON: such bytes become U+FFFD.
std::string keys_to_json(const std::map<std::string, std::string>& keys) {
  json object = json::object();
  for (const auto& [name, text] : keys) object[name] = text;
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Legacy rows carry no catalogue code, so they get message version 0 and event type 0, and their
// last three columns become keys: type 2, id 7 and detail x are stored as
// {"component_id":"7","component_type":"2","detail":"x"}. Rows already inserted when an error
// stops the loop are undone by the caller's rollback.
int migrate_legacy_rows(sqlite3* db) {
  Statement select(db, SELECT_LEGACY);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = select.get();
    std::map<std::string, std::string> keys{{"component_type", column_text(row, 2)},
                                            {"component_id", column_text(row, 3)},
                                            {"detail", column_text(row, 4)}};
    Statement insert(db, INSERT_EVENT);
    insert.bind_value(1, sqlite3_column_value(row, 0));
    insert.bind_value(2, sqlite3_column_value(row, 1));
    insert.bind_int64(3, 0);
    insert.bind_int64(4, 0);
    insert.bind_text(5, keys_to_json(keys));
    if (insert.run() != SQLITE_OK) {
      logger()->error("Failed to migrate event: {}", sqlite3_errmsg(db));
      return insert.rc();
    }
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

std::shared_ptr<KavroEventDB>& process_instance() {
  static std::shared_ptr<KavroEventDB> instance;
  return instance;
}

}  // namespace

// Takes ownership of db, which the destructor closes.
KavroEventDB::KavroEventDB(sqlite3* db, EventCatalogue catalogue, std::shared_ptr<Clock> clock)
    : db_(db), catalogue_(std::move(catalogue)), clock_(std::move(clock)) {}

KavroEventDB::~KavroEventDB() { sqlite3_close_v2(db_); }

std::shared_ptr<KavroEventDB> KavroEventDB::instance(const std::string& db_path, const std::string& l10n_path) {
  // The lock covers both the check and the creation, so two threads cannot each open the database.
  // The paths matter only to the call that creates the instance; later calls get the existing one
  // whatever they pass. A failed open leaves the pointer null, and the next call tries again.
  std::scoped_lock lock(singleton_mutex());
  auto& instance = process_instance();
  if (instance) return instance;
  instance = open(db_path, l10n_path);
  if (instance) add_process_cleanup([] { reset_instance(); });
  return instance;
}

std::shared_ptr<KavroEventDB> KavroEventDB::instance() {
  return instance(os::get_event_db_path(), os::get_l10n_path());
}

void KavroEventDB::reset_instance() {
  std::scoped_lock lock(singleton_mutex());
  process_instance().reset();
}

int KavroEventDB::create_events_table(sqlite3* db) {
  auto log = logger();
  // One transaction: a failed migration leaves no half-filled table behind, so the
  // next start tries again, and the copy does not pay a disk sync per row.
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  // Callers log the error before they call this, because the ROLLBACK replaces the connection's
  // error text.
  auto fail = [db](int rc) {
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return rc;
  };

  log->info("Creating new {} table ...", EVENTS_TABLE);
  if (sqlite3_exec(db, CREATE_EVENTS_TABLE.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::printf("Failed to create events_v2 table: %s\n", sqlite3_errmsg(db));
    std::fflush(stdout);
    return fail(-EIO);
  }
  log->info("Created new {} table", EVENTS_TABLE);

  int64_t legacy = table_count(db, LEGACY_TABLE);
  if (legacy < 0) {
    log->error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
    return fail(-EIO);
  }
  if (legacy == 0) {
    log->debug("No legacy table 'events' found");
  } else {
    log->info("Migrating data from table events ...");
    if (migrate_legacy_rows(db) != SQLITE_OK) {
      log->error("Failed to migrate data: {}", sqlite3_errmsg(db));
      return fail(-EIO);
    }
    log->info("Migration completed");
  }
  if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    log->error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return fail(-EIO);
  }
  return 0;
}

std::shared_ptr<KavroEventDB> KavroEventDB::open(const std::string& db_path, const std::string& l10n_path,
                                                 std::shared_ptr<Clock> clock) {
  auto log = logger();
  std::string catalogue_text = builtin_event_catalogue;

  sqlite3* db = nullptr;
  // SQLITE_OPEN_FULLMUTEX puts the connection in serialized mode, which gives it the mutex that
  // ConnectionLock enters.
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    log->error("Failed to open event database: {}", rc);
    // A failed open can still leave a handle that has to be released; closing a null one does
    // nothing.
    sqlite3_close_v2(db);
    return nullptr;
  }

  int64_t count = table_count(db, EVENTS_TABLE);
  if (count < 0) {
    log->error("Table check failed: {}", sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // The absence of the new table is what triggers the migration, so legacy rows are copied once,
  // in the run that creates it.
  if (count == 0 && create_events_table(db) != 0) {
    sqlite3_close_v2(db);
    return nullptr;
  }

  std::string l10n_text;
  // Only a failed read falls back to the built-in text; a file that can be read but does not parse
  // makes the open fail below.
  if (os::read_file(l10n_path, l10n_text, false) == 0)
    catalogue_text = std::move(l10n_text);
  else
    log->info("No L10N file found, using built-in EN-US");

  EventCatalogue catalogue;
  std::string error;
  if (parse_event_catalogue(catalogue_text, catalogue, error) != 0) {
    log->error("Parsing L10N json file failed: {}", error);
    sqlite3_close_v2(db);
    return nullptr;
  }
  return std::shared_ptr<KavroEventDB>(new KavroEventDB(db, std::move(catalogue), std::move(clock)));
}

int KavroEventDB::add_event(uint64_t code, const Keys& keys) {
  auto log = logger();
  auto type = catalogue_.event_types.find(code);
  if (type == catalogue_.event_types.end()) {
    log->error("Event type {} not found. Event will NOT be logged.", code);
    return -ENOENT;
  }
  const EventTypeInfo& info = type->second;
  std::string message = expand_event_message(info.message, keys);
  switch (info.severity) {
    case kvapi::EVS_INFO: log->info("{}", message); break;
    case kvapi::EVS_WARN: log->warn("{}", message); break;
    case kvapi::EVS_ERROR:
    case kvapi::EVS_CRITICAL:
    case kvapi::EVS_FATAL: log->error("{}", message); break;
    default: log->debug("{}", message); break;
  }

  // Declared before the Statement, so the statement is finalized first and the mutex is still held
  // when the error text is read.
  ConnectionLock lock(db_);
  Statement insert(db_, INSERT_EVENT);
  insert.bind_u64(1, clock_->epoch_seconds());
  insert.bind_int64(2, info.severity);
  insert.bind_u64(3, info.message_version);
  insert.bind_u64(4, code);
  insert.bind_text(5, keys_to_json(keys));
  if (insert.run() != SQLITE_OK) {
    log->error("Failed to insert event: {}", sqlite3_errmsg(db_));
    return -insert.rc();
  }
  return 0;
}

// All or nothing: an error at any row, even just in its stored keys, empties out and returns a
// negated SQLite code.
int KavroEventDB::list_events(uint64_t start, uint64_t end, int32_t severity, std::vector<EventRecord>& out) {
  auto log = logger();
  out.clear();
  ConnectionLock lock(db_);
  Statement select(db_, SELECT_EVENTS);
  select.bind_int64(1, severity);
  select.bind_u64(2, start);
  select.bind_u64(3, end);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    sqlite3_stmt* row = select.get();
    EventRecord record;
    record.id = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
    record.epoch = static_cast<uint64_t>(sqlite3_column_int64(row, 1));
    record.severity = static_cast<uint32_t>(sqlite3_column_int64(row, 2));
    record.message_version = static_cast<uint64_t>(sqlite3_column_int64(row, 3));
    record.event_type = static_cast<uint64_t>(sqlite3_column_int64(row, 4));
    try {
      if (sqlite3_column_type(row, 5) == SQLITE_NULL) throw std::invalid_argument("no event keys");
      json keys = json::parse(column_text(row, 5));
      if (!keys.is_object()) throw std::invalid_argument("event keys are not a JSON object");
      // A value that is not a string is kept as its JSON text, so {"n":5} gives n the string "5".
      for (const auto& [name, value] : keys.items())
        record.event_keys[name] = value.is_string() ? value.get<std::string>() : value.dump();
    } catch (const std::exception& e) {
      log->error("Parse event keys failed: {}", e.what());
      log->error("Failed to list events: {}", sqlite3_errstr(SQLITE_ABORT));
      out.clear();
      return -SQLITE_ABORT;
    }
    out.push_back(std::move(record));
  }
  if (rc != SQLITE_DONE) {
    log->error("Failed to list events: {}", sqlite3_errmsg(db_));
    out.clear();
    return -rc;
  }
  return 0;
}

int64_t KavroEventDB::count_events() {
  ConnectionLock lock(db_);
  Statement count(db_, COUNT_EVENTS);
  int rc = count.step();
  if (rc != SQLITE_ROW) {
    logger()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
  }
  return sqlite3_column_int64(count.get(), 0);
}

// Two limits apply in turn: an epoch above 0 removes the rows older than it, then only the newest
// rows up to the entry count stay. With epoch 100 and 2 entries, rows at 90, 110, 120 and 130 end
// as 120 and 130. Each DELETE commits by itself, so a failure in the second leaves the first one's
// removals in place.
int KavroEventDB::purge_events(int64_t epoch, int32_t entries) {
  ConnectionLock lock(db_);
  auto failed = [this](int rc) {
    logger()->error("Failed to purge events: {}", sqlite3_errmsg(db_));
    return -rc;
  };
  if (epoch > 0) {
    Statement older(db_, PURGE_OLDER);
    older.bind_int64(1, epoch);
    if (older.run() != SQLITE_OK) return failed(older.rc());
  }
  // Zero is a real request and deletes everything, while a negative count selects the default. It
  // must not reach LIMIT as it is, where SQLite takes a negative number as no limit.
  int32_t keep = entries < 0 ? EVENT_KEEP_DEFAULT : entries;
  if (keep > 0) {
    Statement purge(db_, PURGE_KEEP);
    purge.bind_int64(1, keep);
    if (purge.run() != SQLITE_OK) return failed(purge.rc());
  } else {
    Statement purge(db_, PURGE_ALL);
    if (purge.run() != SQLITE_OK) return failed(purge.rc());
  }
  return 0;
}

}  // namespace kavro
