#pragma once
// The notification flags with which the installer runs the program once,
// hidden: "--velk-register-toast=<Start-menu shortcut>" records the shortcut
// as the program's notification registration, "--velk-unregister-toast"
// removes it. The registration is a file in the per-user data folder
// ($XDG_DATA_HOME, else ~/.local/share) named after the application's id.

#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::framework {

struct MaintenanceFlag {
  enum class Kind { kRegister, kUnregister } kind;
  std::string shortcut;  // kRegister only, never empty
};

// The first notification flag in args (the program's name first): arguments
// up to "--" that start with one or two dashes and then "velk-".
std::optional<MaintenanceFlag> FindMaintenanceFlag(const std::vector<std::string>& args);

// True when args hold "--velk-register-toast=" without a path, which is no
// maintenance launch but worth a log line.
bool HasEmptyRegisterFlag(const std::vector<std::string>& args);

// The file that holds the registration.
base::Result<std::string> RegistrationPath(const std::string& app_id, const base::EnvLookup& env);

base::Status PerformMaintenance(const MaintenanceFlag& flag, const std::string& app_id, const base::EnvLookup& env);

}  // namespace tarvio::framework
