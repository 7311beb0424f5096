#pragma once
// What the installer records in the current user's registry: the uninstall
// entry (also its own record of what it declared), the file types and URL
// schemes it declares and still owns, and the installation folder.

#include <string>
#include <string_view>

#include "installer/manifest.h"
#include "installer/pathnames.h"
#include "installer/registry.h"
#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

inline constexpr std::string_view kInstallLocation = "InstallLocation";
inline constexpr std::string_view kPathAddedDir = "VelkPathAddedDir";

// The uninstall entry's values for folder dir; path_dir is the Path folder
// to record (none when empty).
base::Status registerUninstall(Registry& registry, std::string_view dir, std::string_view path_dir,
                               const Manifest& manifest, PathStyle style = kNativeStyle);

// A class key is foreign unless its open command is ours (compared as the
// style compares paths); a missing key is not.
base::Result<bool> foreignDeclaration(Registry& registry, std::string_view class_key, std::string_view command,
                                      PathStyle style = kNativeStyle);

// Removes the earlier declarations, then declares the manifest's file types
// and URL schemes for the program in dir, leaving foreign ones alone.
base::Status registerDeclarations(Registry& registry, std::string_view dir, const Manifest& manifest,
                                  PathStyle style = kNativeStyle);
// Removes the recorded declarations that still carry our command, and the
// records of all of them.
base::Status removeDeclarations(Registry& registry, const Manifest& manifest, PathStyle style = kNativeStyle);

// The "/D=" folder, else the registered one, else the per-user default;
// absolute, and never a volume root.
base::Result<std::string> installationDirectory(Registry& registry, std::string_view directory,
                                                const Manifest& manifest, const base::EnvLookup& env,
                                                PathStyle style = kNativeStyle);

}  // namespace tarvio::installer
