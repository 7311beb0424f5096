/*
 * Drives the sign-in routes through the complete API handler, with a fake agent program standing
 * in for Node and playing a scenario written to the agent folder. The fixture builds a throwaway
 * runtime folder and one CodexLogin, which the handler and the test share, so the test can watch
 * its state between requests. The single test runs in order: refusals first, then a sign-in that
 * is answered and cancelled, and last a login whose script file is gone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/auth/codex.h"
#include "server/internal/base/json.h"
#include "server/internal/base/random.h"
#include "server/internal/web/api.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using base::Json;

// The sign-in routes over the driver, whose script is the fake one.
class CodexRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix gives each run its own folder, so runs side by side don't share scenario
    // or answer files.
    dir_ = fs::temp_directory_path() / ("tarvio-web-codex-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "pi");
    std::ofstream(dir_ / "pi/cli.js") << "";
    // An empty file is enough, since the fake agent plays the scenario instead; it has to exist,
    // though, as the last part of the test shows by removing it.
    std::ofstream(dir_ / "pi/oauth-login.mjs") << "";
    runtime_.Node = fakes::FakeAgentPath();
    runtime_.CLI = (dir_ / "pi/cli.js").string();
    runtime_.PiDir = (dir_ / "pi").string();
    runtime_.AgentDir = (dir_ / "agent").string();
    codex_ = std::make_shared<auth::CodexLogin>(runtime_, nullptr);
    Services services;
    services.codex = codex_;
    handler_ = httpserver::AsHandler(NewHandler(services));
  }
  void TearDown() override {
    codex_.reset();
    fs::remove_all(dir_);
  }

  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    return httptest::Serve(handler_, method, target, body);
  }
  // Dereferences the parse result unchecked, so it is only for replies whose body is JSON.
  static Json Body(const httptest::Reply& reply) { return *base::ParseJson(reply.body); }

  fs::path dir_;
  pi::Runtime runtime_;
  std::shared_ptr<auth::CodexLogin> codex_;
  httpserver::Handler handler_;
};

TEST_F(CodexRoutesTest, SignInRoutesAnswerTheStateOrTheDriversRefusal) {
  // The login script shows a device code, asks for a pasted one, reads one answer and then stays
  // alive until its input closes. That last step keeps the sign-in pending after the answer.
  fakes::WriteLoginScenario(runtime_.AgentDir, R"({"login": [
    {"emit": {"type": "device_code", "user_code": "U-1", "verification_uri": "https://auth/d"}},
    {"emit": {"type": "manual_code"}}, {"read_answer": true}, {"wait_eof": true}],
    "logout": [{"print": "{\"type\":\"error\",\"message\":\"not signed in\"}"}]})");
  EXPECT_EQ(Body(Call("GET", "/api/auth/openai-codex")), (Json{{"status", "idle"}}));

  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  };
  // An empty detail means that only the status is compared. The blank code "   " passes the
  // route's own empty check and is refused by login.Answer, yet must give the same reply as "".
  const std::vector<Case> refusals = {
      {"POST", "/api/auth/openai-codex/login", R"({"method": "Browser"})", 400, "登录方式只能是 device_code 或 browser"},
      {"POST", "/api/auth/openai-codex/login", R"({"method": 1})", 400, ""},
      {"POST", "/api/auth/openai-codex/code", R"({"code": "abc"})", 409, "现在没有在等待授权码"},
      {"POST", "/api/auth/openai-codex/code", R"({"code": ""})", 400, "需要粘贴授权码或回调地址"},
      {"POST", "/api/auth/openai-codex/code", R"({"code": "   "})", 400, "需要粘贴授权码或回调地址"},
      {"POST", "/api/auth/openai-codex/logout", "", 503, "not signed in"},
  };
  for (const auto& c : refusals) {
    auto reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << ": " << reply.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(Body(reply)["detail"], c.detail) << c.body;
    }
  }
  EXPECT_EQ(fakes::LoginStarts(runtime_.AgentDir).size(), 1u);  // only the sign-out ran

  // With no method in the body the route falls back to "device_code".
  auto started = Call("POST", "/api/auth/openai-codex/login", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Body(started)["method"], "device_code");
  EXPECT_EQ(Body(started)["user_code"], "U-1");
  // Waits until the script asked for a code.
  for (int i = 0; i < 200 && codex_->State().value("accepts_code", false) != true; ++i) {
    // At most 200 rounds of 10 ms, about two seconds. Running out of time is not asserted here;
    // the code request that follows decides then.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto answered = Call("POST", "/api/auth/openai-codex/code", R"({"code": " the-code "})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  // Still waiting, because the script has read the answer but not ended.
  EXPECT_EQ(Body(answered)["status"], "waiting");
  auto cancelled = Call("DELETE", "/api/auth/openai-codex/login");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(Body(cancelled), (Json{{"status", "idle"}}));
  // The route hands the code on with its spaces, so this also checks that they are trimmed before
  // the script gets the answer.
  EXPECT_EQ(fakes::LoginAnswers(runtime_.AgentDir)[0], (Json{{"type", "answer"}, {"value", "the-code"}}));

  // A new CodexLogin and handler, so nothing from the cancelled sign-in plays a part when the
  // script is missing.
  auto no_script = std::make_shared<auth::CodexLogin>(runtime_, nullptr);
  fs::remove(dir_ / "pi/oauth-login.mjs");
  Services services;
  services.codex = no_script;
  auto missing = httptest::Serve(httpserver::AsHandler(NewHandler(services)), "POST", "/api/auth/openai-codex/login",
                                 R"({"method": "browser"})");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(Body(missing)["detail"], "登录脚本不存在：" + runtime_.PiDir + "/oauth-login.mjs");
}

}  // namespace
}  // namespace tarvio::web
