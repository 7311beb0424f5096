/*
 * Checks both ends of a Watchdog's life: one that outlives its limit ends the program with code 1
 * and a message, and one destroyed in time has joined its thread, judged by counting the entries
 * of /proc/self/task.
 */
#include "testing/waits/waits.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace tarvio::waits {
namespace {

using namespace std::chrono_literals;

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WatchdogTest, EndsAProgramThatOutlivesItsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Watchdog dog(50ms, "stuck");
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(1), "stuck: still running after 50 ms");
}

TEST(WatchdogTest, AnOwnerWithinItsLimitGivesBackItsThread) {
  size_t before = Threads();
  for (int i = 0; i < 5; ++i) {
    Watchdog dog(10s, "quick");
    // The count is back to one extra in each round, so a thread left by an earlier round fails
    // here too.
    EXPECT_EQ(Threads(), before + 1);
  }
  EXPECT_EQ(Threads(), before);
}

}  // namespace
}  // namespace tarvio::waits
