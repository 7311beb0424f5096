/*
 * Drives a Runner through a session manager with fake agent processes and a fake phone, then
 * judges it by what is left in the store: run records, conversations, events and schedules. The
 * model name in a definition picks the scenario the fake agent plays, so a test chooses success,
 * failure or an endless run by choosing a model. Runs go on in worker threads, so the tests poll
 * the store until a state appears. A run's end is stored before its follow-up work, such as
 * stopping the agent, counting the streak and pruning, so those effects are awaited separately
 * unless a Cancel call has already waited for the worker.
 */
#include "server/internal/tasks/runner.h"

#include <signal.h>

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

// The task runner over a manager with the fake agent and the fake phone.
class RunnerTest : public conversations::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // The scenarios are in place before the runner exists, so a run begun by a test finds the one
    // its model names.
    WriteTaskScenarios(runtime_.AgentDir);
    runner_ = std::make_unique<Runner>(store_, manager_, runner_clock_);
  }
  void TearDown() override {
    // The runner goes first: its destructor cancels the runs and waits for workers that still use
    // the store and the manager, which the base fixture then takes down.
    runner_.reset();
    AgentFixture::TearDown();
  }

  Json Definition(const std::string& model) {
    // The allow list is deliberately out of order, so that a test can see it stored sorted.
    return Json{{"name", "每日签到"}, {"goal", "签到"}, {"serial", "SER1"}, {"provider", "fake"},
                {"model", model}, {"thinking", nullptr}, {"allow", {"com.b.c", "com.a.b"}},
                {"allow_all", false}, {"timeout_min", 30}};
  }
  persistence::Record MakeTask(const std::string& model) {
    auto task = store_->CreateTask(Definition(model));
    EXPECT_TRUE(task) << task.error().message();
    return *task;
  }
  // Starts a run that is expected to start, so an error and an already taken slot both fail the
  // test. A definition without an id, such as one never stored as a task, passes an empty task id,
  // which the run record shows as null.
  std::string Begin(const Json& definition, const std::string& trigger, const std::string& schedule_id = "",
                    std::optional<double> slot = std::nullopt) {
    auto id = runner_->Begin(definition, definition.value("id", ""), trigger,
                             schedule_id.empty() ? std::nullopt : std::optional<std::string>(schedule_id), slot);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : "";
  }
  // The two dereferences unwrap the store's result and then the optional record, so the id must
  // belong to an existing run.
  persistence::Record Run(const std::string& id) { return **store_->GetTaskRun(id); }
  // Waits until the run is neither queued nor running, whatever its final status, and returns the
  // last record read. Follow-up work of the worker may still be under way at that point.
  persistence::Record WaitFinished(const std::string& id) {
    persistence::Record run;
    EXPECT_TRUE(waits::Eventually(
        [&] {
          run = Run(id);
          return run["status"] != "queued" && run["status"] != "running";
        },
        60s));
    return run;
  }
  persistence::Record WaitStatus(const std::string& id, const std::string& status) {
    persistence::Record run;
    EXPECT_TRUE(waits::Eventually([&] { return (run = Run(id))["status"] == status; }, 30s)) << run.dump();
    return run;
  }
  // Every agent process started so far has ended.
  bool AgentsGone() {
    for (const Json& start : fakes::AgentStarts(runtime_.AgentDir)) {
      // Signal 0 delivers nothing and just asks whether the process exists. An ended child that
      // has not been reaped still exists, so this also waits for the reaping.
      if (::kill(start["pid"].get<int>(), 0) == 0) return false;
    }
    return true;
  }

  // A derived fixture replaces this clock before calling this SetUp, because the runner takes it
  // at construction.
  std::shared_ptr<base::Clock> runner_clock_ = base::RealClock();
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, ATaskRunIsJudgedByItsVerdictAndLeavesNoAgentBehind) {
  persistence::Record task = MakeTask("ok");
  std::string id = Begin(task, "manual");
  persistence::Record run = WaitFinished(id);
  EXPECT_EQ(run["status"], "ok");
  // The scenario's last line has other text before the verdict, and the detail is just the part
  // after the bar.
  EXPECT_EQ(run["detail"], "签到完成");
  EXPECT_TRUE(run["ran_at"].is_number());
  // A manual run stores no signature; a trial does, which is what lets the scheduler look up
  // whether a definition has been tried.
  EXPECT_TRUE(run["sig"].is_null());

  auto conv = store_->GetConversation(run["conversation_id"].get<std::string>());
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->kind, "task");
  EXPECT_EQ(conv->task_id, task["id"]);
  EXPECT_TRUE(conv->title.starts_with("手动：每日签到 · ")) << conv->title;
  // The policy comes from the definition, with the allow list sorted. Nothing is left to approve,
  // since nobody is there to answer.
  EXPECT_EQ(*conv->policy, (Json{{"allow", {"com.a.b", "com.b.c"}}, {"deny", Json::array()},
                                 {"approve", Json::array()}, {"users", {0}}}));
  auto events = *store_->EventsSince(conv->id, 0, 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].actor, "system");
  // The first event is the prompt sent by the system: the goal, a blank line, then the text added
  // for an unattended run.
  EXPECT_TRUE(events[0].payload.value("text", "").starts_with("签到\n\n[定时任务]")) << events[0].payload.dump();
  EXPECT_TRUE(waits::Eventually([&] { return AgentsGone(); }, 20s));
}

