// Tasks, their schedules, task runs and the scheduler's own state.

#include <fmt/format.h>

#include <map>
#include <set>

#include "server/internal/persistence/internal.h"
#include "server/internal/persistence/store.h"

namespace tarvio::persistence {
using base::Json;
using base::Result;
using base::Status;

namespace {

// A caller's field name and the column it is written to.
struct FieldTable {
  // Maps the name a caller may use to the column it stands for. This is also the list of what may
  // be updated: a name that is not a key here is refused by updateParts.
  std::map<std::string, std::string, std::less<>> columns;
  // Fields stored as JSON text. Like bool_fields, this set holds the caller's names, not the
  // column names, so it lists allow and not allow_json.
  std::set<std::string, std::less<>> json_fields{};
  std::set<std::string, std::less<>> bool_fields{};
};

// The id and both timestamps are left out, so a caller cannot set them through UpdateTask, which
// writes updated_at itself.
const FieldTable kTaskFields{
    .columns = {{"name", "name"},
                {"goal", "goal"},
                {"serial", "serial"},
                {"provider", "provider"},
                {"model", "model"},
                {"thinking", "thinking"},
                {"allow", "allow_json"},
                {"allow_all", "allow_all"},
                {"timeout_min", "timeout_min"}},
    .json_fields = {"allow"},
    .bool_fields = {"allow_all"},
};

const FieldTable kScheduleFields{
    .columns = {{"task_id", "task_id"},
                {"schedule", "schedule_json"},
                {"max_failures", "max_failures"},
                {"enabled", "enabled"},
                {"paused_reason", "paused_reason"},
                {"fail_streak", "fail_streak"}},
    .json_fields = {"schedule"},
    .bool_fields = {"enabled"},
};

// What identifies a run, such as its task, schedule, slot, trigger and signature, is fixed when it
// is added; only its progress and outcome can be updated.
const FieldTable kTaskRunFields{
    .columns = {{"status", "status"},
                {"conversation_id", "conversation_id"},
                {"ran_at", "ran_at"},
                {"finished_at", "finished_at"},
                {"detail", "detail"}},
};

// True, a non-zero number: 1. Everything else, text "true" included: 0.
int64_t FlagOf(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<int64_t>() != 0 ? 1 : 0;
  if (value.is_number_unsigned()) return value.get<uint64_t>() != 0 ? 1 : 0;
  if (value.is_number_float()) return value.get<double>() != 0 ? 1 : 0;
  // Null ends up here too. Create calls pass a missing field on as null, so allow_all and enabled
  // are stored as 0 when the caller leaves them out.
  return 0;
}

// The fallback covers an absent key or a value that is not an object. A key that is present with
// null still gives null, so a caller that needs a default for both has to test the result.
Json FieldOr(const Json& fields, const char* key, Json fallback = nullptr) {
  if (!fields.is_object()) return fallback;
  auto it = fields.find(key);
  return it == fields.end() ? fallback : *it;
}

struct UpdateParts {
  // Each ? here belongs to the entry of args at the same position. Code that adds another
  // assignment must add its argument in the same step, and the id for the WHERE clause has to come
  // last.
  std::string sets;  // "a = ?, b = ?"
  std::vector<Json> args;
};

// Every name is checked before anything is written; column names come from
// the table, never from the caller.
Result<UpdateParts> updateParts(const Json& fields, const FieldTable& table) {
  UpdateParts parts;
  // Null means no changes and gives empty parts, as an empty object does. Callers must handle an
  // empty sets, since UPDATE with nothing after SET is not valid SQL.
  if (fields.is_null()) return parts;
  if (!fields.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "update fields must be an object");
  for (const auto& [name, value] : fields.items()) {
    auto column = table.columns.find(name);
    if (column == table.columns.end()) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        fmt::format("cannot update field {}", internal::Quote(name)));
    }
    parts.sets += fmt::format("{}{} = ?", parts.sets.empty() ? "" : ", ", column->second);
    // A list for allow is bound as its JSON text under allow_json. A null skips this branch and is
    // bound as SQL NULL, not as the four-letter text null. For a boolean field, null becomes 0.
    if (table.json_fields.contains(name) && !value.is_null()) {
      parts.args.emplace_back(base::DumpJson(value));
    } else if (table.bool_fields.contains(name)) {
      parts.args.emplace_back(FlagOf(value));
    } else {
      parts.args.push_back(value);
    }
  }
  return parts;
}

