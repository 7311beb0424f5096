#pragma once
// The uninstaller never works from the installation folder: the installed
// one runs a copy from a fresh "velk-uninstall-" folder and waits for it;
// the copy, as its last act, starts a shell that deletes the copy and its
// folder and, after a successful removal, the installed uninstaller and the
// then empty installation folder. Paths reach that shell only through
// environment variables, never through its script.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::installer {

inline constexpr std::string_view kTemporaryPrefix = "velk-uninstall-";

// "VELkCleanup-" and the first 8 bytes of the ID's SHA-256, in hex.
std::string cleanupMarker(std::string_view id);

// The fixed self-removal script: at most 30 passes one second apart.
std::string_view removalScript();

// The interpreter's command: /bin/sh, the script and the marker, with the
// four variables added to env.
struct RemovalCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
RemovalCommand removalCommand(const std::string& copy, const std::string& original, std::string_view id,
                              std::vector<std::string> env);

// Copies own_path into a new temporary folder, runs it on dir and waits:
// the copy's exit code (the folder left to it after 0, removed otherwise),
// or an error when it could not be made or started.
base::Result<int> temporaryUninstaller(const std::string& own_path, const std::string& dir, bool silent,
                                       uint16_t language);

// Starts the self-removal shell and does not wait; nothing is reported.
void removeTemporaryUninstaller(const std::string& copy, const std::string& original, std::string_view id);

}  // namespace tarvio::installer
