#include <csignal>

#include "server/internal/base/log.h"

// Placeholder entry until configuration and services are wired in.
int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tarvio::base::LogLine("tarvio-server ready");
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
