// The built Tarvio program, run as the installer and a user run it.

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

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

// Gives each test a folder of its own for data, state, lock and the fake server's record, so that
// tests do not meet on the same lock.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("program-test-" + base::HexEncode(*base::RandomBytes(6)));
    // Just root is created. The state folder stays absent, so a test can tell from its existence
    // whether the program got as far as using it.
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A user's environment without a display, pointing at the test's folders.
  std::vector<std::string> Env(const std::string& server, std::vector<std::string> extra = {}) {
    // Built from nothing instead of copied, so a DISPLAY or proxy setting of the machine running
    // the tests cannot leak into the program.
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
    // Under a sanitizer the program reports where the test's own reports go,
    // with the same suppressions, instead of failing its exit on them.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "G_SLICE"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // Applied last so that a test can replace a default, as with "TARVIO_ROOT=relative". The split
    // is at the first "=", which lets a value contain more of them; "no_proxy=" sets an empty
    // value.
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

  // The program under a display of its own, once it logged its ready line.
  struct Window {
    // Declared before the program because members are destroyed in reverse order: the program goes
    // first, while its display still exists.
    std::unique_ptr<xvfb::Server> x;
    std::unique_ptr<serverproc::Process> tarvio;
  };
  // gtest's ASSERT macros need a void function, so a failed start is recorded with EXPECT and an
  // empty Window is returned. Callers have to check window.tarvio before using it.
  Window StartWindow(const std::string& server, std::vector<std::string> extra = {}) {
    auto x = xvfb::Server::Start();
    EXPECT_TRUE(x) << x.error().message();
    if (!x) return {};
    extra.push_back("DISPLAY=" + (*x)->display());
    auto tarvio = serverproc::Process::Start(base::Command{.argv = {TARVIO_DESKTOP_BINARY}, .env = Env(server, extra)});
    EXPECT_TRUE(tarvio) << tarvio.error().message();
    if (!tarvio) return {};
    EXPECT_TRUE((*tarvio)->WaitForLine("桌面控制台已就绪", 60s)) << "not ready within 60 s:\n" << (*tarvio)->Log();
    return {std::move(*x), std::move(*tarvio)};
  }

  // The program's child running `server`, or -1.
  static pid_t ServerChild(pid_t program, const std::string& server) {
    std::error_code ec;
    // Linux lists children by the thread that created them, so the lists of all the program's
    // threads are searched, not just the main one's.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(program) / "task", ec)) {
      auto children = base::ReadFile(task.path() / "children");
      if (!children) continue;
      std::istringstream list(*children);
      for (pid_t pid; list >> pid;) {
        // Compares the files themselves, not their path text, so a symbolic link in either path
        // does not matter. A process that ended meanwhile gives an error in ec and counts as no
        // match.
        if (fs::equivalent(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec), server, ec)) {
          return pid;
        }
      }
    }
    return -1;
  }

  // Closes the program's window as its user would, once it has one.
  static base::Status CloseWindow(Window& window) {
    base::Status closed = base::Fail(base::ErrorKind::kNotFound, "not tried");
    // Up to 300 tries 100 ms apart, about 30 s, because the window may not be there yet when the
    // ready line appears.
    for (int i = 0; i < 300 && !closed; ++i) {
      closed = window.x->CloseWindowsOf(window.tarvio->child().pid());
      if (!closed) std::this_thread::sleep_for(100ms);
    }
    return closed;
  }

  // Signal 0 delivers nothing and just tests for the process. ESRCH alone counts as gone; a
  // process that has exited but was not reaped yet still exists.
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Tries to take the program's own lock. The result is a temporary, so the lock is not kept
  // beyond this check.
  bool LockFree() { return acquireStateLock((dir_ / "state" / ".desktop.lock").string()).has_value(); }

  fs::path dir_;
};

TEST_F(ProgramTest, ASecondCopyOnTheSameStateFolderStartsNoServer) {
  fs::create_directories(dir_ / "state");
  // Stays in scope to the end of the test, so the lock is held while the program tries to start.
  auto held = acquireStateLock((dir_ / "state" / ".desktop.lock").string());
  ASSERT_TRUE(held);
  auto result = RunTarvio({}, Env(TARVIO_FAKE_BACKEND));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.code, 1);
  EXPECT_NE(result->err.find("启动失败：桌面应用已在使用此数据目录，或无法获取锁: "), std::string::npos) << result->err;
  // The fake server's record file is the sign that it was started.
  EXPECT_FALSE(fs::exists(dir_ / "record"));
}

