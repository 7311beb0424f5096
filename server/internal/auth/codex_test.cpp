/*
 * Tests the sign-in object against a real child process: a fake agent takes the place of Node and
 * plays a JSON scenario of lines to print, pauses and exits. The fixture writes the scenario into
 * the agent folder and later reads back from there what the fake noted about its starts and the
 * answers it got. Time mostly comes from a manual clock, so the limits of 20 s and 15 minutes pass
 * only when a test advances it, while waits on processes and threads use real time with bounds.
 * Tests that expect a sign-in's callback wait for it or destroy the object before they look.
 */
#include "server/internal/auth/codex.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake-agent/fake_agent.h"
#include "testing/waits/waits.h"

namespace tarvio::auth {
namespace {
namespace fs = std::filesystem;
using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Also the time at which a default ManualClock stands, as the started_at checks need; expiry
// checks add their seconds to it.
constexpr double kNow = 1'700'000'000.0;

TEST(LoginEnvironmentTest, KeepsThePassedThroughEntriesInOrderThenTheProxy) {
  // SECRET, the entry without "=" and PI_CODING_AGENT_DIR must go. "lang" and "Ssl_Cert_File" must
  // stay with their spelling, so the names are matched whatever their case.
  std::vector<std::string> server = {"SECRET=x", "lang=C", "PATH=/bin", "NOEQUALS", "PI_CODING_AGENT_DIR=/a",
                                     "Ssl_Cert_File=/c", "HOME=/h"};
  auto env = LoginEnvironment(server, [](std::vector<std::string> entries) {
    entries.push_back("HTTPS_PROXY=http://proxy:1");
    return entries;
  });
  EXPECT_THAT(env, ElementsAre("lang=C", "PATH=/bin", "Ssl_Cert_File=/c", "HOME=/h", "HTTPS_PROXY=http://proxy:1"));
}

// Gives each test a temporary folder with a small runtime tree. The object under test is made by
// Login, so a test can choose its clock and write its scenario first.
class CodexLoginTest : public ::testing::Test {
 protected:
  // A Start whose first event never comes waits on a clock nobody advances.
  waits::Watchdog watchdog_{std::chrono::seconds(30),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name()};

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "codex-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer.
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "rt/pi");
    std::ofstream(dir_ / "rt/pi/cli.js") << "// the fake agent ignores its script\n";
    // Empty is enough: Start only asks for a regular file, and the fake agent runs in place of
    // Node.
    std::ofstream(dir_ / "rt/pi/oauth-login.mjs") << "";
    rt_.PiDir = (dir_ / "rt/pi").string();
    rt_.CLI = (dir_ / "rt/pi/cli.js").string();
    rt_.Node = fakes::FakeAgentPath();
    rt_.AgentDir = (dir_ / "state/pi-agent").string();
  }
  void TearDown() override {
    // Goes before the folder: the destructor stops a running script and waits for the readers,
    // which might otherwise still use it.
    login_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  CodexLogin& Login(std::shared_ptr<base::Clock> clock = std::make_shared<base::ManualClock>()) {
    // Called again, this destroys the previous object, which ends its script and readers. The
    // callback fills calls_ without a lock, from a reader's thread or from Logout's caller.
    login_ = std::make_unique<CodexLogin>(rt_, [this] { calls_.push_back("on_change"); }, std::move(clock));
    return *login_;
  }
  void Scenario(const std::string& json) { fakes::WriteLoginScenario(rt_.AgentDir, json); }
  std::vector<Json> Starts() { return fakes::LoginStarts(rt_.AgentDir); }
  std::vector<Json> Answers() { return fakes::LoginAnswers(rt_.AgentDir); }

  // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that was not
  // reaped still counts, so false also proves the reaping.
  static bool Alive(const Json& start) { return ::kill(start["pid"].get<pid_t>(), 0) == 0; }
  // The state once it is no longer "starting" or "waiting" (bounded).
  Json SettledState() {
    // 400 rounds of 25 ms make about 10 s; after that the unsettled state is returned and the
    // caller's comparison shows it.
    for (int i = 0; i < 400; ++i) {
      Json state = login_->State();
      std::string status = state.value("status", "");
      if (status != "starting" && status != "waiting") return state;
      std::this_thread::sleep_for(milliseconds(25));
    }
    return login_->State();
  }

  fs::path dir_;
  pi::Runtime rt_;
  std::unique_ptr<CodexLogin> login_;
  std::vector<std::string> calls_;
};

TEST_F(CodexLoginTest, StartRunsTheDeviceCodeSignInAndAnswersItsFirstEvent) {
  ::setenv("TARVIO_TEST_SECRET", "must-not-leak", 1);
  // The wait_eof step keeps the script alive until its input closes, so the state stays "waiting"
  // and the later Cancel has a process to end.
  Scenario(R"({"login": [
    {"emit": {"type": "device_code", "user_code": "ABCD-1234", "verification_uri": "https://auth/device",
              "expires_in": 600}},
    {"wait_eof": true}]})");
  auto state = Login().Start("");
  ::unsetenv("TARVIO_TEST_SECRET");
  ASSERT_TRUE(state) << state.error().message();
  // Compares the whole state, so a stray field such as accepts_code would fail too. The expiry is
  // 1,700,000,000 + 600.
  EXPECT_EQ(*state, (Json{{"status", "waiting"},
                          {"method", "device_code"},
                          {"started_at", kNow},
                          {"user_code", "ABCD-1234"},
                          {"verification_uri", "https://auth/device"},
                          {"expires_at", kNow + 600}}));

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{rt_.Node, rt_.PiDir + "/oauth-login.mjs", "login", rt_.AgentDir + "/auth.json",
                                      "device_code"}));
  EXPECT_EQ(starts[0]["cwd"], rt_.PiDir);
  // The variable was set in this process just before Start, so it would show up here if the
  // environment were passed on unfiltered.
  for (const auto& entry : starts[0]["env"].get<std::vector<std::string>>()) {
    EXPECT_THAT(entry, ::testing::Not(HasSubstr("must-not-leak")));
    EXPECT_THAT(entry, ::testing::Not(StartsWith("PI_CODING_AGENT_DIR=")));
  }

  ASSERT_TRUE(login_->Cancel());
  EXPECT_EQ(login_->State(), (Json{{"status", "idle"}}));
  // Cancel waits for the reader, which has waited for the script, so the process is gone without
  // further polling.
  EXPECT_FALSE(Alive(starts[0]));
  // A cancelled sign-in changed no credentials, so nobody is told.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CodexLoginTest, EventsAndTheScriptsEndMakeTheState) {
  struct Case {
    const char* name;
    const char* login;
    Json state;  // once the script has ended
  };
  // Whole states are compared, so the cases also fix which fields survive. A script that just ends
  // keeps started_at and its codes, while an error or done event rebuilds the state with little
  // more than the method. The expiry "soon" is no number and falls back to 900 s. The line of
  // 2,000,000 bytes is over the limit of 1,048,576, so the script is killed and the "done" behind
  // it does not count.
  const std::vector<Case> cases = {
      {"exit without events", R"([{"exit": 0}])",
       {{"status", "error"}, {"method", "browser"}, {"started_at", kNow}, {"error", "登录脚本意外退出"}}},
      {"error with empty message, then exit 1",
       R"([{"emit": {"type": "error", "message": ""}}, {"sleep_ms": 50}, {"exit": 1}])",
       {{"status", "error"}, {"method", "browser"}, {"error", "登录失败"}}},
      {"device code without expiry",
       R"([{"emit": {"type": "device_code", "user_code": "U", "expires_in": "soon"}}, {"exit": 2}])",
       {{"status", "error"},
        {"method", "browser"},
        {"started_at", kNow},
        {"user_code", "U"},
        {"verification_uri", nullptr},
        {"expires_at", kNow + 900},
        {"error", "登录脚本意外退出"}}},
      {"link and manual code, odd lines skipped",
       R"([{"print": "not json"}, {"print": "[1]"}, {"emit": {"type": "progress"}}, {"emit": {"no": "type"}},
           {"emit": {"type": "auth_url", "url": "https://auth/x"}}, {"emit": {"type": "manual_code"}},
           {"line_of_size": 2000000}, {"emit": {"type": "done"}}])",
       {{"status", "error"},
        {"method", "browser"},
        {"started_at", kNow},
        {"url", "https://auth/x"},
        {"accepts_code", true},
        {"error", "登录脚本意外退出"}}},
      {"done", R"([{"emit": {"type": "manual_code"}}, {"emit": {"type": "done"}}, {"exit": 0}])",
       {{"status", "done"}, {"method", "browser"}}},
  };
  for (const auto& c : cases) {
    Scenario(std::string(R"({"login": )") + c.login + "}");
    // Login makes a fresh object for each case, but calls_ is shared, so the check after the loop
    // covers all of them.
    auto started = Login().Start("browser");
    ASSERT_TRUE(started) << c.name << ": " << started.error().message();
    EXPECT_EQ(SettledState(), c.state) << c.name;
  }
  // Only the completed sign-in told anyone; its reader runs the callback
  // after the state reads "done", so join it first.
  login_.reset();
  EXPECT_THAT(calls_, ElementsAre("on_change"));
}

