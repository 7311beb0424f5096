#pragma once
// Where the desktop program finds its runtime folder, the server program and
// its state folder, and what it hands the server child.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::desktop {

struct AppRoot {
  std::string path;
  // Found beside the program (an installed copy), not given by TARVIO_ROOT.
  bool packaged = false;
};

// The installed layout is the same on every platform here: the candidates of
// the "windows" row.
inline constexpr std::string_view kInstalledLayout = "windows";

// The program's own file.
using ProgramPath = std::function<base::Result<std::string>()>;
ProgramPath RunningProgram();

base::Result<AppRoot> appRoot(const base::EnvLookup& env, const ProgramPath& program);
std::vector<std::string> appRootCandidates(const std::string& program_path, std::string_view os);
// Exists (following links) and is no folder; any failure to look is false.
bool isFile(const std::string& path);
base::Result<std::string> backendExecutable(const std::string& root, const base::EnvLookup& env);

// TARVIO_DESKTOP_STATE_DIR, else "Tarvio" in the per-user configuration
// folder; absolute, and not created here.
base::Result<std::string> stateDir(const base::EnvLookup& env);

// The server's arguments after its program path.
std::vector<std::string> childArguments(const AppRoot& root, const std::string& state_dir);
// The server's environment from ours ("NAME=value" entries, in order).
std::vector<std::string> childEnvironment(const std::vector<std::string>& own, const AppRoot& root,
                                          const std::string& state_dir);

}  // namespace tarvio::desktop
