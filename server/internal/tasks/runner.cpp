/*
 * Carries out runs of task definitions in the background, one detached thread per run. Beginning a
 * run records it as queued, registers a Job and starts the thread, which creates a conversation,
 * sends the goal, polls the conversation's events until an ending, and writes the outcome before
 * it cleans up. begin_mu_ serializes the beginning of runs, while mu_ guards the table of live
 * jobs. Cancelling goes through a job's context, and its done signal tells waiters that the
 * thread's work is over.
 */
#include "server/internal/tasks/runner.h"

#include <fmt/format.h>

#include <thread>

#include "server/internal/base/utf8.h"
#include "server/internal/tasks/definitions.h"
#include "server/internal/tasks/task_message.h"

namespace tarvio::tasks {
using base::Json;

namespace {

const char kInterrupted[] = "控制台关闭，这一次被中断";
const char kNotStarted[] = "没能开始：";
constexpr int kWatchBatch = 10000;
constexpr int kReplyEvents = 100000;
constexpr size_t kReplyTailRunes = 120;
constexpr auto kAbortLimit = std::chrono::seconds(5);
constexpr auto kReleaseRetryEvery = std::chrono::milliseconds(100);

// How the queue's "ahead" prints: 2 as 2, anything else as JSON.
std::string Printed(const Json& value) {
  // Text comes back without its quotes, so a stored "0" and a stored 0 both suppress the queue
  // length in watch.
  if (value.is_string()) return value.get<std::string>();
  return base::DumpJson(value);
}

// Cuts fractions, so 45.9 gives 45. A missing value, one that is no number, or one that ends below
// 1 gives the default; 0.5 is cut to 0 and so falls there too.
int64_t TimeoutMinutes(const Json& definition) {
  auto it = definition.is_object() ? definition.find("timeout_min") : definition.end();
  int64_t minutes = 0;
  if (it != definition.end() && it->is_number()) minutes = static_cast<int64_t>(it->get<double>());
  return minutes < 1 ? Runner::kDefaultTimeoutMin : minutes;
}

}  // namespace

Runner::Runner(std::shared_ptr<persistence::Store> store, std::shared_ptr<conversations::SessionManager> manager,
               std::shared_ptr<base::Clock> clock)
    : store_(std::move(store)), manager_(std::move(manager)), clock_(std::move(clock)) {}

// The threads are detached and use this object, so it must outlive them. All jobs are cancelled
// first and then wind down side by side, and the wait ends when the last one has removed itself
// from the table.
Runner::~Runner() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, job] : jobs_) job->ctx->Cancel();
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return jobs_.empty(); });
}

// Begins a run whether or not the task has an open one. The result is empty, without an error,
// when the store records no run.
base::Result<std::optional<std::string>> Runner::Begin(const Json& definition,
                                                       const std::optional<std::string>& task_id,
                                                       const std::string& trigger,
                                                       const std::optional<std::string>& schedule_id,
                                                       std::optional<double> slot_at) {
  std::lock_guard lock(begin_mu_);
  return BeginLocked(definition, task_id, trigger, schedule_id, slot_at);
}

base::Result<BeginOutcome> Runner::BeginUnlessOpen(const Json& definition, const std::string& task_id,
                                                   const std::string& trigger,
                                                   const std::optional<std::string>& schedule_id,
                                                   std::optional<double> slot_at) {
  // The check and the new record must happen under one lock; otherwise two callers could both find
  // no open run and both begin one. Begin takes the same mutex for that reason.
  std::lock_guard lock(begin_mu_);
  auto open = store_->HasOpenTaskRun(task_id);
  if (!open) return std::unexpected(open.error());
  if (*open) return BeginOutcome{.open = true};
  auto id = BeginLocked(definition, task_id, trigger, schedule_id, slot_at);
  if (!id) return std::unexpected(id.error());
  // run_id can be empty here with open still false: the store recorded no run.
  return BeginOutcome{.run_id = *id};
}

