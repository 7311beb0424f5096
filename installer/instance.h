#pragma once
// One installer run per product and user: an open-file-description lock on
// "VELkInstaller-<32 hex digits>" in the user's runtime folder, taken
// without waiting and released by the holder's end, also when it dies.

#include <functional>
#include <string>
#include <string_view>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

// "VELkInstaller-" and the first 16 bytes of the ID's SHA-256, in hex.
std::string lockName(std::string_view id);

// The release function, or "another installer for this app is running".
base::Result<std::function<void()>> lockInstallation(std::string_view id,
                                                     const base::EnvLookup& env = base::ProcessEnv());

}  // namespace tarvio::installer
