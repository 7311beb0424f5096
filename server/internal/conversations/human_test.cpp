// People in a conversation, end to end on the fake agent and the fake phone:
// approvals, the agent's request for a person, takeover and hand-back.

#include <future>

#include "server/internal/conversations/agent_fixture_test.h"

namespace tarvio::conversations {

// Reaches into the manager's sessions for the tool box of a conversation. The shared pointer is
// copied under the lock, so it stays usable after the lock is released.
class HumanTestPeer {
 public:
  static std::shared_ptr<gateway::Toolbox> Toolbox(SessionManager& m, const std::string& id) {
    std::lock_guard lock(m.mu_);
    auto it = m.sessions_.find(id);
    return it == m.sessions_.end() ? nullptr : it->second->toolbox;
  }
};

namespace {

using base::Json;
using persistence::Event;
using namespace std::chrono_literals;

// The prompt is first answered as started, then the run calls phone_launch for an app that needs
// approval and ends with a text once the tool returns. SetUp files it under "launch", the name
// tests give as the model to pick it.
constexpr const char* kLaunchScenario = R"({"base": "answer", "commands": {"prompt": [
  {"respond": {"success": true, "data": {"disposition": "started"}}},
  {"run": {"steps": [
    {"tool": {"name": "mcp__phone__phone_launch", "args": {"app": "com.tencent.mm"}, "call": true}},
    {"text": "打开了。"}
  ]}}
]}})";

// The same shape, but the tool asks for a person. Its reason is what the control_changed and
// human_request events carry.
constexpr const char* kAskScenario = R"({"base": "answer", "commands": {"prompt": [
  {"respond": {"success": true, "data": {"disposition": "started"}}},
  {"run": {"steps": [
    {"tool": {"name": "mcp__phone__phone_request_human", "args": {"reason": "请输入支付密码"}, "call": true}},
    {"text": "谢谢。"}
  ]}}
]}})";

class HumanTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    adb_.PatchPhone("SER1", Json{{"packages", Json::array({Json{{"package", "com.tencent.mm"},
                                                                {"third_party", true},
                                                                {"launcher", "com.tencent.mm/.ui.LauncherUI"}}})}});
    fakes::WriteAgentScenario(runtime_.AgentDir, "launch", kLaunchScenario);
    fakes::WriteAgentScenario(runtime_.AgentDir, "ask", kAskScenario);
  }


  // The first stored event of the type, waited for.
  std::optional<Event> Await(const std::string& id, const std::string& type) {
    // Stays empty when the wait gives up, so callers assert on it before reading the event.
    std::optional<Event> found;
    waits::Eventually([&] {
      auto events = EventsOf(id, type);
      if (!events.empty()) found = events.front();
      return found.has_value();
    });
    return found;
  }

  // Skips events still marked running or without a result and takes the first finished one, which
  // is enough because the launch and ask scenarios make one tool call each. Returns null when no
  // call has finished.
  Json ToolResult(const std::string& id) {
    for (const Event& e : EventsOf(id, "tool_call")) {
      if (e.payload.value("status", "") != "running" && e.payload.contains("result")) return e.payload["result"];
    }
    return Json();
  }

  // Looks for a command that has both monkey and the package as whole arguments, so the package
  // name in some other command does not count as a launch.
  bool Launched(const std::string& package) {
    for (const auto& cmd : adb_.Commands()) {
      if (std::find(cmd.begin(), cmd.end(), "monkey") != cmd.end() &&
          std::find(cmd.begin(), cmd.end(), package) != cmd.end()) {
        return true;
      }
    }
    return false;
  }

  std::string LastPrompt() {
    std::string text;
    for (const Json& cmd : fakes::AgentCommands(runtime_.AgentDir)) {
      if (cmd.value("type", "") == "prompt") text = cmd.value("message", "");
    }
    return text;
  }

  // Every wait of a test has a limit.
  static base::ContextPtr Limited() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

  // The limit of a wait for what follows at once from the step before it,
  // so that a break fails in seconds rather than at a longer limit.
  static constexpr std::chrono::seconds kPromptly{5};

  // True once the conversation's latest run ended, or once anything in it
  // asks a person: a gate that waits shows at once.
  bool EndsWithoutAskingAPerson(const std::string& id) {
    bool asked = false;
    waits::Eventually([&] {
      asked = !EventsOf(id, "human_request").empty() || !EventsOf(id, "approval_request").empty();
      auto run = manager_->Run(LatestRunID(id));
      return asked || (run && (*run)["status"] != "running");
    });
    return !asked;
  }

  Json Queue() { return (*manager_->Queues({"SER1"}))[0]; }
  // An empty slot is null, as running is when nobody holds the phone, and reads as "" here.
  static std::string Owner(const Json& slot) { return slot.is_object() ? slot.value("owner", "") : ""; }
};

