/*
 * Starts the server inside the test process and checks what it logs, writes and cleans up. The
 * state-folder failures go through run and Main, while the other server tests call Server::Run
 * directly with parsed settings and resolved paths. Where only start-up matters, the stop context
 * is cancelled before Run: build still constructs every service, and serve logs the ready line and
 * shuts down at once. The device tests instead keep a server running on a second thread, talk to
 * it over HTTP and cancel the stop context themselves. Each server test works in a randomly named
 * temporary folder, so runs do not share state.
 */
#include "server/internal/app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sqlite3.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"
#include "server/internal/base/files.h"
#include "server/internal/device/net.h"
#include "server/internal/persistence/store.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/waits/waits.h"

namespace tarvio::app {
namespace {

namespace fs = std::filesystem;

// An empty environment and a fixed current directory keep the caller's shell from changing how
// paths resolve.
paths::Environment NoEnv() {
  return paths::Environment{.env = base::MapEnv({}), .current_dir = [] { return base::Result<std::string>("/"); }};
}

// No port is given because run fails at MakeDirs, before a Server exists to open a listener.
TEST(AppTest, StateFolderThatCannotBeMadeEndsTheStart) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  // Two ways to block the folder: a regular file already holds its name, or a regular file stands
  // where its parent should be. Neither depends on permissions, so the test holds for root too.
  for (fs::path state : {dir / "file", dir / "file" / "below"}) {
    auto st = run({"--root-dir=" + dir.string(), "--state-dir=" + state.string()}, NoEnv());
    ASSERT_FALSE(st) << state;
    EXPECT_TRUE(st.error().message().starts_with("创建数据目录失败：mkdir ")) << st.error().message();

    // The same arguments through Main check the last step: an error other than a cancellation is
    // logged to stderr with its own prefix in front of run's message, and the exit status is 1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Main({"--root-dir=" + dir.string(), "--state-dir=" + state.string()}, NoEnv()), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("后端启动或运行失败：创建数据目录失败："), std::string::npos) << log;
  }
  fs::remove_all(dir);
}

// What a store-using start leaves in the state folder, read without the store.
std::string StoreSummary(const fs::path& db_file) {
  sqlite3* db = nullptr;
  // Read-only mode cannot create the file, so a database the server failed to make shows up as a
  // failed open instead of an empty schema.
  EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string out;
  auto collect = [](void* acc, int n, char** values, char**) {
    // Called once per row. A NULL column, such as the sql of an automatic index, becomes an empty
    // field, and each field is closed by a bar: the journal mode row gives "wal|", a table row
    // "table|tasks|CREATE ...|". Returning 0 lets the query go on.
    for (int i = 0; i < n; ++i) *static_cast<std::string*>(acc) += std::string(values[i] ? values[i] : "") + "|";
    return 0;
  };
  // Both statements append to the same string, the journal mode first, so the summary starts with
  // it. Ordering by name makes the text comparable between two starts.
  sqlite3_exec(db, "PRAGMA journal_mode; SELECT type, name, sql FROM sqlite_master ORDER BY name", collect, &out,
               nullptr);
  sqlite3_close(db);
  return out;
}

TEST(AppTest, ServerOpensStoreLogsReadyAndReturnsOnStop) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  // Port 0 lets the kernel choose a free port; the pattern below refuses a leading 0, so the log
  // has to show the port really bound.
  auto cfg = config::Parse({"--port=0"}, base::MapEnv({}));
  ASSERT_TRUE(cfg);
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  std::string first;
  for (int start = 0; start < 2; ++start) {
    auto stop = base::Context::WithCancel(base::Context::Background());
    // The wait in serve uses a context derived from this one, so it ends at once and the shutdown
    // path runs without a second thread.
    stop->Cancel();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Server(*cfg, *resolved).Run(stop));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(RE2::PartialMatch(log, "后端已就绪 mode=server addr=127\\.0\\.0\\.1:[1-9][0-9]* state=" +
                                               RE2::QuoteMeta((dir / "state").string()) + "\n"))
        << log;
    // Run has closed the store by now, so the file is read with no server holding it.
    std::string summary = StoreSummary(dir / "state" / "conversations.sqlite3");
    // The first pass only records the summary and compares it with itself; the second pass opens
    // an existing database and must find the schema and journal mode unchanged.
    if (start == 0) first = summary;
    EXPECT_EQ(summary, first);  // a second start changes nothing
  }
  EXPECT_TRUE(first.starts_with("wal|")) << first;
  for (const char* table : {"conversations", "agent_runs", "events", "artifacts", "flow_runs", "flow_extractions",
                            "flow_state", "tasks", "schedules", "task_runs", "scheduler_state"}) {
    // The bars on both sides demand the whole name: "table|tasks|" is not satisfied by a table
    // whose name merely contains "tasks".
    EXPECT_NE(first.find(std::string("table|") + table + "|"), std::string::npos) << table;
  }
  EXPECT_TRUE(fs::is_directory(dir / "state" / "artifacts"));
  fs::remove_all(dir);
}

