#pragma once
// The server's command line: flags whose defaults come from the environment,
// so the desktop program can configure the server either way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::config {

// Server: started by a person. Embedded: a child of the desktop program.
enum class Mode { kServer, kEmbedded };

std::string_view ModeName(Mode mode);  // "server" / "embedded"
std::optional<Mode> ParseMode(std::string_view text);  // case-sensitive

struct ServerConfig {
  config::Mode Mode = config::Mode::kServer;
  std::string Host;
  int64_t Port = 0;         // 0..65535; 0 lets the system pick
  int64_t ListenerFD = -1;  // embedded: inherited listening socket; -1 none
  int64_t LockFD = -1;      // embedded: inherited state-folder lock file; -1 none
  int64_t ParentPID = 0;    // embedded: the desktop program to watch; 0 none
  std::string RootDir;      // each folder may be empty: paths::Resolve fills it
  std::string StateDir;
  std::string StaticDir;
  base::Duration ShutdownTimeout{};  // graceful HTTP shutdown limit, above zero
  base::Duration AgentIdleLimit{};   // an idle agent process is stopped after this, in (0, 8760h]
};

// A year: far beyond any use, and far from the clock's range.
inline constexpr base::Duration kMaxAgentIdleLimit = std::chrono::hours(8760);

// Parses the arguments after the program name. Reads and validates only; the
// first problem found is the error.
base::Result<ServerConfig> Parse(const std::vector<std::string>& args, const base::EnvLookup& env);

}  // namespace tarvio::config