// The approval limit and its progress repeats run on a clock the test moves.
class ApprovalTest : public HumanTest {
 protected:
  // SessionManager takes its clock once, in its constructor, so the manual clock has to be in
  // place before the base SetUp runs.
  void SetUp() override {
    manual_ = std::make_shared<base::ManualClock>(base::FromUnixSeconds(1'700'000'000.0), false);
    clock_ = manual_;
    HumanTest::SetUp();
  }
  std::shared_ptr<base::ManualClock> manual_;
};

// The run blocks inside the launch tool while the test reads the stored request, tries wrong ids
// and then answers. Decide must wake that same run, which goes on to launch the app and settle.
TEST_F(ApprovalTest, ASensitiveAppWaitsForThePersonsAnswer) {
  std::string id = NewConversation("launch");
  ASSERT_TRUE(manager_->Send(id, "打开微信", ""));
  auto request = Await(id, "approval_request");
  ASSERT_TRUE(request);
  std::string approval = request->payload["approval_id"];
  EXPECT_EQ(request->actor, "system");
  EXPECT_EQ(request->payload["kind"], "app");
  EXPECT_EQ(request->payload["detail"]["package"], "com.tencent.mm");
  Json live = (*manager_->Snapshot(id))["live"];
  // pending_approvals lists bare ids, while asks holds the views with the id added, so one request
  // appears in both.
  EXPECT_EQ(live["pending_approvals"], Json::array({approval}));
  EXPECT_EQ(live["asks"][0]["id"], approval);
  EXPECT_EQ(live["asks"][0]["package"], "com.tencent.mm");
  EXPECT_FALSE(Launched("com.tencent.mm"));

  EXPECT_TRUE(manager_->Decide(id, "appr-00000000", true).error().Is(ErrConversationNotFound));
  // An approval answer must not close a request for a person, so its fixed id is turned down like
  // an unknown one.
  EXPECT_TRUE(manager_->Decide(id, "human", true).error().Is(ErrConversationNotFound));
  auto decided = manager_->Decide(id, approval, true);
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(*decided, (Json{{"approval_id", approval}, {"approved", true}}));

  EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled") << LastReason(id);
  EXPECT_TRUE(Launched("com.tencent.mm"));
  EXPECT_NE(ToolResult(id).dump().find("launched"), std::string::npos) << ToolResult(id).dump();
  auto responses = EventsOf(id, "approval_response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].actor, "human");
  EXPECT_EQ(responses[0].payload, (Json{{"approval_id", approval}, {"approved", true}, {"timed_out", false}}));
  // Answered and gone: a second answer finds nothing.
  EXPECT_TRUE(manager_->Decide(id, approval, false).error().Is(ErrConversationNotFound));
  EXPECT_EQ((*manager_->Snapshot(id))["live"]["pending_approvals"], Json::array());
}

TEST_F(ApprovalTest, AnUnansweredApprovalRunsOutAfterTenMinutes) {
  std::string id = NewConversation("launch");
  ASSERT_TRUE(manager_->Send(id, "打开微信", ""));
  ASSERT_TRUE(Await(id, "approval_request"));
  // Time moves only after both timers are set. A limit set after the advance would count from the
  // later time and not run out in this test.
  ASSERT_TRUE(waits::Eventually([&] { return manual_->PendingTimers() >= 2; }));  // the ticker and the limit
  // 599 seconds is one short of the limit; the second added below makes 600, which is ten minutes.
  manual_->Advance(599s);
  EXPECT_TRUE(EventsOf(id, "approval_response").empty());
  manual_->Advance(1s);

  ASSERT_TRUE(waits::Eventually([&] { return !EventsOf(id, "approval_response").empty(); }, kPromptly))
      << "the ten minutes passed and the approval still waits";
  EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled") << LastReason(id);
  auto responses = EventsOf(id, "approval_response");
  ASSERT_EQ(responses.size(), 1u);
  // A timeout reaches the tool as a plain false, so the agent reads that access was declined and
  // its run settles normally.
  EXPECT_EQ(responses[0].payload["approved"], false);
  EXPECT_EQ(responses[0].payload["timed_out"], true);
  EXPECT_NE(ToolResult(id).dump().find("a human declined access to com.tencent.mm"), std::string::npos)
      << ToolResult(id).dump();
  EXPECT_FALSE(Launched("com.tencent.mm"));
}

TEST_F(ApprovalTest, TheAgentsRequestForAPersonHandsThePhoneOverUntilDone) {
  std::string id = NewConversation("ask");
  ASSERT_TRUE(manager_->Send(id, "付款", ""));
  // human_request is emitted after the gate is added and the owner changed, so the live state can
  // be read without another wait.
  ASSERT_TRUE(Await(id, "human_request"));
  Json live = (*manager_->Snapshot(id))["live"];
  EXPECT_EQ(live["waiting_for_human"], true);
  EXPECT_EQ(live["owner"], "human");
  EXPECT_EQ(live["pending_approvals"], Json::array());

  // The agent's phone tools wait for the person; the person's input passes
  // and is recorded.
  auto toolbox = HumanTestPeer::Toolbox(*manager_, id);
  ASSERT_TRUE(toolbox);
  // Calls the tool box directly, in place of the agent. Even reading the screen is refused while
  // the person is in control.
  gateway::ToolOutcome refused = toolbox->Call(base::Context::Background(), "phone_get_screen", Json::object(), {});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.result["error"], "the screen is under human control right now; wait for them to hand it back");
  EXPECT_TRUE(manager_->DeviceInputAllowed("SER1").first);
  manager_->RecordDeviceInput("SER1", Json{{"action", "tap"}, {"x", 10}, {"y", 20}});
  manager_->RecordDeviceInput("SER1", Json{{"action", "swipe"}});
  manager_->RecordDeviceInput("SER1", Json{{"action", "tap"}, {"x", 30}, {"y", 40}});

  // The person is already in control, so the takeover confirms that and adds no event, as the
  // sequence checked below shows.
  EXPECT_EQ((*manager_->Takeover(Limited(), id)), (Json{{"owner", "human"}}));
  // While the agent's tool waits for an answer, handing back has to go through HumanDone, which
  // delivers one.
  EXPECT_EQ(manager_->Release(id).error().message(), "conflict: Agent 正在等待人工处理，请使用 human-done 交还");
  auto done = manager_->HumanDone(id);
  ASSERT_TRUE(done) << done.error().message();
  // HumanDone returns once the answer is delivered, but the owner changes when the waiting tool
  // wakes and calls RemoveGate, so the test has to poll.
  ASSERT_TRUE(waits::Eventually([&] { return manager_->HumanGateFor(id)->BlockedBy().empty(); }, kPromptly))
      << "the agent stays blocked after the person handed back";
  Json outcome = {{"actions", {{"tap", 2}, {"swipe", 1}}}, {"summary", "点击 2 次，滑动 1 次"}};
  EXPECT_EQ(*done, outcome);
  auto again = manager_->HumanDone(id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrConflict));
  EXPECT_EQ(again.error().message(), "conflict: Agent 当前没有在等待人工处理");

  EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled") << LastReason(id);
  std::vector<std::string> people;
  auto events = manager_->Events(id, 0, 0);
  for (const Event& e : *events) {
    if (e.type == "control_changed" || e.type == "human_request" || e.type == "human_action") {
      // Entries read type/actor/detail, where the detail is the action, else via, else empty. The
      // final hand-back carries neither and reads "control_changed/system/".
      people.push_back(e.type + "/" + e.actor + "/" + e.payload.value("action", e.payload.value("via", "")));
    }
  }
  EXPECT_EQ(people, (std::vector<std::string>{"control_changed/system/request", "human_request/agent/",
                                              "human_action/human/tap", "human_action/human/swipe",
                                              "human_action/human/tap", "human_action/human/done",
                                              "control_changed/system/"}));
  EXPECT_EQ(EventsOf(id, "control_changed").back().payload, (Json{{"owner", "agent"}}));
  EXPECT_EQ(EventsOf(id, "human_action").back().payload,
            (Json{{"action", "done"}, {"actions", outcome["actions"]}, {"summary", outcome["summary"]}}));
  EXPECT_NE(ToolResult(id).dump().find("点击 2 次，滑动 1 次"), std::string::npos) << ToolResult(id).dump();
  EXPECT_EQ((*manager_->Snapshot(id))["live"]["waiting_for_human"], false);
  EXPECT_NE((*manager_->Snapshot(id))["live"]["owner"], "human");
  EXPECT_EQ(manager_->HumanGateFor(id)->BlockedBy(), "");
}

// A task's conversation has nobody to answer: the agent's request for a
// person and an app that needs approval are refused at once.
TEST_F(HumanTest, ATaskConversationRefusesAPersonAtOnce) {
  struct Case {
    std::string model, refusal;
  } cases[] = {
      {"ask", gateway::kNoHumanChannel},
      {"launch", gateway::NoApproverText("app", "com.tencent.mm")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto created = manager_->Create(CreateRequest{.Serial = "SER1", .Provider = "fake", .Model = c.model, .Kind = "task"});
    ASSERT_TRUE(created) << created.error().message();
    std::string id = created->id;
    ASSERT_TRUE(manager_->Send(id, "做任务", ""));
    ASSERT_TRUE(EndsWithoutAskingAPerson(id));
    EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled") << LastReason(id);
    EXPECT_NE(ToolResult(id).dump().find(c.refusal), std::string::npos) << ToolResult(id).dump();
    // The overload by id gives the waiting kind of gate even for a task, but BlockedBy reads the
    // owner from the session, so the answer holds for both kinds.
    EXPECT_EQ(manager_->HumanGateFor(id)->BlockedBy(), "");
  }
  EXPECT_FALSE(Launched("com.tencent.mm"));
}

// Takeovers stop real agent runs; their waits run on the real clock.
class TakeoverTest : public HumanTest {};

// Takeover must have stopped the run by the time it returns, so the status is read without
// polling. The phone's slot stays with the conversation, now for the person, until Release starts
// a new run with a note of what they did.
TEST_F(TakeoverTest, TakingARunningConversationStopsItAndTheReleaseResumesIt) {
  std::string id = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(id, "整理相册", ""));
  // A second stored event of run_state/started shows that the run is under way, so the takeover
  // has a real run to stop.
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(id).size() >= 2 && Kinds(id)[1] == "run_state/started"; }));
  std::string run_id = LatestRunID(id);

  auto taken = manager_->Takeover(Limited(), id);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Json{{"owner", "human"}}));
  EXPECT_EQ((*manager_->Run(run_id))["status"], "aborted");
  EXPECT_EQ(manager_->Get(id)->status, "human");
  Json live = (*manager_->Snapshot(id))["live"];
  EXPECT_EQ(live["owner"], "human");
  EXPECT_EQ(live["running"], false);
  EXPECT_EQ(Owner(Queue()["running"]), id);
  ASSERT_EQ(EventsOf(id, "control_changed").size(), 1u);
  EXPECT_EQ(EventsOf(id, "control_changed")[0].payload,
            (Json{{"owner", "human"}, {"reason", "用户接管"}, {"via", "takeover"}}));
  // A second takeover changes nothing; messages wait for the release.
  EXPECT_EQ(*manager_->Takeover(Limited(), id), (Json{{"owner", "human"}}));
  EXPECT_EQ(EventsOf(id, "control_changed").size(), 1u);
  EXPECT_TRUE(manager_->Send(id, "继续", "").error().Is(ErrConflict));
  EXPECT_TRUE(manager_->DeviceInputAllowed("SER1").first);
  manager_->RecordDeviceInput("SER1", Json{{"action", "tap"}, {"x", 5}, {"y", 5}});

  auto released = manager_->Release(id);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ((*released)["owner"], "agent");
  EXPECT_EQ((*released)["resumed"], true);
  EXPECT_EQ((*released)["run"]["disposition"], "started");
  // The event records a release to nobody plus the counted input. The returned owner is "agent"
  // because a run was resumed; the idle case further down returns null.
  EXPECT_EQ(EventsOf(id, "control_changed").back().payload, (Json{{"owner", nullptr}, {"actions", {{"tap", 1}}}}));
  ASSERT_TRUE(waits::Eventually([&] { return LastPrompt().find("此前任务：") != std::string::npos; }, kPromptly))
      << "the hand-back did not resume the agent";
  // One recorded tap becomes 点击 1 次, and the interrupted task is quoted at the end, so the agent
  // knows what to go on with.
  EXPECT_EQ(LastPrompt(),
            "[系统消息] 用户刚才手动接管并操作了手机（点击 1 次），现已交还控制权。手机界面可能已改变，请先调用 "
            "phone_get_screen 查看当前状态，再继续此前任务。\n此前任务：整理相册");
  EXPECT_EQ(EventsOf(id, "message").back().actor, "system");
  EXPECT_TRUE(manager_->Release(id).error().Is(ErrConflict));
}

