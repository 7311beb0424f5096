/*
 * Puts the handler behind a test server to check that the endpoint's refusal of an unknown token
 * reaches an HTTP client.
 */
#include "server/internal/web/gateway_handler.h"

#include <gtest/gtest.h>

#include "server/internal/gateway/registry.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

TEST(GatewayHandlerTest, ServesTheToolEndpointOverHttp) {
  // The registry is used as created, with nothing added, so "Bearer unknown" matches no token and
  // the tools/list call is refused.
  auto endpoint = gateway::NewHTTPHandler(gateway::NewRegistry());
  httptest::TestServer ts(GatewayHandler(endpoint));
  auto reply = httptest::Do(ts.address(), "POST", "/gw/mcp",
                            R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                            {{"Authorization", "Bearer unknown"}, {"Content-Type", "application/json"}})
                   .value();
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":"unknown or missing bearer token"})");
}

}  // namespace
}  // namespace tarvio::web
