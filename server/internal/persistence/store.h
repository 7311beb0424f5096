#pragma once
// The server's one SQLite store: conversations, events, agent runs,
// artifacts, flow runs, extractions, flow states, tasks and schedules.
//
// One connection serves every thread; a mutex serialises all calls, and a
// transaction holds that mutex from BEGIN to COMMIT or ROLLBACK.
//
// Records: reads without a type of their own return each row as a `Record`,
// a JSON object from column name to value. Each value keeps its stored type:
//   INTEGER -> JSON integer (int64), REAL -> JSON float (double),
//   TEXT -> JSON string, NULL -> JSON null,
//   BLOB -> JSON binary (Record::binary_t; test with is_binary(),
//           read with get_binary(), make with Record::binary(...)).
// JSON columns and 0/1 flags are decoded only where an operation says so.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

struct sqlite3;

namespace tarvio::persistence {
namespace internal {
class StatementCache;
}

using Record = base::Json;

// Single-row reads that find nothing fail with this (code "row_not_found",
// kind kNotFound); test with err.Is(ErrRowNotFound).
extern const base::Error ErrRowNotFound;

// prefix + "-" + 12 lower-case hex digits from 6 random bytes.
std::string NewID(std::string_view prefix);

// A stored conversation. JSON form: ToJson.
struct Conversation {
  std::string id;
  std::string title;
  std::string serial;
  std::string display;
  bool owns_display = false;
  std::string provider;
  std::string model;
  std::optional<std::string> thinking;
  std::optional<base::Json> policy;  // a JSON object when present
  std::string status;
  int64_t last_seq = 0;
  double created_at = 0;
  double updated_at = 0;
  std::string kind;
  std::optional<std::string> task_id;
};
base::OrderedJson ToJson(const Conversation& c);

// What CreateConversation needs; empty id, title and kind take defaults
// (a new "conv" id, "新对话", "chat").
struct NewConversation {
  std::string id{};
  std::string serial{};
  std::string display{};
  std::string provider{};
  std::string model{};
  std::optional<std::string> thinking{};
  std::string title{};
  std::optional<base::Json> policy{};
  bool owns_display = false;
  std::string kind{};
  std::optional<std::string> task_id{};
};

// One numbered event of a conversation. JSON form: ToJson.
struct Event {
  int64_t seq = 0;
  double ts = 0;
  std::string conversation_id;
  std::optional<std::string> run_id;
  std::string actor;
  std::string type;
  base::Json payload;  // may be null
};
base::OrderedJson ToJson(const Event& e);

// The contents of an artifact file. found is false for a missing row or file.
struct ArtifactData {
  std::string data;
  std::string mime;
  bool found = false;
};

// What FinishFlowRun writes.
struct FlowRunFinish {
  std::string status{};
  std::optional<std::string> message{};
  std::string log{};
  std::optional<std::string> junit{};
  double duration = 0;
  std::optional<base::Json> steps{};
  std::string screenshot{};  // JPEG bytes; empty for none
};

// What AddTaskRun stores; missed and skipped runs are finished at once.
struct NewTaskRun {
  std::optional<std::string> task_id{};
  std::string trigger{};  // "manual", "schedule" or "trial"
  std::string status{};
  std::optional<std::string> schedule_id{};
  std::optional<double> slot_at{};
  std::optional<std::string> detail{};
  std::optional<std::string> sig{};
};

class Store {
 public:
  Store(sqlite3* db, std::string artifacts_dir, std::shared_ptr<base::Clock> clock);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later calls fail with "sql: database is closed".
  base::Status Close();

  const std::string& ArtifactsDir() const { return artifacts_dir_; }

  // Conversations and events.
  base::Result<Conversation> CreateConversation(const NewConversation& c);
  base::Result<Conversation> GetConversation(std::string_view id);
  base::Result<std::vector<Conversation>> ListConversations(int limit, bool exclude_tasks);
  // Only "title", "status", "provider", "model" and "thinking" may change.
  base::Status UpdateConversation(std::string_view id, const base::Json& fields, bool touch);
  // Returns the number of artifact files removed.
  base::Result<int> DeleteConversation(std::string_view id);
  base::Result<Event> AppendEvent(std::string_view conversation_id, std::string_view type,
                                  const base::Json& payload, std::string_view actor = {},
                                  const std::optional<std::string>& run_id = std::nullopt);
  base::Result<std::vector<Event>> EventsSince(std::string_view conversation_id, int64_t after, int limit);
  base::Result<std::vector<Event>> EventsForRun(std::string_view run_id, int limit);