TEST_F(ProgramTest, MaintenanceFlagsNeedNoWindowLockOrServer) {
  auto registration = dir_ / "data" / "com.tarvio.desktop" / "notification-shortcut";
  // A relative TARVIO_ROOT makes an ordinary start fail, so exit code 0 below shows that the flags
  // are handled before the settings are checked.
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

// The first three cases fail on a relative path in the settings, the last two on the display. They
// share one folder, so a lock left behind by one would disturb the next.
TEST_F(ProgramTest, StartFailuresEndWithOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{"TARVIO_ROOT=rel"}, "启动失败：TARVIO_ROOT 必须是绝对路径"},
      {{"TARVIO_SERVER_EXE=bin/server"}, "启动失败：后端程序的路径必须是绝对路径：bin/server"},
      {{"TARVIO_DESKTOP_STATE_DIR=state"}, "启动失败：TARVIO_DESKTOP_STATE_DIR 必须是绝对路径"},
      // Known before any server starts.
      {{}, "启动失败：cannot open display (DISPLAY is not set)"},
      {{"DISPLAY=:999999"}, "启动失败：cannot open display :999999"},
  };
  for (const auto& c : cases) {
    auto result = RunTarvio({}, Env(TARVIO_FAKE_BACKEND, c.env));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.code, 1) << c.line;
    // The newline in the search makes sure that the message ends there, with nothing added to the
    // line.
    EXPECT_NE(result->err.find(c.line + "\n"), std::string::npos) << result->err;
    EXPECT_EQ(result->err.find("桌面控制台已就绪"), std::string::npos) << result->err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "record")) << "a server was started";
  // The display cases took the lock and left it free.
  EXPECT_TRUE(acquireStateLock((dir_ / "state" / ".desktop.lock").string()));
}

TEST_F(ProgramTest, TheWindowRunsTheRealServerUntilASignal) {
  auto x = xvfb::Server::Start();
  ASSERT_TRUE(x) << x.error().message();
  // Kept in a variable because the second copy gets the same environment, display included; what
  // stops that copy is the lock alone.
  auto env = Env(TARVIO_SERVER_BINARY, {"DISPLAY=" + (*x)->display()});
  auto tarvio = serverproc::Process::Start(base::Command{.argv = {TARVIO_DESKTOP_BINARY}, .env = env});
  ASSERT_TRUE(tarvio) << tarvio.error().message();
  ASSERT_TRUE((*tarvio)->WaitForLine("桌面控制台已就绪", 60s)) << "not ready within 60 s:\n" << (*tarvio)->Log();
  // A second copy on the same folder is refused while this one runs.
  auto second = RunTarvio({}, env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 1);
  EXPECT_NE(second->err.find("桌面应用已在使用此数据目录"), std::string::npos) << second->err;

  // The signal is meant for the program alone, so the server's orderly end has to be the program's
  // own work, which the log line below confirms.
  auto status = (*tarvio)->Stop(30s, serverproc::Process::Signalled::kProgramAlone);
  ASSERT_TRUE(status) << status.error().message();
  std::string log = (*tarvio)->Log();
  EXPECT_EQ(status->code, 0) << log;
  // The server heard the stop request before the program ended.
  EXPECT_NE(log.find("桌面壳请求关闭本地后端"), std::string::npos) << log;
}

TEST_F(ProgramTest, ASignalAfterTheServerDiedStillEndsTheProgram) {
  // A new window for each signal, since the program ends with every round.
  for (int sig : {SIGTERM, SIGINT}) {
    auto window = StartWindow(TARVIO_FAKE_BACKEND);
    ASSERT_TRUE(window.tarvio);
    pid_t server = ServerChild(window.tarvio->child().pid(), TARVIO_FAKE_BACKEND);
    ASSERT_GT(server, 0);
    // SIGKILL cannot be caught, so the server dies without any orderly stop.
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    // Waits until the program has noticed the death; a signal sent earlier would test the ordinary
    // stop instead.
    ASSERT_TRUE(window.tarvio->WaitForLine("后端已退出", 10s)) << window.tarvio->Log();
    ::kill(window.tarvio->child().pid(), sig);
    auto status = window.tarvio->child().Wait(base::Context::WithTimeout(base::Context::Background(), 5s));
    ASSERT_TRUE(status) << "still running 5 s after signal " << sig << ":\n" << window.tarvio->Log();
    EXPECT_EQ(status->code, 0) << status->Describe();
    EXPECT_TRUE(LockFree());
  }
}