TEST_F(RunnerTest, ATrialKeepsTheDefaultPolicyAndItsSignature) {
  Json definition = Definition("fail");
  std::string id = Begin(definition, "trial");
  persistence::Record run = WaitFinished(id);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["detail"], "找不到签到按钮");
  // The signature is kept although the trial failed, and it is computed from the same definition.
  EXPECT_EQ(run["sig"], Signature(definition));
  EXPECT_TRUE(run["task_id"].is_null());
  auto conv = store_->GetConversation(run["conversation_id"].get<std::string>());
  EXPECT_EQ(conv->kind, "trial");
  // A trial ignores the definition's allow list and takes the manager's default policy, whose
  // approve list is not empty, unlike that of an unattended run.
  EXPECT_EQ(*conv->policy, manager_->DefaultPolicy());
  EXPECT_FALSE((*conv->policy)["approve"].empty());
  EXPECT_TRUE(waits::Eventually([&] { return AgentsGone(); }, 20s));
}

TEST_F(RunnerTest, AReplyWithoutVerdictFailsWithItsTail) {
  // The detail quotes the last 120 characters of the reply. The reply ends in 200 of the same
  // letter, so the Chinese opening and 80 letters fall away.
  std::string reply = "做了一些事情。" + std::string(200, 'x');
  fakes::WriteAgentScenario(runtime_.AgentDir, "chatty", ReplyScenario(reply));
  persistence::Record run = WaitFinished(Begin(Definition("chatty"), "manual"));
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["detail"],
            "Agent 没有按格式给出“结果：成功｜…”或“结果：失败｜…”：" + std::string(120, 'x'));
}

TEST_F(RunnerTest, ADeletedConversationFailsTheRun) {
  // The slow scenario never ends by itself, so the run is still going when its conversation is
  // deleted and the deletion is what ends it.
  std::string id = Begin(Definition("slow"), "manual");
  persistence::Record run = WaitStatus(id, "running");
  EXPECT_EQ(run["detail"], "正在执行");
  ASSERT_TRUE(manager_->Delete(run["conversation_id"].get<std::string>()));
  run = WaitFinished(id);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["detail"], "这次执行的对话被删除了");
  EXPECT_TRUE(waits::Eventually([&] { return AgentsGone(); }, 20s));
}

TEST_F(RunnerTest, CancellingInterruptsTheRunAndStopsItsAgent) {
  persistence::Record task = MakeTask("slow");
  std::string id = Begin(task, "manual");
  WaitStatus(id, "running");
  // Cancelling a task without runs succeeds and leaves the runs of other tasks alone.
  auto other = runner_->CancelTask(base::Context::WithTimeout(base::Context::Background(), 20s), "task-other");
  EXPECT_TRUE(other);
  EXPECT_EQ(Run(id)["status"], "running");
  // The call returns after the worker has ended, so the record and the agent processes are checked
  // below without polling.
  ASSERT_TRUE(runner_->CancelTask(base::Context::WithTimeout(base::Context::Background(), 30s),
                                  task["id"].get<std::string>()));
  persistence::Record run = Run(id);
  EXPECT_EQ(run["status"], "interrupted");
  EXPECT_EQ(run["detail"], "控制台关闭，这一次被中断");
  EXPECT_TRUE(AgentsGone());
}

