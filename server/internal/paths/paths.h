#pragma once
// Every folder and file location the server reads or writes, resolved once at
// start-up from the three folder settings. Users take their location from
// Paths and never build it themselves.

#include <functional>
#include <string>
#include <string_view>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::paths {

// Programs in the runtime folder carry the platform's executable suffix.
#ifdef _WIN32
inline constexpr std::string_view kExeSuffix = ".exe";
#else
inline constexpr std::string_view kExeSuffix = "";
#endif

// Absolute, cleaned paths.
struct Paths {
  std::string RootDir;  // runtime folder: what the server runs but never writes
  std::string StateDir;  // everything the server writes
  std::string DatabasePath;
  std::string ConversationArtifactsDir;
  std::string PolicyPath;
  std::string GatewayConfigPath;
  std::string FlowSettingsPath;
  std::string GuideSwitchesPath;
  std::string SkillSwitchesPath;
  std::string SkillsStagingDir;
  std::string DeviceSettingsPath;
  std::string ScreenSettingsPath;
  std::string InterfaceSettingsPath;
  std::string KeyboardsPath;
  std::string FlowsDir;
  std::string AppGuidesDir;
  std::string SkillsDir;
  std::string SkillsInstalledDir;
  std::string ArtifactsDir;  // holds the scrcpy server and "selvane-ime.apk"
  std::string PiDir;
  std::string PiAgentDir;
  std::string PiAuthPath;
  std::string PiMCPConfigPath;
  std::string PiModelsPath;
  std::string PiSessionsDir;
  std::string PiWorkDir;
  std::string PiCLIPath;
  std::string PiNodePath;
  std::string ADBPath;
  std::string ScrcpyServerPath;
  std::string PiScreenshotExtension;
  std::string StaticDir;  // the built web interface
  std::string StaticAssetsDir;
  std::string StaticIndexPath;
};

// What resolution reads from the process.
struct Environment {
  base::EnvLookup env;
  std::function<base::Result<std::string>()> current_dir;
};
Environment ProcessEnvironment();

// Creates no folder; only the checkout search looks at the disk.
base::Result<Paths> Resolve(std::string_view root_dir, std::string_view state_dir, std::string_view static_dir,
                            const Environment& sys);

// The steps of Resolve, open for tests.
// The development checkout's root at or above dir.
base::Result<std::string> findRepoRoot(std::string_view dir, const Environment& sys);
// The variable's value made absolute, or def when it is empty or unset.
base::Result<std::string> overrideDir(std::string_view name, const std::string& def, const Environment& sys);
// "~/" expanded to the home folder, then absolute and cleaned.
base::Result<std::string> absolute(std::string_view path, const Environment& sys);
// Lexical clean-up as Go's filepath.Clean: no "//", "." or "..".
std::string Clean(std::string_view path);

}  // namespace tarvio::paths
