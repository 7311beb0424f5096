/*
 * Gives each test a working SessionManager with a store, an agent program, an HTTP server and a
 * fake phone, all files under one temporary folder. SetUp opens the store and fills in the
 * runtime; StartManager then builds the manager, the server around it and last the runtime's tool
 * address, since the port is known only once the server exists. Tests act through manager_, wait
 * with WaitRunEnd and read the stored events back. StartManager may be called again: manager and
 * server are replaced, while store and folder stay.
 */
#pragma once
// A manager over the real seams for tests: the fake agent started as the
// runtime's Node, the tool endpoint on a loopback HTTP server, the fake adb
// as the phone.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/conversations/phone_opener.h"
#include "server/internal/gateway/mcp.h"
#include "server/internal/web/api.h"
#include "server/internal/web/gateway_handler.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/waits/waits.h"

namespace tarvio::conversations {

// The prompt is first acknowledged as started; the run then makes one phone tool call and closes
// with a line of text.
inline constexpr const char* kHierarchyScenario = R"({"base": "answer", "commands": {"prompt": [
  {"respond": {"success": true, "data": {"disposition": "started"}}},
  {"run": {"steps": [
    {"tool": {"name": "mcp__phone__phone_get_ui_hierarchy", "args": {}, "call": true}},
    {"text": "看过了。"}
  ]}}
]}})";

// The fake agent started as the runtime's Node, its folders under `dir`.
inline pi::Runtime FakeAgentRuntime(const std::filesystem::path& dir, const std::string& adb_path) {
  pi::Runtime runtime;
  runtime.Node = fakes::FakeAgentPath();
  runtime.CLI = (dir / "cli.js").string();
  // The content does not matter, since Node points at the fake agent. The folder must already
  // exist, or the stream fails silently and no file appears.
  std::ofstream(runtime.CLI) << "// stands in for the agent script\n";
  runtime.AgentDir = (dir / "agent").string();
  runtime.MCPConfigPath = (dir / "agent" / "mcp.json").string();
  runtime.ModelsPath = (dir / "agent" / "models.json").string();
  runtime.SessionsDir = (dir / "sessions").string();
  runtime.WorkDir = (dir / "work").string();
  runtime.ADBPath = adb_path;
  return runtime;
}

class AgentFixture : public ::testing::Test {
 protected:
  using Json = base::Json;

