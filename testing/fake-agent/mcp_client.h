#pragma once
// The fake agent's MCP client: what the real agent's client sends to the
// "phone" server of its mcp.json, with the bearer token from PHONE_TOKEN.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_agent {

class McpClient {
 public:
  // From $PI_CODING_AGENT_DIR/mcp.json; nothing without a "phone" server.
  static std::optional<McpClient> FromAgentDir(const std::string& agent_dir, const std::string& token);

  // initialize, notifications/initialized and tools/list, as the real client
  // does at start. False when the endpoint refused or could not be reached.
  bool Connect();
  // tools/call; the text of the result's first content part and its isError.
  // A transport or protocol failure gives {error text, true}.
  std::pair<std::string, bool> CallTool(const std::string& name, const nlohmann::json& args);

 private:
  McpClient(std::string url, std::string authorization) : url_(std::move(url)), authorization_(std::move(authorization)) {}
  // The JSON-RPC answer of one request: a JSON body or the last "data:" event
  // of an event stream. Nothing on failure.
  std::optional<nlohmann::json> Post(const nlohmann::json& body, long* status);

  std::string url_;
  std::string authorization_;
  int next_id_ = 1;
};

}  // namespace fake_agent
