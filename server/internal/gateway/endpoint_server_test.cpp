/*
 * Drives the gateway endpoint over real HTTP requests to a test server, so that routing, bearer
 * tokens, body limits and cancellation are checked together. Each test builds a Served, which
 * binds one token to a toolbox over a fake phone and mounts the handler at /gw/mcp. The gate
 * blocks inside a tool call and raises a signal on entry and on exit. The hang-up test needs these
 * signals to order its steps without sleeping.
 */
#include "server/internal/gateway/mcp.h"

#include <gtest/gtest.h>

#include "server/internal/httpserver/router.h"
#include "server/internal/web/gateway_handler.h"
#include "testing/httptest/httptest.h"
#include "testing/toolfakes/memory_phone.h"

namespace tarvio::gateway {
namespace {

using base::Json;

const std::string kToken = "http-token-0123456789abcdefghijk";

// RequestHuman waits until its context ends, as a person who never answers.
class WaitingGate : public toolfakes::ScriptedGate {
 public:
  // The two signals bracket the wait: entered shows that the call reached the tool, ended that its
  // context was cancelled. The call then returns the context's own error.
  base::Result<Json> RequestHuman(const base::ContextPtr& ctx, const std::string&, const Progress& progress) override {
    progress("等待用户处理：");
    entered.Raise();
    ctx->Wait();
    ended.Raise();
    return base::Fail(*ctx->Err());
  }
  base::Signal entered, ended;
};

// The server is declared last, so it is destroyed first, before this struct lets go of the gate
// and toolbox.
struct Served {
  Served() {
    toolbox =
        NewToolbox("conv-1", std::make_unique<toolfakes::MemoryPhone>(), nullptr, nullptr, "/tmp", Json::object());
    gate = std::make_shared<WaitingGate>();
    toolbox->SetHumanGate(gate);
    toolbox->BeginRun(base::Context::WithCancel(base::Context::Background()));
    auto registry = NewRegistry();
    registry->Register(kToken, NewBinding("conv-1", toolbox));
    auto router = std::make_shared<httpserver::Router>();
    router->Handle("/gw/mcp", web::GatewayHandler(NewHTTPHandler(registry)));
    server = std::make_unique<httptest::TestServer>(httpserver::AsHandler(router));
  }
  httptest::HeaderList Headers(const std::string& token = kToken) const {
    return {{"Authorization", "Bearer " + token},
            {"Content-Type", "application/json"},
            {"Accept", "application/json, text/event-stream"}};
  }

  std::shared_ptr<Toolbox> toolbox;
  std::shared_ptr<WaitingGate> gate;
  std::unique_ptr<httptest::TestServer> server;
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

TEST(EndpointServerTest, OnTheServer) {
  Served s;
  auto refused = httptest::Do(s.server->address(), "POST", "/gw/mcp", kPing, s.Headers("wrong"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused->body, R"({"error":"unknown or missing bearer token"})");

  auto ping = httptest::Do(s.server->address(), "POST", "/gw/mcp", kPing, s.Headers());
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(Json::parse(ping->body)["result"], Json::object());

  auto get = httptest::Do(s.server->address(), "GET", "/gw/mcp", "", s.Headers());
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 405);

  // The padding alone fills the limit, so the JSON around it pushes the body over while the
  // message stays well formed.
  std::string huge = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(kMaxMcpBody, 'x') + "\"}";
  auto big = httptest::Do(s.server->address(), "POST", "/gw/mcp", huge, s.Headers());
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 413);
}

TEST(EndpointServerTest, AClientThatGoesAwayEndsTheCall) {
  Served s;
  auto client = httptest::Client::Connect(s.server->address());
  ASSERT_TRUE(client.has_value());
  std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"phone_request_human","arguments":{"reason":"r"}}})";
  ASSERT_TRUE((*client)->SendRequest("POST", "/gw/mcp", call, s.Headers()).has_value());
  auto bg = base::Context::Background();
  // Hanging up before the tool is entered would not test cancellation of a running call, so the
  // test waits for the signal first.
  ASSERT_TRUE(s.gate->entered.Wait(*base::Context::WithTimeout(bg, std::chrono::seconds(5))).has_value());
  client->reset();  // hang up while the tool waits
  EXPECT_TRUE(s.gate->ended.Wait(*base::Context::WithTimeout(bg, std::chrono::seconds(5))).has_value());
  // The toolbox must also become idle, which shows that the abandoned call no longer occupies it.
  EXPECT_TRUE(s.toolbox->WaitIdle(base::Context::WithTimeout(bg, std::chrono::seconds(5))).has_value());
}

}  // namespace
}  // namespace tarvio::gateway
