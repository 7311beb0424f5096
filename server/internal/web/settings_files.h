#pragma once
// Settings files the routes keep, written whole.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "server/internal/base/error.h"

namespace tarvio::web {

// Replaces a settings file whole: a temporary ".tarvio-write-*" file in the
// same folder, the mode, the bytes, flushed, renamed over the target.
base::Status WriteAtomicFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace tarvio::web
