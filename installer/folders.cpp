/*
 * Works out the per-user folders from an environment lookup, without creating them or checking
 * that they exist. The Start menu folder builds on the data folder, which falls back to HOME,
 * while the desktop needs HOME in every case.
 */
#include "installer/folders.h"

#include <filesystem>

namespace tarvio::installer {
namespace {

base::Result<std::filesystem::path> home(const base::EnvLookup& env) {
  std::filesystem::path dir = base::EnvValue(env, "HOME");
  if (dir.empty() || !dir.is_absolute()) return base::Fail(base::ErrorKind::kOther, "HOME is not set to an absolute folder");
  return dir;
}

}  // namespace

base::Result<std::string> localAppData(const base::EnvLookup& env) {
  std::filesystem::path data = base::EnvValue(env, "XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (!data.empty() && data.is_absolute()) return data.string();
  // HOME is consulted only here, so an absolute XDG_DATA_HOME works without it. With
  // XDG_DATA_HOME=data and HOME=/home/u the result is /home/u/.local/share.
  auto dir = home(env);
  if (!dir) return base::Fail(dir.error());
  return (*dir / ".local" / "share").string();
}

base::Result<std::string> startMenuFolder(const base::EnvLookup& env) {
  auto data = localAppData(env);
  if (!data) return data;
  return (std::filesystem::path(*data) / "applications").string();
}

base::Result<std::string> desktopFolder(const base::EnvLookup& env) {
  auto dir = home(env);
  if (!dir) return base::Fail(dir.error());
  return (*dir / "Desktop").string();
}

}  // namespace tarvio::installer
