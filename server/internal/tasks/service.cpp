/*
 * Carries out the requests on tasks, trials and schedules: it checks JSON bodies, changes the
 * store, starts or cancels runs through the runner, and answers with JSON views built from fresh
 * reads. A task's definition is tied to its trials by a signature, and a schedule can be switched
 * on just when that signature has a successful trial. Changing a definition can therefore pause
 * its schedules. Manual runs and scheduled slots go through one runner, whose check for an open
 * run keeps them apart. On shutdown the scheduler must stop before the runs are cancelled.
 */
#include "server/internal/tasks/service.h"

#include <fmt/format.h>

#include <set>

#include "server/internal/base/utf8.h"
#include "server/internal/tasks/definitions.h"

namespace tarvio::tasks {
using base::Json;
using base::Result;
using persistence::Record;

namespace {

const char kNoTask[] = "没有这个 Task";
const char kNoSchedule[] = "没有这个定时";
const char kStillOpen[] = "这个 Task 上一次还没结束";
const char kEnabledType[] = "enabled 要写成 true 或 false";
// Tool names end in this, after the MCP server's prefix.
const char kLaunchTool[] = "phone_launch";
// "phone_launch" is 12 characters long, so the bare name without a prefix still passes.
constexpr size_t kLaunchToolMinRunes = 12;

// The status follows HTTP: 400 for a body that cannot be used, 404 for an unknown id, 409 when the
// current state forbids the request. The std::unexpected it returns converts to a Result of any
// type and to a Status.
std::unexpected<base::Error> TaskError(int status, std::string message) {
  return std::unexpected(NewError(status, std::move(message)));
}

// Must come before body[key], since reading a missing key of a const Json is not allowed. A key
// whose value is null counts as present.
bool Has(const Json& body, const char* key) { return body.is_object() && body.contains(key); }

// Keeps the key in a view with null when there is no record, so clients find the same keys either
// way.
Json NullIfNone(const std::optional<Record>& record) { return record ? *record : Json(nullptr); }

// Starts from an explicit array, so no records give [] and not null.
Json List(std::vector<Record> records) {
  Json list = Json::array();
  for (Record& r : records) list.push_back(std::move(r));
  return list;
}

// The packages the run's agent launched, in order of first launch.
Json LaunchedApps(const std::vector<persistence::Event>& events) {
  Json apps = Json::array();
  std::set<std::string> seen;
  for (const persistence::Event& e : events) {
    // Calls that failed or have not finished are left out: an app counts as launched once its call
    // has status ok.
    if (e.type != "tool_call" || TextMember(e.payload, "status") != "ok") continue;
    std::string tool = TextMember(e.payload, "tool");
    if (base::RuneCount(tool) < kLaunchToolMinRunes || !tool.ends_with(kLaunchTool)) continue;
    std::string package = TextMember(e.payload.value("result", Json()), "launched");
    // insert reports true just for a name not seen before, so launches of a, b, a give [a, b].
    if (!package.empty() && seen.insert(package).second) apps.push_back(package);
  }
  return apps;
}

}  // namespace

// Compares the canonical texts, so two rules written differently but with the same canonical form
// count as unchanged. UpdateSchedule relies on this to decide whether to move updated_at.
bool jsonEqual(const Json& a, const Json& b) { return CanonicalJson(a) == CanonicalJson(b); }

// The runner and scheduler are built from store_, because the parameter has already been moved
// from. Members are set up in the order the class declares them, so store_ must come before
// runner_, and runner_ before scheduler_. manager is copied first and moved into the runner
// afterwards.
Service::Service(std::shared_ptr<persistence::Store> store, std::shared_ptr<conversations::SessionManager> manager,
                 std::shared_ptr<base::Clock> clock)
    : store_(std::move(store)),
      manager_(manager),
      runner_(std::make_unique<Runner>(store_, std::move(manager), clock)),
      scheduler_(std::make_unique<Scheduler>(store_, runner_.get(), clock)) {}

// The loop uses the runner through a plain pointer, so it has to end before the members are
// destroyed. Runs under way are not cancelled here; Close does that.
Service::~Service() { scheduler_->Stop(); }

// ---- shared checks ----

Result<Record> Service::requireTask(const std::string& id) {
  // A blank id means that no task was chosen and gives 400, while an id that matches nothing gives
  // 404.
  if (base::TrimSpace(id).empty()) return TaskError(400, "要先选一个 Task（没有这个 Task）");
  auto task = store_->GetTask(id);
  if (!task) return std::unexpected(task.error());
  // The outer result tells whether the read worked, the inner optional whether the task exists.
  // The two must stay apart, or a store failure would look like a missing task.
  if (!*task) return TaskError(404, kNoTask);
  return **task;
}

// Asks by signature, not by task id: a trial made before the task was saved counts, and a changed
// definition stops counting as soon as its signature differs.
Result<bool> Service::tried(const Record& task) { return store_->HasOKTrial(Signature(task)); }

// Guards switching a schedule on. A failed read is passed on as it is, not reported as an untried
// task.
base::Status Service::requireTried(const Record& task) {
  auto ok = tried(task);
  if (!ok) return std::unexpected(ok.error());
  if (*ok) return base::Ok();
  return TaskError(409, fmt::format("Task「{}」现在这份定义还没试跑成功过：先去 Task 页试跑，成功了再启用",
                                    TextMember(task, "name")));
}

// Schedules that are switched off block the deletion too, since `enabled` is not looked at. The
// message names each one, so the user can see what to delete first.
base::Status Service::refuseScheduled(const std::string& task_id) {
  auto schedules = store_->ListSchedules(task_id);
  if (!schedules) return std::unexpected(schedules.error());
  if (schedules->empty()) return base::Ok();
  std::string summaries;
  for (const Record& s : *schedules) {
    // The separator goes in front of each summary but the first: two schedules give "A；B".
    summaries += (summaries.empty() ? "" : "；") + scheduleSummary(s.value("schedule", Json()));
  }
  return TaskError(409, fmt::format("还有 {} 个定时在用这个 Task（{}）：先删掉它们，再删 Task", schedules->size(),
                                    summaries));
}

// ---- views ----

Result<Json> Service::taskView(const Record& task, const Record* last_used) {
  // A caller that shows many tasks passes last_used, so the map is read once for the whole list.
  // With nullptr the view reads it itself.
  const std::string id = TextMember(task, "id");
  // Declared outside the block because last_used may point to it until the end of the method.
  Record used_map;
  if (!last_used) {
    auto read = store_->TaskLastUsed();
    if (!read) return std::unexpected(read.error());
    used_map = std::move(*read);
    last_used = &used_map;
  }
  auto is_tried = tried(task);
  if (!is_tried) return std::unexpected(is_tried.error());
  auto open = store_->HasOpenTaskRun(id);
  if (!open) return std::unexpected(open.error());
  // The empty schedule id leaves schedules out of the question, so a manual run can be the last
  // one as well.
  auto last = store_->LastTaskRun(id, "");
  if (!last) return std::unexpected(last.error());
  auto schedules = store_->ListSchedules(id);
  if (!schedules) return std::unexpected(schedules.error());

  Json view = task;
  view["tried"] = *is_tried;
  view["running"] = *open;
  // A task that was never used has no entry in the map and shows null.
  view["last_used"] = last_used->is_object() && last_used->contains(id) ? (*last_used)[id] : Json(nullptr);
  view["last_run"] = NullIfNone(*last);
  Json list = Json::array();
  for (const Record& s : *schedules) {
    list.push_back(Json{{"id", s.value("id", Json())},
                        {"enabled", s.value("enabled", Json(false))},
                        {"summary", scheduleSummary(s.value("schedule", Json()))}});
  }
  view["schedules"] = std::move(list);
  return view;
}

// `task` may be none. The schedule is then still shown, with "running" false and "task" null, so
// one schedule without its task does not break the list.
Result<Json> Service::scheduleView(const Record& schedule, const std::optional<Record>& task) {
  auto last = store_->LastTaskRun(TextMember(schedule, "task_id"), TextMember(schedule, "id"));
  if (!last) return std::unexpected(last.error());
  Json view = schedule;
  view["summary"] = scheduleSummary(schedule.value("schedule", Json()));
  view["last_run"] = NullIfNone(*last);
  view["running"] = false;
  view["task"] = nullptr;
  if (task) {
    // "running" is about the task, not this schedule: a manual run, or one from another schedule
    // of the same task, sets it too.
    auto open = store_->HasOpenTaskRun(TextMember(*task, "id"));
    if (!open) return std::unexpected(open.error());
    auto is_tried = tried(*task);
    if (!is_tried) return std::unexpected(is_tried.error());
    view["running"] = *open;
    view["task"] = Json{{"id", task->value("id", Json())},
                        {"name", task->value("name", Json())},
                        {"goal", task->value("goal", Json())},
                        {"tried", *is_tried}};
  }
  // Asks from the current time. The answer is null for a schedule that is off or has an unreadable
  // rule, and for all of them while the pause-all switch is on.
  auto next = scheduler_->NextRun(schedule, 0);
  view["next_run"] = next ? Json(*next) : Json(nullptr);
  return view;
}

Result<Json> Service::taskRunView(const Record& run) {
  Json view = run;
  view["apps"] = Json::array();
  std::string conversation_id = TextMember(run, "conversation_id");
  // A run without a conversation has no events to read, so its "apps" stays the empty array set
  // above.
  if (conversation_id.empty()) return view;
  // Reads from the start of the conversation, with kEventsRead as the limit; launches beyond it do
  // not show in "apps".
  auto events = store_->EventsSince(conversation_id, 0, kEventsRead);
  if (!events) return std::unexpected(events.error());
  view["apps"] = LaunchedApps(*events);
  return view;
}

// One of the two ids is empty: GetTask filters by task, GetSchedule by schedule. At most
// kRunsShown runs are added.
Result<Json> Service::withRuns(Json view, const std::string& task_id, const std::string& schedule_id) {
  auto runs = store_->ListTaskRuns(task_id, schedule_id, kRunsShown);
  if (!runs) return std::unexpected(runs.error());
  view["runs"] = List(std::move(*runs));
  return view;
}

// Called after the task or schedule is gone from the store. Errors are dropped, because the
// deletion the user asked for has already happened and should not be reported as failed.
void Service::deleteConversations(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) (void)manager_->Delete(id);
}