  // Agent runs.
  base::Result<std::string> StartRun(std::string_view conversation_id, std::string_view prompt,
                                     int64_t seq_start);
  base::Status FinishRun(std::string_view run_id, std::string_view status, int64_t seq_end);
  base::Status AddRunUsage(std::string_view run_id, int64_t input_tokens, int64_t output_tokens,
                           int64_t tool_calls, double cost);
  base::Result<std::optional<Record>> Run(std::string_view run_id);
  base::Result<std::vector<Record>> ListRuns(std::string_view conversation_id, int limit);
  // Ends what a former process left running; returns the agent runs that
  // were running as {"id", "conversation_id"}.
  base::Result<std::vector<Record>> InterruptOpenRuns();

  // Artifacts.
  base::Result<std::string> SaveArtifact(std::string_view conversation_id, std::string_view kind,
                                         std::string_view mime, const std::optional<base::Json>& meta,
                                         std::string_view data);
  base::Result<std::optional<Record>> GetArtifact(std::string_view id);
  base::Result<ArtifactData> ArtifactBytes(std::string_view id);

  // Flow runs and extractions.
  base::Result<std::string> CreateFlowRun(std::string_view flow, std::string_view serial,
                                          std::string_view trigger, std::string_view engine,
                                          const std::optional<base::Json>& params);
  base::Status FinishFlowRun(std::string_view run_id, const FlowRunFinish& finish);
  base::Result<std::optional<std::string>> FlowRunShot(std::string_view run_id);
  base::Result<std::optional<Record>> GetFlowRun(std::string_view run_id);
  base::Result<std::vector<Record>> ListFlowRuns(std::string_view flow, int limit);
  base::Result<std::string> CreateExtraction(std::string_view run_id,
                                             const std::optional<std::string>& conversation_id,
                                             const std::optional<std::string>& title);
  base::Status FinishExtraction(std::string_view id, std::string_view status,
                                const std::optional<base::Json>& result,
                                const std::optional<std::string>& error);
  base::Status SetExtractionResult(std::string_view id, const std::optional<base::Json>& result);
  base::Result<std::optional<Record>> GetExtraction(std::string_view id);
  base::Result<std::optional<Record>> RunningExtraction(std::string_view run_id);
  base::Result<std::vector<Record>> ListExtractions(int limit, bool include_dismissed);
  base::Status DismissExtraction(std::string_view id);
  // Package name -> {"runs": distinct agent runs, "last": newest event time}.
  base::Result<base::Json> LaunchedApps();

  // Flow verification state.
  base::Result<Record> FlowState(std::string_view name);
  base::Status SetFlowState(std::string_view name, const base::Json& fields);
  base::Status DeleteFlowState(std::string_view name);
  // Returns the flow's status after counting the run.
  base::Result<std::string> CountFlowRun(std::string_view name, std::string_view run_status,
                                         int64_t steps_passed, bool verified);

  // Tasks, schedules and task runs. Fields are JSON objects; a name outside
  // an update's own list fails with "cannot update field %q" and writes
  // nothing. Records decode allow/schedule and make allow_all/enabled
  // booleans; task runs are returned as stored.
  base::Result<Record> CreateTask(const base::Json& fields);
  base::Result<std::optional<Record>> GetTask(std::string_view id);
  base::Result<std::vector<Record>> ListTasks();
  base::Result<std::optional<Record>> UpdateTask(std::string_view id, const base::Json& fields);
  // Returns the distinct conversation ids of the task's runs, which are gone.
  base::Result<std::vector<std::string>> DeleteTask(std::string_view id);
  // Task id -> newest started_at of its runs that were not missed or skipped.
  base::Result<Record> TaskLastUsed();
  base::Result<Record> CreateSchedule(const base::Json& fields);
  base::Result<std::optional<Record>> GetSchedule(std::string_view id);
  // Every schedule when task_id is empty.
  base::Result<std::vector<Record>> ListSchedules(std::string_view task_id);
  // `touch` moves updated_at; no fields and no touch runs no statement.
  base::Result<std::optional<Record>> UpdateSchedule(std::string_view id, const base::Json& fields, bool touch);
  // Returns the ids of exactly the schedules it switched off.
  base::Result<std::vector<std::string>> PauseSchedulesOf(std::string_view task_id, std::string_view reason);
  // Adds `amount` to the fail streak, or resets it when none; 0 for no schedule.
  base::Result<int64_t> AddFailStreak(std::string_view schedule_id, std::optional<int64_t> amount);
  base::Result<std::vector<std::string>> DeleteSchedule(std::string_view id);
  // None when the schedule's slot already has a run.
  base::Result<std::optional<std::string>> AddTaskRun(const NewTaskRun& run);
  // Only status, conversation_id, ran_at, finished_at and detail.
  base::Status UpdateTaskRun(std::string_view id, const base::Json& fields);
  base::Result<std::optional<Record>> GetTaskRun(std::string_view id);
  // Runs of the schedule when one is given, else of the task; newest first,
  // at most `limit` (100 when zero or less).
  base::Result<std::vector<Record>> ListTaskRuns(std::string_view task_id, std::string_view schedule_id, int limit);
  base::Result<std::optional<Record>> LastTaskRun(std::string_view task_id, std::string_view schedule_id);
  base::Result<bool> HasOpenTaskRun(std::string_view task_id);
  // Marks queued and running runs interrupted; returns them as they were.
  base::Result<std::vector<Record>> InterruptOpenTaskRuns();
  base::Result<int64_t> AdoptTrials(std::string_view task_id, std::string_view sig);
  base::Result<bool> HasOKTrial(std::string_view sig);
  base::Result<std::optional<Record>> FindTrial(std::string_view sig);
  // {"id", "conversation_id"} of finished runs beyond the newest ones kept.
  base::Result<std::vector<Record>> StaleRunConversations(int keep_untasked, int keep_per_task);
  base::Result<std::optional<std::string>> SchedulerState(std::string_view key);
  base::Status SetSchedulerState(std::string_view key, std::string_view value);

