#include "server/internal/persistence/store.h"

#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "server/internal/persistence/internal.h"
#include "server/internal/persistence/statements.h"

namespace tarvio::persistence {
namespace fs = std::filesystem;
using base::Json;
using base::Result;
using base::Status;

const base::Error ErrRowNotFound(base::ErrorKind::kNotFound, "sql: no rows in result set", "row_not_found");

namespace {

// Runs at every open, so each statement has to be harmless when repeated. IF NOT EXISTS leaves an
// existing table exactly as it is: a column added to this text would not reach older databases,
// which is why later columns go through AddColumns. SplitSQL cuts the script at every ";".
constexpr std::string_view kMainSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  serial TEXT NOT NULL,
  display TEXT NOT NULL,
  owns_display INTEGER NOT NULL DEFAULT 0,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  thinking TEXT,
  policy_json TEXT,
  status TEXT NOT NULL DEFAULT 'idle',
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_runs (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  prompt TEXT,
  seq_start INTEGER,
  seq_end INTEGER,
  started_at REAL NOT NULL,
  finished_at REAL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cost REAL NOT NULL DEFAULT 0,
  tool_calls INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS events (
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  ts REAL NOT NULL,
  run_id TEXT,
  actor TEXT NOT NULL,
  type TEXT NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY (conversation_id, seq)
);
CREATE TABLE IF NOT EXISTS artifacts (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  mime TEXT NOT NULL,
  path TEXT NOT NULL,
  meta TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  created_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS flow_runs (
  id TEXT PRIMARY KEY,
  flow TEXT NOT NULL,
  serial TEXT NOT NULL,
  trigger TEXT NOT NULL DEFAULT 'manual',
  status TEXT NOT NULL,
  params TEXT,
  started_at REAL NOT NULL,
  finished_at REAL,
  duration REAL,
  message TEXT,
  log TEXT,
  junit TEXT
);
CREATE INDEX IF NOT EXISTS idx_flow_runs ON flow_runs(flow, started_at);
CREATE TABLE IF NOT EXISTS flow_extractions (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  conversation_id TEXT,
  title TEXT,
  status TEXT NOT NULL,
  started_at REAL NOT NULL,
  finished_at REAL,
  error TEXT,
  result TEXT,
  dismissed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS flow_state (
  name TEXT PRIMARY KEY,
  status TEXT NOT NULL DEFAULT 'unverified',
  created_by TEXT NOT NULL DEFAULT 'person',
  source_run_id TEXT,
  source_steps TEXT,
  reason TEXT,
  created_at REAL,
  verified_at REAL,
  runs INTEGER NOT NULL DEFAULT 0,
  passes INTEGER NOT NULL DEFAULT 0,
  fails INTEGER NOT NULL DEFAULT 0,
  fail_streak INTEGER NOT NULL DEFAULT 0,
  steps_done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_runs_conv ON agent_runs(conversation_id, started_at);
CREATE INDEX IF NOT EXISTS idx_artifacts_conv ON artifacts(conversation_id);
CREATE INDEX IF NOT EXISTS idx_conversations_updated ON conversations(updated_at);
)sql";

// Runs after an old task_runs has been renamed away, because IF NOT EXISTS would otherwise keep
// the old shape. The UNIQUE pair allows one run per schedule and slot; SQLite treats NULLs as
// distinct there, so runs without a schedule are not limited.
constexpr std::string_view kTaskSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  goal TEXT NOT NULL,
  serial TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  thinking TEXT,
  allow_json TEXT NOT NULL,
  allow_all INTEGER NOT NULL DEFAULT 0,
  timeout_min INTEGER NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  schedule_json TEXT NOT NULL,
  max_failures INTEGER NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  paused_reason TEXT,
  fail_streak INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_schedules_task ON schedules(task_id);
CREATE TABLE IF NOT EXISTS task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT,
  schedule_id TEXT,
  slot_at REAL,
  trigger TEXT NOT NULL,
  status TEXT NOT NULL,
  conversation_id TEXT,
  started_at REAL NOT NULL,
  ran_at REAL,
  finished_at REAL,
  detail TEXT,
  sig TEXT,
  UNIQUE (schedule_id, slot_at)
);
CREATE INDEX IF NOT EXISTS idx_task_runs ON task_runs(task_id, started_at);
CREATE INDEX IF NOT EXISTS idx_task_runs_schedule ON task_runs(schedule_id, started_at);
CREATE TABLE IF NOT EXISTS scheduler_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Marks the trial runs made from a trial_sig column, in both migration paths.
constexpr const char* kMigratedTrialDetail = "迁移：这份定义以前在 Task 上记过试跑";

// Binds args to ?1..?N of a statement that has no bindings yet.
Status BindArgs(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Json>& args) {
  // Checked first because SQLite reads a parameter that was never bound as NULL, without any
  // error.
  int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return base::Fail(base::ErrorKind::kOther, fmt::format("sql: expected {} arguments, got {}", want, args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite counts parameters from 1, so args[0] goes to ?1.
    int index = static_cast<int>(i) + 1;
    const Json& v = args[i];
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        rc = sqlite3_bind_null(stmt, index);
        break;
      case Json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
        break;
      case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt, index, v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        uint64_t u = v.get<uint64_t>();
        // SQLite integers are signed 64-bit. A value from 9223372036854775808 up is bound as a
        // real, which may lose low digits but doesn't turn negative.
        if (u > static_cast<uint64_t>(INT64_MAX)) {
          rc = sqlite3_bind_double(stmt, index, static_cast<double>(u));
        } else {
          rc = sqlite3_bind_int64(stmt, index, static_cast<int64_t>(u));
        }
        break;
      }
      case Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt, index, v.get<double>());
        break;
      case Json::value_t::string: {
        const auto& text = v.get_ref<const std::string&>();
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the arguments need not
        // outlive the binding. The explicit size keeps embedded NUL bytes.
        rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Json::value_t::binary: {
        const auto& b = v.get_binary();
        rc = sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
      }
      case Json::value_t::object:
      case Json::value_t::array:
        // Nested values have no column type of their own. A caller dumps them to text first, as
        // SaveArtifact does with its metadata.
        return base::Fail(base::ErrorKind::kInvalidInput,
                          fmt::format("sql: unsupported value {} for argument {}", base::DumpJson(v), index));
    }
    if (rc != SQLITE_OK) return base::Fail(internal::DbError(db));
  }
  return base::Ok();
}

Status StepToEnd(sqlite3* db, sqlite3_stmt* stmt) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return base::Fail(internal::DbError(db));
  }
}

// A statement prepared for one call and finalised after it (the set-up and
// migration steps, which run once).
struct OneOff {
  sqlite3_stmt* stmt = nullptr;
  // Finalising a null statement does nothing, so this also holds when preparing failed.
  ~OneOff() { sqlite3_finalize(stmt); }
};

// Goes around the statement cache, and so does ExecOn: the set-up runs each text about once, while
// the tables are still changing. Callers have mu_ locked.
Result<std::vector<Record>> QueryOn(sqlite3* db, std::string_view sql, const std::vector<Json>& args) {
  if (!db) return base::Fail(internal::ClosedError());
  OneOff st;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.stmt, nullptr) != SQLITE_OK) {
    return base::Fail(internal::DbError(db));
  }
  if (auto bound = BindArgs(db, st.stmt, args); !bound) return base::Fail(bound.error());
  return internal::ReadMaps(db, st.stmt);
}