// The address space in KiB: an ended thread nobody joins or detaches keeps
// its stack mapped, while a joined one's stack is used again.
int64_t MappedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoll skips the blanks before the number and stops at the unit behind it.
    if (line.starts_with("VmSize:")) return std::stoll(line.substr(7));
  }
  return -1;
}

TEST_F(CodexLoginTest, AnEndedSignInsReaderThreadGoes) {
  Scenario(R"({"login": [{"emit": {"type": "done"}}, {"exit": 0}]})");
  CodexLogin& login = Login();
  std::atomic<int> told{0};
  login.AddOnChange([&] { ++told; });
  auto sign_in = [&] {
    // Read before Start, since the callback may run before Start returns.
    int seen = told;
    ASSERT_TRUE(login.Start("device_code"));
    EXPECT_EQ(SettledState()["status"], "done");
    // The reader leaves after it told the listeners.
    EXPECT_TRUE(waits::Eventually([&] { return told == seen + 1; }, seconds(5)));
  };
  // One run before measuring, so that memory mapped once for the first thread is not counted as
  // growth.
  sign_in();
  int64_t before = MappedKiB();
  for (int i = 0; i < 8; ++i) sign_in();
  // Eight kept stacks of 8 MiB would add 64 MiB.
  EXPECT_LT(MappedKiB() - before, 24 << 10);
}

