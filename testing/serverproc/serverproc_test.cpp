/*
 * Checks the process wrapper against small /bin/sh scripts: one logs a ready line, one never does,
 * one ignores SIGTERM, and others read their input. They log to stderr because that is the stream
 * kept as lines. Where a stop is tested, the script ends in a long sleep or an endless loop, so it
 * is still running when the signal comes.
 */
#include "testing/serverproc/serverproc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

namespace tarvio::serverproc {
namespace {

using namespace std::chrono_literals;

base::Command Shell(const std::string& script) { return base::Command{.argv = {"/bin/sh", "-c", script}}; }

TEST(ServerProcTest, FindsTheReadyAddressAndLinesBeforeAndAfterTheWait) {
  // exec lets sleep take over the shell's pid, so the status checked below is that of sleep ended
  // by the signal. The 0.2 s pause puts "later line" after the ready line.
  auto server = Process::StartServer(
      Shell("echo 'starting' >&2; echo '2026/01/01 后端已就绪 mode=embedded addr=127.0.0.1:4321 state=/s' >&2;"
            "sleep 0.2; echo 'later line' >&2; exec sleep 30"));
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->address(), "127.0.0.1:4321");
  EXPECT_EQ((*server)->WaitForLine("^start", 5s), "starting");
  EXPECT_EQ((*server)->WaitForLine("later", 5s), "later line");
  EXPECT_EQ((*server)->WaitForLine("never", 50ms), std::nullopt);
  EXPECT_TRUE((*server)->Log().starts_with("starting\n2026/01/01 后端已就绪")) << (*server)->Log();
  auto status = (*server)->Stop();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ServerProcTest, AServerWithoutItsReadyLineFailsWithItsLog) {
  auto server = Process::StartServer(Shell("echo 'port in use' >&2; exec sleep 30"), 300ms);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().message().find("no ready line within 0.3 s"), std::string::npos) << server.error().message();
  EXPECT_NE(server.error().message().find("port in use"), std::string::npos) << server.error().message();
}

TEST(ServerProcTest, AProgramThatIgnoresTheStopIsKilledAfterTheLimit) {
  // "ready" is echoed after the trap is set. Without waiting for it, SIGTERM could arrive first
  // and end the shell, and Stop would succeed.
  auto process = Process::Start(Shell("trap '' TERM; echo ready >&2; while :; do sleep 0.05; done"));
  ASSERT_TRUE(process) << process.error().message();
  ASSERT_TRUE((*process)->WaitForLine("ready", 5s));
  auto stopped = (*process)->Stop(300ms);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("killed"), std::string::npos) << stopped.error().message();
  EXPECT_TRUE((*process)->child().TryWait()) << "the group is still running";
}

// Opened and closed several times: the pipe and the group go each time.
TEST(ServerProcTest, AProgramReadsItsPipedInputAndEndsAtItsEnd) {
  // The iterator's own descriptor is in both counts, so it cancels out in the comparison.
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  auto before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    auto process = Process::Start(Shell("read line; echo \"got $line\" >&2; cat >/dev/null; echo done >&2"),
                                  Input::kPipe);
    ASSERT_TRUE(process) << process.error().message();
    ASSERT_TRUE((*process)->child().Write("hello\n"));
    EXPECT_EQ((*process)->WaitForLine("^got", 5s), "got hello");
    // cat holds the script open until its input ends, so "done" cannot come before CloseStdin.
    EXPECT_FALSE((*process)->WaitForLine("done", 100ms)) << "ended before its input did";
    (*process)->child().CloseStdin();
    auto status = (*process)->Wait(5s);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->Success()) << status->Describe();
    EXPECT_EQ((*process)->WaitForLine("done", 5s), "done");
    // Wait has already stored the exit status, so Stop returns it and sends no signal.
    EXPECT_TRUE((*process)->Stop()) << "the status of its own end";
  }
  EXPECT_EQ(open_descriptors(), before);

  // The default input is /dev/null, where read fails at once and the branch after || logs.
  auto silent = Process::Start(Shell("read line || echo 'no input' >&2"));
  ASSERT_TRUE(silent);
  EXPECT_TRUE((*silent)->Wait(5s));
  EXPECT_EQ((*silent)->WaitForLine("no input", 5s), "no input");
}

}  // namespace
}  // namespace tarvio::serverproc
