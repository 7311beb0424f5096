/*
 * Exercises the task service against the fixture's store and session manager, with a scripted fake
 * agent behind real runs. What most tests turn on is the definition's signature: a finished "ok"
 * trial with the same signature makes a task tried, and only then may a schedule be enabled. Tests
 * get that trial either by writing a finished run straight into the store or by running one and
 * polling until it ends. They also write to the store directly to reach states the service itself
 * would refuse. No test calls Start, so a schedule fires only where a test ticks the scheduler by
 * hand.
 */
#include "server/internal/tasks/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/conversations/agent_fixture_test.h"
#include "server/internal/tasks/definitions.h"
#include "server/internal/tasks/scenarios_test.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/waits/waits.h"

namespace tarvio::tasks {
namespace {
using base::Json;
using namespace std::chrono_literals;

class TaskServiceTest : public conversations::AgentFixture {
 protected:
  // The base set-up runs first because the scenarios and the service are built from its members.
  void SetUp() override {
    AgentFixture::SetUp();
    WriteTaskScenarios(runtime_.AgentDir);
    service_ = std::make_unique<Service>(store_, manager_);
  }
  // Undoes SetUp in reverse. Close cancels runs a test left open and waits up to 20 seconds for
  // them, so none still uses the fixture's store and manager when those go.
  void TearDown() override {
    ASSERT_TRUE(service_->Close(base::Context::WithTimeout(base::Context::Background(), 20s)));
    service_.reset();
    AgentFixture::TearDown();
  }

  // The model is part of the signature, so another model gives a definition that shares no trial
  // with the default one. Tests use this to keep their tasks apart.
  static Json Body(const std::string& model = "ok") {
    return Json{{"name", "每日签到"}, {"goal", "签到"}, {"serial", "SER1"}, {"provider", "fake"},
                {"model", model}, {"allow", {"com.a.b"}}};
  }
  static std::string Text(const base::Error& e) { return e.message(); }
  // A finished trial of the definition, as a person would have run it.
  void MarkTried(const Json& definition, const std::string& status = "ok") {
    // The run names no task: the signature alone ties it to a definition. It therefore counts for
    // any task with that definition and belongs to none.
    auto run = store_->AddTaskRun({.trigger = "trial", .status = "queued", .sig = Signature(definition)});
    ASSERT_TRUE(store_->UpdateTaskRun(**run, Json{{"status", status}, {"ran_at", 1.0}}));
  }
  // The trial is signed from the created task, not from the body passed in. The returned JSON was
  // made before the trial, so a test that wants the current "tried" must call GetTask.
  Json CreateTask(const Json& body, bool tried) {
    auto task = service_->CreateTask(body);
    EXPECT_TRUE(task) << task.error().message();
    if (tried) MarkTried(*task);
    return *task;
  }
  // With enabled set, the task must already be tried, or the service answers 409 and the
  // expectation here fails.
  Json CreateSchedule(const Json& task, bool enabled, const std::string& start = "08:30") {
    auto schedule = service_->CreateSchedule(
        Json{{"task_id", task["id"]}, {"schedule", {{"start", start}}}, {"enabled", enabled}});
    EXPECT_TRUE(schedule) << schedule.error().message();
    return *schedule;
  }
  // Polls until the run is neither queued nor running, for at most 60 seconds. On a timeout the
  // test is marked failed and the last state seen is returned.
  Json WaitRun(const std::string& id) {
    Json run;
    EXPECT_TRUE(waits::Eventually(
        [&] {
          run = *service_->TaskRun(id);
          return run["status"] != "queued" && run["status"] != "running";
        },
        60s));
    return run;
  }

