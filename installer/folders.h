#pragma once
// The per-user folders the installer writes into, as this platform names
// them: local application data is $XDG_DATA_HOME (else ~/.local/share), the
// Start menu its "applications" folder, the desktop ~/Desktop.

#include <string>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

base::Result<std::string> localAppData(const base::EnvLookup& env);
base::Result<std::string> startMenuFolder(const base::EnvLookup& env);
base::Result<std::string> desktopFolder(const base::EnvLookup& env);

}  // namespace tarvio::installer