Status ExecOn(sqlite3* db, std::string_view sql, const std::vector<Json>& args) {
  if (!db) return base::Fail(internal::ClosedError());
  OneOff st;
  // Prepares just the first statement of the text, as no tail pointer is passed; ExecScript
  // therefore splits a script before it gets here.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.stmt, nullptr) != SQLITE_OK) {
    return base::Fail(internal::DbError(db));
  }
  if (auto bound = BindArgs(db, st.stmt, args); !bound) return base::Fail(bound.error());
  return StepToEnd(db, st.stmt);
}

// Leaves a kept statement reset when its call is done, so that it holds no
// read transaction open and no copy of the arguments.
struct ResetAfter {
  sqlite3_stmt* stmt;
  // Runs after the return value has been built, so an error message has already been read from the
  // connection by the time the reset happens.
  ~ResetAfter() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

Result<std::set<std::string>> TableNames(sqlite3* db) {
  auto rows = QueryOn(db, "SELECT name FROM sqlite_master WHERE type = 'table'", {});
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> names;
  for (const auto& r : *rows) names.insert(internal::TextOf(r, "name").value_or(""));
  return names;
}

Result<std::set<std::string>> TableColumns(sqlite3* db, std::string_view table) {
  auto rows = QueryOn(db, "SELECT name FROM pragma_table_info(?)", {Json(std::string(table))});
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> names;
  for (const auto& r : *rows) names.insert(internal::TextOf(r, "name").value_or(""));
  return names;
}

// Stops at the first failure and undoes nothing itself; what ran before stays unless the caller
// has a transaction open, as MigrateTaskSchema does.
Status ExecScript(sqlite3* db, std::string_view script) {
  for (const auto& stmt : internal::SplitSQL(script)) {
    if (auto st = ExecOn(db, stmt, {}); !st) return st;
  }
  return base::Ok();
}

// The fallback is for a column the row doesn't have. A column that is there but NULL comes back as
// null, so callers that need a value must check for that too.
Json ValueOr(const Record& row, const char* key, Json fallback = nullptr) {
  auto it = row.find(key);
  return it == row.end() ? fallback : *it;
}

}  // namespace