  // Held by pointer because it can only be built once SetUp has prepared the store and the
  // manager.
  std::unique_ptr<Service> service_;
};

TEST_F(TaskServiceTest, OnlyAChangedDefinitionPausesItsSchedules) {
  Json task = CreateTask(Body(), true);
  std::string id = task["id"];
  EXPECT_EQ((*service_->GetTask(id))["tried"], true);
  Json on = CreateSchedule(task, true);
  CreateSchedule(task, false, "09:00");

  // Neither the name nor the time limit is in the signature, so the old trial still counts and
  // nothing is paused. The goal, left out of the body, keeps its value.
  auto renamed = service_->UpdateTask(id, Json{{"timeout_min", 45}, {"name", "签到"}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["tried"], true);
  EXPECT_EQ((*renamed)["paused_schedules"], 0);
  EXPECT_EQ((*renamed)["timeout_min"], 45);
  EXPECT_EQ((*renamed)["goal"], "签到");

  // The goal is in the signature, so the earlier trial no longer matches. Of the two schedules
  // only the enabled one counts as paused; the 09:00 one was already off.
  auto changed = service_->UpdateTask(id, Json{{"goal", "签到并领奖励"}});
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["tried"], false);
  EXPECT_EQ((*changed)["paused_schedules"], 1);
  Json paused = *service_->GetSchedule(on["id"]);
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["paused_reason"],
            "Task「签到」的目标、手机、模型、思考强度或应用范围改过，这份定义还没试跑成功过，需要试跑成功后再启用");
  // The second id is copied from the answer itself, so for that schedule only the state, the
  // summary and the position are really checked.
  EXPECT_EQ((*changed)["schedules"],
            (Json{{{"id", on["id"]}, {"enabled", false}, {"summary", "每天 08:30"}},
                  {{"id", (*changed)["schedules"][1]["id"]}, {"enabled", false}, {"summary", "每天 09:00"}}}));

