/*
 * Runs the built server as a child process and judges it from outside, by its exit status, its
 * log, its HTTP replies and the files it leaves. A typical test makes a TempRoot, starts the
 * server on a port the system picks, sends requests to the address it reports, and then stops it
 * with a signal or by ending its input. What must be true after shutdown is checked only once the
 * process has been waited for. The embedded mode needs an open input to stay up, so tests that
 * talk to it hold a pipe.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/base/context.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/persistence/store.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/serverproc/serverproc.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program itself goes in front as argv[0], so callers pass only flags. PATH is added after the
// variables of the case.
base::Command ServerCommand(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), TARVIO_SERVER_BINARY);
  env.push_back("PATH=/usr/bin:/bin");
  return base::Command{.argv = std::move(args), .env = std::move(env)};
}

// A refused start gives exit code 1, an empty standard output and a single line on standard error.
// Asking for help counts as a refusal too. In the fourth case the flag holds a valid port, but the
// malformed variable is still reported.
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
    // RunProcess returns an error when the time runs out, so a server that wrongly starts with bad
    // arguments fails the test after 20 seconds instead of hanging it.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    auto result = base::RunProcess(ctx, ServerCommand(c.args, c.env));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status.code, 1) << c.reason;
    EXPECT_EQ(result->out, "");
    EXPECT_NE(result->err.find("后端启动或运行失败：" + c.reason), std::string::npos) << result->err;
    // One newline in total means the reason is not followed by a usage text or a second message.
    EXPECT_EQ(std::count(result->err.begin(), result->err.end(), '\n'), 1) << result->err;
  }
}

TEST(TarvioServerTest, CreatesTheStateFolderAndStopsOnASignal) {
  // Both signals must lead to the same orderly end, each with a new folder so that the second
  // round does not find the state folder of the first.
  for (int sig : {SIGTERM, SIGINT}) {
    fs::path root = fs::temp_directory_path() / ("tarvio-server-" + base::HexEncode(*base::RandomBytes(6)));
    // Only the root is made here; the state folder below it has to come from the server.
    fs::create_directories(root);
    auto server = serverproc::Process::StartServer(ServerCommand({"--port=0"}, {"SELVANE_ROOT=" + root.string()}));
    ASSERT_TRUE(server) << server.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((root / "state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and keeps the permissions: nobody but the owner may list
    // or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // TryWait must report nothing yet, or the clean exit checked below could have happened without
    // the signal.
    EXPECT_FALSE((*server)->child().TryWait()) << "exited before the signal";

    ASSERT_EQ(::kill((*server)->child().pid(), sig), 0);
    auto status = (*server)->Wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << (*server)->Log();
    fs::remove_all(root);
  }
}

// A runtime folder of its own for one test.
struct TempRoot {
  // Six random bytes in the name keep tests that run at the same time out of each other's folders.
  fs::path dir = fs::temp_directory_path() / ("tarvio-server-" + base::HexEncode(*base::RandomBytes(6)));
  TempRoot() { fs::create_directories(dir / "state"); }
  // Tests declare the root before the server handle. Locals are destroyed in reverse order, so the
  // handle goes first and the folder after it.
  ~TempRoot() { fs::remove_all(dir); }
  std::vector<std::string> Args(std::vector<std::string> more) const {
    // The common flags go in front of the test's own. Port 0 lets the system choose a free port,
    // so the real one has to be read from the server's address.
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
  // The same empty input would end an embedded server at once. Here the wanted outcome is the
  // timeout: an error from RunProcess after 700 ms means that the server was still running.
  auto ignored = base::RunProcess(
      ctx2, ServerCommand(root.Args({"--listener-fd=0", "--lock-fd=0"}), {"TARVIO_PARENT_PID=999999999"}), options);
  ASSERT_FALSE(ignored) << "server mode stopped by itself:\n" << ignored->err;
}

TEST(TarvioServerTest, EmbeddedModeStopsWhenTheParentIsGone) {
  TempRoot root;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
  // A process that has already ended supplies the parent id. A made-up number might belong to a
  // live process.
  auto probe = base::Child::Start(base::Command{.argv = {"true"}}, {.pipe_stdin = false});
  ASSERT_TRUE(probe);
  pid_t dead = (*probe)->pid();
  ASSERT_TRUE((*probe)->Wait(ctx));  // reaped: the id names no process now

  // The pipe keeps the input open, which leaves the missing parent as the reason to stop.
  auto server = serverproc::Process::Start(
      ServerCommand(root.Args({"--mode=embedded"}), {"TARVIO_PARENT_PID=" + std::to_string(dead)}),
      serverproc::Input::kPipe);
  ASSERT_TRUE(server) << server.error().message();
  auto status = (*server)->Wait();  // its input stays open
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << (*server)->Log();
  EXPECT_TRUE((*server)->WaitForLine("桌面父进程不可用，关闭本地后端", 5s)) << (*server)->Log();
}

// A file holding null is accepted. The second file is valid JSON that breaks a rule of the policy,
// and the third is cut off in the middle, so it fails while being read; the two give different
// messages.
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
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before the server starts.
    std::ofstream(root.dir / "state" / "policy.json") << c.file;
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 20s);
    base::RunOptions options;
    // Embedded mode with an empty input makes an accepted start end by itself, so one RunProcess
    // call serves both outcomes.
    options.stdin_data = "";
    auto result = base::RunProcess(ctx, ServerCommand(root.Args({"--mode=embedded"}), {}), options);
    ASSERT_TRUE(result) << result.error().message();
    if (c.starts) {
      EXPECT_TRUE(result->status.Success()) << c.file << "\n" << result->err;
      EXPECT_NE(result->err.find("后端已就绪 mode=embedded addr=127.0.0.1:"), std::string::npos) << result->err;
    } else {
      EXPECT_EQ(result->status.code, 1) << c.file << "\n" << result->err;
      EXPECT_NE(result->err.find("后端启动或运行失败：" + c.reason), std::string::npos) << result->err;
      // A refused policy must stop the start before the server announces itself as ready.
      EXPECT_EQ(result->err.find("后端已就绪"), std::string::npos) << result->err;
    }
    // Compared byte for byte, so even rewriting the file in a tidier form would fail.
    EXPECT_EQ(*base::ReadFile(root.dir / "state" / "policy.json"), c.file) << "the file is not written back";
  }
}

// The server on a temporary root, started as a user would, once it is ready.
std::unique_ptr<serverproc::Process> StartServer(const TempRoot& root, std::vector<std::string> args,
                                                 std::vector<std::string> env = {},
                                                 serverproc::Input input = serverproc::Input::kNone) {
  auto server = serverproc::Process::StartServer(ServerCommand(root.Args(std::move(args)), std::move(env)),
                                                 serverproc::kReadyLimit, input);
  // ASSERT_TRUE cannot be used in a function that returns a value. The failure is recorded here
  // and null is returned, which callers must check before they use the server.
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

TEST(TarvioServerTest, ServesHealthOnTheChosenPortThatTheAgentIsGiven) {
  TempRoot root;
  auto server = StartServer(root, {"--mode=embedded"}, {}, serverproc::Input::kPipe);
  ASSERT_TRUE(server);
  // The reported address must carry the port that was really bound, not the 0 that was asked for.
  EXPECT_NE(PortOf(server->address()), "0");
  auto health = httptest::Do(server->address(), "GET", "/api/health");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(health->body, "{\"ok\":true,\"service\":\"android-agent-control-plane\",\"mode\":\"embedded\"}\n");

  // The agent's tool endpoint is mounted and refuses an unknown token.
  auto tools = httptest::Do(server->address(), "POST", "/gw/mcp", "{}", {{"Authorization", "Bearer nope"}});
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(tools->status, 401) << tools->body;

  // Another web page, or a name rebound to loopback, cannot drive the API.
  auto foreign_host =
      httptest::Do(server->address(), "GET", "/api/health", {}, {{"Host", "evil.example:" + PortOf(server->address())}});
  // The port in the Host header is the right one, so the refusal can only come from the name.
  ASSERT_TRUE(foreign_host) << foreign_host.error().message();
  EXPECT_EQ(foreign_host->status, 403) << foreign_host->body;
  auto foreign_origin =
      httptest::Do(server->address(), "PUT", "/api/policy", R"({"deny": ["com.evil.x"]})", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign_origin) << foreign_origin.error().message();
  EXPECT_EQ(foreign_origin->status, 403) << foreign_origin->body;
  // Checks the effect as well as the status: the refused request must not have stored anything.
  EXPECT_FALSE(fs::exists(root.dir / "state" / "policy.json"));

  // The agent learns the address of the tool endpoint from this file. It has to hold the chosen
  // port, or the agent would call one where nobody listens.
  auto mcp = base::ReadFile(root.dir / "state" / "pi-agent" / "mcp.json");
  ASSERT_TRUE(mcp) << mcp.error().message();
  EXPECT_NE(mcp->find("\"http://127.0.0.1:" + PortOf(server->address()) + "/gw/mcp\""), std::string::npos) << *mcp;

  server->child().CloseStdin();
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << server->Log();
}

// Counts the entries of the process's fd folder in /proc. The iterator throws if the process is
// gone, so a dead server is not mistaken for one with no descriptors.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The soft and hard limit of open files in /proc/PID/limits, as "soft:hard".
std::string OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string max, open, files, soft, hard;
    // The line starts with the three words "Max open files", which are read one by one and joined
    // for the comparison. "Max open files 256 4096 files" gives "256:4096". Lines with fewer
    // fields fail to parse and are skipped.
    if (fields >> max >> open >> files >> soft >> hard && max + open + files == "Maxopenfiles") return soft + ":" + hard;
  }
  return "";
}

TEST(TarvioServerTest, RaisesItsDescriptorLimitAndRefusesAViewerWhileFewAreFree) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  // Never above this process's own hard limit, because raising that needs privileges. An unlimited
  // one gives 4096.
  rlim_t hard = std::min<rlim_t>(ours.rlim_max, 4096);
  if (hard < 1024) GTEST_SKIP() << "the hard limit of open files is only " << ours.rlim_max;
  TempRoot root;
  auto cmd = ServerCommand(root.Args({}), {});
  // prlimit sets the limits and then replaces itself with the server, so the child's pid is the
  // server's own. The soft limit starts at 256, which leaves something to raise.
  cmd.argv.insert(cmd.argv.begin(), {"/usr/bin/prlimit", fmt::format("--nofile=256:{}", hard), "--"});
  auto started = serverproc::Process::StartServer(cmd);
  ASSERT_TRUE(started) << started.error().message();
  auto& server = *started;
  pid_t pid = server->child().pid();
  EXPECT_EQ(OpenFileLimits(pid), fmt::format("{}:{}", hard, hard)) << "the soft limit was not raised";

  auto offer = [&] {
    auto r = httptest::Do(server->address(), "POST", "/api/devices/SER1/webrtc", R"({"type": "offer", "sdp": "v=0"})");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : httptest::Reply{};
  };
  // Sets the soft limit of the running server to what it has open now plus the given room: with 30
  // open, squeeze(100) sets 130. The hard limit stays as it was, so the later call can raise the
  // soft one again.
  auto squeeze = [&](size_t free) {
    rlimit limit{.rlim_cur = OpenDescriptors(pid) + free, .rlim_max = hard};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  };
  const std::string refused = R"({"detail":"创建 WebRTC 连接：可用的文件描述符不足"})";
  squeeze(100);
  auto answer = offer();
  EXPECT_EQ(answer.status, 502) << answer.body;
  EXPECT_EQ(base::TrimSpace(answer.body), refused);
  auto health = httptest::Do(server->address(), "GET", "/api/health");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200) << "the server stopped serving";
  // With room again the offer gets as far as the phone (there is none here).
  squeeze(1000);
  answer = offer();
  // Any other answer will do, since it shows that the check for free descriptors let the offer
  // through.
  EXPECT_NE(base::TrimSpace(answer.body), refused);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto status = server->Wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << server->Log();
}

TEST(TarvioServerTest, PolicyRoutesKeepTheFileAndTheServerAlike) {
  TempRoot root;
  fs::path file = root.dir / "state" / "policy.json";
  auto server = StartServer(root, {});
  ASSERT_TRUE(server);
  auto get = [&] {
    auto r = httptest::Do(server->address(), "GET", "/api/policy");
    EXPECT_TRUE(r && r->status == 200);
    return r ? *base::ParseJson(r->body) : base::Json();
  };
  // Without a file: the built-in default, normalised.
  base::Json initial = get();
  // The default is taken from the server rather than spelled out in full, and the part kept here
  // is compared again after the update.
  EXPECT_EQ(initial["approve"].front(), "com.alipay.android.app") << initial;
  EXPECT_EQ(initial["users"], base::Json({0}));

  // The names are out of order and one key is unknown. The stored policy has them sorted, drops
  // "junk", and fills the missing "approve" with the default.
  auto put = httptest::Do(server->address(), "PUT", "/api/policy", R"({"deny": ["com.b.x", "com.a.x"], "junk": 1})");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  base::Json want = {{"allow", nullptr},
                     {"approve", initial["approve"]},
                     {"deny", {"com.a.x", "com.b.x"}},
                     {"users", {0}}};
  EXPECT_EQ(*base::ParseJson(put->body), want);
  // The reply, a later read and the file on disk must agree, so a change cannot live only in
  // memory or only in the file.
  EXPECT_EQ(get(), want);
  EXPECT_EQ(*base::ParseJson(*base::ReadFile(file)), want);
  std::string saved = *base::ReadFile(file);

  // The bodies fail at different stages: a broken policy rule, no JSON at all, JSON that is not an
  // object, and two values in a row.
  struct Refusal {
    std::string body;
    std::string detail_prefix;
  } refusals[] = {
      {R"({"users": [-1]})", "invalid policy: users must contain non-negative integers"},
      {"", "invalid request body: "},
      {"[1]", "invalid request body: "},
      {"null", "invalid request body: "},
      {"{} {}", "request body must contain one JSON value"},
  };
  for (const auto& r : refusals) {
    auto reply = httptest::Do(server->address(), "PUT", "/api/policy", r.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << r.body;
    auto detail = base::ParseJson(reply->body);
    ASSERT_TRUE(detail) << reply->body;
    EXPECT_TRUE((*detail)["detail"].get<std::string>().starts_with(r.detail_prefix)) << reply->body;
  }
  // After all the refusals the file still has the same bytes and the server still answers with the
  // accepted policy.
  EXPECT_EQ(*base::ReadFile(file), saved);
  EXPECT_EQ(get(), want);

  // The next start reads the file back.
  ::kill(server->child().pid(), SIGTERM);
  ASSERT_TRUE(server->Wait());
  auto again = StartServer(root, {});
  ASSERT_TRUE(again);
  server = std::move(again);
  EXPECT_EQ(get(), want);
  ::kill(server->child().pid(), SIGTERM);
  EXPECT_TRUE(server->Wait());
}

TEST(TarvioServerTest, StopWithARequestRunningPastTheShutdownLimitExitsOneAfterClosing) {
  TempRoot root;
  auto server = StartServer(root, {"--shutdown-timeout=1s"});
  ASSERT_TRUE(server);
  // SQLite keeps this side file while a database in WAL mode is open and removes it when the last
  // connection closes cleanly. Its presence now and absence later show that the store was closed.
  fs::path wal = root.dir / "state" / "conversations.sqlite3-wal";
  EXPECT_TRUE(fs::exists(wal)) << "the store is open";

  // A request whose body never completes keeps its handler busy.
  auto client = httptest::Client::Connect(server->address());
  ASSERT_TRUE(client) << client.error().message();
  // The header promises 100 bytes but only 9 follow, so the server goes on waiting for the rest.
  ASSERT_TRUE((*client)->Send("PUT /api/policy HTTP/1.1\r\nHost: " + server->address() +
                              "\r\nContent-Length: 100\r\n\r\n{\"users\":"));
  // Gives the server time to begin the request. A signal that came first would find nothing to
  // wait for.
  std::this_thread::sleep_for(200ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server->child().pid(), SIGTERM), 0);
  auto status = server->Wait();
  ASSERT_TRUE(status) << status.error().message();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status->code, 1) << server->Log();
  // The lower bound shows that the server waited for the request, with a little slack below the
  // one second limit. The upper bound shows that it then gave up.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  std::string log = server->Log();
  EXPECT_NE(log.find("后端启动或运行失败：HTTP 服务优雅关闭失败：context deadline exceeded"), std::string::npos) << log;
  EXPECT_TRUE((*client)->WaitClosed(1s)) << "the connection was cut";
  EXPECT_FALSE(fs::exists(wal)) << "the store was not closed";
  EXPECT_FALSE(fs::exists(root.dir / "state" / "policy.json")) << "the cut request changed the policy";
}

// The desktop program may go away without closing the server's input first:
// the log pipe breaks, and the server must still close down in order.
TEST(TarvioServerTest, BrokenLogPipeStillClosesInOrder) {
  TempRoot root;
  // The test spawns the process by hand because it must close the reading end of the log itself
  // while the server runs.
  int in[2], err[2];
  // Close-on-exec keeps the original descriptors out of the server; the copies made by dup2 lose
  // the flag and stay. If the server inherited the writing end of its own input, it would never
  // see that input end.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args = root.Args({"--mode=embedded"});
  args.insert(args.begin(), TARVIO_SERVER_BINARY);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path_env[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path_env, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, TARVIO_SERVER_BINARY, &actions, nullptr, argv.data(), envp), 0);
  // The parent also gives up its copies of the child's ends. With err[1] still open here, the
  // reads below would block forever if the server died early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(err[1]);

  std::string log;
  char buf[4096];
  // A read may return part of a line, so the pieces are collected and the whole text is searched
  // each time.
  while (log.find("后端已就绪") == std::string::npos) {
    ssize_t n = ::read(err[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << log;
    log.append(buf, static_cast<size_t>(n));
  }
  ::close(err[0]);  // the reader goes away
  ::close(in[1]);   // and with it the input
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A server killed by SIGPIPE would show up here as ended by a signal rather than exited.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(root.dir / "state" / "conversations.sqlite3-wal")) << "the store was not closed";
}

TEST(TarvioServerTest, StopInterruptsARunningConversationAndEndsItsAgent) {
  TempRoot root;
  fakeadb::FakeAdb adb;
  adb.AddPhone("SER1");
  fs::path cli = root.dir / "agent-cli.js";
  std::ofstream(cli) << "// the fake agent stands in for the script\n";
  fs::path agent_dir = root.dir / "state" / "pi-agent";
  auto server = StartServer(root, {},
                            {"SELVANE_NODE=" + fakes::FakeAgentPath(), "SELVANE_PI_CLI=" + cli.string(),
                             "ADB_PATH=" + adb.path(), "FAKE_ADB_HOME=" + adb.home().string()});
  ASSERT_TRUE(server);

  auto created = httptest::Do(server->address(), "POST", "/api/conversations",
                              R"({"serial": "SER1", "provider": "fake", "model": "slow"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::string id = (*base::ParseJson(created->body))["id"];
  auto sent = httptest::Do(server->address(), "POST", "/api/conversations/" + id + "/messages", R"({"text": "go"})");
  ASSERT_TRUE(sent);
  // 202 says only that the message was accepted; the run goes on after the reply, hence the wait
  // below.
  ASSERT_EQ(sent->status, 202) << sent->body;

  // The agent has the prompt and its run stays under way.
  auto prompted = [&] {
    for (const auto& command : fakes::AgentCommands(agent_dir.string())) {
      if (command.value("type", "") == "prompt") return true;
    }
    return false;
  };
  // Waits up to 10 seconds, 200 rounds of 50 ms. Stopping earlier could catch the run before the
  // agent had any work to interrupt.
  for (int i = 0; i < 200 && !prompted(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(prompted()) << server->Log();
  auto starts = fakes::AgentStarts(agent_dir.string());
  ASSERT_EQ(starts.size(), 1u);
  // The pid is taken while the agent runs, to look for that process once the server is gone.
  pid_t agent = starts[0]["pid"].get<pid_t>();

  ASSERT_EQ(::kill(server->child().pid(), SIGTERM), 0);
  auto status = server->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success()) << status->Describe() << "\n" << server->Log();
  // Signal 0 delivers nothing and only asks whether the process exists, so a failed call is the
  // wanted result.
  EXPECT_NE(::kill(agent, 0), 0) << "the agent outlived the server";

  // The database is opened directly, after the server's exit, to see what the next start would
  // find.
  auto store = persistence::Open(root.dir / "state" / "conversations.sqlite3", (root.dir / "state" / "artifacts").string());
  ASSERT_TRUE(store) << store.error().message();
  auto runs = (*store)->ListRuns(id, 10);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0]["status"], "interrupted");
  auto events = (*store)->EventsSince(id, 0, 0);
  ASSERT_TRUE(events);
  bool told = false;
  for (const auto& e : *events) {
    // The interruption must be in the event history as well as in the run's status, so that a
    // reader of the events learns how the run ended.
    told = told || (e.type == "run_state" && e.payload.value("state", "") == "interrupted");
  }
  EXPECT_TRUE(told) << "no interrupted run_state event";
  EXPECT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace tarvio
