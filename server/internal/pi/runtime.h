#pragma once
// Where the agent package, its Node program and the agent's own folders are,
// and the agent's MCP configuration that points it at the phone tools.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/paths/paths.h"

namespace tarvio::pi {

// A plain value, built once at start-up and copied to its users.
struct Runtime {
  std::string PiDir;
  std::string Node;                 // the Node program that runs every agent
  std::string CLI;                  // the agent's command-line script
  std::string AgentDir;             // PI_CODING_AGENT_DIR of every agent
  std::string MCPConfigPath;        // mcp.json in the agent folder
  std::string ModelsPath;           // models.json in the agent folder
  std::string SessionsDir;          // --session-dir
  std::string WorkDir;              // default working folder of agents
  std::string ADBPath;
  std::string ScrcpyServerPath;
  std::string ScreenshotExtension;  // --extension when the file exists
  bool Offline = false;             // --offline on every agent

  // Ok when the agent's script and the Node program are there; checked anew
  // at every call, changes nothing.
  base::Status Available() const;

  // Creates the agent's folders and points the "phone" MCP server of the
  // agent's mcp.json at `mcp_url`, keeping every other member of the file.
  // Writes `models` to ModelsPath when given.
  base::Status Prepare(const std::string& mcp_url, const std::optional<base::Json>& models = std::nullopt) const;

  // One-shot queries (ask.cpp). Each starts a throw-away agent without
  // conversation file, MCP servers or context files, and stops it before it
  // returns, whatever the outcome. A null ctx never ends.

  // The models the agent offers, as model descriptions.
  base::Result<base::Json> ListModels(const base::ContextPtr& ctx) const;
  // Whether the model answers, and with `images` whether it sees a picture.
  // Fails only before the agent has started; a failing model gives a check
  // result with "ok" false.
  base::Result<base::Json> CheckModel(const base::ContextPtr& ctx, const std::string& provider,
                                      const std::string& model, bool images) const;
  // One prompt to the model without tools; its last assistant text. A
  // cancelled or timed-out wait wraps the context's own error.
  using ImagePart = std::map<std::string, std::string>;
  base::Result<std::string> Ask(const base::ContextPtr& ctx, const std::string& provider, const std::string& model,
                                const std::string& thinking, const std::string& prompt,
                                const std::vector<ImagePart>& images = {}) const;
};

// Builds the runtime from the folder layout and the server's environment
// (SELVANE_NODE, SELVANE_PI_OFFLINE, PATH). Cannot fail.
Runtime Discover(const paths::Paths& paths);
Runtime Discover(const paths::Paths& paths, const std::vector<std::string>& environment);

// Writes a configuration file whole: sorted members, two-space indentation,
// a final line feed, through a fresh ".tarvio-pi-*.tmp" file (mode 0600)
// that is flushed and renamed over the target.
base::Status WriteJSON(const std::filesystem::path& path, const base::Json& value);

// The full path of a program found on the PATH of `environment`, as the
// child-process facility would find it.
std::optional<std::string> FindOnPath(const std::string& name, const std::vector<std::string>& environment);

// This process's environment as "NAME=value" entries, in their order.
std::vector<std::string> ServerEnvironment();

}  // namespace tarvio::pi