  // Internal building blocks, public so that the package's own files and
  // tests can use them; other packages use the operations above.
  class Tx;
  double Now() const;
  base::Result<std::vector<Record>> QueryMany(std::string_view sql, const std::vector<base::Json>& args = {});
  base::Result<std::optional<Record>> QueryOne(std::string_view sql, const std::vector<base::Json>& args = {});
  base::Status Exec(std::string_view sql, const std::vector<base::Json>& args = {});

 private:
  friend base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path&, const std::string&,
                                                   std::shared_ptr<base::Clock>);
  base::Status Initialize();
  base::Status MigrateTaskSchema();
  base::Result<std::vector<std::string>> deleteAndCollectConversations(std::string_view table,
                                                                        std::string_view run_column,
                                                                        std::string_view id);
  base::Status AddColumns(std::string_view table,
                          const std::vector<std::pair<std::string, std::string>>& columns);

  // Callers hold mu_.
  base::Result<std::vector<Record>> QueryManyLocked(std::string_view sql, const std::vector<base::Json>& args);
  base::Result<std::optional<Record>> QueryOneLocked(std::string_view sql, const std::vector<base::Json>& args);
  base::Status ExecLocked(std::string_view sql, const std::vector<base::Json>& args);
  // Rows changed by the last statement.
  int64_t ChangesLocked() const;

  mutable std::mutex mu_;
  sqlite3* db_;
  std::unique_ptr<internal::StatementCache> statements_;  // of db_, guarded by mu_
  std::string artifacts_dir_;
  std::shared_ptr<base::Clock> clock_;
};

// A transaction: holds the store's mutex until Commit or destruction
// (which rolls back). Run statements through it, never through the store.
class Store::Tx {
 public:
  static base::Result<std::unique_ptr<Tx>> Begin(Store& store);
  ~Tx();
  base::Result<std::vector<Record>> QueryMany(std::string_view sql, const std::vector<base::Json>& args = {});
  base::Result<std::optional<Record>> QueryOne(std::string_view sql, const std::vector<base::Json>& args = {});
  base::Status Exec(std::string_view sql, const std::vector<base::Json>& args = {});
  int64_t Changes() const { return store_.ChangesLocked(); }
  base::Status Commit();

 private:
  Tx(Store& store, std::unique_lock<std::mutex> lock) : store_(store), lock_(std::move(lock)) {}
  Store& store_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
};

// Opens (creating when needed) the database and the artifacts folder, and
// brings the schema up to date. The artifacts folder is kept as given.
base::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& database_path,
                                          const std::string& artifacts_dir,
                                          std::shared_ptr<base::Clock> clock = base::RealClock());

// The SQLite URI file name of an absolute path ("file:///C:/x/y.sqlite3").
std::string SqliteFileURI(const std::string& absolute_path);

// Screenshot access for the phone tools of one conversation: only that
// conversation's "screenshot" artifacts are visible.
struct ConversationArtifactSink {
  std::shared_ptr<Store> store;
  std::string conversation_id;
  base::Result<ArtifactData> Load(std::string_view artifact_id) const;
};

}  // namespace tarvio::persistence