TEST_F(TakeoverTest, ThePersonGetsThePhoneAheadOfOtherConversations) {
  std::string a = NewConversation("slow");
  std::string b = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(a, "a 的任务", ""));
  // b is sent only once a holds the phone, so b has to queue.
  ASSERT_TRUE(waits::Eventually([&] { return Owner(Queue()["running"]) == a; }));
  ASSERT_TRUE(manager_->Send(b, "b 的任务", ""));
  ASSERT_TRUE(waits::Eventually([&] { return manager_->Get(b)->status == "waiting"; }));

  auto taken = manager_->Takeover(Limited(), a);
  ASSERT_TRUE(taken) << taken.error().message() << Queue().dump();
  Json q = Queue();
  // Stopping a's run must not let b slip in: the slot stays with a, and b is still the one waiter.
  EXPECT_EQ(Owner(q["running"]), a);
  ASSERT_EQ(q["waiting"].size(), 1u);
  EXPECT_EQ(Owner(q["waiting"][0]), b);
  EXPECT_EQ(manager_->Get(b)->status, "waiting");

  auto released = manager_->Release(a);
  ASSERT_TRUE(released) << released.error().message();
  EXPECT_EQ((*released)["resumed"], true);
  // The resumed task goes to the back of the queue: b runs and a waits, although resumed is true.
  // Each poll reads the queue once for the whole condition, so its parts describe the same moment.
  ASSERT_TRUE(waits::Eventually([&] {
    Json now = Queue();
    return Owner(now["running"]) == b && now["waiting"].size() == 1 && Owner(now["waiting"][0]) == a;
  })) << Queue().dump();
}