TEST_F(RunnerTest, ScheduledFailuresPauseTheScheduleAndInterruptionsDoNotCount) {
  persistence::Record task = MakeTask("fail");
  auto schedule = store_->CreateSchedule(Json{{"task_id", task["id"]}, {"schedule", {{"start", "08:30"}}},
                                              {"max_failures", 3}, {"enabled", true}});
  ASSERT_TRUE(schedule);
  std::string sid = (*schedule)["id"];
  // Reads the streak afresh from the store on each call, so it can be polled.
  auto streak = [&] { return (**store_->GetSchedule(sid))["fail_streak"].get<int64_t>(); };

  // A run's worker counts the streak right after recording its status.
  WaitFinished(Begin(task, "schedule", sid, 1000));
  EXPECT_TRUE(waits::Eventually([&] { return streak() == 1; }));
  WaitFinished(Begin(task, "schedule", sid, 2000));
  EXPECT_TRUE(waits::Eventually([&] { return streak() == 2; }));

  // A run cut short by shutdown neither counts nor resets.
  persistence::Record slow = task;
  // Just the model changes in this copy. The id stays, so the run still belongs to the same task
  // and schedule.
  slow["model"] = "slow";
  std::string cut = Begin(slow, "schedule", sid, 3000);
  WaitStatus(cut, "running");
  ASSERT_TRUE(runner_->CancelSchedule(base::Context::WithTimeout(base::Context::Background(), 30s), sid));
  EXPECT_EQ(Run(cut)["status"], "interrupted");
  // Two failures came before and the interrupted run left the count at 2. The worker has already
  // ended, so no later change can be missed here.
  EXPECT_EQ(streak(), 2);
  EXPECT_EQ((**store_->GetSchedule(sid))["enabled"], true);

  // The slot has its run already: nothing more starts.
  auto again = runner_->Begin(task, task["id"].get<std::string>(), "schedule", sid, 3000.0);
  ASSERT_TRUE(again);
  // A taken slot is not an error: the result is a success holding no id. The interrupted run still
  // occupies slot 3000.
  EXPECT_FALSE(*again);

  WaitFinished(Begin(task, "schedule", sid, 4000));
  persistence::Record paused;
  // The third counted failure reaches max_failures, 3, and switches the schedule off. The earlier
  // interruption did not bring this forward.
  EXPECT_TRUE(waits::Eventually([&] { return (paused = **store_->GetSchedule(sid))["enabled"] == false; }));
  EXPECT_EQ(paused["fail_streak"], 3);
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["paused_reason"], "连续失败 3 次，已自动暂停。最近一次：找不到签到按钮");
}

TEST_F(RunnerTest, AnOkScheduledRunResetsTheStreak) {
  persistence::Record task = MakeTask("ok");
  auto schedule = store_->CreateSchedule(Json{{"task_id", task["id"]}, {"schedule", {{"start", "08:30"}}},
                                              {"max_failures", 3}, {"enabled", true}});
  std::string sid = (*schedule)["id"];
  // The streak is raised first, because a new schedule starts at 0 and the check below would
  // otherwise pass without a reset.
  ASSERT_TRUE(store_->AddFailStreak(sid, 2));
  WaitFinished(Begin(task, "schedule", sid, 1000));
  EXPECT_TRUE(waits::Eventually([&] { return (**store_->GetSchedule(sid))["fail_streak"] == 0; }));
}

TEST_F(RunnerTest, TheThirtyFirstFinishedRunPrunesTheOldestConversation) {
  persistence::Record task = MakeTask("ok");
  std::string task_id = task["id"];
  std::vector<std::string> old_runs, old_convs;
  // These 30 finished runs are written straight to the store, each with a conversation of its own,
  // so the single real run below is the 31st and one conversation is over the limit.
  for (int i = 0; i < Runner::kKeepRunsPerTask; ++i) {
    auto conv = manager_->Create(conversations::CreateRequest{.Serial = "SER1", .Provider = "fake", .Model = "ok"});
    ASSERT_TRUE(conv);
    auto run = store_->AddTaskRun({.task_id = task_id, .trigger = "manual", .status = "queued"});
    ASSERT_TRUE(store_->UpdateTaskRun(**run, Json{{"status", "ok"}, {"conversation_id", conv->id}}));
    old_runs.push_back(**run);
    old_convs.push_back(conv->id);
  }
  WaitFinished(Begin(task, "manual"));
  EXPECT_TRUE(waits::Eventually([&] { return Run(old_runs[0])["conversation_id"].is_null(); }, 20s));
  // Read without waiting: the conversation must be gone once the run's link to it reads null.
  EXPECT_FALSE(store_->GetConversation(old_convs[0]));
  EXPECT_EQ(Run(old_runs[0])["status"], "ok");  // the record stays
  // 31 runs less the 30 kept leaves one to prune, so the second oldest keeps its conversation.
  EXPECT_EQ(Run(old_runs[1])["conversation_id"], old_convs[1]);
}

