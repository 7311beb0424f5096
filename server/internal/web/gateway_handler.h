#pragma once
// The tool endpoint as a route handler for "/gw/mcp".

#include <memory>

#include "server/internal/gateway/mcp.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::web {

// Reads the body (at most gateway::kMaxMcpBody), hands headers, body and the
// request's context (ended when the client goes away) to the endpoint, and
// sends each piece the endpoint writes at once, so progress events reach the
// agent before the result.
httpserver::Handler GatewayHandler(std::shared_ptr<const gateway::ToolEndpoint> endpoint);

}  // namespace tarvio::web