TEST_F(CodexLoginTest, ListenersRunOnceEachInOrderThenOnChange) {
  Scenario(R"({"login": [{"emit": {"type": "done"}}, {"exit": 0}],
               "logout": [{"print": "{\"type\":\"done\"}"}]})");
  CodexLogin& login = Login();
  login.AddOnChange([this] { calls_.push_back("first"); });
  // Must be ignored: calling an empty std::function throws, and here that would happen on the
  // reader's thread.
  login.AddOnChange(nullptr);
  login.AddOnChange([this] { calls_.push_back("second"); });
  ASSERT_TRUE(login.Start("device_code"));
  EXPECT_EQ(SettledState()["status"], "done");
  login_.reset();  // joins the reader, which ran the callbacks
  EXPECT_THAT(calls_, ElementsAre("first", "second", "on_change"));
}

TEST_F(CodexLoginTest, StartRefusesABadMethodAndAMissingScript) {
  CodexLogin& login = Login();
  // A method handed on to the script would wait for its first event on a
  // clock nobody advances; cancelling it ends that wait.
  auto started = std::async(std::launch::async, [&login] { return login.Start("password"); });
  if (started.wait_for(seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "Start handed the unknown method \"password\" to the sign-in script";
    (void)login.Cancel();
  }
  auto bad = started.get();
  ASSERT_FALSE(bad) << "a sign-in started with the unknown method \"password\"";
  EXPECT_EQ(bad.error().message(), "登录方式只能是 device_code 或 browser");
  fs::remove(dir_ / "rt/pi/oauth-login.mjs");
  // A directory of that name exists but is no regular file, so a check for mere existence would
  // let it through.
  fs::create_directory(dir_ / "rt/pi/oauth-login.mjs");
  auto missing = login_->Start("browser");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "登录脚本不存在：" + rt_.PiDir + "/oauth-login.mjs");
  // Both refusals must come before anything is launched.
  EXPECT_TRUE(Starts().empty());
  EXPECT_EQ(login_->State(), (Json{{"status", "idle"}}));
}