// Moves the decoded JSON column `json_key` to `key` and makes `flag` a boolean.
Status decodeRow(Record& rec, const char* json_key, const char* key, const char* flag) {
  auto it = rec.find(json_key);
  // This has to be worked out before the next call, which replaces the text in the record with its
  // decoded value. Afterwards an empty text could no longer be told from a real value.
  bool has_text = it != rec.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  if (auto st = internal::DecodeJsonColumn(rec, json_key); !st) return st;
  Json decoded = nullptr;  // empty text or NULL reads as none
  // The value is moved out before the erase below destroys it. The caller then sees allow or
  // schedule under the same name it used for writing, and never the column name.
  if (has_text) decoded = std::move(rec[json_key]);
  rec.erase(json_key);
  rec[key] = std::move(decoded);
  rec[flag] = internal::IntOf(rec, flag) != 0;
  return base::Ok();
}

Status decodeTaskRow(Record& rec) { return decodeRow(rec, "allow_json", "allow", "allow_all"); }
Status decodeScheduleRow(Record& rec) { return decodeRow(rec, "schedule_json", "schedule", "enabled"); }

// Keeps three outcomes apart: a failed query, no such row, and a row decoded in place. A row whose
// JSON cannot be decoded is an error and not a missing row.
Result<std::optional<Record>> decodeOne(Result<std::optional<Record>> row, Status (*decode)(Record&)) {
  if (!row) return base::Fail(row.error());
  if (!*row) return std::optional<Record>{};
  if (auto st = decode(**row); !st) return base::Fail(st.error());
  return row;
}

Result<std::vector<Record>> decodeMany(Result<std::vector<Record>> rows, Status (*decode)(Record&)) {
  if (!rows) return base::Fail(rows.error());
  for (Record& rec : *rows) {
    // One row that cannot be decoded fails the whole list, so a caller never gets a shortened list
    // that looks complete.
    if (auto st = decode(rec); !st) return base::Fail(st.error());
  }
  return rows;
}

std::vector<std::string> IdsOf(const std::vector<Record>& rows, const char* key) {
  std::vector<std::string> ids;
  for (const Record& rec : rows) {
    if (auto id = internal::TextOf(rec, key)) ids.push_back(*id);
  }
  return ids;
}

// A run of one schedule, else of one task.
std::pair<std::string, Json> RunFilter(std::string_view task_id, std::string_view schedule_id) {
  // If both ids are given, the schedule decides and the task is ignored. The clause holds exactly
  // one placeholder, so callers bind the returned value first and their own arguments, such as a
  // limit, after it.
  if (!schedule_id.empty()) return {"schedule_id = ?", std::string(schedule_id)};
  return {"task_id = ?", std::string(task_id)};
}

constexpr int kDefaultRunListLimit = 100;

}  // namespace

// Tasks.

Result<Record> Store::CreateTask(const Json& fields) {
  std::string id = NewID("task");
  // A missing allow stays null here and is written as the JSON text null, not as an empty list or
  // SQL NULL.
  Json allow = FieldOr(fields, "allow");
  // The clock is read once, so created_at and updated_at of a new task are equal.
  double now = Now();
  auto st = Exec(
      "INSERT INTO tasks (id, name, goal, serial, provider, model, thinking, allow_json, allow_all, "
      "timeout_min, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, FieldOr(fields, "name"), FieldOr(fields, "goal"), FieldOr(fields, "serial"),
       FieldOr(fields, "provider"), FieldOr(fields, "model"), FieldOr(fields, "thinking"), base::DumpJson(allow),
       FlagOf(FieldOr(fields, "allow_all")), FieldOr(fields, "timeout_min"), now, now});
  if (!st) return base::Fail(st.error());
  // The row is read back so that the caller gets the same decoded form as from GetTask, with the
  // id and timestamps filled in. It could be gone by then if another thread deleted it, hence the
  // check for an empty result.
  auto task = GetTask(id);
  if (!task) return base::Fail(task.error());
  if (!*task) return base::Fail(ErrRowNotFound);
  return std::move(**task);
}

