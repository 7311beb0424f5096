#pragma once
// The start settings of one agent process: its command line and environment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/pi/runtime.h"

namespace tarvio::pi {

// The tools of the agent's MCP client that the phone server does not offer.
inline constexpr const char* kExcludedTools = "list_mcp_resources,list_mcp_resource_templates,read_mcp_resource";

// The proxy step of the environment: drops every proxy variable of the
// entries and appends the resolved ones (the process-wide resolver's ApplyEnv
// by default).
using ProxyEnvApplier = std::function<std::vector<std::string>(std::vector<std::string>)>;

// Of the server's environment, the entries that the agent and the sign-in
// script see (PATH, HOME, locale and certificate variables, names compared
// in upper case), in their order; entries without "=" are dropped.
std::vector<std::string> PassedThroughEntries(const std::vector<std::string>& server_environment);

// A plain value, copied freely.
struct Launch {
  pi::Runtime Runtime;
  std::string SessionID;     // --session-id; the conversation id
  std::string Provider;      // --provider
  std::string Model;         // --model
  std::string Token;         // PHONE_TOKEN, also when empty
  std::string Thinking;      // --thinking when not empty
  std::string SystemPrompt;  // --system-prompt when not empty
  std::map<std::string, std::string> ExtraEnv;  // applied last
  std::string WorkingDir;    // empty: Runtime.WorkDir
  // When present (also empty) the whole command line.
  std::optional<std::vector<std::string>> ArgvOverride;
  std::vector<std::string> Skills;  // --skill each, in order

  // The command line; its first element is the program.
  std::vector<std::string> Argv() const;

  // The agent's whole environment, "NAME=value" entries sorted by name: a
  // few passed-through variables of the server, the proxy variables, the
  // agent folder, the token and ExtraEnv. Nothing else of the server's.
  std::vector<std::string> Environment() const;
  std::vector<std::string> Environment(const std::vector<std::string>& server_environment,
                                       const ProxyEnvApplier& apply_proxy) const;
};

}  // namespace tarvio::pi
