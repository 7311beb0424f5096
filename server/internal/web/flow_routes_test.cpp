/*
 * Drives the flow routes through the real handler, with a temporary flow folder, a real store and
 * a fake agent in place of the model runtime. The fixture builds these afresh for each test and
 * sends requests in process, so the tests see just statuses and bodies. They cover the catalogue
 * with its defaults, a run from refusal to its stored record, and the checks on the extraction
 * model. Runs finish in the background, so their outcome is polled for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "server/internal/web/api.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/waits/waits.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

class FlowRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix gives each test its own folder, so tests running side by side do not share a
    // database or flows.
    dir_ = fs::temp_directory_path() / ("tarvio-web-flows-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "flows" / "sub");
    // The WHO parameter is what the run test first leaves out and then supplies.
    std::ofstream(dir_ / "flows" / "notes.yaml") << "appId: com.example.notes\nenv:\n  WHO: \"\"\n---\n- launchApp\n";
    // Lies in a subfolder, so its id contains a slash and the list skips the detail lookup.
    std::ofstream(dir_ / "flows" / "sub" / "deep.yaml") << "appId: com.example.notes\n---\n- launchApp\n";
    // Lies at the top level, so the lookup is tried, but the catalogue test expects the defaults:
    // it covers the path where details cannot be read.
    std::ofstream(dir_ / "flows" / "Bad.yaml") << "appId: com.example.notes\n---\n- launchApp\n";
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    repo_ = std::make_unique<flows::Repository>(dir_ / "flows", store_);
    settings_ = flows::Settings::NewSettings(dir_ / "flow-settings.json");
    conversations::ManagerDeps deps;
    deps.store = store_;
    // The manager gets bare pointers here; the fixture keeps ownership of the repository and the
    // settings.
    deps.flows = repo_.get();
    deps.flow_settings = settings_.get();
    deps.runtime.Node = fakes::FakeAgentPath();
    deps.runtime.CLI = (dir_ / "cli.js").string();
    // The file has to exist for the agent to start; a later test removes it to make the model list
    // unreadable.
    std::ofstream(deps.runtime.CLI) << "// the agent script\n";
    deps.runtime.AgentDir = (dir_ / "agent").string();
    deps.runtime.WorkDir = (dir_ / "work").string();
    // The scripted agent offers exactly one model, gw/vision, with reasoning on. The settings test
    // relies on those names and on "high" being accepted while "turbo" is not.
    fakes::WriteAgentScenario(deps.runtime.AgentDir, fakes::kNoModel, R"({"commands": {"get_available_models": [
      {"respond": {"success": true, "data": {"models": [
        {"provider": "gw", "id": "vision", "input": ["text", "image"], "reasoning": true}]}}}]}})");
    manager_ = std::make_shared<conversations::SessionManager>(std::move(deps));
    Services services;
    services.sessions = manager_;
    handler_ = httpserver::AsHandler(NewHandler(services));
  }
  // The order matters: background runs are shut down first, within ten seconds, then the store
  // they write to is closed, and the folder holding its database goes last.
  void TearDown() override {
    (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 10s));
    manager_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    return httptest::Serve(handler_, method, target, body);
  }
  // A body that does not parse gives a null value, so a comparison fails with a readable mismatch.
  static Json Body(const httptest::Reply& reply) {
    auto value = base::ParseJson(reply.body);
    return value ? *value : Json();
  }
  // Falls back to the raw body when the reply is not an object, so a failed expectation shows what
  // was really sent.
  static std::string Detail(const httptest::Reply& reply) {
    Json body = Body(reply);
    return body.is_object() ? body.value("detail", "") : reply.body;
  }

  fs::path dir_;
  std::shared_ptr<persistence::Store> store_;
  std::unique_ptr<flows::Repository> repo_;
  std::unique_ptr<flows::Settings> settings_;
  std::shared_ptr<conversations::SessionManager> manager_;
  // Declared last and so destroyed first: its routes hold plain pointers to repo_ and settings_,
  // which must still exist until it is gone.
  httpserver::Handler handler_;
};

TEST_F(FlowRoutesTest, TheCatalogueGivesEveryFileItsIDAndDefaults) {
  auto reply = Call("GET", "/api/flows");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::map<std::string, Json> by_id;
  for (const Json& entry : Body(reply)) by_id[entry["id"]] = entry;
  ASSERT_EQ(by_id.size(), 3u) << reply.body;
  // Both ids end with the defaults by different routes: the first is never looked up, the second
  // is looked up without success.
  for (const char* id : {"sub/deep", "Bad"}) {
    EXPECT_EQ(by_id[id]["meta"], Json::object()) << id;
    EXPECT_EQ(by_id[id]["last_run"], nullptr) << id;
    EXPECT_EQ(by_id[id]["requires"], Json::array()) << id;
  }
  EXPECT_TRUE(by_id["notes"]["meta"].is_object());
  EXPECT_FALSE(by_id["notes"]["meta"].empty()) << by_id["notes"].dump();

  // "yes" is not a boolean, yet the request succeeds: a member of the wrong type does not fail the
  // whole patch.
  auto patched = Call("PATCH", "/api/flows/notes", R"({"enabled": "yes", "description": "记笔记"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Call("GET", "/api/flows/missing").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/flows/missing").status, 404);
}

TEST_F(FlowRoutesTest, RunsAreStartedAndReadBack) {
  // Each refusal lacks one thing: this request names a device but no WHO, the next gives WHO but
  // no device.
  auto refused = Call("POST", "/api/flows/notes/run", R"({"serial": "SER1"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Detail(refused), "这些参数需要填写后才能运行：WHO");
  EXPECT_EQ(Detail(Call("POST", "/api/flows/notes/run", R"({"params": {"WHO": "me"}})")), "需要选择设备");

  // No phone answers: the run ends with an error and no screenshot.
  auto started = Call("POST", "/api/flows/notes/run", R"({"serial": "SER1", "params": {"WHO": "me"}})");
  ASSERT_EQ(started.status, 202) << started.body;
  std::string id = Body(started)["flow_run_id"];
  EXPECT_EQ(Body(started)["status"], "running");
  Json run;
  // The start reply comes before the run ends, so the record is read until its status changes. A
  // record without a status counts as still running.
  ASSERT_TRUE(waits::Eventually([&] {
    run = Body(Call("GET", "/api/flow-runs/" + id));
    return run.value("status", "running") != "running";
  }));
  EXPECT_EQ(run["trigger"], "manual");
  EXPECT_EQ(run["params"], (Json{{"WHO", "me"}}));
  auto shot = Call("GET", "/api/flow-runs/" + id + "/screenshot");
  EXPECT_EQ(shot.status, 404);
  EXPECT_EQ(Detail(shot), "这次运行没有保存屏幕截图");
  EXPECT_EQ(Detail(Call("GET", "/api/flow-runs/flow-000000000000")), "运行不存在");

  // One more than the cap of 500, so that a capped answer differs from a full one. With the notes
  // run from above the store holds 502 records.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(store_->CreateFlowRun("other", "SER1", "", "", std::nullopt));
  struct Case {
    std::string query;
    size_t count;
  } limits[] = {{"?limit=10000", 500}, {"?limit=-3", 100}, {"?limit=x", 100}, {"?limit=2", 2}, {"?flow=notes", 1}};
  // 10000 is cut to 500, while -3 and x both fall back to the default of 100. The flow filter
  // finds just the single notes run among the others.
  for (const auto& c : limits) EXPECT_EQ(Body(Call("GET", "/api/flow-runs" + c.query)).size(), c.count) << c.query;
}

TEST_F(FlowRoutesTest, TheExtractionModelIsCheckedAgainstTheAgentsList) {
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"{}", 400, "send extract_model: {provider, model, thinking} or null"},
      {R"({"extract_model": "gw/vision"})", 400, "extract_model must be an object or null"},
      {R"({"extract_model": {"provider": "gw", "model": "nope"}})", 400, "没有这个模型：gw/nope"},
      {R"({"extract_model": {"provider": "gw", "model": "vision", "thinking": "turbo"}})", 400,
       "vision 不支持思考强度 turbo"},
  };
  // The cases follow the order of the checks in the handler: missing key, wrong type, unknown
  // model, unsupported level. Each one passes the checks before its own.
  for (const auto& c : cases) {
    auto reply = Call("PUT", "/api/settings/flows", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(Detail(reply), c.detail) << c.body;
  }
  auto set = Call("PUT", "/api/settings/flows", R"({"extract_model": {"provider": "gw", "model": "vision", "thinking": "high"}})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Body(set)["extract_model"], (Json{{"provider", "gw"}, {"model", "vision"}, {"thinking", "high"}}));
  // Reading the setting back shows that the PUT reply matches what is stored.
  EXPECT_EQ(Body(Call("GET", "/api/settings/flows")), Body(set));
  auto cleared = Call("PUT", "/api/settings/flows", R"({"extract_model": null})");
  EXPECT_EQ(Body(cleared), (Json{{"extract_model", nullptr}}));

  fs::remove(dir_ / "cli.js");  // the agent is gone: the list cannot be read
  // The same model was accepted above, so the 502 can only come from the list: it is read again
  // for this request, not remembered from the earlier ones.
  auto unlisted = Call("PUT", "/api/settings/flows", R"({"extract_model": {"provider": "gw", "model": "vision"}})");
  EXPECT_EQ(unlisted.status, 502);
  EXPECT_TRUE(Detail(unlisted).starts_with("读不到模型列表：")) << unlisted.body;
}

}  // namespace
}  // namespace tarvio::web
