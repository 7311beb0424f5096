/*
 * Checks the store against real SQLite files in temporary folders: opening and configuring a
 * database, value types, statement reuse, closing, and moving older schemas forward. Tests on the
 * fixture work on an open store_, while the OpenTest and MigrationTest cases call Open themselves
 * and remove their own folder at the end. A migration test first writes an old schema with plain
 * SQLite, then opens the file through Open, which upgrades it, and reads the outcome back. The
 * small helpers at the top turn the schema tables into sets or one string, so that whole schemas
 * can be compared at once.
 */
#include "server/internal/persistence/store.h"

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/internal/persistence/internal.h"
#include "server/internal/persistence/statements.h"
#include "testing/storefixture/store_fixture.h"

namespace tarvio::persistence {
namespace {
namespace fs = std::filesystem;
using base::Json;
using storefixture::MakeTempDir;
using storefixture::StoreTest;

// Builds a database file with raw SQL, as an older server left it.
void RawSql(const fs::path& file, const std::string& sql) {
  // SQLite creates a missing file but not a missing folder, so the parent has to exist before the
  // open.
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The text is copied before sqlite3_free releases it, and the handle is closed before the result
  // is asserted, so a failing script leaves no open connection behind.
  std::string message = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::set<std::string> Names(Store& store, const std::string& type) {
  // Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind
  // PRIMARY KEY and UNIQUE. Leaving them out lets a test list just the objects the schema creates
  // by name.
  auto rows = store.QueryMany("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type});
  EXPECT_TRUE(rows);
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r["name"].get<std::string>());
  return out;
}

std::set<std::string> Columns(Store& store, const std::string& table) {
  auto rows = store.QueryMany("SELECT name FROM pragma_table_info(?)", {table});
  EXPECT_TRUE(rows);
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r["name"].get<std::string>());
  return out;
}

std::string SchemaDump(Store& store) {
  // The stored CREATE text is part of the dump, so a changed column or constraint shows up as well
  // as an added or dropped object. Sorting by name keeps two dumps comparable whatever order the
  // objects were created in.
  auto rows = store.QueryMany("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  EXPECT_TRUE(rows);
  return base::DumpJson(Json(*rows));
}

TEST_F(StoreTest, FreshStateFolderGetsFullSchemaAndReopenChangesNothing) {
  EXPECT_TRUE(fs::exists(DbPath()));
  EXPECT_TRUE(fs::is_directory(ArtifactsDir()));
  EXPECT_EQ(Names(*store_, "table"),
            (std::set<std::string>{"conversations", "agent_runs", "events", "artifacts", "flow_runs",
                                   "flow_extractions", "flow_state", "tasks", "schedules", "task_runs",
                                   "scheduler_state"}));
  EXPECT_EQ(Names(*store_, "index"),
            (std::set<std::string>{"idx_flow_runs", "idx_runs_conv", "idx_artifacts_conv", "idx_schedules_task",
                                   "idx_task_runs", "idx_task_runs_schedule", "idx_conversations_updated"}));
  auto flow_cols = Columns(*store_, "flow_runs");
  for (const char* c : {"engine", "steps", "shot"}) EXPECT_TRUE(flow_cols.contains(c)) << c;
  auto conv_cols = Columns(*store_, "conversations");
  for (const char* c : {"kind", "task_id"}) EXPECT_TRUE(conv_cols.contains(c)) << c;

  // WAL mode is recorded in the database file, but foreign_keys, busy_timeout and synchronous
  // belong to the connection and start from SQLite's defaults. They are therefore read through the
  // store's own connection; a second handle would report its own values.
  auto mode = store_->QueryOne("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ((**mode)["journal_mode"], "wal");
  auto fk = store_->QueryOne("PRAGMA foreign_keys");
  EXPECT_EQ((**fk)["foreign_keys"], 1);
  auto busy = store_->QueryOne("PRAGMA busy_timeout");
  EXPECT_EQ((**busy)["timeout"], 5000);
  auto synchronous = store_->QueryOne("PRAGMA synchronous");
  EXPECT_EQ((**synchronous)["synchronous"], 1);  // NORMAL

  // The dump needs an open store, so it is taken before Close. Equal dumps after the second Open
  // show that the schema and migration steps leave a current database as it is.
  std::string before = SchemaDump(*store_);
  ASSERT_TRUE(store_->Close());
  auto again = Open(DbPath(), ArtifactsDir(), clock_);
  ASSERT_TRUE(again) << again.error().message();
  store_ = *again;
  EXPECT_EQ(SchemaDump(*store_), before);
}

TEST(OpenTest, PathWithBlanksAndChineseOpens) {
  // In a SQLite file URI, an unescaped ? would begin the query part and # the fragment, cutting
  // the path short. The existence check below shows that the file landed under the full name. The
  // folder itself is not made here, so Open has to create it.
  fs::path dir = MakeTempDir() / "我的 数据 #1?";
  auto store = Open(dir / "conversations.sqlite3", (dir / "artifacts").string());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->CreateConversation({.serial = "s", .display = "main", .provider = "p", .model = "m"}));
  EXPECT_TRUE(fs::exists(dir / "conversations.sqlite3"));
  ASSERT_TRUE((*store)->Close());
  // The temporary folder is the parent of the oddly named one, so removing the parent clears both.
  fs::remove_all(dir.parent_path());
}

TEST(OpenTest, FileURIEscapesPath) {
  struct Case {
    // The drive path shows backslashes turned into slashes and a third slash put before C:. In the
    // second path the blank becomes %20, the single Chinese character becomes its three UTF-8
    // bytes E6 95 B0, and ? and # become %3F and %23. The last path shows that - _ . and ~ stay as
    // they are.
    std::string path, uri;
  } cases[] = {
      {"C:\\Users\\me\\state\\conversations.sqlite3", "file:///C:/Users/me/state/conversations.sqlite3"},
      {"/home/a b/数/x?y#z.db", "file:///home/a%20b/%E6%95%B0/x%3Fy%23z.db"},
      {"/tmp/plain-name_1.~db", "file:///tmp/plain-name_1.~db"},
  };
  for (const auto& c : cases) EXPECT_EQ(SqliteFileURI(c.path), c.uri) << c.path;
}

TEST(OpenTest, UnusableFoldersFailWithTheirStep) {
  fs::path dir = MakeTempDir();
  // One regular file serves all three failures: twice it stands where a folder is needed, and once
  // it is opened as the database.
  std::ofstream(dir / "blocker") << "not a database, and not a folder";
  auto db_under_file = Open(dir / "blocker" / "x.sqlite3", (dir / "art").string());
  ASSERT_FALSE(db_under_file);
  EXPECT_TRUE(db_under_file.error().message().starts_with("create database directory: "))
      << db_under_file.error().message();
  // The database folder exists here, so the first step passes and the error has to come from the
  // artifacts step.
  auto art_under_file = Open(dir / "x.sqlite3", (dir / "blocker" / "art").string());
  ASSERT_FALSE(art_under_file);
  EXPECT_TRUE(art_under_file.error().message().starts_with("create artifacts directory: "))
      << art_under_file.error().message();
  // SQLite does not read the file's header when it opens it, so a file with other content is
  // noticed only when the first settings are applied. That is why the error names the configure
  // step.
  auto not_a_db = Open(dir / "blocker", (dir / "art").string());
  ASSERT_FALSE(not_a_db);
  EXPECT_TRUE(not_a_db.error().message().starts_with("configure SQLite (")) << not_a_db.error().message();
  fs::remove_all(dir);
}

TEST_F(StoreTest, IdentifiersArePrefixAndTwelveHexDigits) {
  std::regex shape("^flow-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewID("flow");
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a size of 50 means that no two of the 50 identifiers were equal.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(StoreTest, RecordsKeepStoredTypes) {
  // One row covers each SQLite storage class: integer, real, text, blob and NULL. The blob starts
  // with a zero byte, which would be lost if it were read as a C string.
  auto row = store_->QueryOne("SELECT 7 AS i, 2.5 AS r, 'x' AS t, x'00ff' AS b, NULL AS n, 1 AS d, 2 AS d");
  ASSERT_TRUE(row && *row) << row.error().message();
  const Record& r = **row;
  EXPECT_TRUE(r["i"].is_number_integer());
  EXPECT_EQ(r["i"], 7);
  EXPECT_TRUE(r["r"].is_number_float());
  EXPECT_EQ(r["t"], "x");
  ASSERT_TRUE(r["b"].is_binary());
  EXPECT_EQ(r["b"].get_binary(), (std::vector<uint8_t>{0x00, 0xff}));
  EXPECT_TRUE(r["n"].is_null());
  EXPECT_EQ(r["d"], 2);  // a later column of the same name wins

  // Bytes bound as binary come back as the same bytes.
  ASSERT_TRUE(store_->Exec("INSERT INTO scheduler_state (key, value) VALUES ('k', ?)",
                           {Json::binary({1, 2, 3})}));
  auto blob = store_->QueryOne("SELECT value FROM scheduler_state WHERE key = 'k'");
  EXPECT_EQ((**blob)["value"].get_binary(), (std::vector<uint8_t>{1, 2, 3}));

  auto none = store_->QueryOne("SELECT 1 FROM conversations WHERE id = 'nope'");
  // Finding no row is a success that holds an empty optional, so the result and the optional are
  // checked apart. For QueryMany the same case is an empty vector.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto many = store_->QueryMany("SELECT * FROM conversations");
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->empty());
}

TEST_F(StoreTest, CallsAfterCloseFail) {
  ASSERT_TRUE(store_->Close());
  auto got = store_->GetConversation("x");
  ASSERT_FALSE(got);
  // The message comes from the store's own check, and the caller gets it as an ordinary error.
  // Writing and closing a second time fail as well.
  EXPECT_EQ(got.error().message(), "sql: database is closed");
  EXPECT_FALSE(store_->AppendEvent("x", "t", nullptr));
  EXPECT_FALSE(store_->Close());
  store_.reset();
}

TEST_F(StoreTest, KeptStatementsStayCorrectAfterFailuresAndSchemaChanges) {
  // The same two SQL texts are used throughout, so a statement kept by its text is met again after
  // a constraint failure, a wrong argument count, a rollback and a schema change.
  const std::string insert = "INSERT INTO scheduler_state (key, value) VALUES (?, ?)";
  const std::string read = "SELECT * FROM scheduler_state WHERE key = ?";
  ASSERT_TRUE(store_->Exec(insert, {"a", "1"}));
  EXPECT_FALSE(store_->Exec(insert, {"a", "2"}));  // the key is taken
  auto miscounted = store_->Exec(insert, {"b"});
  ASSERT_FALSE(miscounted);
  EXPECT_EQ(miscounted.error().message(), "sql: expected 2 arguments, got 1");
  // Key b can still be inserted, so the call with one argument stored nothing. The read of key a
  // then gives 1, which shows that the refused second insert did not replace the value.
  ASSERT_TRUE(store_->Exec(insert, {"b", "2"}));
  EXPECT_EQ((**store_->QueryOne(read, {"a"}))["value"], "1");

  // Inside a transaction that rolls back, then outside it.
  {
    auto tx = Store::Tx::Begin(*store_).value();
    // The transaction object goes out of scope without Commit, which rolls the insert back. The
    // read after the block must therefore find no row for c.
    ASSERT_TRUE(tx->Exec(insert, {"c", "3"}));
  }
  EXPECT_FALSE(*store_->QueryOne(read, {"c"}));

  ASSERT_TRUE(store_->Exec("ALTER TABLE scheduler_state ADD COLUMN note TEXT DEFAULT 'n'"));
  // This text was already run when the table had two columns. SQLite recompiles such a statement
  // when it is next stepped, so a column list remembered from before would miss note. The existing
  // row b reads the new column's default.
  auto row = store_->QueryOne(read, {"b"});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->value("note", ""), "n");
}

TEST(StatementCacheTest, KeepsTheRecentlyUsedUpToItsCapacity) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  {
    // The cache lives in an inner scope so that it is destroyed before the handle is closed.
    // sqlite3_close returns SQLITE_BUSY while a prepared statement is still alive.
    internal::StatementCache cache(db);
    for (int i = 1; i < static_cast<int>(internal::StatementCache::kCapacity) + 10; ++i) {
      // Each round adds a text not seen before, starting at 1 so that it never equals SELECT 0.
      // The loop asks for more distinct texts than the cache holds, which forces evictions.
      ASSERT_TRUE(cache.Get("SELECT " + std::to_string(i)));
      auto used = cache.Get("SELECT 0").value();
      // SELECT 0 has a single row. Without a reset between rounds the next step would return
      // SQLITE_DONE, so getting SQLITE_ROW each time shows that Get hands the statement out ready
      // to run.
      ASSERT_EQ(sqlite3_step(used), SQLITE_ROW);
      // Kept, as it is in use: the same statement has run every time.
      EXPECT_EQ(sqlite3_stmt_status(used, SQLITE_STMTSTATUS_RUN, 0), i);
    }
    EXPECT_EQ(cache.size(), internal::StatementCache::kCapacity);
    // Neither text may take a place in the cache. Blank text is the less obvious case: SQLite
    // reports success for it but gives no statement, so it has to be turned into an error.
    EXPECT_FALSE(cache.Get("SELEC nonsense"));
    EXPECT_FALSE(cache.Get("  "));
    EXPECT_EQ(cache.size(), internal::StatementCache::kCapacity);
  }
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);  // nothing left unfinalised
}

TEST(SplitSQLTest, DropsCommentsAndEmptyStatements) {
  // The semicolons cut this into four pieces. The first loses its leading comment, the second
  // holds just a comment and blank space and is dropped, the third is trimmed to SELECT 1, and
  // nothing follows the last semicolon.
  auto parts = internal::SplitSQL("-- head\nCREATE TABLE a (x); -- tail\n\n ;SELECT 1\n;");
  EXPECT_EQ(parts, (std::vector<std::string>{"CREATE TABLE a (x)", "SELECT 1"}));
}

// A database as the server before schedules were split from tasks left it.
constexpr const char* kLegacySchedules = R"sql(
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, serial TEXT NOT NULL,
  display TEXT NOT NULL, owns_display INTEGER NOT NULL DEFAULT 0, provider TEXT NOT NULL, model TEXT NOT NULL,
  thinking TEXT, policy_json TEXT, status TEXT NOT NULL DEFAULT 'idle', last_seq INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL, updated_at REAL NOT NULL);
