#pragma once
// The tool endpoint: the bearer-token test and a small, strict Model Context
// Protocol server (JSON-RPC 2.0 over the streamable HTTP transport, stateless:
// no session id, every request served on its own). It is written against a
// tiny request/response seam so the HTTP layer only has to adapt to it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/json.h"
#include "server/internal/gateway/registry.h"
#include "server/internal/gateway/toolbox.h"

namespace tarvio::gateway {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxMcpBody = 4u << 20;
inline constexpr const char* kServerName = "phone";
inline constexpr const char* kServerVersion = "0.1.0";
// Newest first; an unknown version asked for by initialize gets the first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct McpRequest {
  std::string method;  // the HTTP method
  HeaderList headers;
  std::string body;
  // The transport stopped reading because the body exceeded kMaxMcpBody.
  bool body_too_large = false;
  // The request arrived on a loopback address (then its Host must be a
  // loopback name, against DNS rebinding).
  bool local_loopback = true;
  // Ends when the client goes away; the tool call ends with it.
  base::ContextPtr ctx;

  // The first value of a header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

// The transport's side of one response.
class McpResponse {
 public:
  virtual ~McpResponse() = default;
  // Status and headers, once, before any Write.
  virtual void Start(int status, const HeaderList& headers) = 0;
  // Part of the body, sent at once; false when the client is gone.
  virtual bool Write(std::string_view data) = 0;
};

// Mounted at "/gw/mcp": finds the binding by token, then serves MCP.
class ToolEndpoint {
 public:
  explicit ToolEndpoint(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  void Serve(const McpRequest& request, McpResponse& response) const;

  // The two halves of Serve, for a transport that reads the body only once
  // the token passed: the binding of the "Authorization" value (marked seen),
  // or nothing, and then the fixed 401 answer.
  std::shared_ptr<Binding> Authenticate(std::string_view authorization) const;
  static void Refuse(McpResponse& response);

 private:
  std::shared_ptr<Registry> registry_;
};

// Built once at start-up; the HTTP layer mounts it at "/gw/mcp".
std::shared_ptr<ToolEndpoint> NewHTTPHandler(std::shared_ptr<Registry> registry);

// The token of an "Authorization" value, empty when it carries none.
std::string BearerToken(std::string_view header);

// Serves one authenticated HTTP request with a fresh MCP server bound to the
// binding's Toolbox.
void ServeMcp(const McpRequest& request, McpResponse& response, const std::shared_ptr<Binding>& binding);

// The JSON text the agent reads: compact, sorted keys, <>& and U+2028/9
// escaped, invalid UTF-8 replaced. Fails on a non-finite number.
bool EncodeResultText(const base::Json& result, std::string* text);
// The MCP call result of a tool outcome.
base::Json CallResult(const ToolOutcome& outcome);
// The tools/list entries.
base::Json ToolList();

bool IsLoopbackHost(std::string_view host_header);

}  // namespace tarvio::gateway
