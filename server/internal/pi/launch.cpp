/*
 * Turns a Launch value into the argument list and the environment of an agent process. The
 * arguments are appended in a fixed order, with unset options left out. The environment is
 * filtered by name, handed to the proxy step and then gathered in a sorted table, where a later
 * write replaces an earlier one.
 */
#include "server/internal/pi/launch.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sys/stat.h>

#include "server/internal/netproxy/proxy.h"

namespace tarvio::pi {
namespace {

constexpr std::array<std::string_view, 8> kPassedThrough = {
    "PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS",
};

bool IsPassedThrough(std::string_view name) {
  std::string upper(name);
  // The unsigned char matters: toupper is undefined for negative values, which bytes above 127
  // would be as signed chars.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return std::find(kPassedThrough.begin(), kPassedThrough.end(), upper) != kPassedThrough.end();
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  // Whatever exists and is not a folder passes, and stat follows symbolic links.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> PassedThroughEntries(const std::vector<std::string>& server_environment) {
  std::vector<std::string> kept;
  for (const auto& entry : server_environment) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && IsPassedThrough(std::string_view(entry).substr(0, eq))) kept.push_back(entry);
  }
  return kept;
}

std::vector<std::string> Launch::Argv() const {
  // An override that is present but empty also wins and gives an empty list.
  if (ArgvOverride) return *ArgvOverride;
  std::vector<std::string> argv = {Runtime.Node, Runtime.CLI, "--mode", "rpc", "--provider", Provider, "--model", Model};
  if (!Thinking.empty()) argv.insert(argv.end(), {"--thinking", Thinking});
  // A missing extension is left out silently, so the agent still starts without it.
  if (IsRegularFile(Runtime.ScreenshotExtension)) argv.insert(argv.end(), {"--extension", Runtime.ScreenshotExtension});
  argv.insert(argv.end(), {"--exclude-tools", kExcludedTools});
  if (!SystemPrompt.empty()) argv.insert(argv.end(), {"--system-prompt", SystemPrompt});
  for (const auto& skill : Skills) argv.insert(argv.end(), {"--skill", skill});
  argv.insert(argv.end(), {"--no-context-files", "--no-skills", "--no-prompt-templates", "--no-themes"});
  argv.insert(argv.end(), {"--session-dir", Runtime.SessionsDir, "--session-id", SessionID});
  if (Runtime.Offline) argv.push_back("--offline");
  return argv;
}

std::vector<std::string> Launch::Environment() const {
  return Environment(ServerEnvironment(), [](std::vector<std::string> entries) { return netproxy::ApplyEnv(entries); });
}

std::vector<std::string> Launch::Environment(const std::vector<std::string>& server_environment,
                                             const ProxyEnvApplier& apply_proxy) const {
  std::vector<std::string> with_proxy = apply_proxy(PassedThroughEntries(server_environment));

  std::map<std::string, std::string> table;
  for (const auto& entry : with_proxy) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first "=", so "A=b=c" keeps "b=c" as its value. For a repeated name the last
    // entry wins; names differing in case stay separate.
    table[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Written after the inherited entries so that these values replace them; ExtraEnv follows and
  // can replace even these.
  table["PI_CODING_AGENT_DIR"] = Runtime.AgentDir;
  table["PHONE_TOKEN"] = Token;
  for (const auto& [name, value] : ExtraEnv) table[name] = value;

  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto& [name, value] : table) out.push_back(name + "=" + value);
  return out;
}

}  // namespace tarvio::pi
