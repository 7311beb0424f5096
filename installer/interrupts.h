#pragma once
// The uninstaller's temporary copy must not outlive its run, also when the
// user presses Ctrl-C at a question, closes the terminal or the copy is
// told to end: while an Interrupts lives, SIGINT, SIGTERM and SIGHUP run its
// last act on a thread of its own and then end the process with 128 + the
// signal's number.

#include <csignal>
#include <functional>
#include <thread>

namespace tarvio::installer {

class Interrupts {
 public:
  explicit Interrupts(std::function<void()> last_act);
  // Puts the previous handlers back; a signal from then on acts as before.
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
  void watch(int read_fd);

  std::function<void()> last_act_;
  int stop_fd_ = -1;
  std::thread watcher_;
};

// Ignores SIGINT while it lives: the terminal's Ctrl-C goes to the waiting
// uninstaller and its copy alike, and only the copy can clean up after
// itself, which the waiter must outlive.
class IgnoredInterrupt {
 public:
  IgnoredInterrupt();
  ~IgnoredInterrupt();
  IgnoredInterrupt(const IgnoredInterrupt&) = delete;
  IgnoredInterrupt& operator=(const IgnoredInterrupt&) = delete;

 private:
  struct sigaction previous_ {};
};

}  // namespace tarvio::installer
