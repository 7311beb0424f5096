#pragma once
// One installer run per product and user: open-file-description locks on
// "VELkInstaller-<32 hex digits>" in each of the user's private lock
// folders, taken without waiting and released by the holder's end, also
// when it dies.
//
// The folders are <runtime root>/<uid> when it is there and the user's
// private folder, and <temporary root>/tarvio-installer-<uid>, made when
// missing and used when it is the user's private folder. Both come from the
// uid alone: two runs started with different XDG_RUNTIME_DIR or TMPDIR
// still meet. A run needs the lock in at least one folder and none of its
// folders held by another run, so two runs meet wherever they share a
// folder (one started through su or cron may have no runtime folder), and
// a folder another user made in /tmp blocks no one who has a runtime folder.

#include <functional>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"

namespace tarvio::installer {

// Where the per-user lock folders are made and looked for.
struct LockRoots {
  std::string runtime = "/run/user";
  // Not the temporary folder of the environment, which differs between a
  // login's terminals and services.
  std::string temporary = "/tmp";
};

// "VELkInstaller-" and the first 16 bytes of the ID's SHA-256, in hex.
std::string lockName(std::string_view id);

class InstanceLock {
 public:
  explicit InstanceLock(LockRoots roots = {}) : roots_(std::move(roots)) {}

  // The release function, or "another installer for this app is running",
  // or, with no usable folder, why the temporary one cannot be used.
  base::Result<std::function<void()>> lock(std::string_view id) const;

  std::string runtimeFolder() const;
  std::string temporaryFolder() const;

 private:
  LockRoots roots_;
};

// The lock in the system's folders.
base::Result<std::function<void()>> lockInstallation(std::string_view id);

}  // namespace tarvio::installer
