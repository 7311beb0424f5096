#pragma once
// Polling with a limit, so that a test whose awaited state never comes fails
// instead of hanging.

#include <chrono>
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

}  // namespace tarvio::waits
