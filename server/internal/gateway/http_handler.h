#pragma once
// The tool endpoint on the server's HTTP layer, for the router's "/gw/mcp".

#include <memory>

#include "server/internal/gateway/mcp.h"
#include "server/internal/gateway/registry.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::gateway {

// Built once at start-up. The token is tested before the body is read; the
// body is read up to 4 MiB; the call's context ends when the client goes.
httpserver::Handler NewHTTPHandler(std::shared_ptr<Registry> registry);

}  // namespace tarvio::gateway
