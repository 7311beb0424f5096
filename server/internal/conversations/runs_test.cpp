// Agent runs end to end: the fake agent started as the runtime's Node, the
// tool endpoint on a loopback HTTP server, the fake adb as the phone.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/conversations/agent_fixture_test.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/conversations/phone_opener.h"
#include "server/internal/flows/definition.h"
#include "server/internal/gateway/drafts.h"
#include "server/internal/gateway/mcp.h"
#include "server/internal/providers/gateways.h"
#include "server/internal/web/api.h"
#include "server/internal/web/gateway_handler.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/toolfakes/memory_phone.h"
#include "testing/waits/waits.h"

namespace tarvio::conversations {

class RunTestPeer {
 public:
  static std::string Token(SessionManager& m, const std::string& id) {
    std::lock_guard lock(m.mu_);
    auto it = m.sessions_.find(id);
    return it == m.sessions_.end() ? "" : it->second->token;
  }
  // Run starts, steering prompts and flow workers still on their way.
  static int Workers(SessionManager& m) {
    std::lock_guard lock(m.workers_mu_);
    return m.workers_;
  }
  static bool StoppingAgent(SessionManager& m, const std::string& id) {
    std::lock_guard lock(m.mu_);
    auto it = m.sessions_.find(id);
    return it != m.sessions_.end() && it->second->stopping;
  }
};

namespace {

using base::Json;
using persistence::Event;
namespace fs = std::filesystem;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-runs-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
    adb_.AddPhone("SER1");
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;

    runtime_ = FakeAgentRuntime(dir_, adb_.path());
    jar_ = (dir_ / "scrcpy-server.jar").string();
    std::ofstream(jar_) << "jar";
    hub_ = device::NewScrcpyHub(adb_.path(), jar_);
    screens_ = HubScreens(hub_);
    StartManager(AdbPhoneOpener(adb_.path(), jar_, hub_));
    fakes::WriteAgentScenario(runtime_.AgentDir, "hier", kHierarchyScenario);
  }

  // A manager and its tool endpoint, in place of the ones there are.
  void StartManager(PhoneOpener open_phone) {
    StopManager();
    ManagerDeps deps;
    deps.store = store_;
    deps.runtime = runtime_;
    deps.screens = screens_.get();
    deps.open_phone = std::move(open_phone);
    deps.proxy_signature = [this] {
      if (start_gate_) start_gate_();
      return signature_;
    };
    deps.clock = clock_;
    deps.agent_idle_limit = idle_limit_;
    manager_ = std::make_shared<SessionManager>(std::move(deps));
    // The API with its events socket and the tool endpoint, as the server has them.
    web::Services services;
    services.sessions = manager_;
    services.gateway = web::GatewayHandler(gateway::NewHTTPHandler(manager_->registry()));
    services.gateways =
        std::make_shared<providers::Store>((dir_ / "model-gateways.json").string(), runtime_.ModelsPath, runtime_.CLI);
    server_ = std::make_unique<httptest::TestServer>(httpserver::AsHandler(web::NewHandler(services)));
    ASSERT_TRUE(runtime_.Prepare("http://127.0.0.1:" + std::to_string(server_->port()) + "/gw/mcp"));
  }