INSERT INTO conversations (id, title, serial, display, provider, model, created_at, updated_at)
  VALUES ('c1', 'old', 's', 'main', 'p', 'm', 1, 2);
CREATE TABLE flow_runs (id TEXT PRIMARY KEY, flow TEXT NOT NULL, serial TEXT NOT NULL,
  trigger TEXT NOT NULL DEFAULT 'manual', status TEXT NOT NULL, params TEXT, started_at REAL NOT NULL,
  finished_at REAL, duration REAL, message TEXT, log TEXT, junit TEXT);
INSERT INTO flow_runs (id, flow, serial, status, started_at) VALUES ('f1', 'login', 's', 'passed', 1);
CREATE TABLE scheduled_tasks (id TEXT PRIMARY KEY, name TEXT, goal TEXT, serial TEXT, provider TEXT,
  model TEXT, thinking TEXT, allow_json TEXT, timeout_min INTEGER, schedule_json TEXT, max_failures INTEGER,
  enabled INTEGER, paused_reason TEXT, fail_streak INTEGER, trial_sig TEXT, created_at REAL, updated_at REAL);
INSERT INTO scheduled_tasks VALUES ('t1', 'Daily', 'check in', 's', 'p', 'm', NULL, '[]', 10,
  '{"times":["08:00"]}', 3, 1, NULL, 2, 'sig-a', 100, 200);