// The caller holds begin_mu_. The run is recorded before its thread exists, so the thread has a
// row to update from its first step.
base::Result<std::optional<std::string>> Runner::BeginLocked(const Json& definition,
                                                             const std::optional<std::string>& task_id,
                                                             const std::string& trigger,
                                                             const std::optional<std::string>& schedule_id,
                                                             std::optional<double> slot_at) {
  // An empty id is stored as no id at all. The Job below does the reverse and keeps "" for none.
  auto none_if_empty = [](const std::optional<std::string>& s) {
    return s && !s->empty() ? s : std::optional<std::string>();
  };
  std::optional<std::string> sig;
  // Only a trial is tied to the exact definition it tried.
  if (trigger == "trial") sig = Signature(definition);
  auto recorded = store_->AddTaskRun({.task_id = none_if_empty(task_id),
                                      .trigger = trigger,
                                      .status = "queued",
                                      .schedule_id = none_if_empty(schedule_id),
                                      .slot_at = slot_at,
                                      .sig = sig});
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) return std::optional<std::string>();
  const std::string run_id = **recorded;

  auto job = std::make_shared<Job>();
  job->task_id = task_id.value_or("");
  job->schedule_id = schedule_id.value_or("");
  // The context descends from the background one, not from the caller's, so a run outlives the
  // request that began it. It ends early only through this job's Cancel.
  job->ctx = base::Context::WithCancel(base::Context::Background(clock_));
  {
    // The job must be in the table before the thread starts. A quick thread could otherwise erase
    // its entry before it was added, and the destructor would wait for it forever.
    std::lock_guard lock(mu_);
    jobs_[run_id] = job;
  }
  RunSpec spec{.definition = definition, .run_id = run_id, .trigger = trigger, .schedule_id = job->schedule_id};
  std::thread([this, spec = std::move(spec), job] {
    Work(spec, job->ctx);
    // Erasing, raising done and notifying happen under one lock, so the destructor cannot see an
    // empty table and go on while this thread still has idle_ to notify.
    std::lock_guard lock(mu_);
    jobs_.erase(spec.run_id);
    job->done.Raise();
    idle_.notify_all();
  }).detach();
  return std::optional<std::string>(run_id);
}

// The outcome is written before the cleanup, because releasing the agent may take several retries.
// run fills conversation_id, which stays empty when no conversation is left to release.
void Runner::Work(const RunSpec& spec, const base::ContextPtr& ctx) {
  std::string conversation_id;
  Outcome outcome = run(ctx, spec, conversation_id);
  if (outcome.detail.empty()) outcome.detail = "执行中断";
  finish(spec, outcome);
  if (!conversation_id.empty()) ReleaseAgent(conversation_id);
  prune();
}

Runner::Outcome Runner::run(const base::ContextPtr& ctx, const RunSpec& spec, std::string& conversation_id) {
  // Cancelled before the thread got this far: nothing has been created, so there is nothing to
  // undo.
  if (ctx->Done()) return {"interrupted", kInterrupted};
  const Json& def = spec.definition;
  const bool trial = spec.trigger == "trial";
  std::string task_id = TextMember(def, "id");
  // A trial is created without a policy of its own, while other runs get the unattended one.
  auto created = manager_->Create(conversations::CreateRequest{
      .Serial = TextMember(def, "serial"),
      .Display = "main",
      .Provider = TextMember(def, "provider"),
      .Model = TextMember(def, "model"),
      .Thinking = optionalString(def.value("thinking", Json())),
      .Title = taskTitle(def, spec.trigger, clock_->Now()),
      .Policy = trial ? std::nullopt : std::optional<Json>(UnattendedPolicy(def)),
      .OwnsDisplay = false,
      .Kind = trial ? "trial" : "task",
      .TaskID = task_id.empty() ? std::nullopt : std::optional<std::string>(task_id),
  });
  if (!created) return {"failed", kNotStarted + created.error().message()};
  conversation_id = created->id;
  // The link is stored before anything is sent. prune finds conversations through the run records,
  // so one that could not be linked is deleted at once instead of being left behind.
  if (auto st = store_->UpdateTaskRun(spec.run_id, Json{{"conversation_id", conversation_id}}); !st) {
    DeleteConversation(conversation_id);
    // Cleared so that Work does not try to release the agent of a deleted conversation.
    conversation_id.clear();
    return {"failed", std::string(kNotStarted) + "更新执行记录失败：" + st.error().message()};
  }
  // A cancellation during the creation is caught before the agent gets any work. The conversation
  // stays linked to the run, and Work releases its agent.
  if (ctx->Done()) return {"interrupted", kInterrupted};
  auto sent = manager_->Send(conversation_id, buildTaskMessage(TextMember(def, "goal"), trial), "system");
  if (!sent) {
    DeleteConversation(conversation_id);
    // Here the link is already stored, so it has to be removed along with the conversation.
    UpdateRun(spec.run_id, Json{{"conversation_id", nullptr}});
    conversation_id.clear();
    return {"failed", kNotStarted + sent.error().message()};
  }
  return watch(ctx, spec, conversation_id);
}

