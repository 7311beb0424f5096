#include "desktop/startup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/state_lock.h"
#include "server/internal/base/random.h"

namespace tarvio::desktop {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  auto dir = fs::temp_directory_path() / ("desktop-" + base::HexEncode(*base::RandomBytes(6)));
  fs::create_directories(dir);
  return dir;
}

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
}

ProgramPath At(std::string path) {
  return [path] { return base::Result<std::string>(path); };
}

TEST(StartupTest, RootCandidatesByPlatform) {
  EXPECT_EQ(appRootCandidates("/opt/T/Tarvio", "windows"),
            (std::vector<std::string>{"/opt/T/TarvioRuntime", "/opt/T/resources/TarvioRuntime"}));
  EXPECT_EQ(appRootCandidates("/A/Tarvio.app/Contents/MacOS/Tarvio", "darwin"),
            (std::vector<std::string>{"/A/Tarvio.app/Contents/Resources/TarvioRuntime"}));
  EXPECT_EQ(appRootCandidates("/opt/T/Tarvio", "linux"), (std::vector<std::string>{"/opt/T/resources/TarvioRuntime"}));
}

TEST(StartupTest, RootFromTheEnvironmentOrBesideTheProgram) {
  auto dir = TempDir();
  auto program = (dir / "Tarvio").string();
  auto none = base::MapEnv({});

  auto given = appRoot(base::MapEnv({{"TARVIO_ROOT", "/some/root"}}), At(program));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->path, "/some/root");
  EXPECT_FALSE(given->packaged);
  EXPECT_EQ(appRoot(base::MapEnv({{"TARVIO_ROOT", "rel/root"}}), At(program)).error().message(),
            "TARVIO_ROOT 必须是绝对路径");
  EXPECT_EQ(appRoot(none, At(program)).error().message(), "应用内运行资源缺失，请重新安装 Tarvio");
  auto no_program = [] { return base::Result<std::string>(base::Fail(base::ErrorKind::kOther, "gone")); };
  EXPECT_EQ(appRoot(none, no_program).error().message(), "定位应用程序: gone");

  // A folder of the server's name is no server.
  fs::create_directories(dir / "TarvioRuntime" / ".toolchain" / "tarvio-server");
  Touch(dir / "resources" / "TarvioRuntime" / ".toolchain" / "tarvio-server");
  auto second = appRoot(none, At(program));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->path, (dir / "resources" / "TarvioRuntime").string());
  EXPECT_TRUE(second->packaged);

  Touch(dir / "TarvioRuntime" / ".toolchain" / "x");
  fs::remove_all(dir / "TarvioRuntime" / ".toolchain" / "tarvio-server");
  Touch(dir / "TarvioRuntime" / ".toolchain" / "tarvio-server");
  EXPECT_EQ(appRoot(none, At(program))->path, (dir / "TarvioRuntime").string());
  fs::remove_all(dir);
}

TEST(StartupTest, ServerProgramCandidates) {
  auto build = TempDir();
  auto root = (build / "runtime").string();
  auto packaged = build / "runtime" / ".toolchain" / "tarvio-server";
  auto development = build / "server" / "cmd" / "tarvio-server" / "tarvio-server";
  auto none = base::MapEnv({});

  EXPECT_EQ(backendExecutable(root, none).error().message(),
            "找不到后端程序 tarvio-server；开发时请用 desktop/run-dev 构建并启动");
  Touch(development);
  EXPECT_EQ(*backendExecutable(root, none), development.string());
  Touch(packaged);
  EXPECT_EQ(*backendExecutable(root, none), packaged.string());
  EXPECT_EQ(*backendExecutable(root, base::MapEnv({{"TARVIO_SERVER_EXE", development.string()}})),
            development.string());
  // A missing override falls through; a relative one ends the search.
  EXPECT_EQ(*backendExecutable(root, base::MapEnv({{"TARVIO_SERVER_EXE", "/nowhere/server"}})), packaged.string());
  EXPECT_EQ(backendExecutable(root, base::MapEnv({{"TARVIO_SERVER_EXE", "bin/server"}})).error().message(),
            "后端程序的路径必须是绝对路径：bin/server");
  fs::remove_all(build);
}

