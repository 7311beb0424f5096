/*
 * Drives the model and gateway HTTP routes against a temporary directory, with a scripted agent
 * program in the place of the real one. A test writes a scenario file that says what the agent
 * answers, sends requests through Call, then checks the status, the JSON and the number of agent
 * starts on record. That number tells a fresh model list from a kept one. Gateways are saved over
 * HTTP too, so the requests within a test build on one another and their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "server/internal/auth/codex.h"
#include "server/internal/base/json.h"
#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"
#include "server/internal/providers/gateways.h"
#include "server/internal/web/api.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/fake-openai/fake_openai.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SaveGateway stores this key and Call searches replies for it. The public view may show its last
// four characters, "9876", but not the whole.
const char* const kKey = "sk-saved-secret-9876";

// The model and gateway routes over a manager whose agent is the fake one:
// its model list comes from a scenario file, its starts are recorded.
class ModelRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give 12 hex digits, so tests running side by side do not share a database,
    // a scenario or a record of agent starts.
    dir_ = fs::temp_directory_path() / ("tarvio-web-models-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "pi");
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    runtime_.Node = fakes::FakeAgentPath();
    runtime_.CLI = (dir_ / "pi/cli.js").string();
    // Empty files are enough: the program that runs is the fake agent named in Node. Their
    // presence still counts, as removing cli.js makes the agent "not installed".
    std::ofstream(runtime_.CLI) << "";
    std::ofstream(dir_ / "pi/oauth-login.mjs") << "";
    runtime_.PiDir = (dir_ / "pi").string();
    runtime_.AgentDir = (dir_ / "agent").string();
    runtime_.SessionsDir = (dir_ / "sessions").string();
    runtime_.WorkDir = (dir_ / "work").string();
    conversations::ManagerDeps deps;
    deps.store = store_;
    deps.runtime = runtime_;
    manager_ = std::make_shared<conversations::SessionManager>(std::move(deps));
    gateways_ = std::make_shared<providers::Store>((dir_ / "model-gateways.json").string(),
                                                   (dir_ / "agent/models.json").string(), runtime_.CLI);
    codex_ = std::make_shared<auth::CodexLogin>(runtime_, nullptr);
    Services services;
    // The same directory as the runtime's, which the login hint is expected to name.
    services.paths.PiAgentDir = runtime_.AgentDir;
    services.sessions = manager_;
    services.gateways = gateways_;
    services.codex = codex_;
    handler_ = httpserver::AsHandler(NewHandler(services));
    // The default list: m1 takes images, m2 names no input kinds. Tests that need other answers
    // overwrite the scenario.
    ListModels(R"([{"provider": "gw", "id": "m1", "input": ["text", "image"]}, {"provider": "gw", "id": "m2"}])");
  }
  void TearDown() override {
    // The order matters: the manager was built on the store, so it gets up to five seconds to shut
    // down before the store is closed. The directory goes last because the database and the
    // agent's files are in it.
    codex_.reset();
    (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s));
    manager_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // What the agent lists from now on.
  void ListModels(const std::string& models, const std::string& more_actions = "") {
    // more_actions lands in the same action array right after the respond action, so a value that
    // is not empty must begin with a comma, as in `, {"remove_file": ...}`. The agent then does
    // both for one get_available_models.
    fakes::WriteAgentScenario(runtime_.AgentDir, fakes::kNoModel,
                              R"({"commands": {"get_available_models": [{"respond": {"success": true, "data": {"models": )" +
                                  models + "}}}" + more_actions + "]}}");
  }
  // Model starts: the listing agents have no "--model".
  size_t Listings() {
    // Starts add up over the whole test, so tests compare with running totals (1, then 2, then 3)
    // and not with the count since the last request.
    size_t n = 0;
    for (const auto& start : fakes::AgentStarts(runtime_.AgentDir)) {
      auto argv = start["argv"].get<std::vector<std::string>>();
      // The comparison is a bool and adds 1 for a start without "--model", 0 for one with it.
      n += std::find(argv.begin(), argv.end(), "--model") == argv.end();
    }
    return n;
  }

  // Sends one request to the handler and fails the test if the saved key shows up in the reply,
  // whatever the route. Tests should go through here so that the key check covers their replies
  // too.
  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    auto reply = httptest::Serve(handler_, method, target, body);
    EXPECT_EQ(reply.body.find(kKey), std::string::npos) << target << ": " << reply.body;
    return reply;
  }
  // The reply must be JSON, as the parse result is dereferenced directly.
  static Json Body(const httptest::Reply& reply) { return *base::ParseJson(reply.body); }
  // An object without "detail" gives an empty string, so an unexpected success shows up as a plain
  // mismatch.
  static std::string Detail(const httptest::Reply& reply) { return Body(reply).value("detail", ""); }

  // Saves gateway "gw" and returns the raw reply. The order of the models matters: a gateway check
  // that names no model takes the first, m1.
  std::string SaveGateway(const std::string& base_url) {
    Json gw = {{"id", "gw"}, {"base_url", base_url}, {"api_key", kKey},
               {"models", Json::array({Json{{"id", "m1"}}, Json{{"id", "m2"}}})}};
    auto reply = httptest::Serve(handler_, "POST", "/api/gateways", gw.dump());
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.body;
  }

  fs::path dir_;
  pi::Runtime runtime_;
  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<conversations::SessionManager> manager_;
  std::shared_ptr<providers::Store> gateways_;
  std::shared_ptr<auth::CodexLogin> codex_;
  httpserver::Handler handler_;
};

// The second request and the one with refresh=1 are answered from the kept list, so the count
// stays at 1. Only the exact word "true" starts another listing and brings it to 2.
TEST_F(ModelRoutesTest, TheModelListIsKeptAMinuteUnlessRefreshIsTrue) {
  auto first = Call("GET", "/api/models");
  ASSERT_EQ(first.status, 200);
  Json body = Body(first);
  EXPECT_EQ(body["error"], nullptr);
  EXPECT_EQ(body["login_hint"], "PI_CODING_AGENT_DIR=" + runtime_.AgentDir + " pi  # then /login");
  // Asserted, not expected, because the next line indexes into the array.
  ASSERT_EQ(body["models"].size(), 2u);
  EXPECT_EQ(body["models"][0]["images"], true);
  EXPECT_EQ(Body(Call("GET", "/api/models")), body);
  EXPECT_EQ(Body(Call("GET", "/api/models?refresh=1")), body);
  EXPECT_EQ(Listings(), 1u);
  EXPECT_EQ(Body(Call("GET", "/api/models?refresh=true")), body);
  EXPECT_EQ(Listings(), 2u);
}

TEST_F(ModelRoutesTest, AFailedListingIsReportedAndKeptLikeAList) {
  fakes::WriteAgentScenario(runtime_.AgentDir, fakes::kNoModel,
                            R"({"commands": {"get_available_models": [{"respond": {"success": false, "error": "boom"}}]}})");
  Json failed = Body(Call("GET", "/api/models"));
  EXPECT_EQ(failed["models"], Json::array());
  EXPECT_EQ(failed["error"], "Pi get_available_models rejected command: boom");
  Json cached = Body(Call("GET", "/api/models"));
  // On a mutable Json, operator[] adds a missing member as null, so this accepts both a null and
  // an absent "models". The first failed reply had an empty array here.
  EXPECT_EQ(cached["models"], nullptr);
  EXPECT_EQ(cached["error"], failed["error"]);
  // Two requests and one start: the failure was kept, so a broken agent is not started again for
  // each request.
  EXPECT_EQ(Listings(), 1u);
}

// Each change is followed by one list request, and each must add one listing: 1 at first, 2 after
// the save, 3 after the delete, 4 after the sign-in and 5 after the sign-out.
TEST_F(ModelRoutesTest, GatewayChangesAndSignInsMakeTheNextListFresh) {
  Call("GET", "/api/models");
  SaveGateway("https://gw.example/v1");
  Call("GET", "/api/models");
  EXPECT_EQ(Listings(), 2u);
  ASSERT_EQ(Call("DELETE", "/api/gateways/gw").status, 200);
  Call("GET", "/api/models");
  EXPECT_EQ(Listings(), 3u);

  fakes::WriteLoginScenario(runtime_.AgentDir, R"({"login": [{"emit": {"type": "done"}}],
                                                  "logout": [{"print": "{\"type\":\"done\"}"}]})");
  ASSERT_TRUE(codex_->Start("browser"));
  // The sign-in ends in the background. The loop looks up to 200 times, 10 ms apart, so for about
  // two seconds, and the assertion after it reports a sign-in that never got to "done".
  for (int i = 0; i < 200 && codex_->State()["status"] != "done"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(codex_->State()["status"], "done");
  Call("GET", "/api/models");
  EXPECT_EQ(Listings(), 4u);
  ASSERT_TRUE(codex_->Logout());
  Call("GET", "/api/models");
  EXPECT_EQ(Listings(), 5u);
}

// Follows a check through its stages: the input is looked at first, then the agent's list, then
// the model is prompted. Each stage has its own status on failure: 400, 404 and 503.
TEST_F(ModelRoutesTest, ModelChecksAnswerByWhatTheAgentLists) {
  fakes::WriteAgentScenario(runtime_.AgentDir, "m1", R"({"commands": {"prompt": [
    {"respond": {"success": true}}, {"answer": "red"}]}})");
  // One body has a provider of blanks only, the other has no model at all. Both count as missing.
  for (const char* body : {R"({"provider": "  ", "model": "m1"})", R"({"provider": "gw"})"}) {
    auto blank = Call("POST", "/api/models/check", body);
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(Detail(blank), "provider and model are required");
  }
  // No start of any kind, not just no listing: blank input is refused before the agent is
  // involved.
  EXPECT_TRUE(fakes::AgentStarts(runtime_.AgentDir).empty());

  auto unlisted = Call("POST", "/api/models/check", R"({"provider": "gw", "model": "nope"})");
  EXPECT_EQ(unlisted.status, 404);
  EXPECT_EQ(Detail(unlisted), "Pi 里没有这个模型（没登录，或已被移除）");

  auto checked = Call("POST", "/api/models/check", R"({"provider": "gw", "model": "m1"})");
  ASSERT_EQ(checked.status, 200) << checked.body;
  Json result = Body(checked);
  EXPECT_EQ(result["provider"], "gw");
  EXPECT_EQ(result["model"], "m1");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["sees_images"], true);  // m1 takes images, so the check sent the red square

  // The agent package goes away between the listing and the check.
  ListModels(R"([{"provider": "gw", "id": "m1"}])", R"(, {"remove_file": ")" + runtime_.CLI + "\"}");
  // The file is removed only when this scenario's listing runs, so the 503 also shows that the
  // check asked the agent again and did not rely on an earlier list.
  auto unavailable = Call("POST", "/api/models/check", R"({"provider": "gw", "model": "m1"})");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_THAT(Detail(unavailable), StartsWith("model check unavailable: Pi is not installed"));
}

TEST_F(ModelRoutesTest, AGatewayCheckTakesItsFirstModelWithoutABody) {
  fakes::WriteAgentScenario(runtime_.AgentDir, "m1", R"({"commands": {"prompt": [
    {"respond": {"success": true}}, {"answer": "OK"}]}})");
  // Nothing is saved yet, so the id in the path is unknown.
  EXPECT_EQ(Call("POST", "/api/gateways/gw/check").status, 404);
  SaveGateway("https://gw.example/v1");
  auto checked = Call("POST", "/api/gateways/gw/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(Body(checked)["model"], "m1");
  EXPECT_EQ(Body(checked)["ok"], true);
  // The same detail as from /api/models/check, but with status 503 where that route answers 404.
  auto unlisted = Call("POST", "/api/gateways/gw/check", R"({"model": "m9"})");
  EXPECT_EQ(unlisted.status, 503);
  EXPECT_EQ(Detail(unlisted), "Pi 里没有这个模型（没登录，或已被移除）");

  // A body that is no check is refused, not read as one of the first model.
  for (const char* body : {"[]", "1", R"("m2")", R"({"model": 5})", R"({"model": ["m2"]})"}) {
    // Three of the bodies are of the wrong kind as a whole, and two are objects whose model is not
    // a string. "m2" would be a valid model id, yet a bare string is still refused.
    auto refused = Call("POST", "/api/gateways/gw/check", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_THAT(Detail(refused), StartsWith("invalid request body: ")) << body;
  }
  // Both name no model, so they act like the request without a body.
  for (const char* body : {"null", "{}"}) {
    auto first = Call("POST", "/api/gateways/gw/check", body);
    EXPECT_EQ(first.status, 200) << body << ": " << first.body;
    EXPECT_EQ(Body(first)["model"], "m1") << body;
  }
}

TEST_F(ModelRoutesTest, GatewaysAreSavedChangedAndDeletedInTheirPublicView) {
  Json created = *base::ParseJson(SaveGateway("https://gw.example/v1"));
  EXPECT_EQ(created["key_hint"], "…9876");
  EXPECT_EQ(created["key_set"], true);
  // The id decides, not the address: a POST with a taken id is refused even though its URL and key
  // differ, and the saved gateway stays as it was.
  auto again = Call("POST", "/api/gateways", R"({"id": "gw", "base_url": "https://x/v1", "api_key": "k",
                                                "models": [{"id": "m"}]})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Detail(again), "标识 gw 已被另一个网关使用，换一个");
  EXPECT_EQ(Call("POST", "/api/gateways", "[1").status, 400);

  auto unknown = Call("PUT", "/api/gateways/nope", R"({"base_url": "https://x/v1", "api_key": "k"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Detail(unknown), "没有这个网关");
  // No api_key is sent. The host is unchanged and only the path goes from /v1 to /v2, so the
  // stored key is kept.
  auto changed = Call("PUT", "/api/gateways/gw", R"({"name": "Renamed", "base_url": "https://gw.example/v2",
                                                    "models": [{"id": "m3"}]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Body(changed)["name"], "Renamed");
  EXPECT_EQ(Body(changed)["key_hint"], "…9876");  // the stored key stays
  auto bad = Call("PUT", "/api/gateways/gw", R"({"base_url": "ftp://x", "models": [{"id": "m3"}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(Detail(bad), StartsWith("URL 需要以"));
  // Both the key and the URL are at fault here, and the missing key is what gets reported. The PUT
  // before it had a stored key, so there the URL was reported.
  auto keyless = Call("POST", "/api/gateways", R"({"id": "gw2", "base_url": "ftp://x", "models": [{"id": "m"}]})");
  EXPECT_EQ(keyless.status, 400);
  EXPECT_EQ(Detail(keyless), "需要填写 API Key");
  // A new host without a new key is refused, so changing the address cannot carry the stored key
  // to another server.
  auto moved = Call("PUT", "/api/gateways/gw", R"({"base_url": "https://elsewhere.example/v1", "models": [{"id": "m3"}]})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(Detail(moved), "需要填写 API Key");

  // The refused requests left no trace: there is still one gateway, equal to the reply of the last
  // change that succeeded.
  Json listed = Body(Call("GET", "/api/gateways"));
  ASSERT_EQ(listed["gateways"].size(), 1u);
  EXPECT_EQ(listed["gateways"][0], Body(changed));

  auto deleted = Call("DELETE", "/api/gateways/gw");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(Body(deleted), (Json{{"deleted", "gw"}}));
  auto gone = Call("DELETE", "/api/gateways/gw");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Detail(gone), "没有这个网关");
}

TEST_F(ModelRoutesTest, ASavedKeyGoesOnlyToItsOwnGateway) {
  auto saved = fakes::FakeOpenAI::Start({.models = {"m1"}});
  auto other = fakes::FakeOpenAI::Start({.models = {"m1"}});
  ASSERT_TRUE(saved && other);
  SaveGateway((*saved)->BaseURL());

  // Another address with the saved gateway's id (another port, or another
  // host on the saved port), or a key with a line break (header lines of its
  // own): nothing is sent anywhere.
  std::string other_host = (*saved)->BaseURL();
  other_host.replace(other_host.find("127.0.0.1"), 9, "localhost");
  const std::vector<std::pair<Json, std::string>> refusals = {
      {{{"id", "gw"}}, "需要填写 API Key"},
      {{{"id", "gw"}, {"base_url", other_host}}, "需要填写 API Key"},
      {{{"api_key", "k\r\nx-injected: 1"}}, "API Key 里不能有换行、制表符等控制字符"},
  };
  for (const auto& [fields, detail] : refusals) {
    for (const char* route : {"/api/gateways/probe", "/api/gateways/remote-models"}) {
      Json body = {{"base_url", (*other)->BaseURL()}, {"model", "m1"}};
      // The row's fields win over the base body. The second row replaces base_url with other_host,
      // while the first and third keep the other server's address.
      body.update(fields);
      auto refused = Call("POST", route, body.dump());
      EXPECT_EQ(refused.status, 400) << route << " " << body.dump();
      EXPECT_EQ(Detail(refused), detail) << route << " " << body.dump();
    }
  }
  // Both servers record what they receive, so empty lists show that the refusals came before any
  // request was sent.
  EXPECT_TRUE((*saved)->Requests().empty());
  EXPECT_TRUE((*other)->Requests().empty());
  // With neither an id nor a key there is no saved gateway to take a key from.
  auto neither = Call("POST", "/api/gateways/probe", R"({"base_url": "http://127.0.0.1:1/v1"})");
  EXPECT_EQ(Detail(neither), "需要填写 API Key");

  // The saved address, also with another path, uses the saved key.
  Json listing = {{"id", "gw"}, {"base_url", (*saved)->BaseURL() + "/chat/completions"}};
  auto listed = Call("POST", "/api/gateways/remote-models", listing.dump());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Body(listed)["models"][0]["id"], "m1");
  // The blanks around m1 must not keep the probe from succeeding.
  Json probe = {{"id", "gw"}, {"base_url", (*saved)->BaseURL()}, {"model", " m1 "}};
  auto probed = Call("POST", "/api/gateways/probe", probe.dump());
  ASSERT_EQ(probed.status, 200) << probed.body;
  EXPECT_EQ(Body(probed)["ok"], true);
  for (const auto& r : (*saved)->Requests()) EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
  // The loop above passes on an empty list, so this makes sure it had something to check.
  EXPECT_FALSE((*saved)->Requests().empty());

  auto no_model = Call("POST", "/api/gateways/probe", R"({"api_key": "k", "base_url": "https://x/v1", "model": " "})");
  EXPECT_EQ(Detail(no_model), "需要模型 ID");
  auto bad_url = Call("POST", "/api/gateways/probe", R"({"api_key": "k", "base_url": "x", "model": "m"})");
  EXPECT_EQ(bad_url.status, 400);
  EXPECT_THAT(Detail(bad_url), StartsWith("URL 需要以"));
  // Nothing is expected to listen on port 1. The detail shows the address that was tried: the base
  // URL with /models added.
  auto unreachable = Call("POST", "/api/gateways/remote-models", R"({"api_key": "k", "base_url": "http://127.0.0.1:1/v1"})");
  EXPECT_EQ(unreachable.status, 400);
  EXPECT_THAT(Detail(unreachable), StartsWith("连接 http://127.0.0.1:1/v1/models 失败："));
}

}  // namespace
}  // namespace tarvio::web