// ---- tasks ----

Result<Json> Service::ListTasks() {
  auto tasks = store_->ListTasks();
  if (!tasks) return std::unexpected(tasks.error());
  auto last_used = store_->TaskLastUsed();
  if (!last_used) return std::unexpected(last_used.error());
  Json list = Json::array();
  for (const Record& task : *tasks) {
    auto view = taskView(task, &*last_used);
    // One view that cannot be read fails the whole list; a shortened list would look complete.
    if (!view) return view;
    list.push_back(std::move(*view));
  }
  return list;
}

Result<Json> Service::GetTask(const std::string& id) {
  auto task = requireTask(id);
  if (!task) return std::unexpected(task.error());
  auto view = taskView(*task, nullptr);
  if (!view) return view;
  return withRuns(std::move(*view), id, "");
}

Result<Json> Service::CreateTask(const Json& body) {
  auto definition = NormalizeTask(body);
  if (!definition) return std::unexpected(definition.error());
  auto task = store_->CreateTask(*definition);
  if (!task) return std::unexpected(task.error());
  // A trial can be run before its task is saved, and then belongs to no task. Adopting ties those
  // with this signature to the new task. It needs the new id, so it follows the create, and it
  // precedes the view so that the view can show them.
  if (auto adopted = store_->AdoptTrials(TextMember(*task, "id"), Signature(*task)); !adopted) {
    return std::unexpected(adopted.error());
  }
  return taskView(*task, nullptr);
}