INSERT INTO scheduled_tasks VALUES ('t2', 'Other', 'g', 's', 'p', 'm', 'high', '["a"]', 5,
  '{}', 1, 0, 'paused', 0, '', 300, 400);
CREATE TABLE task_runs (id TEXT PRIMARY KEY, task_id TEXT, slot_at REAL, trigger TEXT NOT NULL,
  status TEXT NOT NULL, conversation_id TEXT, started_at REAL NOT NULL, ran_at REAL, finished_at REAL,
  detail TEXT, sig TEXT);
CREATE INDEX idx_task_runs ON task_runs(task_id, started_at);
INSERT INTO task_runs VALUES ('r1', 't1', 50, 'schedule', 'ok', 'c1', 51, 52, 53, 'd', NULL);
INSERT INTO task_runs VALUES ('r2', 't1', NULL, 'manual', 'failed', NULL, 60, NULL, 61, NULL, NULL);
)sql";

TEST(MigrationTest, LegacyScheduledTasksAndRunTableAreMoved) {
  fs::path dir = MakeTempDir();
  fs::path db = dir / "conversations.sqlite3";
  RawSql(db, kLegacySchedules);
  auto opened = Open(db, (dir / "artifacts").string());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;

  // Each legacy row is split into a task and a schedule, and the run table is rebuilt. Neither the
  // old source table nor the name used for the run table during the move may remain.
  auto tables = Names(s, "table");
  EXPECT_FALSE(tables.contains("scheduled_tasks"));
  EXPECT_FALSE(tables.contains("task_runs_old"));

  auto conv = s.GetConversation("c1");
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ(conv->kind, "chat");
  EXPECT_FALSE(conv->task_id);
  auto flow = s.QueryOne("SELECT engine, steps, shot FROM flow_runs WHERE id = 'f1'");
  // The legacy table has none of these three columns, so the existing row shows what they are
  // filled with when added: a default for engine and NULL for the others.
  EXPECT_EQ(**flow, (Json{{"engine", "maestro"}, {"steps", nullptr}, {"shot", nullptr}}));

  auto tasks = s.QueryMany("SELECT * FROM tasks ORDER BY id");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0]["name"], "Daily");
  EXPECT_EQ((*tasks)[0]["allow_all"], 0);  // no such legacy column
  EXPECT_EQ((*tasks)[1]["thinking"], "high");

  auto schedules = s.QueryMany("SELECT * FROM schedules ORDER BY id");
  ASSERT_EQ(schedules->size(), 2u);
  // A legacy row held both the task and its timing, so the schedule made from it takes the same
  // id, t1, as its task.
  EXPECT_EQ((*schedules)[0]["task_id"], "t1");
  EXPECT_EQ((*schedules)[0]["schedule_json"], "{\"times\":[\"08:00\"]}");
  EXPECT_EQ((*schedules)[0]["fail_streak"], 2);
  EXPECT_EQ((*schedules)[1]["paused_reason"], "paused");

  auto runs = s.QueryMany("SELECT * FROM task_runs ORDER BY id");
  // Two legacy runs plus one made from t1's signature give three. Run r1 was started by the
  // schedule and gets schedule_id t1, while the manual run r2 gets none.
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0]["id"], "r1");
  EXPECT_EQ((*runs)[0]["schedule_id"], "t1");
  EXPECT_EQ((*runs)[0]["conversation_id"], "c1");
  EXPECT_EQ((*runs)[1]["id"], "r2");
  EXPECT_TRUE((*runs)[1]["schedule_id"].is_null());
  const Record& trial = (*runs)[2];
  EXPECT_EQ(trial["id"], "trun-mig-t1");  // t2's empty signature gives no trial run
  EXPECT_EQ(trial["status"], "ok");
  EXPECT_EQ(trial["trigger"], "trial");
  EXPECT_EQ(trial["sig"], "sig-a");
  EXPECT_TRUE(trial["task_id"].is_null());
  // A signature had no time of its own, so the run takes the updated_at of the legacy row, which
  // is 200 for t1.
  EXPECT_EQ(trial["started_at"], 200.0);
  EXPECT_EQ(trial["finished_at"], 200.0);
  EXPECT_EQ(trial["detail"], "迁移：这份定义以前在 Task 上记过试跑");

  // The run table's index now belongs to the new table.
  auto index = s.QueryOne("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_task_runs'");
  // When SQLite renames a table, its indexes go along and keep their names. An index left on the
  // old table would block a new one of the same name, and this check would then see another table.
  EXPECT_EQ((**index)["tbl_name"], "task_runs");
  ASSERT_TRUE(s.Close());
  fs::remove_all(dir);
}