TEST_F(CodexLoginTest, AnswerGoesOnlyToAScriptThatAskedForACode) {
  // "nth" ties a step to one launch of the script: the first shows a device code only, the second
  // asks for a code and reads one answer.
  Scenario(R"({"login": [
    {"emit": {"type": "device_code", "user_code": "U"}, "nth": 1}, {"wait_eof": true, "nth": 1},
    {"emit": {"type": "manual_code"}, "nth": 2}, {"read_answer": true, "nth": 2},
    {"emit": {"type": "done"}, "nth": 2}]})");
  CodexLogin& login = Login();
  auto idle = login.Answer("code");
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Is(kNotWaitingForCode));

  // "waiting" alone does not open the way for an answer; accepts_code is needed too.
  ASSERT_EQ((*login.Start("device_code"))["status"], "waiting");
  auto no_manual = login.Answer("code");
  ASSERT_FALSE(no_manual);
  EXPECT_TRUE(no_manual.error().Is(kNotWaitingForCode));
  EXPECT_EQ(no_manual.error().message(), "现在没有在等待授权码");

  // Cancels the first script, which was waiting for the end of its input.
  ASSERT_EQ((*login.Start("browser"))["accepts_code"], true);
  auto blank = login.Answer(" \n ");
  // Blank after trimming, so it is refused before anything is written and the script goes on
  // waiting for its one answer.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "需要粘贴授权码或回调地址");
  ASSERT_TRUE(login.Answer("  http://localhost:1455/cb?code=x \n"));
  EXPECT_EQ(SettledState()["status"], "done");
  // The value arrives trimmed, and the refused answers have left no line.
  EXPECT_THAT(Answers(), ElementsAre(Json{{"type", "answer"}, {"value", "http://localhost:1455/cb?code=x"}}));
  // The sign-in has left current_ by the time "done" can be read, so a late answer is refused.
  EXPECT_TRUE(login.Answer("again").error().Is(kNotWaitingForCode));
}

TEST_F(CodexLoginTest, AnAnswerToAScriptThatStoppedReadingEndsWithCancel) {
  // The script asks for a code but then sleeps for 30 s without reading its input.
  Scenario(R"({"login": [{"emit": {"type": "manual_code"}}, {"sleep_ms": 30000}]})");
  CodexLogin& login = Login();
  ASSERT_TRUE(login.Start("browser"));
  // Far more than a pipe holds, so the write waits for a reader.
  auto answer = std::async(std::launch::async, [&] { return login.Answer(std::string(4 << 20, 'c')); });
  // A timeout is the wanted result here: it shows that the write is still blocked.
  ASSERT_EQ(answer.wait_for(milliseconds(300)), std::future_status::timeout);
  // The waiting write holds nothing that State or Cancel need.
  auto state = std::async(std::launch::async, [&] { return login.State(); });
  ASSERT_EQ(state.wait_for(seconds(5)), std::future_status::ready);
  EXPECT_EQ(state.get()["status"], "waiting");
  // On its own thread, because Cancel may take up to 4 s (3 s of grace and 1 s after the kill),
  // and the blocked write should fail while it is at work.
  auto cancel = std::async(std::launch::async, [&] { return login.Cancel(); });
  ASSERT_EQ(answer.wait_for(seconds(10)), std::future_status::ready);
  auto written = answer.get();
  ASSERT_FALSE(written);
  // The prefix alone is checked, since the rest is the system's or the child's own message.
  EXPECT_THAT(written.error().message(), StartsWith("发送授权码失败："));
  ASSERT_EQ(cancel.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(login.State(), (Json{{"status", "idle"}}));
  EXPECT_FALSE(Alive(Starts()[0]));
}

TEST_F(CodexLoginTest, ASecondStartCancelsTheFirstWhoseLaterLinesAreIgnored) {
  // The first script prints its error after its input closes. That is during the second Start's
  // Cancel, when it is no longer current, so the line must be dropped.
  Scenario(R"({"login": [
    {"emit": {"type": "manual_code"}, "nth": 1}, {"wait_eof": true, "nth": 1},
    {"emit": {"type": "error", "message": "first script, too late"}, "nth": 1},
    {"emit": {"type": "device_code", "user_code": "SECOND"}, "nth": 2}, {"wait_eof": true, "nth": 2}]})");
  CodexLogin& login = Login();
  ASSERT_TRUE(login.Start("browser"));
  auto second = login.Start("device_code");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["user_code"], "SECOND");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Start waits for the old reader before it launches the new script, so the first process is
  // already gone here.
  EXPECT_FALSE(Alive(starts[0]));
  EXPECT_TRUE(Alive(starts[1]));
  Json state = login.State();
  EXPECT_EQ(state["status"], "waiting");
  EXPECT_EQ(state["method"], "device_code");
  // The second Start builds the state anew, so the first script's request for a code must not
  // linger.
  EXPECT_FALSE(state.contains("accepts_code"));
}

