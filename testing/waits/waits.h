#pragma once
// Polling with a limit, so that a test whose awaited state never comes fails
// instead of hanging.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace tarvio::waits {

inline constexpr std::chrono::milliseconds kDefaultLimit = std::chrono::seconds(20);

// True as soon as done() holds; false once limit passed without it.
template <class Done>
bool Eventually(Done&& done, std::chrono::milliseconds limit = kDefaultLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The descriptors the test program has open, for checks that a resource
// gives its own back.
inline size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Ends the whole test program when its owner lives longer than `limit`. A
// call that never returns (a wait on a clock nobody advances, a future whose
// destructor waits for it) would otherwise hang until the runner's own limit.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stderr, "%s: still running after %lld ms, stopped\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::_Exit(1);
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the members it reads exist
};

}  // namespace tarvio::waits
