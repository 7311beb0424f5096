#pragma once
// Whole-file writes that never leave a half-written file behind.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::base {

struct AtomicWriteOptions {
  // Temporary name in the target's folder; "*" is replaced by a unique random
  // part (as Go's os.CreateTemp does). Empty: ".<name>.tmp-*".
  std::string temp_pattern;
  mode_t mode = 0600;
  bool sync = true;  // flush to disk before the rename
  // Linked into place instead of renamed over it, so a file that is there
  // (perhaps made meanwhile) stays and the write fails with kConflict.
  bool exclusive = false;
};

// Writes bytes to a temporary file in the same folder, then renames it over
// `path`. Missing parent folders are created with mode 0700.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});

// The state-file form: two-space indentation and a final newline.
Status WriteJsonFileAtomic(const std::filesystem::path& path, const Json& value,
                           const AtomicWriteOptions& options = {});
Status WriteJsonFileAtomic(const std::filesystem::path& path, const OrderedJson& value,
                           const AtomicWriteOptions& options = {});

// The temporary files one kind of atomic write leaves behind when the
// process is killed before its rename.
struct TempLeftovers {
  std::filesystem::path dir;
  // The temporary name: "*" stands for the random part, `digits` lower-case
  // hexadecimal digits (12 from WriteFileAtomic), and "{file}" for the name
  // of any file; ".{file}.tmp-*" is WriteFileAtomic's default.
  std::string pattern;
  size_t digits = 12;
  bool subfolders = false;  // also in each folder right inside dir
};

// Whether `name` is a temporary name of `leftovers`.
bool IsTempLeftover(std::string_view name, const TempLeftovers& leftovers);
// Removes the plain files named so (never a folder or a link's target);
// failures are logged.
void RemoveTempLeftovers(const TempLeftovers& leftovers);

// Creates the folder and its parents with mode 0700.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0700);

Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace tarvio::base
