/*
 * Turns a signal into a byte in a pipe, so that the last act runs on an ordinary thread instead of
 * inside a signal handler. The constructor installs the handlers and starts the watcher, which
 * waits for either that byte or the destructor's stop event. The pipe's write end is a
 * process-wide variable, so only one Interrupts may live at a time.
 */
#include "installer/interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <csignal>

namespace tarvio::installer {
namespace {

constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP};

int g_signal_write = -1;
struct sigaction g_previous[kSignals.size()];

// Does nothing but write(), which is allowed in a signal handler; the pipe is non-blocking, so a
// full one cannot hang the interrupted thread.
void OnSignal(int sig) {
  unsigned char number = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_signal_write, &number, 1);
}

}  // namespace

Interrupts::Interrupts(std::function<void()> last_act) : last_act_(std::move(last_act)) {
  int fds[2];
  // On failure the object stays inert: no handler is changed, and the destructor sees no thread to
  // join.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    ::close(fds[0]), ::close(fds[1]);
    return;
  }
  g_signal_write = fds[1];
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  watcher_ = std::thread([this, read_fd = fds[0]] { watch(read_fd); });
}

void Interrupts::watch(int read_fd) {
  pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  unsigned char sig = 0;
  // A stop event wins over a signal that arrived with it, so the last act does not run once
  // destruction has begun.
  if (fds[1].revents == 0 && ::read(read_fd, &sig, 1) == 1) {
    last_act_();
    ::_exit(128 + sig);
  }
  ::close(read_fd);
}

Interrupts::~Interrupts() {
  if (!watcher_.joinable()) return;
  // Handlers go back first, then the watcher is stopped and joined, and only then are the
  // descriptors it uses closed.
  for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  watcher_.join();
  ::close(stop_fd_);
  ::close(g_signal_write);
  g_signal_write = -1;
}

IgnoredInterrupt::IgnoredInterrupt() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &previous_);
}

IgnoredInterrupt::~IgnoredInterrupt() { ::sigaction(SIGINT, &previous_, nullptr); }

}  // namespace tarvio::installer