Result<std::optional<Record>> Store::GetTask(std::string_view id) {
  return decodeOne(QueryOne("SELECT * FROM tasks WHERE id = ?", {std::string(id)}), decodeTaskRow);
}

Result<std::vector<Record>> Store::ListTasks() {
  // Tasks created at the same clock reading are ordered by rowid, which keeps the list order
  // stable.
  return decodeMany(QueryMany("SELECT * FROM tasks ORDER BY created_at, rowid"), decodeTaskRow);
}

Result<std::optional<Record>> Store::UpdateTask(std::string_view id, const Json& fields) {
  auto parts = updateParts(fields, kTaskFields);
  if (!parts) return base::Fail(parts.error());
  // The timestamp is set even when no field was given, so the statement always has something after
  // SET. With one field, name, the result is "name = ?, updated_at = ?", followed by the id for
  // WHERE.
  parts->sets += fmt::format("{}updated_at = ?", parts->sets.empty() ? "" : ", ");
  parts->args.emplace_back(Now());
  parts->args.emplace_back(std::string(id));
  if (auto st = Exec(fmt::format("UPDATE tasks SET {} WHERE id = ?", parts->sets), parts->args); !st) {
    return base::Fail(st.error());
  }
  // An unknown id changes no row and is not an error at the update; the caller learns of it from
  // the empty optional returned here.
  return GetTask(id);
}

Result<std::vector<std::string>> Store::deleteAndCollectConversations(std::string_view table,
                                                                       std::string_view run_column,
                                                                       std::string_view id) {
  // The read and both deletes share one transaction, so the ids match the runs that are removed.
  // Each early return below leaves without Commit, which rolls everything back and keeps the runs
  // and their owner together.
  auto tx = Tx::Begin(*this);
  if (!tx) return base::Fail(tx.error());
  // Table and column names are this file's constants, never the caller's.
  auto rows = (*tx)->QueryMany(fmt::format("SELECT DISTINCT conversation_id FROM task_runs "
                                           "WHERE {} = ? AND conversation_id IS NOT NULL ORDER BY conversation_id",
                                           run_column),
                               {std::string(id)});
  if (!rows) return base::Fail(rows.error());
  // The runs go after their conversation ids have been read, as the link between the two exists
  // just in these rows. The conversations themselves are not touched; what happens to them is up
  // to the caller.
  if (auto st = (*tx)->Exec(fmt::format("DELETE FROM task_runs WHERE {} = ?", run_column), {std::string(id)}); !st) {
    return base::Fail(st.error());
  }
  if (auto st = (*tx)->Exec(fmt::format("DELETE FROM {} WHERE id = ?", table), {std::string(id)}); !st) {
    return base::Fail(st.error());
  }
  if (auto st = (*tx)->Commit(); !st) return base::Fail(st.error());
  // The ids are handed out after the commit has succeeded, so a caller never acts on conversations
  // whose runs are still there. An unknown id gives an empty list.
  return IdsOf(*rows, "conversation_id");
}

Result<std::vector<std::string>> Store::DeleteTask(std::string_view id) {
  return deleteAndCollectConversations("tasks", "task_id", id);
}

Result<Record> Store::TaskLastUsed() {
  auto rows = QueryMany(
      "SELECT task_id, max(started_at) AS last FROM task_runs WHERE task_id IS NOT NULL "
      "AND status NOT IN ('missed', 'skipped') GROUP BY task_id");
  if (!rows) return base::Fail(rows.error());
  Record used = Record::object();
  // The result is one object from task id to its latest start. Runs of t1 started at 51 and 60
  // give 60 under t1. A task with no run, or with just missed and skipped ones, has no key at all.
  for (const Record& row : *rows) used[row["task_id"].get<std::string>()] = row["last"];
  return used;
}

