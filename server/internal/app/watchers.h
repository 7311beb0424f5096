#pragma once
// Who may request the server's stop: SIGINT and SIGTERM always; in embedded
// mode also the end of standard input (the desktop program closes its pipe)
// and the end of the desktop program's process. Each watcher runs on a
// thread of its own, only logs and cancels the stop context, and is joined
// when it goes out of scope.

#include <atomic>
#include <cstdint>
#include <thread>

#include "server/internal/base/context.h"

namespace tarvio::app {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started
// after it, so that only the signal watcher receives them. main calls it
// before anything else; child processes get the default mask back.
void BlockStopSignals();

// An eventfd that ends a watcher's wait when the watcher is destroyed.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Wake();

 private:
  int fd_ = -1;
};

// Cancels the stop context on the first SIGINT or SIGTERM.
class SignalWatcher {
 public:
  explicit SignalWatcher(base::ContextPtr stop);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  base::ContextPtr stop_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// watchShutdownInput: reads standard input (fd 0) to its end, discarding it.
class InputWatcher {
 public:
  explicit InputWatcher(base::ContextPtr stop, int fd = 0);
  ~InputWatcher();
  InputWatcher(const InputWatcher&) = delete;
  InputWatcher& operator=(const InputWatcher&) = delete;

 private:
  void Watch();

  base::ContextPtr stop_;
  int fd_;
  WakeFd wake_;
  std::thread thread_;
};

// watchParentProcess: waits for the process `pid` in slices of a second
// until it ends or the stop context does.
class ParentWatcher {
 public:
  ParentWatcher(base::ContextPtr stop, int64_t pid);
  ~ParentWatcher();
  ParentWatcher(const ParentWatcher&) = delete;
  ParentWatcher& operator=(const ParentWatcher&) = delete;

 private:
  void Watch();

  base::ContextPtr stop_;
  int64_t pid_;
  std::atomic<bool> closing_{false};
  WakeFd wake_;
  std::thread thread_;
};

}  // namespace tarvio::app