std::string NewID(std::string_view prefix) {
  std::string digits;
  // Six random bytes give 12 hex digits. Without them the clock's nanoseconds are used, and 12 is
  // then just a minimum width: present-day times take 16 digits.
  if (auto bytes = base::RandomBytes(6)) {
    digits = base::HexEncode(*bytes);
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    digits = fmt::format("{:012x}", static_cast<uint64_t>(ns));
  }
  return fmt::format("{}-{}", prefix, digits);
}

std::string SqliteFileURI(const std::string& absolute_path) {
  std::string path = absolute_path;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
               path[2] == '/';
  if (drive) path.insert(path.begin(), '/');
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == ':' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Takes ownership of db, which the destructor closes if Close has not done so.
Store::Store(sqlite3* db, std::string artifacts_dir, std::shared_ptr<base::Clock> clock)
    : db_(db),
      statements_(std::make_unique<internal::StatementCache>(db)),
      artifacts_dir_(std::move(artifacts_dir)),
      clock_(std::move(clock)) {}

Store::~Store() {
  // The statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while one of
  // them is not finalised.
  statements_.reset();
  if (db_) sqlite3_close(db_);
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return base::Fail(internal::ClosedError());
  statements_->Clear();
  int rc = sqlite3_close(db_);
  // On failure db_ is kept, so the error can be read from it and the store stays open with an
  // emptied cache.
  if (rc != SQLITE_OK) return base::Fail(internal::DbError(db_));
  db_ = nullptr;
  // A cache without a connection answers every Get with the closed error, so later queries fail
  // cleanly and need no check of their own. A second Close gets the same error.
  statements_ = std::make_unique<internal::StatementCache>(nullptr);
  return base::Ok();
}

double Store::Now() const { return base::UnixSeconds(clock_->Now()); }

// Needs mu_ held. All rows are copied into records before the statement is reset, so the result
// doesn't depend on the connection afterwards.
Result<std::vector<Record>> Store::QueryManyLocked(std::string_view sql, const std::vector<Json>& args) {
  auto stmt = statements_->Get(sql);
  if (!stmt) return base::Fail(stmt.error());
  // Placed before the binding, so that a failure halfway through the arguments also leaves the
  // kept statement clean for its next use.
  ResetAfter reset{*stmt};
  if (auto bound = BindArgs(db_, *stmt, args); !bound) return base::Fail(bound.error());
  return internal::ReadMaps(db_, *stmt);
}

Result<std::optional<Record>> Store::QueryOneLocked(std::string_view sql, const std::vector<Json>& args) {
  auto rows = QueryManyLocked(sql, args);
  if (!rows) return base::Fail(rows.error());
  // No row is a success with an empty optional, apart from a failed query. The whole result is
  // read even though the first row alone is kept, so a wide query should carry its own LIMIT.
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(std::move(rows->front()));
}

Status Store::ExecLocked(std::string_view sql, const std::vector<Json>& args) {
  auto stmt = statements_->Get(sql);
  if (!stmt) return base::Fail(stmt.error());
  ResetAfter reset{*stmt};
  if (auto bound = BindArgs(db_, *stmt, args); !bound) return base::Fail(bound.error());
  return StepToEnd(db_, *stmt);
}

// SQLite counts for the latest INSERT, UPDATE or DELETE on the connection, so this must be read
// under the same lock as the statement it is about.
int64_t Store::ChangesLocked() const { return db_ ? sqlite3_changes64(db_) : 0; }

Result<std::vector<Record>> Store::QueryMany(std::string_view sql, const std::vector<Json>& args) {
  std::lock_guard lock(mu_);
  return QueryManyLocked(sql, args);
}

Result<std::optional<Record>> Store::QueryOne(std::string_view sql, const std::vector<Json>& args) {
  std::lock_guard lock(mu_);
  return QueryOneLocked(sql, args);
}

Status Store::Exec(std::string_view sql, const std::vector<Json>& args) {
  std::lock_guard lock(mu_);
  return ExecLocked(sql, args);
}

Result<std::unique_ptr<Store::Tx>> Store::Tx::Begin(Store& store) {
  std::unique_lock lock(store.mu_);
  // IMMEDIATE takes the database's write lock now, so a clash with another connection shows up
  // here and not halfway through the work. If it fails, the mutex is released on return; otherwise
  // it moves into the Tx.
  if (auto st = store.ExecLocked("BEGIN IMMEDIATE", {}); !st) return base::Fail(st.error());
  return std::unique_ptr<Tx>(new Tx(store, std::move(lock)));
}

Store::Tx::~Tx() {
  // Covers every way out without a commit. The body runs before the members are destroyed, so the
  // rollback still happens under the lock that Begin handed over.
  if (!done_ && store_.db_) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<std::vector<Record>> Store::Tx::QueryMany(std::string_view sql, const std::vector<Json>& args) {
  return store_.QueryManyLocked(sql, args);
}

Result<std::optional<Record>> Store::Tx::QueryOne(std::string_view sql, const std::vector<Json>& args) {
  return store_.QueryOneLocked(sql, args);
}

Status Store::Tx::Exec(std::string_view sql, const std::vector<Json>& args) {
  return store_.ExecLocked(sql, args);
}

Status Store::Tx::Commit() {
  auto st = store_.ExecLocked("COMMIT", {});
  // Set after a successful COMMIT alone; when it fails, for example because the database is busy,
  // the destructor still rolls back.
  if (st) done_ = true;
  return st;
}

Result<std::shared_ptr<Store>> Open(const fs::path& database_path, const std::string& artifacts_dir,
                                    std::shared_ptr<base::Clock> clock) {
  std::error_code ec;
  fs::path absolute = fs::absolute(database_path, ec);
  if (ec) {
    return base::FailWrap(base::Error(base::ErrorKind::kOther, ec.message()),
                          "resolve database path: " + ec.message());
  }
  if (auto st = base::MakeDirs(absolute.parent_path()); !st) {
    return base::FailWrap(st.error(), "create database directory: " + st.error().message());
  }
  if (auto st = base::MakeDirs(artifacts_dir); !st) {
    return base::FailWrap(st.error(), "create artifacts directory: " + st.error().message());
  }
  sqlite3* db = nullptr;
  std::string uri = SqliteFileURI(absolute.string());
  // NOMUTEX turns off SQLite's own lock on the connection, which makes mu_ the one thing that
  // keeps threads apart: every use of db_ has to hold it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(uri.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and has to be closed.
    // The cause is read before that, and a null handle means that SQLite could not allocate one.
    base::Error cause = db ? internal::DbError(db) : base::Error(base::ErrorKind::kOther, "out of memory");
    sqlite3_close(db);
    return base::FailWrap(cause, "open SQLite database: " + cause.message());
  }
  auto store = std::make_shared<Store>(db, artifacts_dir, clock ? std::move(clock) : base::RealClock());
  if (auto st = store->Initialize(); !st) {
    (void)store->Close();
    return base::Fail(st.error());
  }
  return store;
}

Status Store::Initialize() {
  std::lock_guard lock(mu_);
  // With WAL, NORMAL syncs at checkpoints instead of at every commit: a
  // commit still survives a crash of the server, and the database stays
  // whole after a power cut, which may only take the last commits. An fsync
  // per commit cost more than storing the event itself, and an agent's
  // stream of updates waited on the disk.
  for (const char* pragma : {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL",
                             "PRAGMA synchronous=NORMAL"}) {
    // SQLite ignores foreign_keys inside a transaction and forgets it with the connection, so it
    // is set here, at each open. The busy timeout comes before the switch to WAL so that the
    // switch can already wait for up to 5 seconds.
    if (auto st = ExecOn(db_, pragma, {}); !st) {
      return base::FailWrap(st.error(), fmt::format("configure SQLite ({}): {}", pragma, st.error().message()));
    }
  }
  if (auto st = ExecScript(db_, kMainSchema); !st) {
    return base::FailWrap(st.error(), "create conversation schema: " + st.error().message());
  }
  if (auto st = MigrateTaskSchema(); !st) {
    return base::FailWrap(st.error(), "migrate task schema: " + st.error().message());
  }
  // Runs for new databases as well, since the CREATE TABLE texts don't have these columns. SQLite
  // adds a NOT NULL column only with a default that isn't NULL, which also fills the existing
  // rows.
  if (auto st = AddColumns("flow_runs", {{"engine", "TEXT NOT NULL DEFAULT 'maestro'"},
                                         {"steps", "TEXT"},
                                         {"shot", "TEXT"}});
      !st) {
    return st;
  }
  return AddColumns("conversations", {{"kind", "TEXT NOT NULL DEFAULT 'chat'"}, {"task_id", "TEXT"}});
}

// Callers hold mu_. Table and column names come only from the fixed lists
// above, never from outside input.
Status Store::AddColumns(std::string_view table,
                         const std::vector<std::pair<std::string, std::string>>& columns) {
  auto have = TableColumns(db_, table);
  if (!have) return base::FailWrap(have.error(), fmt::format("inspect {} columns: {}", table, have.error().message()));
  for (const auto& [name, declaration] : columns) {
    // Columns already there are passed over, so this can run at every open and can finish a list
    // that was interrupted midway.
    if (have->contains(name)) continue;
    if (auto st = ExecOn(db_, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, name, declaration), {}); !st) {
      return base::FailWrap(st.error(), fmt::format("add {}.{}: {}", table, name, st.error().message()));
    }
  }
  return base::Ok();
}