// Schedules.

Result<Record> Store::CreateSchedule(const Json& fields) {
  std::string id = NewID("sched");
  // The null test below covers both a missing streak and an explicit null, where a fallback given
  // to FieldOr would cover just the first. Either way a new schedule starts at 0.
  Json streak = FieldOr(fields, "fail_streak");
  double now = Now();
  auto st = Exec(
      "INSERT INTO schedules (id, task_id, schedule_json, max_failures, enabled, paused_reason, fail_streak, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, FieldOr(fields, "task_id"), base::DumpJson(FieldOr(fields, "schedule")), FieldOr(fields, "max_failures"),
       FlagOf(FieldOr(fields, "enabled")), FieldOr(fields, "paused_reason"), streak.is_null() ? Json(0) : streak,
       now, now});
  if (!st) return base::Fail(st.error());
  auto schedule = GetSchedule(id);
  if (!schedule) return base::Fail(schedule.error());
  if (!*schedule) return base::Fail(ErrRowNotFound);
  return std::move(**schedule);
}

Result<std::optional<Record>> Store::GetSchedule(std::string_view id) {
  return decodeOne(QueryOne("SELECT * FROM schedules WHERE id = ?", {std::string(id)}), decodeScheduleRow);
}

Result<std::vector<Record>> Store::ListSchedules(std::string_view task_id) {
  // An empty task id means all schedules, not those without a task.
  if (task_id.empty()) {
    return decodeMany(QueryMany("SELECT * FROM schedules ORDER BY created_at, rowid"), decodeScheduleRow);
  }
  return decodeMany(
      QueryMany("SELECT * FROM schedules WHERE task_id = ? ORDER BY created_at, rowid", {std::string(task_id)}),
      decodeScheduleRow);
}

Result<std::optional<Record>> Store::UpdateSchedule(std::string_view id, const Json& fields, bool touch) {
  auto parts = updateParts(fields, kScheduleFields);
  if (!parts) return base::Fail(parts.error());
  // Without touch, a change can be stored while updated_at keeps the time of the last touching
  // one.
  if (touch) {
    parts->sets += fmt::format("{}updated_at = ?", parts->sets.empty() ? "" : ", ");
    parts->args.emplace_back(Now());
  }
  // With no fields and no touch there is nothing to set, and the UPDATE would not be valid SQL.
  // The call then just reads the schedule.
  if (!parts->sets.empty()) {
    parts->args.emplace_back(std::string(id));
    if (auto st = Exec(fmt::format("UPDATE schedules SET {} WHERE id = ?", parts->sets), parts->args); !st) {
      return base::Fail(st.error());
    }
  }
  return GetSchedule(id);
}

// One statement, so the ids returned are exactly the schedules it paused,
// even when another thread switches one on meanwhile.
Result<std::vector<std::string>> Store::PauseSchedulesOf(std::string_view task_id, std::string_view reason) {
  // The test for enabled = 1 keeps schedules that are already off out of the result and leaves
  // their earlier paused_reason in place.
  auto rows = QueryMany(
      "UPDATE schedules SET enabled = 0, paused_reason = ? WHERE task_id = ? AND enabled = 1 RETURNING id",
      {std::string(reason), std::string(task_id)});
  if (!rows) return base::Fail(rows.error());
  auto ids = IdsOf(*rows, "id");
  // SQLite does not promise an order for RETURNING rows, so the ids are sorted to give the same
  // list each time.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<int64_t> Store::AddFailStreak(std::string_view schedule_id, std::optional<int64_t> amount) {
  // An amount is added inside the statement, so two threads adding at once both count. With a
  // streak of 2, an amount of 1 gives 3 and 0 leaves it at 2; having no amount is what resets it
  // to 0.
  Status st = amount ? Exec("UPDATE schedules SET fail_streak = fail_streak + ? WHERE id = ?",
                            {*amount, std::string(schedule_id)})
                     : Exec("UPDATE schedules SET fail_streak = 0 WHERE id = ?", {std::string(schedule_id)});
  if (!st) return base::Fail(st.error());
  auto row = QueryOne("SELECT fail_streak FROM schedules WHERE id = ?", {std::string(schedule_id)});
  if (!row) return base::Fail(row.error());
  // A schedule that does not exist is reported as a streak of 0, not as an error.
  return *row ? internal::IntOf(**row, "fail_streak") : 0;
}

