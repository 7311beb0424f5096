#pragma once
// Interrupt and terminate signals as a readable descriptor. Handlers, not a
// blocked mask: the threads GTK and WebKit start need no special set-up, and
// the programs they start get default dispositions back at exec.

#include <atomic>
#include <csignal>

namespace tarvio::desktop {

class SignalQueue {
 public:
  // Subscribes SIGINT and SIGTERM. One queue per process.
  SignalQueue();
  // Unsubscribes if still subscribed.
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Readable once a signal came; holds one signal, later ones are dropped.
  int fd() const { return read_fd_; }
  // Puts the previous handlers back; fd stays valid.
  void Unsubscribe();

 private:
  int read_fd_ = -1;
  bool subscribed_ = false;
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

}  // namespace tarvio::desktop