Result<Json> Service::UpdateTask(const std::string& id, const Json& body) {
  auto stored = requireTask(id);
  if (!stored) return std::unexpected(stored.error());
  Json merged = Json::object();
  // Starts from the stored values and lays the body over them, so {"name": "x"} changes the name
  // and keeps the goal. These are the fields a user may edit; stored extras such as the id are not
  // carried into the merge.
  for (const char* key : {"name", "goal", "serial", "provider", "model", "thinking", "allow", "allow_all",
                          "timeout_min"}) {
    merged[key] = stored->value(key, Json());
  }
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) merged[key] = value;
  }
  // The merged whole is checked, not just the changed keys, so an update obeys the same rules as a
  // create.
  auto definition = NormalizeTask(merged);
  if (!definition) return std::unexpected(definition.error());
  auto updated = store_->UpdateTask(id, *definition);
  if (!updated) return std::unexpected(updated.error());
  // The task was there at the first read; none now means it was deleted in between.
  if (!*updated) return TaskError(404, kNoTask);
  const Record& task = **updated;
  if (auto adopted = store_->AdoptTrials(id, Signature(task)); !adopted) return std::unexpected(adopted.error());
  // Asked after the adoption and for the definition as stored. If the new definition matches an
  // earlier successful trial, the schedules stay on.
  auto is_tried = tried(task);
  if (!is_tried) return std::unexpected(is_tried.error());
  size_t paused = 0;
  if (!*is_tried) {
    // Without this, the schedules would stay switched on with a definition that has not been shown
    // to work. The ids returned are counted for "paused_schedules", which is 0 when nothing had to
    // be paused.
    auto ids = store_->PauseSchedulesOf(
        id, fmt::format("Task「{}」的目标、手机、模型、思考强度或应用范围改过，这份定义还没试跑成功过，需要试跑成功后再启用",
                        TextMember(task, "name")));
    if (!ids) return std::unexpected(ids.error());
    paused = ids->size();
  }
  // Built after the pause, so the schedules in the view already show their new state.
  auto view = taskView(task, nullptr);
  if (!view) return view;
  (*view)["paused_schedules"] = paused;
  return view;
}