Result<std::vector<std::string>> Store::DeleteSchedule(std::string_view id) {
  // Selects by schedule_id, so manual runs of the same task, which have no schedule, are kept.
  return deleteAndCollectConversations("schedules", "schedule_id", id);
}

// Task runs.

Result<std::optional<std::string>> Store::AddTaskRun(const NewTaskRun& run) {
  std::string id = NewID("trun");
  double now = Now();
  // A missed or skipped run never starts work, so it is complete when it is recorded and gets the
  // same time for start and finish. Other runs stay without finished_at until an update sets it.
  bool finished = run.status == "missed" || run.status == "skipped";
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  // Only a taken (schedule_id, slot_at) pair is ignored; other constraint
  // failures still fail the insert.
  auto row = QueryOne(
      "INSERT INTO task_runs (id, task_id, schedule_id, slot_at, trigger, status, started_at, finished_at, "
      "detail, sig) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (schedule_id, slot_at) DO NOTHING "
      "RETURNING id",
      {id, opt(run.task_id), opt(run.schedule_id), run.slot_at ? Json(*run.slot_at) : Json(nullptr), run.trigger,
       run.status, now, finished ? Json(now) : Json(nullptr), opt(run.detail), opt(run.sig)});
  if (!row) return base::Fail(row.error());
  // DO NOTHING returns no row, so an empty optional tells the caller that this slot already has a
  // run. SQLite treats NULLs in a unique key as different, so runs without a schedule or slot
  // never collide and are always added.
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(id);
}

Status Store::UpdateTaskRun(std::string_view id, const Json& fields) {
  auto parts = updateParts(fields, kTaskRunFields);
  if (!parts) return base::Fail(parts.error());
  // Runs have no updated_at, so an update without fields has nothing to write and succeeds without
  // reaching the database.
  if (parts->sets.empty()) return base::Ok();
  parts->args.emplace_back(std::string(id));
  return Exec(fmt::format("UPDATE task_runs SET {} WHERE id = ?", parts->sets), parts->args);
}

Result<std::optional<Record>> Store::GetTaskRun(std::string_view id) {
  return QueryOne("SELECT * FROM task_runs WHERE id = ?", {std::string(id)});
}

Result<std::vector<Record>> Store::ListTaskRuns(std::string_view task_id, std::string_view schedule_id, int limit) {
  auto [where, arg] = RunFilter(task_id, schedule_id);
  // Zero and negative limits select the default. This also matters because SQLite reads a negative
  // LIMIT as no limit at all.
  if (limit <= 0) limit = kDefaultRunListLimit;
  return QueryMany(
      fmt::format("SELECT * FROM task_runs WHERE {} ORDER BY started_at DESC, rowid DESC LIMIT ?", where),
      {arg, limit});
}

Result<std::optional<Record>> Store::LastTaskRun(std::string_view task_id, std::string_view schedule_id) {
  auto [where, arg] = RunFilter(task_id, schedule_id);
  // Missed and skipped entries are passed over, so a failed run at 60 is still the last one when a
  // slot at 70 was skipped.
  return QueryOne(fmt::format("SELECT * FROM task_runs WHERE {} AND status NOT IN ('missed', 'skipped') "
                              "ORDER BY started_at DESC, rowid DESC LIMIT 1",
                              where),
                  {arg});
}

Result<bool> Store::HasOpenTaskRun(std::string_view task_id) {
  auto row = QueryOne("SELECT 1 AS open FROM task_runs WHERE task_id = ? AND status IN ('queued', 'running') LIMIT 1",
                      {std::string(task_id)});
  if (!row) return base::Fail(row.error());
  return row->has_value();
}