// Callers hold mu_. One transaction: a failure leaves the database as it was.
Status Store::MigrateTaskSchema() {
  if (auto st = ExecOn(db_, "BEGIN IMMEDIATE", {}); !st) return st;
  // Wrapped in a lambda so that each early return, and a failing COMMIT too, ends at the single
  // rollback below.
  auto body = [this]() -> Status {
    // Taken before kTaskSchema creates anything. The checks further down thus ask what the
    // database held on arrival: in a new one "tasks" is absent here, and its migration is skipped.
    auto tables = TableNames(db_);
    if (!tables) return base::Fail(tables.error());

    bool old_runs = false;
    if (tables->contains("task_runs")) {
      auto cols = TableColumns(db_, "task_runs");
      if (!cols) return base::Fail(cols.error());
      // The old shape is recognised by its lack of schedule_id.
      old_runs = !cols->contains("schedule_id");
    }
    if (old_runs) {
      if (auto st = ExecOn(db_, "ALTER TABLE task_runs RENAME TO task_runs_old", {}); !st) return st;
      // The index moves along with the renamed table and keeps its name, which would make CREATE
      // INDEX IF NOT EXISTS skip the one for the new table.
      if (auto st = ExecOn(db_, "DROP INDEX IF EXISTS idx_task_runs", {}); !st) return st;
    }

    if (auto st = ExecScript(db_, kTaskSchema); !st) return st;

    if (tables->contains("scheduled_tasks")) {
      auto rows = QueryOn(db_, "SELECT * FROM scheduled_tasks", {});
      if (!rows) return base::Fail(rows.error());
      // An old row is split into a task and a schedule that share its id. A row "t1" with a
      // trial_sig gives task "t1", schedule "t1" with task_id "t1", and trial run "trun-mig-t1".
      for (const auto& row : *rows) {
        Json allow_all = ValueOr(row, "allow_all");
        // The new column is NOT NULL, and its default doesn't apply when a NULL is passed
        // explicitly.
        if (allow_all.is_null()) allow_all = 0;
        if (auto st = ExecOn(db_,
                             "INSERT INTO tasks (id, name, goal, serial, provider, model, thinking, allow_json, "
                             "allow_all, timeout_min, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                             {ValueOr(row, "id"), ValueOr(row, "name"), ValueOr(row, "goal"),
                              ValueOr(row, "serial"), ValueOr(row, "provider"), ValueOr(row, "model"),
                              ValueOr(row, "thinking"), ValueOr(row, "allow_json"), allow_all,
                              ValueOr(row, "timeout_min"), ValueOr(row, "created_at"),
                              ValueOr(row, "updated_at")});
            !st) {
          return st;
        }
        Json sig = ValueOr(row, "trial_sig");
        // The trial run has no task_id; its sig is what ties it to a definition. An empty or
        // missing sig means there is no trial to carry over.
        if (sig.is_string() && !sig.get_ref<const std::string&>().empty()) {
          Json at = ValueOr(row, "updated_at");
          std::string id = "trun-mig-" + internal::TextOf(row, "id").value_or("");
          if (auto st = ExecOn(db_,
                               "INSERT INTO task_runs (id, task_id, schedule_id, slot_at, trigger, status, "
                               "started_at, ran_at, finished_at, detail, sig) "
                               "VALUES (?, NULL, NULL, NULL, 'trial', 'ok', ?, ?, ?, ?, ?)",
                               {id, at, at, at, kMigratedTrialDetail, sig});
              !st) {
            return st;
          }
        }
        if (auto st = ExecOn(db_,
                             "INSERT INTO schedules (id, task_id, schedule_json, max_failures, enabled, "
                             "paused_reason, fail_streak, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?)",
                             {ValueOr(row, "id"), ValueOr(row, "id"), ValueOr(row, "schedule_json"),
                              ValueOr(row, "max_failures"), ValueOr(row, "enabled"),
                              ValueOr(row, "paused_reason"), ValueOr(row, "fail_streak"),
                              ValueOr(row, "created_at"), ValueOr(row, "updated_at")});
            !st) {
          return st;
        }
      }
      if (auto st = ExecOn(db_, "DROP TABLE scheduled_tasks", {}); !st) return st;
    }

    if (old_runs) {
      // The old table had just task_id. As a migrated schedule has the same id as its task, that
      // value serves as schedule_id for runs with the 'schedule' trigger; others get NULL, which
      // keeps them out of the UNIQUE pair.
      auto st = ExecOn(db_,
                       "INSERT INTO task_runs (id, task_id, schedule_id, slot_at, trigger, status, "
                       "conversation_id, started_at, ran_at, finished_at, detail, sig) "
                       "SELECT id, task_id, CASE WHEN trigger = 'schedule' THEN task_id ELSE NULL END, "
                       "slot_at, trigger, status, conversation_id, started_at, ran_at, finished_at, detail, sig "
                       "FROM task_runs_old",
                       {});
      if (!st) return st;
      if (auto dropped = ExecOn(db_, "DROP TABLE task_runs_old", {}); !dropped) return dropped;
    }

    if (tables->contains("tasks")) {
      auto cols = TableColumns(db_, "tasks");
      if (!cols) return base::Fail(cols.error());
      if (cols->contains("trial_sig")) {
        // Handles a tasks table that still has the trial_sig column. Signatures that already have
        // a trial run are left out. The subquery must skip NULLs, because NOT IN over a list that
        // holds a NULL is never true and nothing would be copied.
        auto st = ExecOn(db_,
                         "INSERT INTO task_runs (id, task_id, schedule_id, slot_at, trigger, status, "
                         "started_at, ran_at, finished_at, detail, sig) "
                         "SELECT 'trun-mig-' || id, NULL, NULL, NULL, 'trial', 'ok', updated_at, updated_at, "
                         "updated_at, ?, trial_sig FROM tasks WHERE trial_sig IS NOT NULL AND trial_sig NOT IN "
                         "(SELECT sig FROM task_runs WHERE trigger = 'trial' AND sig IS NOT NULL)",
                         {kMigratedTrialDetail});
        if (!st) return st;
        // With the column gone, the next open finds nothing to migrate here.
        if (auto dropped = ExecOn(db_, "ALTER TABLE tasks DROP COLUMN trial_sig", {}); !dropped) return dropped;
      }
    }
    return ExecOn(db_, "COMMIT", {});
  };
  Status st = body();
  // The rollback's own result is ignored, so the caller gets the error that stopped the migration.
  if (!st) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return st;
}

Result<ArtifactData> ConversationArtifactSink::Load(std::string_view artifact_id) const {
  auto row = store->GetArtifact(artifact_id);
  if (!row) return base::Fail(row.error());
  if (!*row) return ArtifactData{};
  // A screenshot of this conversation is the one thing handed out. Another conversation's
  // artifact, another kind and an unknown id all give the same empty result, so the caller can't
  // tell them apart. A NULL column compares unequal and is refused as well.
  if (internal::TextOf(**row, "conversation_id") != conversation_id ||
      internal::TextOf(**row, "kind") != std::optional<std::string>("screenshot")) {
    return ArtifactData{};
  }
  return store->ArtifactBytes(artifact_id);
}

}  // namespace tarvio::persistence