// Polls until the run has an outcome. Each round looks at new events first, then at the time
// limit, and only then sleeps, so an ending that is already stored wins over a timeout or a
// cancellation noticed in the same round.
Runner::Outcome Runner::watch(const base::ContextPtr& ctx, const RunSpec& spec, const std::string& conversation_id) {
  int64_t last_seq = 0;
  // Set by the first "started" event. Until then the limit does not apply, so time spent waiting
  // for the phone is not counted.
  std::optional<base::TimePoint> started;
  const int64_t limit_min = TimeoutMinutes(spec.definition);
  while (true) {
    if (auto conv = manager_->Get(conversation_id); !conv) {
      if (conv.error().Is(conversations::ErrConversationNotFound)) return {"failed", "这次执行的对话被删除了"};
      return {"failed", "读取执行事件失败：" + conv.error().message()};
    }
    auto events = store_->EventsSince(conversation_id, last_seq, kWatchBatch);
    if (!events) return {"failed", "读取执行事件失败：" + events.error().message()};
    // The whole batch is read before the ending is judged, and a later ending replaces an earlier
    // one: "aborted" followed by "settled" counts as settled.
    std::optional<std::pair<std::string, std::string>> ending;  // state, reason
    for (const persistence::Event& e : *events) {
      last_seq = std::max(last_seq, e.seq);
      if (e.type != "run_state") continue;
      std::string state = TextMember(e.payload, "state");
      // A second "started" neither restarts the time limit nor changes ran_at.
      if (state == "started" && !started) {
        started = clock_->Now();
        UpdateRun(spec.run_id, Json{{"status", "running"}, {"ran_at", base::UnixSeconds(*started)},
                                    {"detail", "正在执行"}});
      } else if (state == "waiting_resource") {
        std::string detail = "等手机空出来";
        auto ahead = e.payload.find("ahead");
        if (ahead != e.payload.end() && Printed(*ahead) != "0") detail += "（前面还有 " + Printed(*ahead) + " 个）";
        UpdateRun(spec.run_id, Json{{"detail", detail}});
      } else if (state == "settled" || state == "aborted" || state == "failed" || state == "interrupted") {
        ending.emplace(state, TextMember(e.payload, "reason"));
      }
    }
    if (ending) {
      const auto& [state, reason] = *ending;
      // Kept apart from a failure, because finish leaves a schedule's fail streak alone for an
      // interrupted run.
      if (state == "interrupted") return {"interrupted", reason.empty() ? "被中断" : reason};
      if (state != "settled") return {"failed", "运行没有完成：" + (reason.empty() ? state : reason)};
      auto reply = finalReply(conversation_id);
      if (!reply) return {"failed", "读取 Agent 回复失败：" + reply.error().message()};
      // Settled only says that the agent stopped normally. Success is claimed by the verdict line
      // in its reply, and a reply without one counts as failed, with its last 120 characters as
      // the explanation.
      Verdict verdict = parseVerdict(*reply);
      if (verdict.found && verdict.success) return {"ok", verdict.explanation.empty() ? "完成" : verdict.explanation};
      if (verdict.found) return {"failed", verdict.explanation.empty() ? "没做成" : verdict.explanation};
      std::string_view trimmed = base::TrimSpace(*reply);
      return {"failed", "Agent 没有按格式给出“结果：成功｜…”或“结果：失败｜…”：" +
                            (trimmed.empty() ? std::string("（回复是空的）")
                                             : std::string(base::LastRunes(trimmed, kReplyTailRunes)))};
    }
    // With a limit of 30 minutes the run is ended by the first round that finds more than 30
    // minutes gone; exactly 30 is still allowed.
    if (started && clock_->Now() - *started > std::chrono::minutes(limit_min)) {
      std::string reason = fmt::format("超时：拿到手机后 {} 分钟还没做完，已中止", limit_min);
      manager_->KillRun(conversation_id, reason);
      return {"failed", reason};
    }
    // Sleep returns false once ctx is cancelled. The abort therefore needs a fresh context with
    // its own limit, since the cancelled one could not carry it.
    if (!ctx->Sleep(kWatchEvery)) {
      (void)manager_->Abort(base::Context::WithTimeout(base::Context::Background(clock_), kAbortLimit),
                            conversation_id);
      return {"interrupted", kInterrupted};
    }
  }
}

// Searches backwards for the newest final assistant message. If that one stopped with an error or
// was aborted, the result is empty rather than an older reply, and it is also empty when there is
// none.
base::Result<std::string> Runner::finalReply(const std::string& conversation_id) {
  auto events = store_->EventsSince(conversation_id, 0, kReplyEvents);
  if (!events) return std::unexpected(events.error());
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const Json& p = it->payload;
    if (it->type != "message" || TextMember(p, "role") != "assistant" || p.value("final", Json()) != Json(true)) continue;
    std::string stop = TextMember(p, "stop");
    if (stop == "error" || stop == "aborted") return std::string();
    return TextMember(p, "text");
  }
  return std::string();
}