TEST(MigrationTest, LegacyTasksReadThroughTheTaskOperations) {
  fs::path dir = MakeTempDir();
  fs::path db = dir / "conversations.sqlite3";
  RawSql(db, kLegacySchedules);
  auto opened = Open(db, (dir / "artifacts").string());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;

  auto tasks = s.ListTasks();
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 2u);
  // The stored text '[]' comes back as a JSON array and 0 as false, so migrated rows pass through
  // the same decoding as rows created by the store.
  EXPECT_EQ((*tasks)[0]["allow"], Json::array());
  EXPECT_EQ((*tasks)[0]["allow_all"], false);
  EXPECT_EQ((*tasks)[1]["allow"], Json::array({"a"}));
  auto schedule = s.GetSchedule("t1");
  ASSERT_TRUE(schedule && *schedule);
  EXPECT_EQ((**schedule)["schedule"], (Json{{"times", {"08:00"}}}));
  EXPECT_EQ((**schedule)["enabled"], true);
  // The limit of 0 selects the default. The migrated trial is not among the two runs because it
  // has no task yet, so this count has to be taken before AdoptTrials.
  auto runs = s.ListTaskRuns("t1", "", 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0]["id"], "r2");  // newest first
  // Run r2 is newer but has no schedule_id, so the last run of schedule t1 is r1.
  EXPECT_EQ((**s.LastTaskRun("", "t1"))["id"], "r1");
  EXPECT_EQ((**s.FindTrial("sig-a"))["id"], "trun-mig-t1");
  EXPECT_EQ(*s.AdoptTrials("t1", "sig-a"), 1);
  ASSERT_TRUE(s.Close());
  fs::remove_all(dir);
}

