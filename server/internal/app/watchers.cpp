/*
 * Turns outside events (a stop signal, the end of an input descriptor, the end of a process) into
 * a cancel of one shared stop context. Each watcher's constructor starts a thread with the stop
 * signals blocked, and that thread sits in one blocking wait. The destructor first breaks the wait
 * and then joins, so the thread cannot outlive the members it uses. An eventfd breaks the input
 * and parent waits, while the signal wait is broken by a signal sent to its thread.
 */
#include "server/internal/app/watchers.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "server/internal/app/parent_process.h"
#include "server/internal/base/log.h"

namespace tarvio::app {
namespace {

using namespace std::chrono_literals;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Threads start with the stop signals blocked whatever the caller's mask.
template <class Fn>
std::thread StartMasked(Fn fn) {
  // A thread inherits its creator's mask, so the mask is changed around the construction and then
  // put back. Blocking inside the new thread would leave a moment in which a signal could still
  // hit it.
  sigset_t set = StopSignals(), old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread t(std::move(fn));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Wake() {
  uint64_t one = 1;
  // The count stays in the eventfd, so a wake that comes before the wait begins is not lost.
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

SignalWatcher::SignalWatcher(base::ContextPtr stop) : stop_(std::move(stop)) {
  // Blocked in the thread, so the wake-up signal of the destructor can never
  // take the default action.
  thread_ = StartMasked([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  // Set before the signal is sent, so Watch returns without logging or cancelling once it wakes.
  closing_ = true;
  // A signal sent to the watcher's own thread ends its wait.
  if (!fired_) pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::Watch() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  fired_ = true;
  if (closing_) return;
  base::Logf("收到信号 {}，关闭本地后端", sig == SIGINT ? "SIGINT" : "SIGTERM");
  stop_->Cancel();
}

InputWatcher::InputWatcher(base::ContextPtr stop, int fd) : stop_(std::move(stop)), fd_(fd) {
  thread_ = StartMasked([this] { Watch(); });
}

InputWatcher::~InputWatcher() {
  wake_.Wake();
  thread_.join();
}

void InputWatcher::Watch() {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{.fd = fd_, .events = POLLIN, .revents = 0}, {.fd = wake_.fd(), .events = POLLIN, .revents = 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the input: when both are ready, the destruction wins and no stop is requested.
    if (n > 0 && p[1].revents != 0) return;  // the server is closing
    // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and the loop ends.
    if (n > 0 && (p[0].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
    }
    break;  // end of input, a read error or an unusable descriptor
  }
  if (stop_->Done()) return;
  base::LogLine("桌面壳请求关闭本地后端");
  stop_->Cancel();
}

ParentWatcher::ParentWatcher(base::ContextPtr stop, int64_t pid) : stop_(std::move(stop)), pid_(pid) {
  thread_ = StartMasked([this] { Watch(); });
}

ParentWatcher::~ParentWatcher() {
  closing_ = true;
  wake_.Wake();
  thread_.join();
}

void ParentWatcher::Watch() {
  auto parent = ParentProcess::Open(pid_);
  if (!parent) {
    base::LogLine("桌面父进程不可用，关闭本地后端");
    stop_->Cancel();
    return;
  }
  while (!stop_->Done() && !closing_) {
    // The wake descriptor does not react to the stop context, so the slice limits how long its end
    // goes unnoticed to about a second.
    auto result = parent->Wait(1000ms, wake_.fd());
    switch (result.kind) {
      case ParentProcess::WaitResult::kTimedOut:
        continue;
      case ParentProcess::WaitResult::kExited:
      case ParentProcess::WaitResult::kFailed:
        base::LogLine("桌面父进程已退出，关闭本地后端");
        stop_->Cancel();
        return;
      case ParentProcess::WaitResult::kOdd:
        base::Logf("等待桌面父进程时遇到异常结果 {}，关闭本地后端", result.code);
        stop_->Cancel();
        return;
    }
  }
}

}  // namespace tarvio::app