  void StopManager() {
    if (manager_) (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    server_.reset();
    manager_.reset();
  }

  void TearDown() override {
    StopManager();
    EXPECT_TRUE(hub_->Close());
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  std::string NewConversation(const std::string& model) {
    auto c = manager_->Create(CreateRequest{.Serial = "SER1", .Provider = "fake", .Model = model});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : "";
  }

  // The run's row once the run is finished and its conversation idle again.
  Json WaitRunEnd(const std::string& run_id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto run = manager_->Run(run_id);
      if (run && (*run)["status"] != "running") {
        auto snap = manager_->Snapshot((*run)["conversation_id"].get<std::string>());
        if (snap && (*snap)["live"]["running"] == false && (*snap)["status"] == "idle") return *run;
      }
      if (std::chrono::steady_clock::now() > deadline) return run ? *run : Json();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Abort's "aborted", or its error's message.
  Json AbortAnswer(const std::string& id) {
    auto answer = manager_->Abort(base::Context::Background(), id);
    return answer ? (*answer)["aborted"] : Json(answer.error().message());
  }

  std::string LatestRunID(const std::string& id) {
    auto runs = store_->ListRuns(id, 1);
    return runs && !runs->empty() ? (*runs)[0]["id"].get<std::string>() : "";
  }

  std::vector<std::string> Kinds(const std::string& id) {
    std::vector<std::string> out;
    auto events = manager_->Events(id, 0, 0);
    for (const Event& e : *events) {
      std::string detail = e.payload.value("state", e.payload.value("status", ""));
      out.push_back(e.type + (detail.empty() ? "" : "/" + detail));
    }
    return out;
  }

  std::string LastReason(const std::string& id) {
    auto events = *manager_->Events(id, 0, 0);
    return events.empty() ? "" : events.back().payload.value("reason", "");
  }

  fs::path dir_;
  fakeadb::FakeAdb adb_;
  std::shared_ptr<persistence::Store> store_;
  pi::Runtime runtime_;
  std::string signature_ = "direct";
  // Called where a run's start reads the proxy settings, after it got the
  // phone: a test holds the start there.
  std::function<void()> start_gate_;
  std::shared_ptr<base::ManualClock> clock_;  // the real clock when unset
  base::Duration idle_limit_ = kAgentIdleLimit;
  std::string jar_;
  std::shared_ptr<device::ScrcpyHub> hub_;
  std::shared_ptr<ScreenHub> screens_;
  std::shared_ptr<SessionManager> manager_;
  std::unique_ptr<httptest::TestServer> server_;
};

// The events the translator stored for a real run draft into a flow.
TEST_F(RunTest, ARecordedRunDraftsIntoAFlow) {
  std::string id = NewConversation("phone");
  ASSERT_TRUE(manager_->Send(id, "点一下中间", ""));
  std::string run_id = LatestRunID(id);
  ASSERT_EQ(WaitRunEnd(run_id)["status"], "settled") << LastReason(id);

  auto draft = gateway::DraftFromRun(*store_, nullptr, run_id, "", gateway::StepRange{1, 1});
  ASSERT_TRUE(draft) << draft.error().message();
  auto def = flows::Parse((*draft)["yaml"].get<std::string>());
  ASSERT_TRUE(def) << (*draft)["yaml"];
  ASSERT_EQ(def->Commands.size(), 1u) << (*draft)["yaml"];
  EXPECT_EQ(def->Commands[0].Name, "tapOn");
  Json target = def->Commands[0].Arg.ToJson();
  EXPECT_EQ(target, Json({{"point", "50%,50%"}}));
  EXPECT_EQ((*draft)["steps"][0]["step_no"], 1);
}

// The screenshot is 461x1024 of the 1080x2400 display; the stream is 488x1080.
constexpr const char* kTapScenario = R"({"base": "answer", "commands": {"prompt": [
  {"respond": {"success": true, "data": {"disposition": "started"}}},
  {"run": {"steps": [
    {"tool": {"name": "mcp__phone__phone_get_screen", "args": {}, "call": true}},
    {"tool": {"name": "mcp__phone__phone_tap", "args": {"x": 230, "y": 512}, "call": true}},
    {"text": "点好了。"}
  ]}}
]}})";

TEST_F(RunTest, AnAgentOnANewBackgroundScreenTapsWhereItsScreenshotShowed) {
  fakes::WriteAgentScenario(runtime_.AgentDir, "tap", kTapScenario);
  auto c = manager_->Create(CreateRequest{.Serial = "SER1", .Display = "new", .Provider = "fake", .Model = "tap"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->display.starts_with("v-")) << c->display;
  EXPECT_TRUE(hub_->HasVirtualScreen("SER1", c->display));
  ASSERT_TRUE(manager_->Send(c->id, "点一下中间", ""));
  Json run = WaitRunEnd(LatestRunID(c->id));
  ASSERT_EQ(run["status"], "settled") << LastReason(c->id);
  auto events = *manager_->Events(c->id, 0, 0);
  for (const auto& e : events) {
    if (e.type == "tool_call" && e.payload.value("status", "") == "ok") {
      EXPECT_FALSE(e.payload.dump().find("\"error\"") != std::string::npos) << e.payload.dump();
    }
  }
  Json phone = adb_.Phone("SER1");
  ASSERT_EQ(phone.value("touches", Json::array()).size(), 2u) << phone.value("touches_ignored", Json()).dump();
  for (const auto& touch : phone["touches"]) {
    EXPECT_EQ(touch["display"], 2);
    EXPECT_NEAR(touch["x"].get<int>(), 539, 3) << touch.dump();  // one stream pixel is 2.2 display pixels
    EXPECT_EQ(touch["y"], 1200) << touch.dump();
  }
  EXPECT_FALSE(phone.contains("touches_ignored"));
  EXPECT_TRUE(adb_.Unexpected().empty()) << adb_.Unexpected().front().dump();
}

TEST_F(RunTest, MessageRunsThroughTheAgentAndTheToolEndpoint) {
  std::string id = NewConversation("hier");
  auto sent = manager_->Send(id, "  看一下屏幕  ", "");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*sent)["disposition"], "started");
  std::string run_id = LatestRunID(id);
  Json run = WaitRunEnd(run_id);
  ASSERT_EQ(run["status"], "settled") << LastReason(id);

  std::vector<std::string> want = {"message",           "run_state/started",  "message",
                                   "tool_call/preparing", "tool_call/requested", "message",
                                   "tool_call/running", "tool_call/ok",       "message",
                                   "message_delta",     "message",            "run_state/settled"};
  EXPECT_EQ(Kinds(id), want);
  auto events = *manager_->Events(id, 0, 0);
  EXPECT_EQ(events.at(0).actor, "human");
  EXPECT_EQ(events.at(0).payload["text"], "看一下屏幕");
  EXPECT_FALSE(events.at(0).run_id.has_value());
  EXPECT_EQ(events.at(7).payload["tool"], "mcp__phone__phone_get_ui_hierarchy");
  EXPECT_TRUE(events.at(7).payload["result"].is_object()) << events.at(7).payload.dump();
  EXPECT_EQ(events.at(10).payload["text"], "看过了。");
  EXPECT_EQ(run["seq_start"], 1);
  EXPECT_EQ(run["seq_end"], events.back().seq);
  EXPECT_EQ(run["tool_calls"], 1);
  EXPECT_EQ(manager_->Get(id)->status, "idle");

  bool dumped = false;
  for (const auto& cmd : adb_.Commands()) dumped = dumped || (cmd.size() > 1 && cmd[1] == "uiautomator");
  EXPECT_TRUE(dumped);
  EXPECT_TRUE(adb_.Unexpected().empty());

  // The agent and its token serve the next message too.
  std::string token = RunTestPeer::Token(*manager_, id);
  ASSERT_TRUE(manager_->Send(id, "再看一次", "human"));
  ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
  EXPECT_EQ(RunTestPeer::Token(*manager_, id), token);
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 1u);

  // A changed proxy replaces the agent at the next run.
  signature_ = "http://proxy.example.test:8080";
  ASSERT_TRUE(manager_->Send(id, "第三次", "human"));
  ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 2u);
  EXPECT_NE(RunTestPeer::Token(*manager_, id), token);
}