TEST_F(CodexLoginTest, TwoStartsAtOnceLeaveExactlyOneScript) {
  Scenario(R"({"login": [{"emit": {"type": "manual_code"}}, {"wait_eof": true}]})");
  CodexLogin& login = Login();
  auto a = std::async(std::launch::async, [&] { return login.Start("browser"); });
  auto b = std::async(std::launch::async, [&] { return login.Start("browser"); });
  ASSERT_EQ(a.wait_for(seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(seconds(20)), std::future_status::ready);
  // The Start that gets cancelled succeeds too: its wait ends early and it answers the state of
  // that moment.
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Unequal means that one is alive and the other is not; which of them won does not matter.
  EXPECT_NE(Alive(starts[0]), Alive(starts[1]));
  EXPECT_EQ(login.State()["status"], "waiting");
  ASSERT_TRUE(login.Cancel());
  EXPECT_FALSE(Alive(starts[0]) || Alive(starts[1]));
}

TEST_F(CodexLoginTest, CancelLeavesIdleAndFinishedStatesAlone) {
  auto clock = std::make_shared<base::ManualClock>();
  CodexLogin& login = Login(clock);
  // With nothing running, Cancel succeeds and changes nothing.
  ASSERT_TRUE(login.Cancel());
  EXPECT_EQ(login.State(), (Json{{"status", "idle"}}));

  // What a cancelled script still prints leaves the state alone.
  Scenario(R"({"login": [{"emit": {"type": "manual_code"}, "nth": 1}, {"wait_eof": true, "nth": 1},
                         {"emit": {"type": "error", "message": "cancelled late"}, "nth": 1},
                         {"emit": {"type": "done"}, "nth": 2}, {"exit": 0, "nth": 2}]})");
  ASSERT_TRUE(login.Start("browser"));
  ASSERT_TRUE(login.Cancel());
  EXPECT_EQ(login.State(), (Json{{"status", "idle"}}));

  ASSERT_TRUE(login.Start("browser"));
  EXPECT_EQ(SettledState()["status"], "done");
  // The script has ended and current_ is empty, so this Cancel returns at once and the result
  // stays readable.
  ASSERT_TRUE(login.Cancel());
  EXPECT_EQ(login.State(), (Json{{"status", "done"}, {"method", "browser"}}));
  // A finished sign-in keeps no 15-minute limit running.
  for (int i = 0; i < 400 && clock->PendingTimers() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  // The reader cancels the context shortly after it sets "done", hence the polling above, for up
  // to 4 s.
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST_F(CodexLoginTest, AStartAfterShutdownKeepsNoScript) {
  Scenario(R"({"login": [{"emit": {"type": "manual_code"}}, {"wait_eof": true}]})");
  CodexLogin& login = Login();
  login.Shutdown();
  // Start notices the shutdown only after it has launched the script, then cancels the context to
  // kill it. That is why a start may have been noted.
  auto started = login.Start("browser");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "服务正在关闭，不能再登录");
  // The script may have been stopped before it could note its start.
  for (const auto& start : Starts()) EXPECT_FALSE(Alive(start));
  // The refusal comes before the state is set to "starting".
  EXPECT_EQ(login.State(), (Json{{"status", "idle"}}));
}

