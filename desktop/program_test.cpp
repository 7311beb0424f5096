// The built Tarvio program, run as the installer and a user run it.

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/state_lock.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "testing/serverproc/serverproc.h"
#include "testing/xvfb/xvfb.h"

namespace tarvio::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("program-test-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A user's environment without a display, pointing at the test's folders.
  std::vector<std::string> Env(const std::string& server, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (dir_ / "home").string(),
        "XDG_DATA_HOME=" + (dir_ / "data").string(),
        "TARVIO_ROOT=" + (dir_ / "root").string(),
        "TARVIO_DESKTOP_STATE_DIR=" + (dir_ / "state").string(),
        "TARVIO_SERVER_EXE=" + server,
        "FAKE_BACKEND_RECORD=" + (dir_ / "record").string(),
        "MESA_SHADER_CACHE_DISABLE=true",
    };
    for (const auto& entry : extra) {
      auto eq = entry.find('=');
      base::SetEnv(env, entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
  }

  base::Result<base::RunResult> RunTarvio(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), TARVIO_DESKTOP_BINARY);
    return base::RunProcess(base::Context::WithTimeout(base::Context::Background(), 60s),
                            base::Command{.argv = std::move(args), .env = std::move(env)});
  }

  fs::path dir_;
};

TEST_F(ProgramTest, ASecondCopyOnTheSameStateFolderStartsNoServer) {
  fs::create_directories(dir_ / "state");
  auto held = acquireStateLock((dir_ / "state" / ".desktop.lock").string());
  ASSERT_TRUE(held);
  auto result = RunTarvio({}, Env(TARVIO_FAKE_BACKEND));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.code, 1);
  EXPECT_NE(result->err.find("启动失败：桌面应用已在使用此数据目录，或无法获取锁: "), std::string::npos) << result->err;
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

TEST_F(ProgramTest, MaintenanceFlagsNeedNoWindowLockOrServer) {
  auto registration = dir_ / "data" / "com.tarvio.desktop" / "notification-shortcut";
  auto env = Env(TARVIO_FAKE_BACKEND, {"TARVIO_ROOT=relative"});
  auto registered = RunTarvio({"--velk-register-toast=/menu/Tarvio"}, env);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->status.code, 0) << registered->err;
  EXPECT_EQ(*base::ReadFile(registration), "/menu/Tarvio\n");
  auto removed = RunTarvio({"-velk-unregister-toast"}, env);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status.code, 0) << removed->err;
  EXPECT_FALSE(fs::exists(registration));
  EXPECT_FALSE(fs::exists(dir_ / "state"));
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

TEST_F(ProgramTest, StartFailuresEndWithOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"TARVIO_ROOT=rel"}, "启动失败：TARVIO_ROOT 必须是绝对路径"},
      {{"TARVIO_SERVER_EXE=bin/server"}, "启动失败：后端程序的路径必须是绝对路径：bin/server"},
      {{"TARVIO_DESKTOP_STATE_DIR=state"}, "启动失败：TARVIO_DESKTOP_STATE_DIR 必须是绝对路径"},
      // The server came up, then the window could not open: it is stopped.
      {{}, "启动失败：cannot open display (DISPLAY is not set)"},
  };
  for (const auto& c : cases) {
    auto result = RunTarvio({}, Env(TARVIO_FAKE_BACKEND, c.env));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.code, 1) << c.line;
    EXPECT_NE(result->err.find(c.line + "\n"), std::string::npos) << result->err;
  }
  // The last case's lock went with the program.
  EXPECT_TRUE(acquireStateLock((dir_ / "state" / ".desktop.lock").string()));
}

TEST_F(ProgramTest, TheWindowRunsTheRealServerUntilASignal) {
  auto x = xvfb::Server::Start();
  ASSERT_TRUE(x) << x.error().message();
  auto env = Env(TARVIO_SERVER_BINARY, {"DISPLAY=" + (*x)->display()});
  auto tarvio = serverproc::Process::Start(base::Command{.argv = {TARVIO_DESKTOP_BINARY}, .env = env});
  ASSERT_TRUE(tarvio) << tarvio.error().message();
  ASSERT_TRUE((*tarvio)->WaitForLine("桌面控制台已就绪", 60s)) << "not ready within 60 s:\n" << (*tarvio)->Log();
  // A second copy on the same folder is refused while this one runs.
  auto second = RunTarvio({}, env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_NE(second->err.find("桌面应用已在使用此数据目录"), std::string::npos) << second->err;

  auto status = (*tarvio)->Stop(30s, serverproc::Process::Signalled::kProgramAlone);
  ASSERT_TRUE(status) << status.error().message();
  std::string log = (*tarvio)->Log();
  EXPECT_EQ(status->code, 0) << log;
  // The server heard the stop request before the program ended.
  EXPECT_NE(log.find("桌面壳请求关闭本地后端"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvio::desktop
