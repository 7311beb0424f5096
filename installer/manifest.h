#pragma once
// The install manifest: what an installation is. The installer accepts a
// payload only if it holds exactly the manifest's files (plus the
// uninstaller), and the uninstaller removes exactly those files and the
// folders left empty, so the user's own files in the folder stay.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/paths/paths.h"

namespace tarvio::installer {

// The uninstaller's file name at the top of the installation folder.
inline const std::string kUninstallerName = "Uninstall" + std::string(paths::kExeSuffix);

struct FileType {
  std::string ProgID;
  std::string Name;
  std::vector<std::string> Extensions;
};

struct Name {
  uint16_t Language = 0;  // a Windows language ID, e.g. 1033
  std::string Text;
};

struct Manifest {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Exe;
  std::string Publisher;
  bool ARM64 = false;
  bool Command = false;
  bool Uninstall = false;
  std::vector<std::string> Files;  // every file but the uninstaller, "/"-separated
  std::vector<std::string> Dirs;   // the folders to remove after the files
  std::vector<FileType> FileTypes;
  std::vector<std::string> URLSchemes;
  std::vector<installer::Name> Names;

  // The first broken rule's error.
  base::Status Validate() const;
  // The per-user uninstall entry's key path.
  std::string UninstallKey() const;
};

// A JSON object whose keys match the field names in any case; unknown keys
// are ignored and null leaves a field empty. A value of the wrong type is an
// error.
base::Result<Manifest> DecodeManifest(std::string_view json);
// The compact JSON form, keys in field order.
std::string EncodeManifest(const Manifest& manifest);

// A non-empty relative path of "/"-separated elements, none empty, "." or
// "..", with no "\", ":" or NUL anywhere.
bool ValidPath(std::string_view path);

}  // namespace tarvio::installer
