#pragma once
// Installs an uploaded package on one phone: a plain APK, or a container of
// split APKs (.apks, .xapk, .apkm or any ZIP holding APKs), told apart by its
// contents. Splits that fit the phone are unpacked into a temporary folder of
// the call's own ("part-00.apk", ...; archive paths never become paths) and
// installed together. Keeps no shared state: installs of different phones
// may run at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::device {

struct InstallResult {
  std::string name;
  int64_t size = 0;
  double seconds = 0;
  std::string kind;
  std::string summary;
  std::vector<std::string> files;
};
// {"name", "size", "seconds", "kind", "summary", "files"}.
base::OrderedJson ToJson(const InstallResult& r);

// The code of an error that is a fault of the package itself (answered 400).
inline constexpr std::string_view kErrAPKPackage = "apk_package";
base::Error APKPackageError(const base::Error& cause);
bool IsAPKPackageError(const base::Error& e);

// Unpacked members together may be this large, by their recorded sizes.
inline constexpr int64_t kMaxUnpacked = int64_t{2} << 30;
// An .xapk's manifest.json is read up to this size.
inline constexpr size_t kMaxXapkManifest = 1 << 20;

base::Result<InstallResult> InstallAPK(const base::ContextPtr& ctx, const std::string& serial,
                                       const std::string& adb_path, const std::string& package_path, int64_t size,
                                       const std::string& display_name, bool allow_downgrade);

// Uploads ("tarvio-apk-<pid>-XXXXXX.apk", for mkstemps with a suffix of 4)
// and unpacked splits ("tarvio-apk-splits-<pid>-XXXXXX", for mkdtemp) in the
// temporary folder carry the server's process id, so that a start removes
// what a crashed server left without touching another server's files.
std::string UploadTempPattern(const std::filesystem::path& dir);
std::string SplitsTempPattern(const std::filesystem::path& dir);
// Removes the uploads and splits in dir whose process no longer runs.
void RemoveLeftoverPackages(const std::filesystem::path& dir);

// A ZIP member as its central directory records it.
struct ZipMember {
  std::string name;
  int64_t size = 0;
};
// Refuses a selection above kMaxUnpacked before anything is written.
base::Status checkUnpackedSize(const std::vector<std::string>& selected, const std::vector<ZipMember>& members);

}  // namespace tarvio::device