TEST(AppTest, StoreThatCannotOpenEndsTheStart) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  fs::create_directories(resolved->DatabasePath);  // a folder where the database file goes
  // Left uncancelled, since build has to fail at the store before serve ever waits. Were the store
  // to open, Run would go on serving and the test would hang.
  auto stop = base::Context::WithCancel(base::Context::Background());
  auto st = Server(*config::Parse({"--port=0"}, base::MapEnv({})), *resolved).Run(stop);
  ASSERT_FALSE(st);
  // Either prefix is accepted because SQLite can report an unusable file when opening it or only
  // at the first statement that touches it.
  EXPECT_TRUE(st.error().message().starts_with("open SQLite database: ") ||
              st.error().message().starts_with("configure SQLite ("))
      << st.error().message();
  fs::remove_all(dir);
}

TEST(AppTest, StartUpPointsTheAgentAtThePhoneToolsOnTheRealPort) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  auto cfg = config::Parse({"--port=0"}, base::MapEnv({}));
  ASSERT_TRUE(cfg);
  auto stop = base::Context::WithCancel(base::Context::Background());
  stop->Cancel();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Server(*cfg, *resolved).Run(stop));
  std::string log = testing::internal::GetCapturedStderr();
  std::string port;
  // The port is taken from the ready line and then looked for in the agent's configuration, which
  // proves that the listener was bound before Prepare wrote the address.
  ASSERT_TRUE(RE2::PartialMatch(log, "addr=127\\.0\\.0\\.1:([0-9]+) ", &port)) << log;
  EXPECT_NE(port, "0");
  std::ifstream in(resolved->PiMCPConfigPath);
  std::string mcp((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(mcp.find("\"url\": \"http://127.0.0.1:" + port + "/gw/mcp\""), std::string::npos) << mcp;
  EXPECT_TRUE(fs::is_directory(resolved->PiSessionsDir));

  // A configuration the server cannot read ends the start.
  std::ofstream(resolved->PiMCPConfigPath) << "{broken";
  // The temporary stream above is closed at the end of its statement, so the broken text is on
  // disk before this start reads it. The cancelled stop context plays no part: build returns from
  // Prepare before serving.
  auto st = Server(*cfg, *resolved).Run(stop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("准备 Pi 手机 MCP 配置：读取 Pi MCP 配置 ")) << st.error().message();
  fs::remove_all(dir);
}

TEST(AppTest, StartUpMirrorsTheGatewaysIntoTheAgentsModelsFile) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  auto cfg = config::Parse({"--port=0"}, base::MapEnv({}));
  ASSERT_TRUE(cfg);
  // Calling Server::Run directly skips the folder creation in run, and an ofstream does not create
  // missing parents.
  fs::create_directories(fs::path(resolved->GatewayConfigPath).parent_path());
  std::ofstream(resolved->GatewayConfigPath)
      << R"({"gateways": [{"id": "gw", "name": "GW", "base_url": "http://127.0.0.1:9/v1", "api_key": "k",
                          "models": [{"id": "m", "images": true, "reasoning": false, "context_window": 4096}]}]})";
  auto stop = base::Context::WithCancel(base::Context::Background());
  stop->Cancel();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Server(*cfg, *resolved).Run(stop));
  testing::internal::GetCapturedStderr();
  auto models = base::ParseJson(*base::ReadFile(resolved->PiModelsPath));
  ASSERT_TRUE(models);
  // The gateway's id becomes the key under "providers", and base_url is written as baseUrl.
  EXPECT_EQ((*models)["providers"]["gw"]["baseUrl"], "http://127.0.0.1:9/v1");

  // Sync runs at each start and reads the file again, so damage done after a good start still ends
  // the next one.
  std::ofstream(resolved->GatewayConfigPath, std::ios::trunc) << "{broken";
  auto st = Server(*cfg, *resolved).Run(stop);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("同步 Pi model gateways：decode model gateways: "))
      << st.error().message();
  fs::remove_all(dir);
}

