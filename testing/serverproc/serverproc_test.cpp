#include "testing/serverproc/serverproc.h"

#include <gtest/gtest.h>

namespace tarvio::serverproc {
namespace {

using namespace std::chrono_literals;

base::Command Shell(const std::string& script) { return base::Command{.argv = {"/bin/sh", "-c", script}}; }

TEST(ServerProcTest, FindsTheReadyAddressAndLinesBeforeAndAfterTheWait) {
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
  auto process = Process::Start(Shell("trap '' TERM; echo ready >&2; while :; do sleep 0.05; done"));
  ASSERT_TRUE(process) << process.error().message();
  ASSERT_TRUE((*process)->WaitForLine("ready", 5s));
  auto stopped = (*process)->Stop(300ms);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("killed"), std::string::npos) << stopped.error().message();
  EXPECT_TRUE((*process)->child().TryWait()) << "the group is still running";
}

}  // namespace
}  // namespace tarvio::serverproc
