#pragma once
// The installer runs the program once, hidden, with a notification flag; such
// a launch only does that work: no window, lock or server.

#include <string>
#include <vector>

namespace tarvio::desktop {

// args: the command line, the program's own name first.
bool installerMaintenanceArgs(const std::vector<std::string>& args);
// The same test on this process's command line.
bool installerMaintenanceLaunch();

}  // namespace tarvio::desktop