Result<std::vector<Record>> Store::InterruptOpenTaskRuns() {
  auto tx = Tx::Begin(*this);
  if (!tx) return base::Fail(tx.error());
  // The rows are read before the update, so the returned records still show whether each run was
  // queued or running. The shared transaction makes sure that the update below hits the same runs.
  auto open = (*tx)->QueryMany("SELECT * FROM task_runs WHERE status IN ('queued', 'running') ORDER BY rowid");
  if (!open) return base::Fail(open.error());
  if (!open->empty()) {
    auto st = (*tx)->Exec(
        "UPDATE task_runs SET status = 'interrupted', finished_at = ?, detail = ? "
        "WHERE status IN ('queued', 'running')",
        {Now(), "控制台重启，这一次被中断"});
    if (!st) return base::Fail(st.error());
  }
  if (auto st = (*tx)->Commit(); !st) return base::Fail(st.error());
  return open;
}

Result<int64_t> Store::AdoptTrials(std::string_view task_id, std::string_view sig) {
  auto rows = QueryMany(
      "UPDATE task_runs SET task_id = ? WHERE trigger = 'trial' AND task_id IS NULL AND sig = ? RETURNING id",
      {std::string(task_id), std::string(sig)});
  if (!rows) return base::Fail(rows.error());
  return static_cast<int64_t>(rows->size());
}

Result<bool> Store::HasOKTrial(std::string_view sig) {
  auto row = QueryOne(
      "SELECT 1 AS ok FROM task_runs WHERE trigger = 'trial' AND sig = ? AND status = 'ok' "
      "AND ran_at IS NOT NULL LIMIT 1",
      {std::string(sig)});
  if (!row) return base::Fail(row.error());
  return row->has_value();
}

Result<std::optional<Record>> Store::FindTrial(std::string_view sig) {
  // The comparison status = 'ok' yields 1 or 0, so sorting it downwards puts successes first. A
  // success at 100 is chosen over a failure at 200; the start time decides only between runs with
  // the same outcome.
  return QueryOne(
      "SELECT * FROM task_runs WHERE trigger = 'trial' AND sig = ? AND status IN ('ok', 'failed') "
      "AND ran_at IS NOT NULL ORDER BY status = 'ok' DESC, started_at DESC, rowid DESC LIMIT 1",
      {std::string(sig)});
}

// Every run without a task lands in the one NULL partition: that group keeps
// `keep_untasked`, each task's own group `keep_per_task`.
Result<std::vector<Record>> Store::StaleRunConversations(int keep_untasked, int keep_per_task) {
  // Runs are numbered from the newest within each group. With keep_per_task at 2 and runs started
  // at 10, 20 and 30, the one at 10 gets number 3 and is returned. Queued and running ones are
  // removed before the numbering, so they are never returned and do not use up a kept place.
  return QueryMany(
      "SELECT id, conversation_id FROM ("
      "  SELECT id, conversation_id, task_id, started_at, ROW_NUMBER() OVER ("
      "    PARTITION BY task_id ORDER BY started_at DESC, rowid DESC) AS n"
      "  FROM task_runs WHERE conversation_id IS NOT NULL AND status NOT IN ('queued', 'running'))"
      " WHERE n > CASE WHEN task_id IS NULL THEN ? ELSE ? END ORDER BY started_at, id",
      {keep_untasked, keep_per_task});
}

// Scheduler state.

Result<std::optional<std::string>> Store::SchedulerState(std::string_view key) {
  auto row = QueryOne("SELECT value FROM scheduler_state WHERE key = ?", {std::string(key)});
  if (!row) return base::Fail(row.error());
  // A key that was never set gives an empty optional, which a caller can tell from a stored empty
  // text.
  if (!*row) return std::optional<std::string>{};
  return internal::TextOf(**row, "value");
}

Status Store::SetSchedulerState(std::string_view key, std::string_view value) {
  // Insert and overwrite are one statement, so a caller need not check for the key first. The name
  // excluded refers to the row that could not be inserted, that is, the new value.
  return Exec(
      "INSERT INTO scheduler_state (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {std::string(key), std::string(value)});
}

}  // namespace tarvio::persistence