TEST(StartupTest, StateFolder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;  // the folder, or the error's text
  } cases[] = {
      {{{"TARVIO_DESKTOP_STATE_DIR", "/s"}, {"XDG_CONFIG_HOME", "/c"}}, "/s"},
      {{{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/Tarvio"},
      {{{"HOME", "/h"}}, "/h/.config/Tarvio"},
      {{{"TARVIO_DESKTOP_STATE_DIR", "s"}}, "TARVIO_DESKTOP_STATE_DIR 必须是绝对路径"},
      {{{"XDG_CONFIG_HOME", "c"}}, "TARVIO_DESKTOP_STATE_DIR 必须是绝对路径"},
      {{}, "找不到用户数据目录: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    auto dir = stateDir(base::MapEnv(c.env));
    EXPECT_EQ(dir ? *dir : dir.error().message(), c.want);
  }
}

TEST(StartupTest, ChildCommandLineAndEnvironment) {
  AppRoot dev{"/R", false};
  AppRoot installed{"/R", true};
  EXPECT_EQ(childArguments(dev, "/S"), (std::vector<std::string>{"--mode=embedded", "--root-dir=/R", "--state-dir=/S"}));

  const std::vector<std::string> own = {
      "HOME=/h",          "SELVANE_ROOT=/old",  "PATH=/usr/bin",    "Path=/win",        "selvane_root=/kept",
      "FLOWS_DIR=/f",     "SELVANE_NODE=/n",    "PYTHONHOME=/py",   "ADB_PATH=/adb",    "SELVANE_WEB_PORT=1",
      "TARVIO_PARENT_PID=2", "PI_CODING_AGENT_DIR=/pi", "LANG=C",
  };
  EXPECT_EQ(childEnvironment(own, dev, "/S"),
            (std::vector<std::string>{"HOME=/h", "PATH=/usr/bin", "Path=/win", "selvane_root=/kept",
                                      "SELVANE_NODE=/n", "PYTHONHOME=/py", "ADB_PATH=/adb", "LANG=C",
                                      "SELVANE_ROOT=/R", "SELVANE_STATE_DIR=/S"}));
  EXPECT_EQ(childEnvironment(own, installed, "/S"),
            (std::vector<std::string>{
                "HOME=/h", "Path=/win", "selvane_root=/kept", "LANG=C", "SELVANE_ROOT=/R", "SELVANE_STATE_DIR=/S",
                "PATH=/R/.toolchain/android-sdk/platform-tools:/R/.toolchain/node-22:/usr/bin",
                "SELVANE_NODE=/R/.toolchain/node-22/node",
                "SELVANE_PI_CLI=/R/packages/pi-runtime/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js",
                "ADB_PATH=/R/.toolchain/android-sdk/platform-tools/adb",
                "SCRCPY_SERVER_PATH=/R/artifacts/scrcpy-server-v3.2"}));
  // Without a PATH of our own, only the runtime's folders.
  auto bare = childEnvironment({"PATH="}, installed, "/S");
  EXPECT_EQ(bare[2], "PATH=/R/.toolchain/android-sdk/platform-tools:/R/.toolchain/node-22");
}

TEST(StateLockTest, OneHolderAtATimeEvenInOneProcess) {
  auto dir = TempDir();
  auto path = (dir / ".desktop.lock").string();
  auto first = acquireStateLock(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = acquireStateLock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "桌面应用已在使用此数据目录，或无法获取锁: Resource temporarily unavailable");
  EXPECT_TRUE(acquireStateLock((dir / "other.lock").string()));
  (*first)->Release();
  auto third = acquireStateLock(path);
  EXPECT_TRUE(third);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(acquireStateLock((dir / "missing" / "x.lock").string()).error().message().starts_with("打开桌面锁: "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvio::desktop
