/*
 * Runs Start and Stop against real child processes: the actual server once, and otherwise a fake
 * backend whose --behaviour argument selects how it misbehaves. The tests follow a child's life
 * from command line and environment through readiness to its end, by itself or by the kill.
 * Expected error texts are compared literally where they tell one way of failing from another.
 */
#include "desktop/internal/backend/process.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"

namespace tarvio::backend {
namespace {

namespace fs = std::filesystem;

// Six random bytes give a 12-digit hex suffix, so runs side by side do not share a folder.
fs::path TempDir(std::string_view prefix) {
  auto dir = fs::temp_directory_path() / (std::string(prefix) + base::HexEncode(*base::RandomBytes(6)));
  fs::create_directories(dir);
  return dir;
}

base::ContextPtr Within(base::Duration limit) { return base::Context::WithTimeout(base::Context::Background(), limit); }

// PATH goes after the extra entries, and Start appends its own two after that; the record test
// depends on this order.
std::vector<std::string> FakeEnv(std::vector<std::string> extra = {}) {
  extra.push_back("PATH=/usr/bin:/bin");
  return extra;
}

// Signal 0 delivers nothing and only checks that the process exists. An unreaped child still
// exists, so this also shows that the waiter has collected it.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(BackendTest, TheRealServerIsReadyAndStopsAtTheEndOfItsInput) {
  auto root = TempDir("backend-root-");
  auto state = TempDir("backend-state-");
  auto process = Start(Within(60s), TARVIO_SERVER_BINARY,
                       {"--mode=embedded", "--root-dir=" + root.string(), "--state-dir=" + state.string()},
                       FakeEnv());
  ASSERT_TRUE(process) << process.error().message();
  EXPECT_EQ((*process)->URL(), "http://127.0.0.1:" + std::to_string((*process)->Port()));
  EXPECT_FALSE((*process)->Done().Raised());
  (*process)->Stop();
  EXPECT_TRUE((*process)->Done().Raised());
  // It ended by itself, cleanly, not by the kill after the limit.
  EXPECT_TRUE((*process)->Err()) << (*process)->Err().error().message();
  fs::remove_all(root);
  fs::remove_all(state);
}

// The fake backend writes its arguments, a "--" line and its environment to the record file. The
// two descriptor flags must follow the caller's arguments, and the port and parent entries must
// close the environment.
TEST(BackendTest, TheChildGetsThePortTheParentAndNoHandles) {
  auto dir = TempDir("backend-record-");
  auto record = dir / "record";
  auto process = Start(Within(20s), TARVIO_FAKE_BACKEND, {"--mode=embedded", "--root-dir=/r"},
                       FakeEnv({"FAKE_BACKEND_RECORD=" + record.string()}));
  ASSERT_TRUE(process) << process.error().message();
  auto text = base::ReadFile(record);
  ASSERT_TRUE(text);
  std::string port = std::to_string((*process)->Port());
  EXPECT_NE(text->find("\n--mode=embedded\n--root-dir=/r\n--listener-fd=-1\n--lock-fd=-1\n--\n"), std::string::npos)
      << *text;
  EXPECT_TRUE(text->ends_with("PATH=/usr/bin:/bin\nSELVANE_WEB_PORT=" + port + "\nTARVIO_PARENT_PID=" +
                              std::to_string(::getpid()) + "\n"))
      << *text;
  fs::remove_all(dir);
}

TEST(BackendTest, NoDescriptorFlagsOutsideEmbeddedMode) {
  base::Command command{.argv = {"server", "--mode=server"}};
  prepareCommand(command);
  EXPECT_EQ(command.argv, (std::vector<std::string>{"server", "--mode=server"}));
  command.argv = {"server", "--mode=embeddedx"};
  prepareCommand(command);
  // Two arguments plus two flags: the mode is matched by prefix, so "embeddedx" gets them as well.
  EXPECT_EQ(command.argv.size(), 4u);
}

// A wrong answer is not a failure in itself: probing goes on until the 1.5 s context ends, so all
// three behaviours give the same deadline error.
TEST(BackendTest, AServerThatNeverAnswersRightIsNotReadyAndIsStopped) {
  for (std::string behaviour : {"not-ok", "other-service", "silent"}) {
    auto process = Start(Within(1500ms), TARVIO_FAKE_BACKEND, {"--behaviour=" + behaviour}, FakeEnv());
    ASSERT_FALSE(process) << behaviour;
    EXPECT_EQ(process.error().message(), "等待后端就绪: context deadline exceeded") << behaviour;
    EXPECT_TRUE(process.error().Is(base::ErrorKind::kDeadlineExceeded));
  }
}

TEST(BackendTest, AServerThatExitsEarlyEndsTheWaitAtOnce) {
  // Far longer than the test may take: only the exit can end the wait.
  auto ctx = Within(120s);
  auto process = Start(ctx, TARVIO_FAKE_BACKEND, {"--behaviour=exit-3"}, FakeEnv());
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().message(), "后端在就绪前退出: exit status 3");
  // The context is still open, which proves that the exit and not the deadline ended the wait.
  EXPECT_FALSE(ctx->Done());
}

TEST(BackendTest, AServerThatIgnoresTheEndOfItsInputIsKilledAfterTheLimit) {
  // A stop limit of 300 ms in place of the default 10 s keeps the test short.
  auto process = Start(Within(20s), TARVIO_FAKE_BACKEND, {"--behaviour=ignore-eof"}, FakeEnv(), 300ms);
  ASSERT_TRUE(process) << process.error().message();
  pid_t pid = (*process)->Pid();
  // Both ends of the program may stop it at once: one body runs, and
  // neither caller returns before the child is gone.
  std::thread other([&] {
    (*process)->Stop();
    EXPECT_TRUE((*process)->Done().Raised());
  });
  (*process)->Stop();
  // Joined before the remaining checks, since the other thread uses process by reference.
  other.join();
  EXPECT_TRUE((*process)->Done().Raised());
  // This text shows that the kill ended the child, not the closed input.
  EXPECT_EQ((*process)->Err().error().message(), "signal: killed");
  EXPECT_TRUE(Gone(pid));
}

TEST(BackendTest, AProgramThatCannotStartIsAStartError) {
  auto process = Start(Within(5s), "/nonexistent/tarvio-server", {}, FakeEnv());
  ASSERT_FALSE(process);
  // The prefix places the failure at the spawn: the port was already reserved and no probe had
  // run.
  EXPECT_TRUE(process.error().message().starts_with("启动后端: ")) << process.error().message();
}

}  // namespace
}  // namespace tarvio::backend