TEST(AppTest, StartUpRemovesTheTemporaryFilesOfWritesAKilledServerLeft) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  const fs::path state = resolved->StateDir;
  const fs::path agent = resolved->PiAgentDir;
  const fs::path artifacts = resolved->ConversationArtifactsDir;
  // One name for each kind of temporary file to be removed. The random part is 12 lower-case hex
  // digits, or 16 for the .tarvio-pi- name, and it may stand before an extension, as in the
  // keyboards file.
  const std::vector<fs::path> ours = {
      state / ".model-gateways.json.tmp-0123456789ab",  // every gateway's key
      agent / ".models.json.tmp-a1b2c3d4e5f6",
      agent / ".tarvio-pi-0123456789abcdef.tmp",
      state / ".tarvio-write-0123456789ab",
      state / ".device-settings-0123456789ab.tmp",
      state / ".keyboards-0123456789ab.json",
      state / ".flow-settings-0123456789ab",
      state / "guide-switches.json.tmp-0123456789ab",
      state / ".write-0123456789ab",
      fs::path(resolved->FlowsDir) / ".flow-write-0123456789ab",
      fs::path(resolved->AppGuidesDir) / "com.example.notes.md.tmp-0123456789ab",
      fs::path(resolved->PiSessionsDir) / ".tarvio-write-0123456789ab",
      artifacts / "conv-0123456789ab" / ".art-0123456789ab.png.tmp-ba9876543210",
      artifacts / "_flows" / ".run-0123456789ab.jpg.tmp-ba9876543210",
  };
  // Near misses that must survive: 11 digits instead of 12, upper-case digits, a missing leading
  // dot, another program's file, and a finished artifact. A looser match in the clean-up would
  // delete one of these.
  const std::vector<fs::path> foreign = {
      state / ".model-gateways.json.tmp-0123456789a",
      state / ".model-gateways.json.tmp-0123456789AB",
      state / "model-gateways.json.tmp-0123456789ab",
      agent / ".auth.json.tmp-0123456789ab",  // the agent's own
      fs::path(resolved->FlowsDir) / "flow-write-0123456789ab",
      artifacts / "conv-0123456789ab" / "art-0123456789ab.png",
  };
  for (const auto& list : {ours, foreign}) {
    for (const auto& file : list) ASSERT_TRUE(base::WriteFileAtomic(file, "left\n")) << file;
  }
  fs::create_directories(state / ".flow-settings-ba9876543210");  // a folder is no write's
  auto stop = base::Context::WithCancel(base::Context::Background());
  stop->Cancel();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Server(*config::Parse({"--port=0"}, base::MapEnv({})), *resolved).Run(stop));
  testing::internal::GetCapturedStderr();
  // The clean-up is part of build, so it has finished even though the server was told to stop
  // beforehand.
  for (const auto& file : ours) EXPECT_FALSE(fs::exists(file)) << "left behind: " << file;
  for (const auto& file : foreign) EXPECT_TRUE(fs::exists(file)) << "removed: " << file;
  EXPECT_TRUE(fs::is_directory(state / ".flow-settings-ba9876543210"));
  fs::remove_all(dir);
}

TEST(AppTest, StartUpMarksRunsOfAnEarlierProcessInterrupted) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  std::string conv, run_id;
  {
    // Plays the earlier process: the run is started and never ended, then the store is closed so
    // that the server opens the database alone.
    auto store = persistence::Open(resolved->DatabasePath, resolved->ConversationArtifactsDir);
    ASSERT_TRUE(store);
    auto c = (*store)->CreateConversation({.serial = "emulator-5554", .provider = "p", .model = "m"});
    ASSERT_TRUE(c);
    conv = c->id;
    auto run = (*store)->StartRun(conv, "hello", 1);
    ASSERT_TRUE(run);
    run_id = *run;
    ASSERT_TRUE((*store)->Close());
  }
  auto stop = base::Context::WithCancel(base::Context::Background());
  stop->Cancel();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Server(*config::Parse({"--port=0"}, base::MapEnv({})), *resolved).Run(stop));
  testing::internal::GetCapturedStderr();

  auto store = persistence::Open(resolved->DatabasePath, resolved->ConversationArtifactsDir);
  ASSERT_TRUE(store);
  auto run = (*store)->Run(run_id);
  // Two checks in one: the lookup itself succeeded, and it found a run.
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((**run)["status"], "interrupted");
  auto events = (*store)->EventsSince(conv, 0, 0);
  ASSERT_TRUE(events);
  // Exactly one event comes back, so recovery reports the interruption once.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().type, "run_state");
  EXPECT_EQ(events->front().payload["state"], "interrupted");
  ASSERT_TRUE((*store)->Close());
  fs::remove_all(dir);
}