TEST(MigrationTest, TaskTrialSignaturesBecomeRunsOnce) {
  fs::path dir = MakeTempDir();
  fs::path db = dir / "conversations.sqlite3";
  // Here tasks and schedules are already split, but tasks still carries trial_sig. Task a's
  // signature already has a run, b's has none and c has no signature, so just b should gain one.
  RawSql(db, R"sql(
CREATE TABLE tasks (id TEXT PRIMARY KEY, name TEXT NOT NULL, goal TEXT NOT NULL, serial TEXT NOT NULL,
  provider TEXT NOT NULL, model TEXT NOT NULL, thinking TEXT, allow_json TEXT NOT NULL,
  allow_all INTEGER NOT NULL DEFAULT 0, timeout_min INTEGER NOT NULL, created_at REAL NOT NULL,
  updated_at REAL NOT NULL, trial_sig TEXT);
INSERT INTO tasks VALUES ('a', 'A', 'g', 's', 'p', 'm', NULL, '[]', 0, 5, 1, 10, 'sig-known');
INSERT INTO tasks VALUES ('b', 'B', 'g', 's', 'p', 'm', NULL, '[]', 0, 5, 1, 20, 'sig-new');
INSERT INTO tasks VALUES ('c', 'C', 'g', 's', 'p', 'm', NULL, '[]', 0, 5, 1, 30, NULL);
CREATE TABLE task_runs (id TEXT PRIMARY KEY, task_id TEXT, schedule_id TEXT, slot_at REAL,
  trigger TEXT NOT NULL, status TEXT NOT NULL, conversation_id TEXT, started_at REAL NOT NULL, ran_at REAL,
  finished_at REAL, detail TEXT, sig TEXT, UNIQUE (schedule_id, slot_at));
INSERT INTO task_runs (id, trigger, status, started_at, sig) VALUES ('old', 'trial', 'ok', 5, 'sig-known');
)sql");
  auto opened = Open(db, (dir / "artifacts").string());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  // With the column gone, a later open finds no signature to turn into a run again.
  EXPECT_FALSE(Columns(s, "tasks").contains("trial_sig"));
  auto runs = s.QueryMany("SELECT id, sig, started_at FROM task_runs ORDER BY id");
  EXPECT_EQ(Json(*runs), Json::parse(R"([{"id":"old","sig":"sig-known","started_at":5.0},
                                         {"id":"trun-mig-b","sig":"sig-new","started_at":20.0}])"));
  ASSERT_TRUE(s.Close());
  fs::remove_all(dir);
}