// What the agent does reaches a follower of the events socket as it happens,
// in the order the store keeps it. (The user's own message is stored only: the
// interface shows it at once and the socket's backlog has it for others.)
TEST_F(RunTest, AgentRecordsReachTheEventsSocketLive) {
  std::string id = NewConversation("hier");
  auto ws = httptest::WsClient::Connect(server_->address(), "/api/conversations/" + id + "/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  httptest::EventLog live(std::move(*ws));
  auto has_seq = [](int64_t seq) { return [seq](const Json& e) { return e.value("seq", int64_t{0}) == seq; }; };
  // Once a published notice has come, the socket's subscription is in place.
  manager_->EmitConversationEvent(id, "notice", Json{{"text", "following"}});
  ASSERT_TRUE(live.WaitFor(has_seq(1), std::chrono::seconds(10)));

  ASSERT_TRUE(manager_->Send(id, "看一下屏幕", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled") << LastReason(id);
  auto stored = *manager_->Events(id, 0, 0);
  ASSERT_GT(stored.size(), 3u);
  EXPECT_TRUE(live.WaitFor(has_seq(stored.back().seq), std::chrono::seconds(10))) << Json(live.Events()).dump(1);
  EXPECT_EQ(stored.at(1).payload["text"], "看一下屏幕");
  std::vector<int64_t> want, got;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i != 1) want.push_back(stored[i].seq);
  }
  for (const Json& e : live.Events()) got.push_back(e.value("seq", int64_t{0}));
  got.erase(std::unique(got.begin(), got.end()), got.end());  // the notice may come live and in the backlog
  EXPECT_EQ(got, want);
}

TEST_F(RunTest, RefusalsBeforeARunStarts) {
  // This agent never authenticates, so the run stays short of its prompt.
  fakes::WriteAgentScenario(runtime_.AgentDir, "mute", R"({"base": "answer", "mcp_connect": false})");
  std::string id = NewConversation("mute");
  EXPECT_EQ(manager_->Send(id, "   ", "").error().message(), "消息不能为空");
  EXPECT_TRUE(manager_->Send("conv-000000000000", "hi", "").error().Is(ErrConversationNotFound));
  ASSERT_TRUE(manager_->Send(id, "first", ""));
  // Until its prompt reached the agent, the run cannot be steered.
  auto second = manager_->Send(id, "second", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "上一条消息还在启动或等待响应");
  EXPECT_TRUE(second.error().Is(base::ErrorKind::kConflict));
  EXPECT_EQ(manager_->Events(id, 0, 0)->size(), 1u);
}

TEST_F(RunTest, QueuedRunWaitsBehindAnotherConversationAndCanBeAborted) {
  std::string a = NewConversation("slow");
  std::string b = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(a, "hold the phone", ""));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Kinds(a).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(Kinds(a)[1], "run_state/started");

  // Steering the working agent is fine now that its prompt was sent.
  auto steered = manager_->Send(a, "and also this", "");
  ASSERT_TRUE(steered) << steered.error().message();
  EXPECT_EQ((*steered)["disposition"], "steered");

  ASSERT_TRUE(manager_->Send(b, "wait for it", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(b).size() >= 2; }));
  auto waiting = (*manager_->Events(b, 0, 0))[1];
  EXPECT_EQ(waiting.payload, Json({{"state", "waiting_resource"}, {"held_by", a}, {"ahead", 1}, {"paused", false}}));
  EXPECT_EQ(manager_->Get(b)->status, "waiting");

  auto aborted = manager_->Abort(base::Context::Background(), b);
  ASSERT_TRUE(aborted);
  EXPECT_EQ((*aborted)["aborted"], true);
  EXPECT_EQ(WaitRunEnd(LatestRunID(b))["status"], "aborted");
  // The abort and the run's own queue wait race to finish it; either says why.
  EXPECT_THAT(LastReason(b), ::testing::AnyOf("已停止", "排队中的运行已取消"));
  EXPECT_EQ((*manager_->Queues({"SER1"}))[0]["waiting"].size(), 0u);

  auto stop_a = manager_->Abort(base::Context::Background(), a);
  ASSERT_TRUE(stop_a);
  Json run_a = WaitRunEnd(LatestRunID(a));
  EXPECT_EQ(run_a["status"], "aborted");
  EXPECT_EQ(Kinds(a).back(), "run_state/aborted");  // the agent's own settle, no reason event
  EXPECT_EQ(AbortAnswer(a), false);
}