  void SetUp() override {
    namespace fs = std::filesystem;
    // Six random bytes give twelve hex digits, which keeps tests running at the same time out of
    // each other's folders.
    dir_ = fs::temp_directory_path() / ("tarvio-runs-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
    adb_.AddPhone("SER1");
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;

    runtime_ = FakeAgentRuntime(dir_, adb_.path());

    StartManager(AdbPhoneOpener(adb_.path(), ""));
    fakes::WriteAgentScenario(runtime_.AgentDir, "hier", kHierarchyScenario);
  }

  // A manager and its tool endpoint, in place of the ones there are.
  void StartManager(PhoneOpener open_phone) {
    // The old manager ends first, so two of them never work on the same store and folders at once.
    StopManager();
    ManagerDeps deps;
    deps.store = store_;
    deps.runtime = runtime_;
    deps.open_phone = std::move(open_phone);
    // Read through the fixture at each call, so a test can change signature_ while the manager
    // runs. The clock and the pointers below are handed over now; changing them later takes
    // another StartManager.
    deps.proxy_signature = [this] { return signature_; };
    deps.clock = clock_;
    deps.screens = screens_;
    deps.flows = flows_;
    deps.flow_settings = flow_settings_;
    manager_ = std::make_shared<SessionManager>(std::move(deps));
    // The API with its events socket and the tool endpoint, as the server has them.
    web::Services services;
    services.sessions = manager_;
    // Built on this manager's own registry, so tool calls from its agents come back to its own
    // sessions.
    services.gateway = web::GatewayHandler(gateway::NewHTTPHandler(manager_->registry()));
    server_ = std::make_unique<httptest::TestServer>(httpserver::AsHandler(web::NewHandler(services)));
    // A failed assertion here returns from StartManager only; the caller carries on.
    ASSERT_TRUE(runtime_.Prepare("http://127.0.0.1:" + std::to_string(server_->port()) + "/gw/mcp"));
  }

  void StopManager() {
    if (manager_) {
      (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    }
    // After the shutdown, so agents that are still ending can reach the tool endpoint. The
    // server's services share ownership of the manager, so the server goes before the last
    // reference is dropped. With nothing started, both resets do nothing.
    server_.reset();
    manager_.reset();
  }

  void TearDown() override {
    StopManager();
    (void)store_->Close();
    // Last, because the database file lies in this folder and the store must be closed before it
    // goes.
    std::filesystem::remove_all(dir_);
  }

  // Uses the phone SetUp added. A failure is recorded without stopping the test, and the id comes
  // back empty.
  std::string NewConversation(const std::string& model) {
    auto c = manager_->Create(CreateRequest{.Serial = "SER1", .Provider = "fake", .Model = model});
    EXPECT_TRUE(c) << c.error().message();
    return c ? c->id : "";
  }

  // The run's row once the run is finished and its conversation idle again.
  Json WaitRunEnd(const std::string& run_id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    Json last;
    waits::Eventually(
        [&] {
          auto run = manager_->Run(run_id);
          if (!run) return false;
          last = *run;
          if ((*run)["status"] == "running") return false;
          // A finished row is not enough: the conversation must also be idle, so that a test can
          // send its next prompt right away.
          auto snap = manager_->Snapshot((*run)["conversation_id"].get<std::string>());
          return snap && (*snap)["live"]["running"] == false && (*snap)["status"] == "idle";
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    return last;
  }

  // Empty when the store reports an error or the conversation has no runs.
  std::string LatestRunID(const std::string& id) {
    auto runs = store_->ListRuns(id, 1);
    return runs && !runs->empty() ? (*runs)[0]["id"].get<std::string>() : "";
  }

  std::vector<std::string> Kinds(const std::string& id) {
    std::vector<std::string> out;
    auto events = manager_->Events(id, 0, 0);
    for (const persistence::Event& e : *events) {
      // "state" wins over "status", and an event with neither gives its bare type. Type "x" with
      // status "done" becomes "x/done".
      std::string detail = e.payload.value("state", e.payload.value("status", ""));
      out.push_back(e.type + (detail.empty() ? "" : "/" + detail));
    }
    return out;
  }

  // The stored events of one type, in order.
  std::vector<persistence::Event> EventsOf(const std::string& id, const std::string& type) {
    std::vector<persistence::Event> out;
    // Held in a variable so the events outlive the loop and can be moved out instead of copied.
    auto events = manager_->Events(id, 0, 0);
    for (persistence::Event& e : *events) {
      if (e.type == type) out.push_back(std::move(e));
    }
    return out;
  }

  // Looks at the very last event only: a later event without a reason hides an earlier one that
  // had it.
  std::string LastReason(const std::string& id) {
    auto events = *manager_->Events(id, 0, 0);
    return events.empty() ? "" : events.back().payload.value("reason", "");
  }

  std::filesystem::path dir_;
  fakeadb::FakeAdb adb_;
  // Kept across StartManager, so a new manager finds what the previous one stored.
  std::shared_ptr<persistence::Store> store_;
  pi::Runtime runtime_;
  std::string signature_ = "direct";
  // Set before SetUp to time the manager's waits for people.
  std::shared_ptr<base::Clock> clock_;
  // These three are not owned; a test that sets them must keep the objects alive until StopManager
  // has run.
  ScreenHub* screens_ = nullptr;
  flows::Repository* flows_ = nullptr;
  flows::Settings* flow_settings_ = nullptr;
  std::shared_ptr<SessionManager> manager_;
  std::unique_ptr<httptest::TestServer> server_;
};

}  // namespace tarvio::conversations