Result<Json> Service::DeleteTask(const base::ContextPtr& ctx, const std::string& id) {
  auto task = requireTask(id);
  if (!task) return std::unexpected(task.error());
  // Checked before cancelling, so a refused deletion does not end a run of a task that stays.
  if (auto st = refuseScheduled(id); !st) return std::unexpected(st.error());
  if (auto st = runner_->CancelTask(ctx, id); !st) return std::unexpected(st.error());
  // Checked again, because a schedule may have been created while the runs were being cancelled.
  if (auto st = refuseScheduled(id); !st) return std::unexpected(st.error());
  // Returns the conversations of the deleted runs. They must be taken from this call, since the
  // rows that named them are gone afterwards.
  auto conversations = store_->DeleteTask(id);
  if (!conversations) return std::unexpected(conversations.error());
  deleteConversations(*conversations);
  return Json{{"deleted", id}};
}

// Tries the definition in the body, not the stored one, so edits can be tested before they are
// saved. The task id is optional and says which task the trial belongs to.
Result<Json> Service::Trial(const Json& body) {
  auto definition = NormalizeTask(body);
  if (!definition) return std::unexpected(definition.error());
  std::optional<std::string> task_id;
  // A null task_id is treated like an absent one: the trial then belongs to no task until a create
  // or update adopts it.
  if (Has(body, "task_id") && !body["task_id"].is_null()) {
    if (!body["task_id"].is_string()) return TaskError(404, kNoTask);
    auto task = requireTask(body["task_id"].get<std::string>());
    if (!task) return std::unexpected(task.error());
    task_id = TextMember(*task, "id");
    (*definition)["id"] = *task_id;
  }
  auto run_id = runner_->Begin(*definition, task_id, "trial", std::nullopt, std::nullopt);
  if (!run_id) return std::unexpected(run_id.error());
  return Json{{"run_id", run_id->value_or("")}};
}

