/*
 * Recognises the notification flags on a command line and carries them out by writing or deleting
 * one small file. FindMaintenanceFlag picks the flag, and PerformMaintenance gets the file's place
 * from RegistrationPath and acts on it. A register flag without a path is passed over by the first
 * and reported by HasEmptyRegisterFlag, so the caller can log it and start normally.
 */
#include "desktop/internal/framework/maintenance.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "server/internal/base/files.h"

namespace tarvio::framework {
namespace {

constexpr std::string_view kRegister = "register-toast=";
constexpr std::string_view kUnregister = "unregister-toast";
constexpr std::string_view kRegistrationFile = "notification-shortcut";

// The flag's name and value without its dashes and "velk-"; nullopt for an
// argument that is not one of ours.
std::optional<std::string_view> OwnFlag(std::string_view arg) {
  // One or two dashes are accepted: "-velk-unregister-toast" and "--velk-unregister-toast" both
  // give "unregister-toast".
  if (!arg.starts_with('-')) return std::nullopt;
  arg.remove_prefix(1);
  if (arg.starts_with('-')) arg.remove_prefix(1);
  if (!arg.starts_with("velk-")) return std::nullopt;
  arg.remove_prefix(5);
  return arg;
}

}  // namespace

std::optional<MaintenanceFlag> FindMaintenanceFlag(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    auto flag = OwnFlag(args[i]);
    if (!flag) continue;
    // The size test skips an empty path, which keeps MaintenanceFlag::shortcut non-empty; the
    // search then goes on with later arguments.
    if (flag->starts_with(kRegister) && flag->size() > kRegister.size()) {
      return MaintenanceFlag{MaintenanceFlag::Kind::kRegister, std::string(flag->substr(kRegister.size()))};
    }
    if (*flag == kUnregister) return MaintenanceFlag{MaintenanceFlag::Kind::kUnregister, {}};
  }
  return std::nullopt;
}

bool HasEmptyRegisterFlag(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--") break;
    // Equality means nothing follows the "=", since kRegister ends with it.
    if (OwnFlag(args[i]) == kRegister) return true;
  }
  return false;
}

base::Result<std::string> RegistrationPath(const std::string& app_id, const base::EnvLookup& env) {
  std::filesystem::path data = base::EnvValue(env, "XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (data.empty() || !data.is_absolute()) {
    std::filesystem::path home = base::EnvValue(env, "HOME");
    if (home.empty() || !home.is_absolute()) {
      return base::Fail(base::ErrorKind::kOther, "no per-user data folder: neither XDG_DATA_HOME nor HOME is set");
    }
    data = home / ".local" / "share";
  }
  return (data / app_id / kRegistrationFile).string();
}

base::Status PerformMaintenance(const MaintenanceFlag& flag, const std::string& app_id, const base::EnvLookup& env) {
  auto path = RegistrationPath(app_id, env);
  if (!path) return base::Fail(path.error());
  if (flag.kind == MaintenanceFlag::Kind::kRegister) {
    // Returns success or a wrapped error; the trailing newline is part of the file's format, as
    // the tests expect.
    auto written = base::WriteFileAtomic(*path, flag.shortcut + "\n");
    if (!written) return base::FailWrap(written.error(), "register notifications: " + written.error().message());
    return base::Ok();
  }
  std::error_code ec;
  // With an error code, remove does not throw, and a file that is already absent leaves ec clear,
  // so unregistering twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "unregister notifications: " + ec.message());
  return base::Ok();
}

}  // namespace tarvio::framework
