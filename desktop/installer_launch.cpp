/*
 * Splits this process's command line at its NUL bytes and asks the framework whether it holds a
 * maintenance flag.
 */
#include "desktop/installer_launch.h"

#include "desktop/internal/framework/maintenance.h"
#include "server/internal/base/files.h"

namespace tarvio::desktop {

bool installerMaintenanceArgs(const std::vector<std::string>& args) {
  return framework::FindMaintenanceFlag(args).has_value();
}

bool installerMaintenanceLaunch() {
  auto text = base::ReadFile("/proc/self/cmdline");
  // An unreadable command line counts as a normal launch.
  if (!text) return false;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    // A last argument without a closing NUL is still taken.
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return installerMaintenanceArgs(args);
}

}  // namespace tarvio::desktop