// Looks up a trial for a form that may not be saved yet. Finding none is a normal answer, {"run":
// null}, not a 404.
Result<Json> Service::MatchingTrial(const Json& body) {
  auto definition = NormalizeTask(body);
  if (!definition) return std::unexpected(definition.error());
  auto run = store_->FindTrial(Signature(*definition));
  if (!run) return std::unexpected(run.error());
  if (!*run) return Json{{"run", nullptr}};
  auto view = taskRunView(**run);
  if (!view) return view;
  return Json{{"run", std::move(*view)}};
}

Result<Json> Service::RunNow(const std::string& id) {
  auto task = requireTask(id);
  if (!task) return std::unexpected(task.error());
  // The open check and the start are one step in the runner. Asking the store first and starting
  // afterwards would leave a gap in which a due slot could start the same task.
  auto begun = runner_->BeginUnlessOpen(*task, id, "manual", std::nullopt, std::nullopt);
  if (!begun) return std::unexpected(begun.error());
  if (begun->open) return TaskError(409, kStillOpen);
  return Json{{"run_id", begun->run_id.value_or("")}};
}

Result<Json> Service::TaskRun(const std::string& run_id) {
  auto run = store_->GetTaskRun(run_id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return TaskError(404, "没有这次执行");
  return taskRunView(**run);
}

// ---- schedules ----

Result<Json> Service::ListSchedules() {
  auto tasks = store_->ListTasks();
  if (!tasks) return std::unexpected(tasks.error());
  // Tasks are read once and looked up by id, in place of one read for each schedule.
  std::map<std::string, Record> by_id;
  for (Record& task : *tasks) {
    // The key is read before the move: the right side of = runs first.
    std::string id = TextMember(task, "id");
    by_id[std::move(id)] = std::move(task);
  }
  auto schedules = store_->ListSchedules("");
  if (!schedules) return std::unexpected(schedules.error());
  Json list = Json::array();
  for (const Record& schedule : *schedules) {
    auto task = by_id.find(TextMember(schedule, "task_id"));
    // Copies the task out of the map, as several schedules may share it. A schedule whose task is
    // not in the map is shown without one.
    auto view = scheduleView(schedule, task == by_id.end() ? std::nullopt : std::optional<Record>(task->second));
    if (!view) return view;
    list.push_back(std::move(*view));
  }
  return list;
}

Result<Json> Service::GetSchedule(const std::string& id) {
  auto schedule = store_->GetSchedule(id);
  if (!schedule) return std::unexpected(schedule.error());
  if (!*schedule) return TaskError(404, kNoSchedule);
  auto task = store_->GetTask(TextMember(**schedule, "task_id"));
  if (!task) return std::unexpected(task.error());
  // The optional task is passed on as read, so a schedule can be opened even if its task no longer
  // exists.
  auto view = scheduleView(**schedule, *task);
  if (!view) return view;
  return withRuns(std::move(*view), "", id);
}

Result<Json> Service::CreateSchedule(const Json& body) {
  auto task = requireTask(TextMember(body, "task_id"));
  if (!task) return std::unexpected(task.error());
  auto normal = NormalizeSchedule(body);
  if (!normal) return std::unexpected(normal.error());
  // A schedule is off unless the body says otherwise. One that is off may be saved for an untried
  // task; the trial is asked for when it is switched on.
  bool enabled = false;
  if (Has(body, "enabled")) {
    if (!body["enabled"].is_boolean()) return TaskError(400, kEnabledType);
    enabled = body["enabled"].get<bool>();
  }
  if (enabled) {
    if (auto st = requireTried(*task); !st) return std::unexpected(st.error());
  }
  // Built from the checked values alone, so other keys in the body do not reach the store.
  auto created = store_->CreateSchedule(Json{{"schedule", (*normal)["schedule"]},
                                             {"max_failures", (*normal)["max_failures"]},
                                             {"task_id", TextMember(*task, "id")},
                                             {"enabled", enabled}});
  if (!created) return std::unexpected(created.error());
  return scheduleView(*created, *task);
}

Result<Json> Service::UpdateSchedule(const std::string& id, const Json& body) {
  auto read = store_->GetSchedule(id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return TaskError(404, kNoSchedule);
  const Record& stored = **read;
  const std::string stored_task = TextMember(stored, "task_id");
  // Without a task_id the schedule stays with its task. The task is looked up in both cases, so a
  // schedule whose task is gone cannot be updated until it is given another.
  std::string task_id = Has(body, "task_id") ? TextMember(body, "task_id") : stored_task;
  auto task = requireTask(task_id);
  if (!task) return std::unexpected(task.error());

  Json merged = {{"schedule", stored.value("schedule", Json())}, {"max_failures", stored.value("max_failures", Json())}};
  for (const char* key : {"schedule", "max_failures"}) {
    // Replaces the value as a whole: a new "schedule" of {"start": "09:00"} drops the stored
    // times, interval and weekdays.
    if (Has(body, key)) merged[key] = body[key];
  }
  auto normal = NormalizeSchedule(merged);
  if (!normal) return std::unexpected(normal.error());

  // Just the boolean true counts as on; a missing or null value is off.
  const bool was_enabled = stored.value("enabled", Json()) == Json(true);
  bool enabled = was_enabled;
  if (Has(body, "enabled")) {
    if (!body["enabled"].is_boolean()) return TaskError(400, kEnabledType);
    enabled = body["enabled"].get<bool>();
  }
  // The trial is needed when the schedule is switched on or, while on, moved to another task.
  // Re-timing one that stays on with the same task is not held up here.
  if (enabled && !(was_enabled && task_id == stored_task)) {
    if (auto st = requireTried(*task); !st) return std::unexpected(st.error());
  }

  Json change = {{"task_id", task_id},
                 {"schedule", (*normal)["schedule"]},
                 {"max_failures", (*normal)["max_failures"]},
                 {"enabled", enabled}};
  // Switching on begins afresh. With the old streak kept, a schedule that had reached max_failures
  // would carry those failures into its new start.
  if (!was_enabled && enabled) {
    change["paused_reason"] = nullptr;
    change["fail_streak"] = 0;
  }
  // Switched off by the user, so a reason left from an earlier pause would be misleading.
  if (was_enabled && !enabled) change["paused_reason"] = nullptr;
  // Slots count only after updated_at, so a switched-on, re-timed or moved
  // schedule makes up nothing from before the change.
  bool touch = enabled != was_enabled || task_id != stored_task ||
               !jsonEqual((*normal)["schedule"], stored.value("schedule", Json()));
  // With touch false, as when max_failures alone changes, updated_at stays and a slot due just
  // before the change still counts.
  auto updated = store_->UpdateSchedule(id, change, touch);
  if (!updated) return std::unexpected(updated.error());
  if (!*updated) return TaskError(404, kNoSchedule);
  return scheduleView(**updated, *task);
}

Result<Json> Service::DeleteSchedule(const base::ContextPtr& ctx, const std::string& id) {
  auto schedule = store_->GetSchedule(id);
  if (!schedule) return std::unexpected(schedule.error());
  if (!*schedule) return TaskError(404, kNoSchedule);
  // Runs of this schedule are cancelled while their rows still exist; the deletion then returns
  // the conversations to remove.
  if (auto st = runner_->CancelSchedule(ctx, id); !st) return std::unexpected(st.error());
  auto conversations = store_->DeleteSchedule(id);
  if (!conversations) return std::unexpected(conversations.error());
  deleteConversations(*conversations);
  return Json{{"deleted", id}};
}

Json Service::ScheduleSettings() { return Json{{"paused", scheduler_->Paused()}}; }

// Holds back scheduled slots, not RunNow or Trial, which go straight to the runner.
base::Status Service::SetSchedulesPaused(bool paused) { return scheduler_->SetPaused(paused); }

// ---- lifecycle ----

base::Status Service::Start() { return scheduler_->Start(); }

base::Status Service::Close(const base::ContextPtr& ctx) {
  // The loop ends first. In the other order a tick could start a new run after CancelAll had gone
  // through the open ones.
  scheduler_->Stop();
  return runner_->CancelAll(ctx);
}

}  // namespace tarvio::tasks
