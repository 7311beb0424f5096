/*
 * Watches another process until it ends, through a pidfd or, without one, by probing its id. Open
 * settles which way is used and stores -1 as the descriptor for probing; Wait branches on that
 * value. The object owns the pidfd, and a move hands it over.
 */
#include "server/internal/app/parent_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvio::app {
namespace {

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfds are close-on-exec from the start.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// EPERM still proves that the process exists; it only may not be signalled.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

base::Result<ParentProcess> ParentProcess::Open(int64_t pid) {
  // Zero and negative ids mean process groups to kill(), and the second test catches values that
  // pid_t cannot hold.
  if (pid <= 0 || pid != static_cast<pid_t>(pid)) {
    return base::Fail(base::ErrorKind::kInvalidInput, "invalid process id " + std::to_string(pid));
  }
  int fd = OpenPidfd(static_cast<pid_t>(pid));
  if (fd >= 0) return ParentProcess(static_cast<pid_t>(pid), fd);
  int err = errno;
  // Only a missing or forbidden pidfd call falls back to probing; ESRCH, for one, means there is
  // nothing to watch.
  if ((err == ENOSYS || err == EPERM) && Alive(static_cast<pid_t>(pid))) {
    return ParentProcess(static_cast<pid_t>(pid), -1);
  }
  return base::Fail(base::ErrorKind::kNotFound, "open process " + std::to_string(pid) + ": " + std::strerror(err));
}

ParentProcess::ParentProcess(ParentProcess&& other) noexcept { *this = std::move(other); }

ParentProcess& ParentProcess::operator=(ParentProcess&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = std::exchange(other.pid_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ParentProcess::~ParentProcess() { Close(); }

void ParentProcess::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ParentProcess::WaitResult ParentProcess::Wait(std::chrono::milliseconds limit, int wake_fd) {
  // poll skips negative descriptors, so the default wake_fd of -1 simply never wakes it.
  pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_fd, .events = POLLIN, .revents = 0}};
  if (fd_ < 0) {
    // Probing by id: a reused id would go unnoticed, which pidfds avoid.
    if (!Alive(pid_)) return {WaitResult::kExited};
    ::poll(&p[1], 1, static_cast<int>(limit.count()));
    return {Alive(pid_) ? WaitResult::kTimedOut : WaitResult::kExited};
  }
  int n = ::poll(p, 2, static_cast<int>(limit.count()));
  if (n < 0) return {errno == EINTR ? WaitResult::kTimedOut : WaitResult::kFailed};
  // A pidfd turns readable when its process ends. Testing it first lets an exit win over a wake-up
  // that arrives together with it.
  if (p[0].revents & POLLIN) return {WaitResult::kExited};
  if (p[0].revents != 0) return {WaitResult::kOdd, p[0].revents};
  return {WaitResult::kTimedOut};
}

}  // namespace tarvio::app
