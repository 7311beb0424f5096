#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "server/internal/base/context.h"
#include "server/internal/base/files.h"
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
    auto child = base::Child::Start(ServerCommand({"--port=0"}, {"SELVANE_ROOT=" + root.string()}), options);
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

// A runtime folder of its own for one test.
struct TempRoot {
  fs::path dir = fs::temp_directory_path() / ("tarvio-server-" + base::HexEncode(*base::RandomBytes(6)));
  TempRoot() { fs::create_directories(dir / "state"); }
  ~TempRoot() { fs::remove_all(dir); }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    more.insert(more.begin(), {"--port=0", "--root-dir=" + dir.string(), "--state-dir=" + (dir / "state").string()});
    return more;
  }
};

TEST(TarvioServerTest, EmbeddedModeStopsAtTheEndOfItsInput) {
  TempRoot root;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  base::RunOptions options;
  options.stdin_data = "";  // closed at once, as by a desktop program going away
  auto result = base::RunProcess(ctx, ServerCommand(root.Args({"--mode=embedded"}), {}), options);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->status.Success()) << result->status.Describe() << "\n" << result->err;
  EXPECT_NE(result->err.find("桌面壳请求关闭本地后端"), std::string::npos) << result->err;

  // Server mode ignores its input, the parent id and inherited descriptors.
  auto ctx2 = base::Context::WithTimeout(base::Context::Background(), 700ms);
  auto ignored = base::RunProcess(
      ctx2, ServerCommand(root.Args({"--listener-fd=0", "--lock-fd=0"}), {"TARVIO_PARENT_PID=999999999"}), options);
  ASSERT_FALSE(ignored) << "server mode stopped by itself:\n" << ignored->err;
}

TEST(TarvioServerTest, EmbeddedModeStopsWhenTheParentIsGone) {
  TempRoot root;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto probe = base::Child::Start(base::Command{.argv = {"true"}}, {.pipe_stdin = false});
  ASSERT_TRUE(probe);
  pid_t dead = (*probe)->pid();
  ASSERT_TRUE((*probe)->Wait(ctx));  // reaped: the id names no process now

  auto child = base::Child::Start(
      ServerCommand(root.Args({"--mode=embedded"}), {"TARVIO_PARENT_PID=" + std::to_string(dead)}));
  ASSERT_TRUE(child) << child.error().message();
  auto status = (*child)->Wait(ctx);  // its input stays open
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << (*child)->StderrTail();
  EXPECT_NE((*child)->StderrTail().find("桌面父进程不可用，关闭本地后端"), std::string::npos) << (*child)->StderrTail();
}

TEST(TarvioServerTest, PolicyFileDecidesTheStart) {
  struct Case {
    std::string file;
    bool starts;
    std::string reason;
  } cases[] = {
      {"null", true, ""},
      {R"({"users": [-1]})", false, "invalid policy: users must contain non-negative integers"},
      {"{\"users\": ", false, "读取应用策略："},
  };
  for (const auto& c : cases) {
    TempRoot root;
    std::ofstream(root.dir / "state" / "policy.json") << c.file;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    base::RunOptions options;
    options.stdin_data = "";
    auto result = base::RunProcess(ctx, ServerCommand(root.Args({"--mode=embedded"}), {}), options);
    ASSERT_TRUE(result) << result.error().message();
    if (c.starts) {
      EXPECT_TRUE(result->status.Success()) << c.file << "\n" << result->err;
      EXPECT_NE(result->err.find("后端已就绪 mode=embedded addr=127.0.0.1:"), std::string::npos) << result->err;
    } else {
      EXPECT_EQ(result->status.code, 1) << c.file << "\n" << result->err;
      EXPECT_NE(result->err.find("后端启动或运行失败：" + c.reason), std::string::npos) << result->err;
      EXPECT_EQ(result->err.find("后端已就绪"), std::string::npos) << result->err;
    }
    EXPECT_EQ(*base::ReadFile(root.dir / "state" / "policy.json"), c.file) << "the file is not written back";
  }
}

}  // namespace
}  // namespace tarvio