TEST(AppTest, EmbeddedModeKeepsTheInheritedStateLockUntilItEnds) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  fs::create_directories(dir / "state");
  for (const char* mode : {"embedded", "server"}) {
    // Opened without O_CLOEXEC, so its descriptor flags start at 0 and any change seen later was
    // made by the server.
    int lock = ::open((dir / "state" / ".desktop.lock").c_str(), O_RDWR | O_CREAT, 0600);  // inheritable
    ASSERT_GE(lock, 0);
    auto cfg = config::Parse({"--port=0", std::string("--mode=") + mode, "--lock-fd=" + std::to_string(lock)},
                             base::MapEnv({}));
    ASSERT_TRUE(cfg);
    auto stop = base::Context::WithCancel(base::Context::Background());
    int flags_while_running = -1;
    std::thread stopper([&] {
      // Run blocks this test's own thread, so the flags are sampled from another one, after a
      // pause for start-up and before the cancel that leads to the closing steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      flags_while_running = ::fcntl(lock, F_GETFD);
      stop->Cancel();
    });
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Server(*cfg, *resolved).Run(stop));
    testing::internal::GetCapturedStderr();
    // The join comes before the checks because the other thread writes flags_while_running.
    stopper.join();
    if (std::string(mode) == "embedded") {
      EXPECT_EQ(flags_while_running, FD_CLOEXEC) << "kept open, not for children";
      // F_GETFD fails with -1 on a closed descriptor, which shows that the server, as its owner in
      // embedded mode, closed it.
      EXPECT_EQ(::fcntl(lock, F_GETFD), -1) << "closed at the end";
    } else {
      EXPECT_EQ(flags_while_running, 0) << "server mode leaves the descriptor alone";
      // Here the test still owns the descriptor; a successful close also proves that the server
      // had not closed it.
      EXPECT_EQ(::close(lock), 0);
    }
  }
  fs::remove_all(dir);
}

TEST(AppTest, ClosersRunInReverseOnce) {
  std::vector<int> order;
  {
    Closers closers;
    for (int i = 1; i <= 3; ++i) closers.Add([&order, i] { order.push_back(i); });
    closers.Close();
    // The first Close leaves 3, 2, 1 and an empty list, so this one adds nothing. Step 4, added
    // afterwards, is run by the destructor, giving 3, 2, 1, 4.
    closers.Close();
    closers.Add([&order] { order.push_back(4); });
  }  // the scope's end runs what was added since
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 4}));
}

}  // namespace
}  // namespace tarvio::app