TEST_F(RunTest, QueuedRunIsNotSteeredThroughTheIdleAgentOfTheLastRun) {
  std::string a = NewConversation("hier");
  std::string b = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(a, "first", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(a))["status"], "settled");  // a's agent stays, idle
  ASSERT_TRUE(manager_->Send(b, "hold the phone", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(b).size() >= 2; }));

  ASSERT_TRUE(manager_->Send(a, "second", ""));  // waits behind b
  ASSERT_TRUE(waits::Eventually([&] { return manager_->Get(a)->status == "waiting"; }));
  auto third = manager_->Send(a, "third", "");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "上一条消息还在启动或等待响应");

  ASSERT_TRUE(manager_->Abort(base::Context::Background(), b));
  Json second = WaitRunEnd(LatestRunID(a));
  EXPECT_EQ(second["status"], "settled");
  EXPECT_EQ(second["prompt"], "second");
}

// The abort of a queued run reaches only the idle agent of the last run,
// which settles nothing; the next run must not be taken for the aborted one.
TEST_F(RunTest, AbortingAQueuedRunLeavesTheNextRunOfTheSameAgentAlone) {
  std::string a = NewConversation("hier");
  std::string b = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(a, "first", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(a))["status"], "settled");
  ASSERT_TRUE(manager_->Send(b, "hold the phone", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(b).size() >= 2; }));
  ASSERT_TRUE(manager_->Send(a, "second", ""));
  ASSERT_TRUE(waits::Eventually([&] { return manager_->Get(a)->status == "waiting"; }));

  ASSERT_EQ(AbortAnswer(a), true);
  EXPECT_EQ(WaitRunEnd(LatestRunID(a))["status"], "aborted");
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), b));
  ASSERT_EQ(WaitRunEnd(LatestRunID(b))["status"], "aborted");

  ASSERT_TRUE(manager_->Send(a, "third", ""));
  Json third = WaitRunEnd(LatestRunID(a));
  EXPECT_EQ(third["prompt"], "third");
  EXPECT_EQ(third["status"], "settled");
  EXPECT_EQ(Kinds(a).back(), "run_state/settled");
}

TEST_F(RunTest, RestartIdlePiStopsOnlyIdleAgentsOfTheProvider) {
  std::string idle = NewConversation("hier");
  std::string busy = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(idle, "one", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(idle))["status"], "settled");
  EXPECT_EQ(manager_->RestartIdlePi("other-provider"), 0);
  // busy's run waits for the phone only after idle's run let it go.
  ASSERT_TRUE(manager_->Send(busy, "work", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(busy).size() >= 2; }));
  EXPECT_EQ(manager_->RestartIdlePi("fake"), 1);
  EXPECT_EQ((*manager_->Snapshot(idle))["live"]["pi_alive"], false);
  EXPECT_EQ((*manager_->Snapshot(busy))["live"]["pi_alive"], true);
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), busy));
  WaitRunEnd(LatestRunID(busy));
  ASSERT_TRUE(manager_->Send(idle, "two", ""));  // a new agent serves it
  EXPECT_EQ(WaitRunEnd(LatestRunID(idle))["status"], "settled");
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 3u);
}

