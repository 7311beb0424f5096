#pragma once
// Finding and closing the running copies of the installed product: only
// processes of this user whose program file is one of the manifest's own
// files in the installation folder (never the top-level uninstaller, never
// the caller). Each process is held by a pidfd while it is judged and
// killed, so an id reused by another program in between is never touched.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "installer/manifest.h"
#include "installer/pathnames.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

inline constexpr std::chrono::milliseconds kExitWait{5000};

// Whether the program file at image is one of the manifest's files in dir.
// A replaced file's " (deleted)" mark is ignored.
bool imageInDirectory(std::string_view image, std::string_view dir, const Manifest& manifest,
                      PathStyle style = kNativeStyle);

// The ids of this user's processes (the caller excepted) running a
// manifest program from dir, in /proc order.
base::Result<std::vector<pid_t>> installedProcesses(const std::string& dir, const Manifest& manifest);

// Kills each process that still runs such a program and waits for it to
// end; one gone meanwhile is skipped.
base::Status closeInstalledProcesses(const std::vector<pid_t>& pids, const std::string& dir,
                                     const Manifest& manifest);

}  // namespace tarvio::installer
