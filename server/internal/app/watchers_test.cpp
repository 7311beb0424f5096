/*
 * Runs the input and parent watchers against real pipes and processes and checks the stop context
 * and the captured log. Each watcher lives in an inner scope, so its thread is joined before the
 * log is read or the time is taken.
 */
#include "server/internal/app/watchers.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "server/internal/base/process.h"

namespace tarvio::app {
namespace {

using namespace std::chrono_literals;

bool StopsWithin(const base::ContextPtr& stop, base::Duration limit) {
  // The deadline derives from stop, so the wait ends at whichever comes first. The answer is read
  // from stop, because the deadline is also done after a mere timeout.
  auto deadline = base::Context::WithTimeout(stop, limit);
  deadline->Wait();
  return stop->Done();
}

TEST(WatchersTest, EndOfInputRequestsTheStopOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto stop = base::Context::WithCancel(base::Context::Background());
  testing::internal::CaptureStderr();
  {
    InputWatcher watcher(stop, fds[0]);
    // These 8 bytes must be read and dropped without counting as the end.
    ASSERT_EQ(::write(fds[1], "ignored\n", 8), 8);
    EXPECT_FALSE(StopsWithin(stop, 100ms)) << "input that goes on is no stop request";
    ::close(fds[1]);
    EXPECT_TRUE(StopsWithin(stop, 5s));
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("桌面壳请求关闭本地后端"), std::string::npos) << log;
  ::close(fds[0]);

  // After another stop request the end of input says nothing; a watcher
  // still waiting is released by its destruction.
  ASSERT_EQ(::pipe(fds), 0);
  auto stopped = base::Context::WithCancel(base::Context::Background());
  stopped->Cancel();
  testing::internal::CaptureStderr();
  {
    InputWatcher watcher(stopped, fds[0]);
  }
  ::close(fds[1]);
  ::close(fds[0]);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WatchersTest, ParentProcessEndOrAbsenceRequestsTheStop) {
  // Sleeps longer than both limits below, so its end within the test comes from Kill.
  auto sleeper = base::Child::Start(base::Command{.argv = {"sleep", "30"}}, {.pipe_stdin = false});
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  auto stop = base::Context::WithCancel(base::Context::Background());
  testing::internal::CaptureStderr();
  {
    ParentWatcher watcher(stop, (*sleeper)->pid());
    EXPECT_FALSE(StopsWithin(stop, 200ms));
    (*sleeper)->Kill();
    EXPECT_TRUE(StopsWithin(stop, 5s));
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("桌面父进程已退出，关闭本地后端"), std::string::npos) << log;
  (void)(*sleeper)->Wait(base::Context::Background());

  // The id of a process that is gone by now.
  pid_t gone = (*sleeper)->pid();
  // The Wait above has reaped the child; until then a killed process keeps its id as a zombie.
  auto stop2 = base::Context::WithCancel(base::Context::Background());
  testing::internal::CaptureStderr();
  {
    ParentWatcher watcher(stop2, gone);
    EXPECT_TRUE(StopsWithin(stop2, 5s));
  }
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("桌面父进程不可用，关闭本地后端"), std::string::npos) << log;
}

TEST(WatchersTest, ParentWatcherEndsPromptlyWhenTheServerCloses) {
  auto stop = base::Context::WithCancel(base::Context::Background());
  auto started = std::chrono::steady_clock::now();
  {
    // The test's own process outlives the watcher, so only the destructor can end this wait. The
    // 50 ms let the thread get into its one-second slice first.
    ParentWatcher watcher(stop, ::getpid());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms) << "waited out its one-second slice";
  EXPECT_FALSE(stop->Done());
}

}  // namespace
}  // namespace tarvio::app
