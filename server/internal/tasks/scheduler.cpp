/*
 * Turns stored schedules into task runs. A background thread ticks at a fixed interval, and each
 * tick takes the slots that fell due between a stored cursor and now, then either starts a run
 * through the RunStarter or records the slot as missed or skipped. The cursor moves forward only
 * after a tick has gone through without an error, so a failed tick is repeated over the same span.
 * Start and Stop share the thread and its context under mu_.
 */
#include "server/internal/tasks/scheduler.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "server/internal/base/log.h"
#include "server/internal/base/text.h"
#include "server/internal/tasks/definitions.h"

namespace tarvio::tasks {
using base::Json;
using base::Status;
using persistence::Record;

namespace {

const char kMissedDetail[] = "这个时间点到的时候控制台没有在运行，不补跑";
const char kAllPausedDetail[] = "定时任务已全部暂停";
const char kStillOpenDetail[] = "这个 Task 上一次还没结束";

// The whole text must be a number: "12.5" gives 12.5, while "12.5x", " 12" and an empty text give
// none.
std::optional<double> ParseReal(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A missing or non-boolean value counts as switched off; the type is checked first because get
// would throw on another type.
bool Enabled(const Record& schedule) {
  auto it = schedule.find("enabled");
  return it != schedule.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The runner is a plain pointer that is not owned here, so it must outlive the scheduler's thread.
Scheduler::Scheduler(std::shared_ptr<persistence::Store> store, RunStarter* runner,
                     std::shared_ptr<base::Clock> clock)
    : store_(std::move(store)), runner_(runner), clock_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::Start() {
  // Runs left open by an earlier process are closed before the first tick, or their tasks would
  // look busy and new slots would be skipped. If this fails, no thread starts.
  auto interrupted = store_->InterruptOpenTaskRuns();
  if (!interrupted) return base::Fail(interrupted.error());
  std::lock_guard lock(mu_);
  if (loop_ctx_) return base::Ok();
  loop_ctx_ = base::Context::WithCancel(base::Context::Background(clock_));
  // The thread holds its own copy of the context, because Stop moves the member away while the
  // loop still uses it.
  loop_ = std::thread([this, ctx = loop_ctx_] { Loop(ctx); });
  return base::Ok();
}

void Scheduler::Loop(const base::ContextPtr& ctx) {
  // A tick that keeps failing the same way is logged once, not every 20 s.
  std::string last_failure;
  // The sleep comes first, so the first tick is one interval after Start. Cancelling the context
  // ends the loop.
  while (ctx->Sleep(kTickInterval)) {
    auto st = Tick(clock_->Now());
    std::string failure = st ? std::string() : st.error().message();
    if (!failure.empty() && failure != last_failure) base::Logf("scheduler: tick: {}", failure);
    // A good tick clears the text, so the same failure is logged again if it returns later.
    last_failure = std::move(failure);
  }
}

void Scheduler::Stop() {
  base::ContextPtr ctx;
  std::thread loop;
  {
    // Both members are taken out under the lock and the thread is joined outside it. A second Stop
    // finds no context and returns, and Start may be called again. The join waits for a tick in
    // progress.
    std::lock_guard lock(mu_);
    ctx = std::move(loop_ctx_);
    loop = std::move(loop_);
  }
  if (!ctx) return;
  ctx->Cancel();
  if (loop.joinable()) loop.join();
}

bool Scheduler::Paused() {
  auto value = store_->SchedulerState("paused_all");
  return value && *value && **value == "1";
}

Status Scheduler::SetPaused(bool paused) { return store_->SetSchedulerState("paused_all", paused ? "1" : "0"); }

Status Scheduler::Tick(base::TimePoint now) {
  auto stored = store_->SchedulerState("cursor");
  if (!stored) return base::Fail(stored.error());
  // Without a stored cursor the span starts at now, so a first tick does not make up for earlier
  // slots.
  double cursor = base::UnixSeconds(now);
  if (*stored) {
    auto parsed = ParseReal(**stored);
    if (!parsed) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("invalid scheduler cursor {}", base::Quote(**stored)));
    }
    cursor = *parsed;
  }
  auto tasks = store_->ListTasks();
  if (!tasks) return base::Fail(tasks.error());
  auto schedules = store_->ListSchedules("");
  if (!schedules) return base::Fail(schedules.error());
  // The pointers refer to elements of the task list, which must stay unchanged while the map is in
  // use.
  std::map<std::string, const Record*> by_id;
  for (const Record& task : *tasks) by_id[TextMember(task, "id")] = &task;
  for (const Record& schedule : *schedules) {
    if (!Enabled(schedule)) continue;
    auto task = by_id.find(TextMember(schedule, "task_id"));
    if (task == by_id.end()) continue;
    // The first error ends the tick before the cursor is stored, so the next tick covers the same
    // slots again.
    if (auto st = TickSchedule(schedule, *task->second, cursor, now); !st) return st;
  }
  // The tick's own time is stored, not a later reading, so slots that fall due during the tick
  // belong to the next one.
  return store_->SetSchedulerState("cursor", fmt::format("{:.6f}", base::UnixSeconds(now)));
}

Status Scheduler::TickSchedule(const Record& schedule, const Record& task, double cursor, base::TimePoint now) {
  // The lookup uses the signature of the task's present definition, so an edit that changes the
  // signature calls for a new successful trial. Without one the schedule is switched off, and its
  // due slots get no record.
  auto tried = store_->HasOKTrial(Signature(task));
  if (!tried) return base::Fail(tried.error());
  if (!*tried) {
    std::string reason = fmt::format(
        "Task「{}」现在这份定义还没试跑成功过，已暂停：先去 Task 页试跑，成功了再启用", TextMember(task, "name"));
    auto paused = store_->UpdateSchedule(TextMember(schedule, "id"), Json{{"enabled", false}, {"paused_reason", reason}},
                                         false);
    if (!paused) return base::Fail(paused.error());
    return base::Ok();
  }
  auto rule = parseRule(schedule.value("schedule", Json()));
  // An unusable rule is passed over without an error, which would otherwise hold up the other
  // schedules.
  if (!rule) return base::Ok();
  // The later of the two times wins, so a changed schedule does not act on slots before the
  // change. With the cursor at 1000, updated_at at 1500 and now at 1600, a slot at 1200 is ignored
  // and one at 1550 is handled.
  base::TimePoint from = std::max(unixTime(schedule.value("updated_at", Json())), base::FromUnixSeconds(cursor));
  for (base::TimePoint slot : dueSlots(*rule, from, now)) {
    if (auto st = HandleSlot(schedule, task, base::UnixSeconds(slot), now); !st) return st;
  }
  return base::Ok();
}

Status Scheduler::HandleSlot(const Record& schedule, const Record& task, double slot, base::TimePoint now) {
  // Age is checked before the pause, so a slot that is too old is recorded as missed even while
  // everything is paused.
  if (base::UnixSeconds(now) - slot > kMissedAfterSeconds) return RecordSlot(schedule, slot, "missed", kMissedDetail);
  if (Paused()) return RecordSlot(schedule, slot, "skipped", kAllPausedDetail);
  // The runner checks for an open run and records the new one in a single step; a separate check
  // here could race with a run started by hand.
  auto begun = runner_->BeginUnlessOpen(task, TextMember(task, "id"), "schedule", TextMember(schedule, "id"), slot);
  if (!begun) return base::Fail(begun.error());
  if (begun->open) return RecordSlot(schedule, slot, "skipped", kStillOpenDetail);
  return base::Ok();
}

Status Scheduler::RecordSlot(const Record& schedule, double slot, const std::string& status,
                             const std::string& detail) {
  auto added = store_->AddTaskRun({.task_id = TextMember(schedule, "task_id"),
                                   .trigger = "schedule",
                                   .status = status,
                                   .schedule_id = TextMember(schedule, "id"),
                                   .slot_at = slot,
                                   .detail = detail});
  // Only a store error counts as failure; whether a new record was added is not looked at.
  if (!added) return base::Fail(added.error());
  return base::Ok();
}

std::optional<double> Scheduler::NextRun(const Record& schedule, double after) {
  if (!Enabled(schedule) || Paused()) return std::nullopt;
  auto rule = parseRule(schedule.value("schedule", Json()));
  if (!rule) return std::nullopt;
  // An after of zero or less means from the current time.
  auto next = NextSlot(*rule, after > 0 ? base::FromUnixSeconds(after) : clock_->Now());
  if (!next) return std::nullopt;
  return base::UnixSeconds(*next);
}

}  // namespace tarvio::tasks
