#pragma once
// One desktop program per state folder: an exclusive lock on byte 0 of
// ".desktop.lock" there, held for the program's life. The lock belongs to
// the open file (not the process), so a second lock fails even from the
// same process, and it goes when the process ends however it ends.

#include <memory>
#include <string>

#include "server/internal/base/error.h"

namespace tarvio::desktop {

inline constexpr std::string_view kLockFileName = ".desktop.lock";

class StateLock {
 public:
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  int fd() const { return fd_; }
  // Unlocks and closes; idempotent, and done by the destructor too.
  void Release();

 private:
  friend base::Result<std::unique_ptr<StateLock>> acquireStateLock(const std::string& path);
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

// Opens (creating it, mode 0600) and locks the lock file; fails at once when
// another holder has it. Nothing is ever written to the file.
base::Result<std::unique_ptr<StateLock>> acquireStateLock(const std::string& path);

}  // namespace tarvio::desktop