namespace tarvio::app {
namespace {

// The server's whole life over the fake phone: a background screen made
// through the API switches an Android 11 phone's keyboard; the shutdown
// leaves no forward and no server file behind and gives the keyboard back.
TEST(AppDeviceTest, ShutdownCleansThePhoneAndGivesItsKeyboardBack) {
  fakeadb::FakeAdb adb;
  adb.AddPhone("SER30", {{"props", {{"ro.build.version.sdk", "30"}}}});
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  // Both files must be in place before the server starts, at the paths from which it builds its
  // screen hub and silent keyboards.
  ASSERT_TRUE(base::WriteFileAtomic(resolved->ScrcpyServerPath, "jar"));
  ASSERT_TRUE(base::WriteFileAtomic(fs::path(resolved->ArtifactsDir) / "selvane-ime.apk", "package:dev.selvane.ime\n"));
  // The port is chosen up front because the test has to know the address while Run is still
  // blocking the other thread.
  auto port = device::FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto cfg = config::Parse({"--port=" + std::to_string(*port)}, base::MapEnv({}));
  ASSERT_TRUE(cfg);
  auto stop = base::Context::WithCancel(base::Context::Background());
  base::Status served = base::Ok();
  std::thread server([&] { served = Server(*cfg, *resolved).Run(stop); });
  std::string address = "127.0.0.1:" + std::to_string(*port);
  bool up = false;
  // Requests fail until the listener is open, so this retries up to 500 times with 20 ms pauses,
  // about 10 s plus the time of the requests.
  for (int i = 0; i < 500 && !up; ++i) {
    auto health = httptest::Do(address, "GET", "/api/health");
    up = health && health->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  auto created = httptest::Do(address, "POST", "/api/conversations",
                              R"({"serial": "SER30", "display": "new", "provider": "fake", "model": "m"})",
                              {{"Content-Type", "application/json"}});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << created->body;
  const std::string silent = "dev.selvane.ime/.SilentInputMethod";
  // Checked without waiting: the keyboard must already be switched when the reply to the creation
  // arrives.
  EXPECT_EQ(adb.Phone("SER30").value("input_method", ""), silent);

  stop->Cancel();
  // After the join every closing step has run and served may be read; the checks below depend on
  // both.
  server.join();
  EXPECT_TRUE(served) << served.error().message();
  std::ifstream in(adb.home() / "server.json");
  EXPECT_TRUE(fakeadb::Json::parse(in)["forwards"].empty());
  std::error_code ec;
  // With an error code given, a folder that does not exist yields an empty loop and not an
  // exception, so it counts as clean.
  for (const auto& e : fs::directory_iterator(adb.PhoneFile("SER30", "/data/local/tmp"), ec)) {
    ADD_FAILURE() << "left on the phone: " << e.path();
  }
  // The fallback is the silent keyboard itself, so a phone with no input method recorded fails the
  // check too.
  EXPECT_NE(adb.Phone("SER30").value("input_method", silent), silent);
  fs::remove_all(dir);
}

// The idle limit given on the command line reaches the conversations: the
// agent of a finished run is let go after it, not after the default.
TEST(AppDeviceTest, AnAgentIsLetGoAfterTheIdleLimitOfTheCommandLine) {
  fakeadb::FakeAdb adb;
  adb.AddPhone("SER1");
  fs::path dir = fs::temp_directory_path() / ("tarvio-app-" + base::HexEncode(*base::RandomBytes(6)));
  auto resolved = paths::Resolve(dir.string(), "", "", NoEnv());
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(base::WriteFileAtomic(resolved->ScrcpyServerPath, "jar"));
  ASSERT_TRUE(base::WriteFileAtomic(resolved->PiCLIPath, "// stands in for the agent script\n"));
  fs::create_directories(fs::path(resolved->PiNodePath).parent_path());
  // The fake agent is linked in where the server expects Node, so starting the agent for a
  // conversation runs the fake.
  fs::create_symlink(fakes::FakeAgentPath(), resolved->PiNodePath);
  auto port = device::FreeLoopbackPort();
  ASSERT_TRUE(port);
  auto cfg = config::Parse({"--port=" + std::to_string(*port), "--agent-idle-limit=1s"}, base::MapEnv({}));
  ASSERT_TRUE(cfg);
  auto stop = base::Context::WithCancel(base::Context::Background());
  base::Status served = base::Ok();
  std::thread server([&] { served = Server(*cfg, *resolved).Run(stop); });
  // Stopped and joined also when an assertion ends the test early.
  std::shared_ptr<void> stopper(nullptr, [&](void*) {
    // A shared_ptr built with a deleter calls it even for a null pointer. It is declared after
    // stop, served and the thread, so it is destroyed before them and the thread is joined while
    // they still exist.
    stop->Cancel();
    server.join();
  });
  std::string address = "127.0.0.1:" + std::to_string(*port);
  auto call = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto reply = httptest::Do(address, method, target, body, {{"Content-Type", "application/json"}});
    // A request without an answer becomes a default Reply, which lets the polling conditions below
    // fail and try again.
    return reply ? *reply : httptest::Reply{};
  };
  ASSERT_TRUE(waits::Eventually([&] { return call("GET", "/api/health").status == 200; }));
  auto created = call("POST", "/api/conversations", R"({"serial": "SER1", "provider": "fake", "model": "m"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = base::ParseJson(created.body)->value("id", "");
  auto snapshot = [&] { return base::ParseJson(call("GET", "/api/conversations/" + id).body).value_or(base::Json()); };
  auto sent = call("POST", "/api/conversations/" + id + "/messages", R"({"text": "hi"})");
  EXPECT_EQ(sent.status, 202) << sent.body;
  // Status 202 only accepts the message; the run goes on in the background, so its state is polled
  // until it is settled.
  EXPECT_TRUE(waits::Eventually([&] {
    return call("GET", "/api/runs?conversation_id=" + id).body.find("\"settled\"") != std::string::npos;
  })) << snapshot().dump();
  // One start so far means that the wait below watches the agent that served this run.
  EXPECT_EQ(fakes::AgentStarts(resolved->PiAgentDir).size(), 1u);
  EXPECT_TRUE(waits::Eventually([&] { return snapshot()["live"]["pi_alive"] == false; }, std::chrono::seconds(10)))
      << "the agent is still kept 10 s after the 1s idle limit set on the command line";

  // Stops and joins now instead of at the end of the scope, so that served is final and the server
  // is done with the folder before it is removed.
  stopper.reset();
  EXPECT_TRUE(served) << served.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvio::app