TEST_F(RunnerTest, AnUnattendedRunIsRefusedAPersonAtOnce) {
  // The agent asks for a person through the phone tool and then gives a failure verdict, so the
  // run can finish only if the tool call returns.
  fakes::WriteAgentScenario(runtime_.AgentDir, "asks", R"({"commands": {"prompt": [
    {"respond": {"success": true, "data": {"disposition": "started"}}},
    {"run": {"steps": [
      {"tool": {"name": "mcp__phone__phone_request_human", "args": {"reason": "输入验证码"}, "call": true}},
      {"text": "结果：失败｜需要验证码"}
    ]}}
  ]}})");
  std::string id = Begin(Definition("asks"), "manual");
  // A request for a person that is shown ends the wait at once: a gate
  // that waits for someone fails here in seconds.
  bool shown = false;
  // The wait's own result is not used; the assertion after it tells the two endings apart. A
  // failed read of the events counts as no events and is tried again on the next poll.
  waits::Eventually(
      [&] {
        persistence::Record now = Run(id);
        if (now["conversation_id"].is_string()) {
          auto events = store_->EventsSince(now["conversation_id"].get<std::string>(), 0, 0);
          for (const persistence::Event& e : events ? *events : std::vector<persistence::Event>{}) {
            shown = shown || e.type == "human_request";
          }
        }
        return shown || (now["status"] != "queued" && now["status"] != "running");
      },
      60s);
  ASSERT_FALSE(shown) << "the unattended run waits for a person";
  persistence::Record run = WaitFinished(id);
  EXPECT_EQ(run["detail"], "需要验证码");
  std::string conversation_id = run["conversation_id"];
  bool refused = false, asked = false;
  auto events = store_->EventsSince(conversation_id, 0, 0);
  ASSERT_TRUE(events);
  for (const persistence::Event& e : *events) {
    // The refusal reaches the agent as the tool's answer, so its text is looked for inside the
    // stored tool call.
    if (e.type == "tool_call" && base::DumpJson(e.payload).find(gateway::kNoHumanChannel) != std::string::npos) {
      refused = true;
    }
    asked = asked || e.type == "human_request";
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(asked);

  // A flow or an app that would need approval is refused the same way.
  auto conv = store_->GetConversation(conversation_id);
  auto gate = manager_->HumanGateFor(*conv);
  // The gate is asked directly, without an agent. The background context sets no deadline, so the
  // refusal has to come from the gate itself.
  auto flow = gate->Approve(base::Context::Background(), "flow", Json{{"package", "签到"}}, [](const std::string&) {});
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().message(), gateway::NoApproverText("flow", "签到"));
  EXPECT_EQ(gate->BlockedBy(), "");
}

// The time limit on the runner's clock, counted from the agent's start.
class RunnerTimeoutTest : public RunnerTest {
 protected:
  void SetUp() override {
    // This clock starts at the real time but then runs apart from it, so minutes of the run's
    // limit pass within seconds of the test.
    manual_ = std::make_shared<base::ManualClock>(base::RealClock()->Now(), true);
    runner_clock_ = manual_;
    RunnerTest::SetUp();
  }
  std::shared_ptr<base::ManualClock> manual_;
};

TEST_F(RunnerTimeoutTest, ARunOverItsLimitIsKilledAndQueueTimeDoesNotCount) {
  // Someone else holds the phone while the run waits for it.
  auto release = manager_->AcquireDeviceOperation(base::Context::Background(), "SER1", "flow", "other", "别的", "别的");
  ASSERT_TRUE(release);
  Json definition = Definition("slow");
  // The limit is 1 minute and the queue wait below exceeds 3, so a limit counted from Begin would
  // end the run before it got the phone.
  definition["timeout_min"] = 1;
  std::string id = Begin(definition, "manual");
  base::TimePoint queued = manual_->Now();
  ASSERT_TRUE(waits::Eventually(
      [&] {
        Json detail = Run(id)["detail"];
        return manual_->Now() - queued > 3min && detail.is_string() &&
               detail.get<std::string>().starts_with("等手机空出来（前面还有 ");
      },
      30s))
      << Run(id).dump();
  (*release)();

  persistence::Record run = WaitFinished(id);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["detail"], "超时：拿到手机后 1 分钟还没做完，已中止");
  // Both times come from the run record. Had ran_at been taken when the run was queued, the
  // difference would exceed 180 seconds; between 60 and 120 shows that it dates from getting the
  // phone.
  double held = run["finished_at"].get<double>() - run["ran_at"].get<double>();
  EXPECT_GT(held, 60);
  EXPECT_LT(held, 120);
  EXPECT_TRUE(waits::Eventually([&] { return AgentsGone(); }, 20s));
}

}  // namespace
}  // namespace tarvio::tasks