TEST_F(RunTest, AnAgentIdleForTheLimitIsReleasedAndTheNextMessageStartsAnother) {
  clock_ = std::make_shared<base::ManualClock>(base::FromUnixSeconds(1'700'000'000.0), false);
  StartManager(AdbPhoneOpener(adb_.path(), jar_, hub_));
  std::string idle = NewConversation("hier");
  std::string busy = NewConversation("slow");
  auto alive = [&](const std::string& id) { return (*manager_->Snapshot(id))["live"]["pi_alive"] == true; };
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(manager_->Send(idle, "round " + std::to_string(round), ""));
    ASSERT_EQ(WaitRunEnd(LatestRunID(idle))["status"], "settled");
    ASSERT_TRUE(alive(idle));
    EXPECT_EQ(clock_->PendingTimers(), 1u) << "one release timer for the one idle agent";
    clock_->Advance(kAgentIdleLimit - std::chrono::seconds(1));
    EXPECT_TRUE(alive(idle));
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(waits::Eventually([&] { return !alive(idle); }));
    EXPECT_EQ(clock_->PendingTimers(), 0u);
  }
  // Each message after a release started an agent on the same session.
  auto starts = fakes::AgentStarts(runtime_.AgentDir);
  ASSERT_EQ(starts.size(), 3u);
  for (const auto& start : starts) EXPECT_THAT(start["argv"].dump(), ::testing::HasSubstr("\"" + idle + "\""));

  // A running agent is not idle, however long its run takes: the next run
  // takes back the release its agent's last run end set.
  auto started = [&] {
    auto kinds = Kinds(busy);
    return std::count(kinds.begin(), kinds.end(), "run_state/started");
  };
  ASSERT_TRUE(manager_->Send(busy, "work", ""));
  ASSERT_TRUE(waits::Eventually([&] { return started() == 1; }));
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), busy));
  ASSERT_EQ(WaitRunEnd(LatestRunID(busy))["status"], "aborted");
  ASSERT_TRUE(alive(busy));
  ASSERT_EQ(clock_->PendingTimers(), 1u);
  ASSERT_TRUE(manager_->Send(busy, "more work", ""));
  EXPECT_EQ(clock_->PendingTimers(), 0u);
  ASSERT_TRUE(waits::Eventually([&] { return started() == 2; }));
  clock_->Advance(2 * kAgentIdleLimit);
  EXPECT_TRUE(alive(busy));
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), busy));
  WaitRunEnd(LatestRunID(busy));
}

TEST_F(RunTest, AnIdleLimitOfItsOwnReplacesTheDefault) {
  clock_ = std::make_shared<base::ManualClock>(base::FromUnixSeconds(1'700'000'000.0), false);
  idle_limit_ = std::chrono::minutes(5);
  StartManager(AdbPhoneOpener(adb_.path(), jar_, hub_));
  std::string id = NewConversation("hier");
  auto alive = [&] { return (*manager_->Snapshot(id))["live"]["pi_alive"] == true; };
  ASSERT_TRUE(manager_->Send(id, "one", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
  ASSERT_TRUE(alive());
  clock_->Advance(idle_limit_ - std::chrono::seconds(1));
  EXPECT_TRUE(alive());
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(waits::Eventually([&] { return !alive(); })) << "the agent is still kept after the 5 minutes set";
}

TEST_F(RunTest, SavingAGatewayStopsTheIdleAgentsThatUseIt) {
  auto create = [&](const std::string& model) {
    auto c = manager_->Create(CreateRequest{.Serial = "SER1", .Provider = "gw", .Model = model});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : "";
  };
  std::string idle = create("hier");
  std::string busy = create("slow");
  ASSERT_TRUE(manager_->Send(idle, "one", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(idle))["status"], "settled");
  ASSERT_TRUE(manager_->Send(busy, "work", ""));
  ASSERT_TRUE(waits::Eventually([&] { return (*manager_->Snapshot(busy))["live"]["pi_alive"] == true; }));

  auto client = httptest::Client::Connect(server_->address());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRequest("POST", "/api/gateways",
                                     R"({"id": "gw", "base_url": "http://127.0.0.1:9/v1", "api_key": "k",
                                         "models": [{"id": "hier"}, {"id": "slow"}]})",
                                     {{"Content-Type", "application/json"}}));
  auto reply = (*client)->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 201) << reply->body;
  EXPECT_EQ((*manager_->Snapshot(idle))["live"]["pi_alive"], false);
  EXPECT_EQ((*manager_->Snapshot(busy))["live"]["pi_alive"], true);
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), busy));
  WaitRunEnd(LatestRunID(busy));
}