TEST(MigrationTest, FailedMigrationChangesNothing) {
  fs::path dir = MakeTempDir();
  fs::path db = dir / "conversations.sqlite3";
  // The second legacy row has no name, which the new tasks table refuses.
  RawSql(db, std::string(kLegacySchedules) +
                 "INSERT INTO scheduled_tasks (id, goal, serial, provider, model, allow_json, timeout_min,"
                 " schedule_json, max_failures, enabled, fail_streak, created_at, updated_at)"
                 " VALUES ('t3', 'g', 's', 'p', 'm', '[]', 1, '{}', 1, 0, 0, 1, 1);");
  auto opened = Open(db, (dir / "artifacts").string());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("migrate task schema: ")) << opened.error().message();

  // The file is inspected through plain SQLite, since Open would start the migration again and
  // could change what is being checked.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  auto count = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    // A query that yields no row gives -1, so a failure cannot pass for an expected count of 0.
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_tasks"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('tasks', 'schedules', 'task_runs_old')"), 0);
  // The run table must still have its legacy shape. Its two rows are checked next, which also
  // shows that no trial run was left behind from t1, although t1 itself could be migrated.
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('task_runs') WHERE name = 'schedule_id'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM task_runs"), 2);
  sqlite3_close(raw);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvio::persistence
