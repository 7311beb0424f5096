#pragma once
// One installer run per product and user: an open-file-description lock on
// "VELkInstaller-<32 hex digits>" in /tmp/tarvio-installer-<uid>, taken
// without waiting and released by the holder's end, also when it dies.

#include <functional>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"

namespace tarvio::installer {

// Not the temporary folder of the environment, which differs between a
// login's terminals and services.
inline constexpr std::string_view kLockRoot = "/tmp";

// "VELkInstaller-" and the first 16 bytes of the ID's SHA-256, in hex.
std::string lockName(std::string_view id);

// The release function, or "another installer for this app is running".
base::Result<std::function<void()>> lockInstallation(std::string_view id);

}  // namespace tarvio::installer