// Stopping a run whose new agent has not reached the phone tools yet: the
// agent has no turn to settle, so the run ends as the user asked.
TEST_F(RunTest, AbortDuringTheHandshakeWaitEndsTheRunAborted) {
  fakes::WriteAgentScenario(runtime_.AgentDir, "mute", R"({"base": "answer", "mcp_connect": false})");
  std::string id = NewConversation("mute");
  ASSERT_TRUE(manager_->Send(id, "hi", ""));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*manager_->Snapshot(id))["live"]["pi_alive"] != true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ((*manager_->Snapshot(id))["live"]["pi_alive"], true);
  ASSERT_EQ(AbortAnswer(id), true);
  Json run = WaitRunEnd(LatestRunID(id), std::chrono::seconds(10));
  EXPECT_EQ(run["status"], "aborted");
  EXPECT_EQ(LastReason(id), "已停止");
}

TEST_F(RunTest, AgentThatNeverAuthenticatesFailsTheHandshake) {
  fakes::WriteAgentScenario(runtime_.AgentDir, "mute", R"({"base": "answer", "mcp_connect": false})");
  std::string id = NewConversation("mute");
  ASSERT_TRUE(manager_->Send(id, "hi", ""));
  Json run = WaitRunEnd(LatestRunID(id), std::chrono::seconds(40));
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(LastReason(id), "Pi 已启动，但手机 MCP Gateway 未完成 Bearer 握手；已停止本次运行");
  EXPECT_EQ(manager_->Get(id)->status, "idle");
}

TEST_F(RunTest, UnexpectedAgentExitFailsTheRunAndTheNextMessageStartsAnother) {
  fakes::WriteAgentScenario(runtime_.AgentDir, "crash", R"({"base": "answer", "commands": {"prompt": [
    {"respond": {"success": true, "data": {"disposition": "started"}}},
    {"emit": {"type": "agent_start"}},
    {"exit": 1, "nth": 1}
  ]}})");
  std::string id = NewConversation("crash");
  ASSERT_TRUE(manager_->Send(id, "hi", ""));
  EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "failed");
  EXPECT_EQ(LastReason(id), "Pi 进程意外退出（code 1）");
  ASSERT_TRUE(manager_->Send(id, "again", ""));
  WaitRunEnd(LatestRunID(id));
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 2u);
}

// A store that stops taking writes mid-run (a full disk): the run cannot be
// recorded, so it ends at once, in memory at least, and takes no messages.
TEST_F(RunTest, ARunWhoseEventsCannotBeStoredEndsFailedAndStopsItsAgent) {
  std::string id = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(id, "work", ""));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Kinds(id).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(Kinds(id).size(), 2u);
  std::string run_id = LatestRunID(id);
  ASSERT_TRUE(store_->Exec("PRAGMA query_only = ON"));

  // The agent's abort records are the events that cannot be stored.
  ASSERT_EQ(AbortAnswer(id), true);
  Json snap;
  while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    snap = *manager_->Snapshot(id);
    if (snap["live"]["running"] == false && snap["live"]["pi_alive"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(snap["live"]["running"], false);
  EXPECT_EQ(snap["live"]["pi_alive"], false);
  EXPECT_EQ(snap["status"], "idle");
  EXPECT_EQ(AbortAnswer(id), false);
  auto refused = manager_->Send(id, "more", "");
  ASSERT_FALSE(refused) << refused->dump();  // not steered into the dead run
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("readonly"));

  ASSERT_TRUE(store_->Exec("PRAGMA query_only = OFF"));
  auto sent = manager_->Send(id, "again", "");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*sent)["disposition"], "started");
  std::string next = LatestRunID(id);
  EXPECT_NE(next, run_id);
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), id));
  EXPECT_EQ(WaitRunEnd(next)["status"], "aborted");
}

