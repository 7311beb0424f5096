/*
 * Turns a path, bytes and a mode into one synced atomic write and hands the writer's Status back
 * unchanged.
 */
#include "server/internal/web/settings_files.h"

#include "server/internal/base/files.h"

namespace tarvio::web {

base::Status WriteAtomicFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  base::AtomicWriteOptions options;
  options.temp_pattern = ".tarvio-write-*";
  options.mode = mode;
  options.sync = true;
  return base::WriteFileAtomic(path, bytes, options);
}

}  // namespace tarvio::web
