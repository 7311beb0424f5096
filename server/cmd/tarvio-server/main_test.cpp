#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "server/internal/base/context.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Command ServerCommand(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), TARVIO_SERVER_BINARY);
  env.push_back("PATH=/usr/bin:/bin");
  return base::Command{.argv = std::move(args), .env = std::move(env)};
}

TEST(TarvioServerTest, BadStartExitsOneWithTheReasonInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string reason;
  } cases[] = {
      {{"--port=65536"}, {}, "监听端口超出范围：65536"},
      {{"--mode=Server"}, {}, "未知运行模式 \"Server\"；可选 server 或 embedded"},
      {{"extra"}, {}, "不支持的位置参数：[extra]"},
      {{"--port=8080"}, {"SELVANE_WEB_PORT=abc"}, "环境变量 SELVANE_WEB_PORT 不是整数：\"abc\""},
      {{"-h"}, {}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    auto result = base::RunProcess(ctx, ServerCommand(c.args, c.env));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status.code, 1) << c.reason;
    EXPECT_EQ(result->out, "");
    EXPECT_NE(result->err.find("后端启动或运行失败：" + c.reason), std::string::npos) << result->err;
    EXPECT_EQ(std::count(result->err.begin(), result->err.end(), '\n'), 1) << result->err;
  }
}

TEST(TarvioServerTest, CreatesTheStateFolderAndStopsOnASignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    fs::path root = fs::temp_directory_path() / ("tarvio-server-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(root);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    base::ChildOptions options;
    options.pipe_stdin = false;
    options.on_stderr_line = [&](std::string_view line) {
      if (line.find("后端已就绪") == std::string_view::npos) return;
      std::lock_guard lock(mu);
      ready = true;
      cv.notify_all();
    };
    auto child = base::Child::Start(ServerCommand({}, {"SELVANE_ROOT=" + root.string()}), options);
    ASSERT_TRUE(child) << child.error().message();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return ready; })) << (*child)->StderrTail();
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / "state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE((*child)->TryWait()) << "exited before the signal";

    ASSERT_EQ(::kill((*child)->pid(), sig), 0);
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    auto status = (*child)->Wait(ctx);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << (*child)->StderrTail();
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace tarvio
