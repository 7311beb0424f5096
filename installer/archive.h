#pragma once
// Extraction of the payload into the installation folder, and removal of an
// installation. Both stay inside the folder (a confined root) and touch only
// the manifest's files and folders.

#include <cstdint>
#include <functional>
#include <string>

#include "installer/manifest.h"
#include "installer/payload.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

// (bytes done, bytes in total), both uncompressed.
using Progress = std::function<void(int64_t done, int64_t total)>;

// Checks that the archive holds exactly the manifest's files and the
// uninstaller, then writes each through a temporary file renamed into place.
// On failure the files already placed stay.
base::Status Extract(const std::string& dir, int fd, const Section& archive, const Progress& progress,
                     const Manifest& manifest);
inline base::Status Extract(const std::string& dir, const Payload& payload, const Progress& progress,
                            const Manifest& manifest) {
  return Extract(dir, payload.fd(), payload.section(), progress, manifest);
}

// Removes the manifest's files (and the uninstaller unless kept), then its
// folders that became empty, then the folder itself when empty. A missing
// folder is no error; the first failure is returned after all the rest.
base::Status RemoveFiles(const std::string& dir, bool keep_uninstaller, const Manifest& manifest);

}  // namespace tarvio::installer
