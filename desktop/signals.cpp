#include "desktop/signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarvio::desktop {
namespace {

int g_write_fd = -1;
std::atomic<bool> g_pending{false};

void OnSignal(int) {
  if (g_pending.exchange(true)) return;
  char one = 1;
  [[maybe_unused]] auto n = ::write(g_write_fd, &one, 1);
}

}  // namespace

SignalQueue::SignalQueue() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  g_write_fd = fds[1];
  g_pending = false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  subscribed_ = true;
}

void SignalQueue::Unsubscribe() {
  if (!subscribed_) return;
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  subscribed_ = false;
}

SignalQueue::~SignalQueue() {
  Unsubscribe();
  if (read_fd_ >= 0) ::close(read_fd_);
  if (g_write_fd >= 0) ::close(g_write_fd);
  g_write_fd = -1;
}

}  // namespace tarvio::desktop