// The agent let go with the failed run may still be writing: its last
// records must not end the run that came after.
TEST_F(RunTest, TheLateRecordsOfAnAgentLetGoDoNotEndTheNextRun) {
  const std::string mark = (dir_ / "late-records").string();
  Json scenario = {{"commands",
                    {{"prompt",
                      {{{"respond", {{"success", true}, {"data", {{"disposition", "started"}}}}}},
                       {{"emit", {{"type", "agent_start"}}}}}},
                     {"abort",
                      {{{"respond", {{"success", true}}}},
                       {{"emit", {{"type", "agent_start"}}}},
                       {{"wait_for_file", mark}},
                       {{"emit", {{"type", "agent_settled"}, {"aborted", false}}}},
                       {{"remove_file", mark}}}}}}};
  fakes::WriteAgentScenario(runtime_.AgentDir, "late", scenario.dump());
  std::string id = NewConversation("late");
  auto started = [&](size_t n) {
    auto kinds = Kinds(id);
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), "run_state/started")) == n;
  };
  ASSERT_TRUE(manager_->Send(id, "work", ""));
  ASSERT_TRUE(waits::Eventually([&] { return started(1); }));
  ASSERT_TRUE(store_->Exec("PRAGMA query_only = ON"));
  ASSERT_EQ(AbortAnswer(id), true);  // its first answer cannot be stored: the run fails
  ASSERT_TRUE(waits::Eventually([&] { return (*manager_->Snapshot(id))["live"]["running"] == false; }));
  ASSERT_TRUE(store_->Exec("PRAGMA query_only = OFF"));

  ASSERT_TRUE(manager_->Send(id, "again", ""));
  std::string next = LatestRunID(id);
  ASSERT_TRUE(waits::Eventually([&] { return started(2); }));  // a new agent runs it
  std::ofstream(mark) << "go";
  ASSERT_TRUE(waits::Eventually([&] { return !fs::exists(mark); }));  // the old agent's settle is out
  EXPECT_FALSE(waits::Eventually([&] { return (*manager_->Run(next))["status"] != "running"; },
                                 std::chrono::seconds(1)));

  std::ofstream(mark) << "go";  // the new agent's abort goes through
  ASSERT_TRUE(manager_->Abort(base::Context::Background(), id));
  EXPECT_EQ(WaitRunEnd(next)["status"], "aborted");
}

// The moment the "settled" event is out, the run is over for Send: a message
// then opens a run of its own.
TEST_F(RunTest, AMessageSentAsTheRunSettlesStartsANewRun) {
  std::string id = NewConversation("hier");
  auto subscribed = manager_->Subscribe(id, 0);
  ASSERT_TRUE(subscribed);
  auto [events, cancel] = *subscribed;
  auto wait_settled = [&events] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    while (auto e = events->Pop(*ctx)) {
      if ((*e)->event().type == "run_state" && (*e)->event().payload.value("state", "") == "settled") return true;
    }
    return false;
  };
  std::vector<std::string> prompts = {"first"};
  ASSERT_TRUE(manager_->Send(id, "first", ""));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(wait_settled());
    std::string text = "next " + std::to_string(i);
    auto sent = manager_->Send(id, text, "");
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ((*sent)["disposition"], "started");
    prompts.push_back(text);
  }
  ASSERT_TRUE(wait_settled());
  ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
  cancel();

  auto runs = *store_->ListRuns(id, 10);
  ASSERT_EQ(runs.size(), prompts.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i]["prompt"], prompts[prompts.size() - 1 - i]);  // newest first
    EXPECT_EQ(runs[i]["status"], "settled");
  }
}

// The exit ends the run's context before the agent's tools are closed: the
// start-up must not take that for the user's stop.
TEST_F(RunTest, AnAgentExitingDuringStartUpFailsTheRunWithItsExit) {
  StartManager([](const base::ContextPtr&, const persistence::Conversation&)
                   -> base::Result<std::unique_ptr<gateway::Phone>> {
    toolfakes::MemoryPhone::State state;
    state.close_time = std::chrono::milliseconds(300);
    return std::make_unique<toolfakes::MemoryPhone>(state);
  });
  struct Case {
    const char* model;
    const char* scenario;
  } cases[] = {
      {"gone-early", R"({"mcp_connect": false, "on_start": [{"sleep_ms": 200}, {"exit": 9}]})"},
      {"gone-at-prompt", R"({"commands": {"prompt": [{"exit": 9}]}})"},
  };
  for (const Case& c : cases) {
    fakes::WriteAgentScenario(runtime_.AgentDir, c.model, c.scenario);
    std::string id = NewConversation(c.model);
    ASSERT_TRUE(manager_->Send(id, "hi", ""));
    EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "failed") << c.model;
    EXPECT_EQ(LastReason(id), "Pi 进程意外退出（code 9）") << c.model;
  }
}

// An idle agent being stopped is no conversation being deleted: a message
// meanwhile waits for the stop and then starts a new agent.
TEST_F(RunTest, AMessageWhileTheIdleAgentIsReleasedWaitsForTheStop) {
  std::string id = NewConversation("ignore-eof");  // it outlasts its input: the stop takes its grace
  ASSERT_TRUE(manager_->Send(id, "first", ""));
  ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
  std::thread release([&] { EXPECT_TRUE(manager_->ReleasePi(id)); });
  ASSERT_TRUE(waits::Eventually([&] { return RunTestPeer::StoppingAgent(*manager_, id); }, std::chrono::seconds(5)));
  auto sent = manager_->Send(id, "second", "");
  release.join();
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 2u);
}