  // The trial of the old goal does not help: the new definition needs its own before the schedule
  // can be enabled again.
  auto refused = service_->UpdateSchedule(on["id"], Json{{"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 409);
  EXPECT_EQ(Text(refused.error()), "Task「签到」现在这份定义还没试跑成功过：先去 Task 页试跑，成功了再启用");
}

TEST_F(TaskServiceTest, SwitchingASchedule) {
  Json untried = CreateTask(Body(), false);
  // An untried task may have a schedule, but only a disabled one: the same request with enabled
  // false succeeds below.
  auto refused = service_->CreateSchedule(Json{{"task_id", untried["id"]}, {"schedule", {{"start", "08:30"}}},
                                               {"enabled", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 409);
  EXPECT_EQ(CreateSchedule(untried, false)["enabled"], false);

  Json task = CreateTask(Body("other"), true);
  Json s = CreateSchedule(task, true);
  std::string id = s["id"];
  // Puts the schedule into the state of one paused after three failures, without running anything.
  // The updated_at read afterwards is the baseline for the next two updates.
  ASSERT_TRUE(store_->UpdateSchedule(id, Json{{"enabled", false}, {"paused_reason", "连续失败"}, {"fail_streak", 3}},
                                     false));
  auto before = (**store_->GetSchedule(id))["updated_at"];

  // max_failures alone keeps updated_at; no slot before the change is missed.
  auto limit = service_->UpdateSchedule(id, Json{{"max_failures", 5}});
  ASSERT_TRUE(limit);
  EXPECT_EQ((*limit)["updated_at"], before);
  EXPECT_EQ((*limit)["paused_reason"], "连续失败");

  // Enabling again starts afresh: the reason and the failure count are cleared, updated_at moves
  // forward and a next slot is computed.
  auto again = service_->UpdateSchedule(id, Json{{"enabled", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["paused_reason"], nullptr);
  EXPECT_EQ((*again)["fail_streak"], 0);
  EXPECT_GT((*again)["updated_at"].get<double>(), before.get<double>());
  EXPECT_TRUE((*again)["next_run"].is_number());
  EXPECT_EQ((*again)["task"], (Json{{"id", task["id"]}, {"name", "每日签到"}, {"goal", "签到"}, {"tried", true}}));

  // An enabled schedule keeping its task needs no new trial for a new rule.
  ASSERT_TRUE(store_->UpdateSchedule(id, Json{{"paused_reason", "x"}}, false));
  // Deleted through the store, because the service refuses to delete a task that still has
  // schedules. The orphaned schedule must still be readable, with a null task.
  ASSERT_TRUE(store_->DeleteTask(task["id"].get<std::string>()));
    auto orphan = service_->GetSchedule(id);
  ASSERT_TRUE(orphan);
  EXPECT_EQ((*orphan)["task"], nullptr);
  EXPECT_EQ((*orphan)["running"], false);

  Json kept = CreateTask(Body("third"), true);
  Json s2 = CreateSchedule(kept, true);
  // A trial of some unrelated definition, which must not count for this task.
  MarkTried(Json{{"goal", "none"}});
  // Changing the goal in the store bypasses the pausing done by UpdateTask. That leaves an enabled
  // schedule whose task is no longer tried, the case the next update needs.
  ASSERT_TRUE(store_->UpdateTask(kept["id"].get<std::string>(), Json{{"goal", "改过"}}));
  auto retimed = service_->UpdateSchedule(s2["id"], Json{{"schedule", {{"start", "10:00"}}}});
  ASSERT_TRUE(retimed) << retimed.error().message();
  // Moving it to a task never tried is switching it on for that task.
  auto moved = service_->UpdateSchedule(s2["id"], Json{{"task_id", untried["id"]}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(StatusOf(moved.error()), 409);
  // The refused move must leave the stored schedule on its old task.
  EXPECT_EQ((**store_->GetSchedule(s2["id"].get<std::string>()))["task_id"], kept["id"]);
  // Switching a schedule off by hand records no reason for a pause, and a disabled schedule has no
  // next slot.
  auto off = service_->UpdateSchedule(s2["id"], Json{{"enabled", false}});
  EXPECT_EQ((*off)["paused_reason"], nullptr);
  EXPECT_EQ((*off)["next_run"], nullptr);
  auto bad = service_->UpdateSchedule(s2["id"], Json{{"enabled", "yes"}});
  EXPECT_EQ(Text(bad.error()), "enabled 要写成 true 或 false");
}

// The list shows each schedule as its own page does, its task and whether
// that task runs included.
TEST_F(TaskServiceTest, TheScheduleListShowsWhatEachScheduleShows) {
  // One task for each case the list must show: idle, with an open run, and deleted from under its
  // schedule.
  Json idle = CreateTask(Body(), true);
  Json busy = CreateTask(Body("other"), true);
  Json gone = CreateTask(Body("third"), true);
  CreateSchedule(idle, true);
  CreateSchedule(busy, false, "09:00");
  CreateSchedule(gone, false, "10:00");
  // Added to the store only, so the runner never picks it up and it stays queued while the views
  // are compared.
  ASSERT_TRUE(store_->AddTaskRun({.task_id = busy["id"].get<std::string>(), .trigger = "manual", .status = "queued"}));
  ASSERT_TRUE(store_->DeleteTask(gone["id"].get<std::string>()));

  auto list = service_->ListSchedules();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  int with_task = 0;
  int running = 0;
  for (const Json& listed : *list) {
    auto own = service_->GetSchedule(listed["id"]);
    ASSERT_TRUE(own) << own.error().message();
    // Only the single view carries the schedule's runs; everything else must be the same in both.
    own->erase("runs");
    EXPECT_EQ(listed, *own);
    with_task += listed["task"].is_object();
    running += listed["running"] == true;
  }
  EXPECT_EQ(with_task, 2);
  EXPECT_EQ(running, 1);
}

TEST_F(TaskServiceTest, DeletingATaskWaitsForItsSchedulesAndKeepsForeignTrials) {
  Json task = CreateTask(Body(), true);
  std::string id = task["id"];
  Json s1 = CreateSchedule(task, true);
  CreateSchedule(task, false, "07:00");
  // Disabled schedules block the deletion too: the message counts both, although only the 08:30
  // one is enabled.
  auto refused = service_->DeleteTask(base::Context::Background(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 409);
  EXPECT_EQ(Text(refused.error()), "还有 2 个定时在用这个 Task（每天 08:30；每天 07:00）：先删掉它们，再删 Task");

  ASSERT_TRUE(service_->DeleteSchedule(base::Context::Background(), s1["id"]));
  auto rest = service_->ListSchedules();
  ASSERT_EQ(rest->size(), 1u);
  ASSERT_TRUE(service_->DeleteSchedule(base::Context::Background(), (*rest)[0]["id"]));

  // A real run is needed here, since it creates the conversation that must disappear with the
  // task. Its id is read now because the run is gone after the deletion.
  std::string run_id = (*service_->RunNow(id))["run_id"];
  Json run = WaitRun(run_id);
  std::string conversation_id = run["conversation_id"];
  Json foreign = Body("foreign");
  MarkTried(foreign);
  auto deleted = service_->DeleteTask(base::Context::Background(), id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, (Json{{"deleted", id}}));
  EXPECT_FALSE(store_->GetConversation(conversation_id));
  EXPECT_EQ(StatusOf(service_->TaskRun(run_id).error()), 404);
  // MarkTried signed the raw body while this lookup signs the normalised one, so the check also
  // shows that both give the same signature.
  EXPECT_TRUE(*store_->FindTrial(Signature(*NormalizeTask(foreign))));
  EXPECT_EQ(Text(service_->GetTask(id).error()), "没有这个 Task");
}

TEST_F(TaskServiceTest, OpenRunsTrialsAndTheirViews) {
  Json task = CreateTask(Body(), false);
  std::string id = task["id"];
  // This queued trial occupies the task, so RunNow is refused. It is not yet a matching trial,
  // because only one that ended "ok" counts.
  auto trial = store_->AddTaskRun({.task_id = id, .trigger = "trial", .status = "queued", .sig = Signature(task)});
  auto busy = service_->RunNow(id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(StatusOf(busy.error()), 409);
  EXPECT_EQ(Text(busy.error()), "这个 Task 上一次还没结束");
  EXPECT_EQ(*service_->MatchingTrial(Body()), (Json{{"run", nullptr}}));
  EXPECT_EQ((*service_->GetTask(id))["running"], true);

  auto view = service_->TaskRun(**trial);
  // A run without a conversation shows an empty list of apps, not null.
  EXPECT_EQ((*view)["apps"], Json::array());
  EXPECT_EQ(StatusOf(service_->TaskRun("trun-none").error()), 404);

  // The apps a run's agent launched, once each, in order.
  auto conv = manager_->Create(conversations::CreateRequest{.Serial = "SER1", .Provider = "fake", .Model = "ok"});
  // Now the trial has a conversation and has ended "ok", so it matches Body() and makes the task
  // tried.
  ASSERT_TRUE(store_->UpdateTaskRun(**trial, Json{{"conversation_id", conv->id}, {"status", "ok"}, {"ran_at", 2.0}}));
  for (const auto& [tool, status, launched] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"mcp__phone__phone_launch", "ok", "com.b.c"}, {"phone_launch", "ok", "com.short.x"},
           {"mcp__phone__phone_launch", "error", "com.failed.x"}, {"mcp__phone__phone_launch", "ok", "com.a.b"},
           {"mcp__phone__phone_launch", "ok", "com.b.c"}, {"mcp__phone__phone_tap", "ok", "com.tap.x"}}) {
    ASSERT_TRUE(store_->AppendEvent(conv->id, "tool_call",
                                    Json{{"tool", tool}, {"status", status}, {"result", {{"launched", launched}}}}));
  }
  // Of the six calls, the failed launch, the tap and the second launch of com.b.c are left out.
  // Both spellings of the launch tool count, which leaves com.b.c, com.short.x and com.a.b.
  auto matched = service_->MatchingTrial(Body());
  EXPECT_EQ((*matched)["run"]["apps"], (Json{"com.b.c", "com.short.x", "com.a.b"}));
  EXPECT_EQ((*matched)["run"]["id"], **trial);
  EXPECT_EQ((*service_->GetTask(id))["tried"], true);

  // A trial starts even while the task has an open run.
  ASSERT_TRUE(store_->AddTaskRun({.task_id = id, .trigger = "manual", .status = "queued"}));
  Json trial_body = Body();
  trial_body["task_id"] = id;
  auto started = service_->Trial(trial_body);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(WaitRun((*started)["run_id"])["task_id"], id);
  // A task_id that is not text is treated as an unknown task, and so is a blank one.
  trial_body["task_id"] = 5;
  EXPECT_EQ(StatusOf(service_->Trial(trial_body).error()), 404);
  trial_body["task_id"] = " ";
  EXPECT_EQ(Text(service_->Trial(trial_body).error()), "要先选一个 Task（没有这个 Task）");
}

// A trial makes the definition tried; its schedule's next slot then runs
// unattended.
TEST_F(TaskServiceTest, FromTrialToScheduledRun) {
  auto trial = service_->Trial(Body());
  ASSERT_TRUE(trial) << trial.error().message();
  Json trial_run = WaitRun((*trial)["run_id"]);
  ASSERT_EQ(trial_run["status"], "ok") << trial_run.dump();
  EXPECT_EQ((*service_->MatchingTrial(Body()))["run"]["id"], (*trial)["run_id"]);

  // Created after the trial with the same definition, the task is tried from the start and shows
  // that trial as its last run.
  Json task = *service_->CreateTask(Body());
  EXPECT_EQ(task["tried"], true);
  EXPECT_EQ(task["last_run"]["id"], (*trial)["run_id"]);  // the trial was adopted

  base::TimePoint now = base::RealClock()->Now();
  // Adding 61 seconds before rounding up keeps the slot more than a minute ahead, so it cannot
  // pass while the schedule is being created. At 10:00:30 this gives 10:01:31, rounded up to
  // 10:02:00.
  base::TimePoint slot = std::chrono::ceil<std::chrono::minutes>(now + 61s);
  std::time_t t = std::chrono::system_clock::to_time_t(slot);
  std::tm tm{};
  // The rule's start is a local wall-clock time, so the slot is converted to local hours and
  // minutes.
  localtime_r(&t, &tm);
  Json schedule = CreateSchedule(task, true, fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min));
  EXPECT_EQ(schedule["next_run"], base::UnixSeconds(slot));

  // Passing the times in saves waiting for the slot. The tick before it must start nothing and the
  // one ten seconds after it exactly one run, hence the single run expected below.
  ASSERT_TRUE(service_->scheduler().Tick(now));
  ASSERT_TRUE(service_->scheduler().Tick(slot + 10s));
  auto runs = *store_->ListTaskRuns("", schedule["id"].get<std::string>(), 0);
  ASSERT_EQ(runs.size(), 1u);
  Json run = WaitRun(runs[0]["id"]);
  EXPECT_EQ(run["trigger"], "schedule");
  EXPECT_EQ(run["status"], "ok");
  // The run records the planned slot, not the later time of the tick.
  EXPECT_EQ(run["slot_at"], base::UnixSeconds(slot));
  auto conv = store_->GetConversation(run["conversation_id"].get<std::string>());
  EXPECT_EQ(conv->kind, "task");
  // Nobody is there to approve an app in an unattended run, so the approve list must be empty.
  EXPECT_EQ((*conv->policy)["approve"], Json::array());
  EXPECT_EQ((*conv->policy)["users"], Json::array({0}));
}

}  // namespace
}  // namespace tarvio::tasks