// The program ends only after its server, whether the signal comes while
// the window is open or while the server stops after the window closed:
// a second copy never meets a server still running on the same folder. A
// signal during that stop is taken in, not a death by signal.
TEST_F(ProgramTest, ASignalEndsTheProgramOnlyAfterItsServer) {
  for (bool during_stop : {false, true}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(during_stop ? "during the final stop, " : "with the window open, ") + "signal " +
                   std::to_string(sig));
      // The slow stop keeps the server alive for a while after the request, which gives the second
      // signal time to land and would expose a program that exits too early.
      auto window = StartWindow(TARVIO_FAKE_BACKEND, {"FAKE_BACKEND_BEHAVIOUR=slow-stop"});
      ASSERT_TRUE(window.tarvio);
      pid_t server = ServerChild(window.tarvio->child().pid(), TARVIO_FAKE_BACKEND);
      ASSERT_GT(server, 0);
      if (during_stop) {
        auto closed = CloseWindow(window);
        ASSERT_TRUE(closed) << closed.error().message();
        // Once the server reports the request, the final stop is known to be under way, so the
        // signal below falls inside it.
        ASSERT_TRUE(window.tarvio->WaitForLine("fake-backend: stop requested", 10s)) << window.tarvio->Log();
      }
      ASSERT_EQ(::kill(window.tarvio->child().pid(), sig), 0);
      auto status = window.tarvio->child().Wait(base::Context::WithTimeout(base::Context::Background(), 15s));
      ASSERT_TRUE(status) << "still running 15 s after the signal:\n" << window.tarvio->Log();
      // A non-zero signal here would mean that the program was killed and did not exit by itself.
      EXPECT_EQ(status->signal, 0) << "killed by the signal's default action: " << status->Describe();
      EXPECT_EQ(status->code, 0) << status->Describe();
      // Checked right after the program's exit with no grace period: the server has to be gone by
      // then, not soon after.
      EXPECT_TRUE(Gone(server)) << "the server outlived the program";
      EXPECT_TRUE(LockFree());
    }
  }
}

// A signal that comes before the watch could begin is held for it: the
// program still stops its server first instead of dying with it running.
TEST_F(ProgramTest, ASignalWhileTheServerStartsStopsItOnceItIsUp) {
  auto x = xvfb::Server::Start();
  ASSERT_TRUE(x) << x.error().message();
  auto env = Env(TARVIO_FAKE_BACKEND, {"DISPLAY=" + (*x)->display(), "FAKE_BACKEND_BEHAVIOUR=slow-start"});
  auto tarvio = serverproc::Process::Start(base::Command{.argv = {TARVIO_DESKTOP_BINARY}, .env = env});
  ASSERT_TRUE(tarvio) << tarvio.error().message();
  // This line comes from the server while it is still starting, so the signal arrives before the
  // program's ready line. StartWindow cannot be used here because it waits for that line.
  ASSERT_TRUE((*tarvio)->WaitForLine("fake-backend: slow-start", 30s)) << (*tarvio)->Log();
  // Looked up before the signal, while the program still runs and its children can be listed.
  pid_t server = ServerChild((*tarvio)->child().pid(), TARVIO_FAKE_BACKEND);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill((*tarvio)->child().pid(), SIGTERM), 0);
  auto status = (*tarvio)->child().Wait(base::Context::WithTimeout(base::Context::Background(), 15s));
  ASSERT_TRUE(status) << "still running 15 s after the signal:\n" << (*tarvio)->Log();
  EXPECT_EQ(status->signal, 0) << "killed by the signal's default action: " << status->Describe();
  EXPECT_EQ(status->code, 0) << status->Describe() << "\n" << (*tarvio)->Log();
  EXPECT_TRUE(Gone(server)) << "the server outlived the program";
  EXPECT_TRUE(LockFree());
}

TEST_F(ProgramTest, ClosingTheWindowStopsTheServerAndFreesTheLock) {
  // A proxy of the environment that cannot be reached changes nothing:
  // the window loads its own page straight from the server.
  auto window = StartWindow(TARVIO_SERVER_BINARY, {"http_proxy=http://127.0.0.1:9", "HTTP_PROXY=http://127.0.0.1:9",
                                                   "https_proxy=http://127.0.0.1:9", "no_proxy=", "NO_PROXY="});
  ASSERT_TRUE(window.tarvio);
  pid_t program = window.tarvio->child().pid();
  // Has to be found now: after the program ends, its entry under /proc is gone and the server
  // could no longer be traced through it.
  pid_t server = ServerChild(program, TARVIO_SERVER_BINARY);
  ASSERT_GT(server, 0);
  // Shows that the running program does hold the lock, which gives the final LockFree check its
  // meaning.
  EXPECT_FALSE(LockFree());
  auto closed = CloseWindow(window);
  ASSERT_TRUE(closed) << closed.error().message();
  auto status = window.tarvio->child().Wait(base::Context::WithTimeout(base::Context::Background(), 30s));
  ASSERT_TRUE(status) << "still running 30 s after its window closed:\n" << window.tarvio->Log();
  std::string log = window.tarvio->Log();
  EXPECT_EQ(status->code, 0) << log;
  // The server was asked to stop, so its end is not merely a side effect of the program's exit.
  EXPECT_NE(log.find("桌面壳请求关闭本地后端"), std::string::npos) << log;
  // No page load failure may be logged, although the proxy variables point to a port where no
  // proxy is expected.
  EXPECT_EQ(log.find("页面加载失败"), std::string::npos) << log;
  EXPECT_TRUE(Gone(server));
  EXPECT_TRUE(LockFree());
}

}  // namespace
}  // namespace tarvio::desktop