size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// An agent stopped between runs (after a task run, when idle, after a sign-in
// change) gives back its pipes and its tool session at once, not only at the
// conversation's next message.
TEST_F(RunTest, AnAgentStoppedBetweenRunsLeavesNoDescriptorsBehind) {
  auto cycle = [&](bool restart) {
    std::string id = NewConversation("answer");
    ASSERT_TRUE(manager_->Send(id, "work", ""));
    ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
    if (restart) {
      EXPECT_EQ(manager_->RestartIdlePi("fake"), 1);
    } else {
      EXPECT_TRUE(manager_->ReleasePi(id));
    }
    EXPECT_EQ((*manager_->Snapshot(id))["live"]["pi_alive"], false);
    EXPECT_TRUE(RunTestPeer::Token(*manager_, id).empty());
  };
  cycle(false);  // the first run opens what stays for the manager's life
  size_t before = OpenDescriptors();
  for (bool restart : {false, true}) {
    for (int i = 0; i < 3; ++i) cycle(restart);
    EXPECT_TRUE(waits::Eventually([&] { return OpenDescriptors() <= before; }, std::chrono::seconds(5)))
        << (restart ? "restart: " : "release: ") << before << " -> " << OpenDescriptors();
  }
}

// A kill or the user's stop that lands while the run's start is under way,
// with the agent of the last run being stopped or with none yet: the start
// gives up, no agent starts or takes the prompt, and the run ends as the
// stop said.
TEST_F(RunTest, AStopDuringTheStartLeavesNothingToStart) {
  auto prompts = [&] {
    auto commands = fakes::AgentCommands(runtime_.AgentDir);
    return std::count_if(commands.begin(), commands.end(),
                         [](const Json& c) { return c.value("type", "") == "prompt"; });
  };
  struct Case {
    const char* name;
    bool idle_agent, by_user;
    const char* status;
    const char* reason;
  } cases[] = {
      {"a kill while the last run's agent is stopped", true, false, "failed", "任务超时"},
      {"a kill before there is an agent", false, false, "failed", "任务超时"},
      {"the user's stop before there is an agent", false, true, "aborted", "已停止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewConversation("ignore-eof");  // its stop takes the grace: the kill is under way meanwhile
    if (c.idle_agent) {
      ASSERT_TRUE(manager_->Send(id, "first", ""));
      ASSERT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled");
    }
    size_t starts = fakes::AgentStarts(runtime_.AgentDir).size();
    auto prompted = prompts();
    base::Signal entered, proceed;
    std::atomic<bool> armed{true};
    start_gate_ = [&] {
      if (!armed.exchange(false)) return;
      entered.Raise();
      (void)proceed.Wait(*base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    };
    ASSERT_TRUE(manager_->Send(id, "work", ""));
    ASSERT_TRUE(entered.Wait(*base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20))));
    auto stop = std::async(std::launch::async, [&] {
      if (c.by_user) {
        EXPECT_EQ(AbortAnswer(id), true);
      } else {
        manager_->KillRun(id, "任务超时");
      }
    });
    if (c.idle_agent) {
      ASSERT_TRUE(waits::Eventually([&] { return RunTestPeer::StoppingAgent(*manager_, id); }));
    } else {
      ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    proceed.Raise();
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_TRUE(waits::Eventually([&] { return RunTestPeer::Workers(*manager_) == 0; }, std::chrono::seconds(20)));
    start_gate_ = nullptr;
    EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], c.status);
    EXPECT_EQ(LastReason(id), c.reason);
    EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), starts) << "an agent started for a run that was stopped";
    EXPECT_EQ(prompts(), prompted) << "the stopped run's prompt reached an agent";
    EXPECT_EQ((*manager_->Snapshot(id))["live"]["pi_alive"], false);
  }
}

TEST_F(RunTest, KillRunAndShutdownEndOpenRuns) {
  std::string killed = NewConversation("slow");
  std::string running = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(killed, "work", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(killed).size() >= 2; }));
  manager_->KillRun(killed, "任务超时");
  EXPECT_EQ(WaitRunEnd(LatestRunID(killed))["status"], "failed");
  EXPECT_EQ(LastReason(killed), "任务超时");
  EXPECT_TRUE(manager_->ReleasePi(killed));
  manager_->KillRun(killed, "nothing to kill");  // an idle conversation: nothing happens
  EXPECT_EQ(LastReason(killed), "任务超时");

  ASSERT_TRUE(manager_->Send(running, "work", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(running).size() >= 2; }));
  EXPECT_TRUE(manager_->ReleasePi(running).error().Is(ErrConflict));
  ASSERT_TRUE(manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20))));
  EXPECT_EQ(WaitRunEnd(LatestRunID(running))["status"], "interrupted");
  EXPECT_EQ(LastReason(running), "后端关闭，上一次运行被中断");
  EXPECT_EQ(manager_->Get(running)->status, "idle");
  EXPECT_EQ(manager_->Send(running, "more", "").error().message(), "会话服务正在关闭");
}

}  // namespace
}  // namespace tarvio::conversations