TEST_F(CodexLoginTest, ASilentScriptLeavesStartingAfter20SecondsAndTimesOutAfter15Minutes) {
  Scenario(R"({"login": [{"wait_eof": true}]})");
  auto clock = std::make_shared<base::ManualClock>(base::FromUnixSeconds(kNow), false);
  CodexLogin& login = Login(clock);
  // Start blocks until the clock moves, so it needs a thread of its own.
  auto started = std::async(std::launch::async, [&] { return login.Start("device_code"); });
  // The 15 minutes and the 20 s wait are both on the clock.
  for (int i = 0; i < 400 && clock->PendingTimers() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  // Advancing before both timers exist would move the clock past nothing, and Start would wait on.
  ASSERT_GE(clock->PendingTimers(), 2u);
  clock->Advance(seconds(20));
  ASSERT_EQ(started.wait_for(seconds(10)), std::future_status::ready);
  auto state = started.get();
  ASSERT_TRUE(state) << state.error().message();
  // The 20 s ended without an event, so the sign-in is still running and Start answers the state
  // it had set at the launch.
  EXPECT_EQ((*state)["status"], "starting");

  // 20 s and 15 minutes make 920 s since the start, past the limit of 900 s. The end of the
  // context kills the script and gives the timeout message instead of the one for an unexpected
  // end.
  clock->Advance(std::chrono::minutes(15));
  EXPECT_EQ(SettledState(), (Json{{"status", "error"},
                                  {"method", "device_code"},
                                  {"started_at", kNow},
                                  {"error", "登录超时，请重新开始"}}));
  for (const auto& start : Starts()) EXPECT_FALSE(Alive(start));
}

TEST_F(CodexLoginTest, LogoutIsJudgedByTheLastJSONLineOfItsOutput) {
  struct Case {
    const char* logout;
    std::optional<std::string> error;
  };
  // An early error is outweighed by a later "done" and the other way round. An error without a
  // message and output without any object give the general text. The last case prints "done" but
  // exits with 3, and the exit status is judged first.
  const std::vector<Case> cases = {
      {R"([{"print": "{\"type\":\"error\",\"message\":\"early\"}"}, {"print": "noise"}, {"print": "{\"type\":\"done\"}"}])",
       std::nullopt},
      {R"([{"print": "{\"type\":\"done\"}"}, {"print": "{\"type\":\"error\",\"message\":\"no file\"}"}])", "no file"},
      {R"([{"print": "{\"type\":\"error\"}"}])", "退出登录失败"},
      {R"([{"print": "bye"}])", "退出登录失败"},
      {R"([{"print": "{\"type\":\"done\"}"}, {"exit": 3}])", "退出 Codex 登录失败：exit status 3"},
  };
  CodexLogin& login = Login();
  for (const auto& c : cases) {
    Scenario(std::string(R"({"logout": )") + c.logout + "}");
    auto out = login.Logout();
    if (c.error) {
      ASSERT_FALSE(out) << c.logout;
      EXPECT_EQ(out.error().message(), *c.error);
    } else {
      EXPECT_TRUE(out) << c.logout << ": " << out.error().message();
    }
  }
  // One of the five sign-outs succeeded, so there is one call. Logout runs callbacks on its
  // caller's thread, so nothing has to be joined first.
  EXPECT_THAT(calls_, ElementsAre("on_change"));
  auto starts = Starts();
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{rt_.Node, rt_.PiDir + "/oauth-login.mjs", "logout", rt_.AgentDir + "/auth.json"}));
  EXPECT_EQ(starts[0]["cwd"], rt_.PiDir);
}

TEST_F(CodexLoginTest, LogoutCancelsTheSignInAndLeavesIdle) {
  // The script reports an error but keeps running, so the state looks finished while there is
  // still a process to stop.
  Scenario(R"({"login": [{"emit": {"type": "error", "message": "denied"}}, {"wait_eof": true}]})");
  CodexLogin& login = Login();
  ASSERT_TRUE(login.Start("browser"));
  EXPECT_EQ(login.State()["status"], "error");
  ASSERT_TRUE(login.Logout());
  // Cancel leaves an "error" state as it is, so this "idle" comes from the successful sign-out.
  EXPECT_EQ(login.State(), (Json{{"status", "idle"}}));
  auto starts = Starts();
  // One start for the sign-in and one for the sign-out, in that order.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_FALSE(Alive(starts[0]));
}

}  // namespace
}  // namespace tarvio::auth