// Records the ending, then keeps the schedule's fail streak. Only runs begun by a schedule count,
// and an interrupted one neither adds to the streak nor ends it.
void Runner::finish(const RunSpec& spec, const Outcome& outcome) {
  UpdateRun(spec.run_id, Json{{"status", outcome.status},
                              {"detail", outcome.detail},
                              {"finished_at", base::UnixSeconds(clock_->Now())}});
  if (spec.trigger != "schedule" || spec.schedule_id.empty() || outcome.status == "interrupted") return;
  if (outcome.status == "ok") {
    (void)store_->AddFailStreak(spec.schedule_id, std::nullopt);
    return;
  }
  auto streak = store_->AddFailStreak(spec.schedule_id, 1);
  if (!streak) return;
  auto schedule = store_->GetSchedule(spec.schedule_id);
  if (!schedule || !*schedule) return;
  const persistence::Record& s = **schedule;
  bool enabled = s.value("enabled", Json()) == Json(true);
  // A missing limit, or one that is no number, becomes 0 and so never pauses the schedule.
  int64_t max_failures = s.value("max_failures", Json()).is_number() ? s["max_failures"].get<int64_t>() : 0;
  // With a limit of 3, a streak of 2 returns here and a streak of 3 goes on to pause. A schedule
  // that is already off keeps the reason it has.
  if (!enabled || max_failures < 1 || *streak < max_failures) return;
  std::string reason = fmt::format("连续失败 {} 次，已自动暂停。最近一次：{}", *streak, outcome.detail);
  (void)store_->UpdateSchedule(spec.schedule_id, Json{{"enabled", false}, {"paused_reason", reason}}, false);
}

// Drops the conversations of old runs but keeps the run records, which only lose their link. It
// runs at the end of each run, so the number kept stays bounded without a separate job.
void Runner::prune() {
  auto stale = store_->StaleRunConversations(kKeepUntaskedRuns, kKeepRunsPerTask);
  if (!stale) return;
  for (const persistence::Record& run : *stale) {
    DeleteConversation(TextMember(run, "conversation_id"));
    UpdateRun(TextMember(run, "id"), Json{{"conversation_id", nullptr}});
  }
}

// Tries again only while the manager reports a conflict; success or another error ends it. The
// deadline uses the steady clock instead of clock_, to match the real sleep between attempts.
// Cancelling the job does not shorten this wait.
void Runner::ReleaseAgent(const std::string& conversation_id) {
  auto until = std::chrono::steady_clock::now() + kReleaseWithin;
  while (true) {
    auto st = manager_->ReleasePi(conversation_id);
    if (st || !st.error().Is(base::ErrorKind::kConflict) || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kReleaseRetryEvery);
  }
}

void Runner::DeleteConversation(const std::string& conversation_id) {
  if (conversation_id.empty()) return;
  (void)manager_->Delete(conversation_id);
}

// With allow_all the allow entry is null; otherwise it is a list, even if empty, so the two cases
// stay distinct. The deny list always comes from the manager's default policy, whatever the task
// allows.
conversations::AppPolicy Runner::UnattendedPolicy(const Json& definition) {
  Json allow = nullptr;
  if (definition.value("allow_all", Json()) != Json(true)) allow = stringSlice(definition.value("allow", Json()));
  return Json{{"allow", allow},
              {"deny", stringSlice(manager_->DefaultPolicy().value("deny", Json()))},
              {"approve", Json::array()},
              {"users", Json::array({0})}};
}

// A failed write is dropped and the run carries on. Where a failure must stop the run, as for the
// link in run, the store is called directly.
void Runner::UpdateRun(const std::string& run_id, const Json& fields) {
  (void)store_->UpdateTaskRun(run_id, fields);
}

template <class Match>
base::Status Runner::Cancel(const base::ContextPtr& ctx, Match match) {
  // Shared ownership keeps each Job, and the done signal waited on below, alive after its thread
  // has erased it from the table.
  std::vector<std::shared_ptr<Job>> cancelled;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, job] : jobs_) {
      if (!match(*job)) continue;
      job->ctx->Cancel();
      cancelled.push_back(job);
    }
  }
  // The wait must happen without mu_, because a finishing thread needs that lock to raise done. If
  // the caller's context ends first, its error is returned, but the jobs stay cancelled.
  for (const auto& job : cancelled) {
    if (auto st = job->done.Wait(*ctx); !st) return st;
  }
  return base::Ok();
}

// Returns once the matching threads have also finished their cleanup, since done is raised after
// Work. Runs without a task hold an empty task_id, so an empty argument would match them.
base::Status Runner::CancelTask(const base::ContextPtr& ctx, const std::string& task_id) {
  return Cancel(ctx, [&](const Job& job) { return job.task_id == task_id; });
}

base::Status Runner::CancelSchedule(const base::ContextPtr& ctx, const std::string& schedule_id) {
  return Cancel(ctx, [&](const Job& job) { return job.schedule_id == schedule_id; });
}

// Covers the jobs in the table at the moment of the call; a run begun afterwards is not cancelled.
base::Status Runner::CancelAll(const base::ContextPtr& ctx) {
  return Cancel(ctx, [](const Job&) { return true; });
}

}  // namespace tarvio::tasks
