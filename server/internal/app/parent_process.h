#pragma once
// A small stand-in for waiting on another process by id, as the desktop
// program's child needs it: open the process with the right to wait only,
// then wait for its end in slices. On Linux this is a pidfd; where pidfds are
// missing, the id is probed with kill(pid, 0).

#include <chrono>
#include <cstdint>
#include <sys/types.h>

#include "server/internal/base/error.h"

namespace tarvio::app {

class ParentProcess {
 public:
  // kFailed: the wait itself failed. kOdd: an answer that is none of the
  // others; `code` carries it.
  struct WaitResult {
    enum Kind { kExited, kTimedOut, kFailed, kOdd } kind;
    int code = 0;
  };

  // Fails when no process has that id (or it cannot be watched).
  static base::Result<ParentProcess> Open(int64_t pid);

  ParentProcess(ParentProcess&& other) noexcept;
  ParentProcess& operator=(ParentProcess&& other) noexcept;
  ~ParentProcess();

  // Waits up to `limit` for the process to end; a readable `wake_fd` ends
  // the wait early as a time-out.
  WaitResult Wait(std::chrono::milliseconds limit, int wake_fd = -1);

 private:
  ParentProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  void Close();

  pid_t pid_ = 0;
  int fd_ = -1;  // the pidfd; -1 when probing by id
};

}  // namespace tarvio::app