TEST_F(TakeoverTest, AnIdleTakeoverIsGrantedAtOnceAndAGivenUpOneLeavesNothingBehind) {
  std::string a = NewConversation("slow");
  ASSERT_EQ(*manager_->Takeover(Limited(), a), (Json{{"owner", "human"}}));
  EXPECT_EQ(manager_->Get(a)->status, "human");
  EXPECT_TRUE(EventsOf(a, "run_state").empty());  // no wait for the phone
  // Nothing was interrupted, so nothing resumes: the owner is null and the agent has received no
  // command.
  EXPECT_EQ(*manager_->Release(a), (Json{{"owner", nullptr}, {"resumed", false}}));
  EXPECT_EQ(manager_->Get(a)->status, "idle");
  EXPECT_TRUE(fakes::AgentCommands(runtime_.AgentDir).empty());

  // Another holder keeps the phone; the takeover waits until its caller leaves.
  auto release = manager_->AcquireDeviceOperation(base::Context::Background(), "SER1", "reboot", "reboot:SER1",
                                                  "重启手机", "重启手机");
  ASSERT_TRUE(release);
  auto ctx = base::Context::WithCancel(Limited());
  // Takeover blocks while the reboot holds the phone, so it runs on another thread. A std::async
  // future waits in its destructor; the 30 seconds inherited from Limited() bound that wait if an
  // assertion leaves the test early.
  auto taking = std::async(std::launch::async, [&] { return manager_->Takeover(ctx, a); });
  // The waiting event is stored after the status: wait for both.
  ASSERT_TRUE(waits::Eventually(
      [&] { return manager_->Get(a)->status == "waiting" && !EventsOf(a, "run_state").empty(); }));
  EXPECT_EQ(Queue()["waiting"][0]["text"], "用户接管手机");
  // This takeover is first in the waiting list, yet ahead is 1, because the reboot that holds the
  // phone is counted.
  EXPECT_EQ(EventsOf(a, "run_state").back().payload,
            (Json{{"state", "waiting_resource"}, {"held_by", "reboot:SER1"}, {"ahead", 1}, {"paused", false}}));
  ctx->Cancel();
  ASSERT_EQ(taking.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(taking.get().error().message(), "context canceled");
  EXPECT_EQ(manager_->Get(a)->status, "idle");
  EXPECT_EQ(Queue()["waiting"].size(), 0u);
  (*release)();
  // Freeing the phone must not hand it to the takeover that was given up.
  EXPECT_TRUE(Queue()["running"].is_null());
  EXPECT_EQ((*manager_->Snapshot(a))["live"]["owner"], nullptr);
}

}  // namespace
}  // namespace tarvio::conversations
