// A real browser watches the phone: headless Chromium loads a page from the
// built tarvio-server, posts a receive-only WebRTC offer, applies our answer
// and decodes the fake phone's H.264 fixture. The page tells each step to the
// server's browser-report route, which the server logs; the test reads its log.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "server/internal/base/context.h"
#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "testing/fake-adb/harness.h"
#include "testing/fixtures/h264.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr char kSerial[] = "WEB0001";
// The whole watch: the page's own waits (10 s gathering, 30 s decoding,
// 20 s closing) fit inside it.
constexpr auto kWatchLimit = 75s;

// The report as the page sent it: the log line escapes backslashes, and the
// page's JSON has no raw control characters to restore.
std::string Unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') ++i;
    out.push_back(line[i]);
  }
  return out;
}

class BrowserWebRTCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chromium = base::LookPath("chromium", std::nullopt);
    if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    chromium_ = *chromium;
    dir_ = fs::temp_directory_path() / ("tarvio-browser-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "static");
    fs::create_directories(dir_ / "profile");
    // The fake phone runs no jar; the server only needs one to push.
    fs::create_directories(dir_ / "root" / "artifacts");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "root" / "artifacts" / "scrcpy-server-v3.2", "jar"));
    fs::copy_file(TARVIO_WATCH_PAGE, dir_ / "static" / "index.html");
  }
  void TearDown() override {
    for (auto* child : {&browser_, &server_}) {
      if (!*child) continue;
      (*child)->SignalGroup(SIGTERM);
      auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
      if (!(*child)->Wait(ctx)) (*child)->Kill();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void StartServer() {
    std::vector<std::string> env = base::CurrentEnvironment();
    for (const char* key : {"SELVANE_ROOT", "SELVANE_STATE_DIR", "SELVANE_WEB_PORT", "TARVIO_WEB_STATIC_DIR",
                            "TARVIO_PARENT_PID"}) {
      std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(std::string(key) + "="); });
    }
    base::SetEnv(env, "ADB_PATH", adb_.path());
    base::Command cmd{.argv = {TARVIO_SERVER_BINARY, "--port=0", "--root-dir=" + (dir_ / "root").string(),
                               "--state-dir=" + (dir_ / "state").string(),
                               "--static-dir=" + (dir_ / "static").string()},
                      .env = env};
    base::ChildOptions options;
    options.pipe_stdin = false;
    options.on_stderr_line = [this](std::string_view line) {
      std::string addr, report;
      std::lock_guard lock(mu_);
      if (RE2::PartialMatch(line, "后端已就绪 .*addr=(\\S+)", &addr)) address_ = addr;
      if (RE2::PartialMatch(line, std::string("WebRTC browser report for ") + kSerial + ": (.*)$", &report)) {
        auto parsed = base::ParseJson(Unescape(report));
        reports_.push_back(parsed ? *parsed : Json{{"unreadable", report}});
      }
      changed_.notify_all();
    };
    auto child = base::Child::Start(cmd, options);
    ASSERT_TRUE(child) << child.error().message();
    server_ = std::move(*child);
    std::unique_lock lock(mu_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return !address_.empty(); })) << server_->StderrTail();
  }

  void StartBrowser() {
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir_ / "profile").string(),
                                     // Loopback candidates, and host addresses without mDNS names.
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--autoplay-policy=no-user-gesture-required"};
    if (geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("http://" + address_ + "/?serial=" + kSerial);
    base::ChildOptions options;
    options.pipe_stdin = false;
    auto child = base::Child::Start(base::Command{.argv = argv}, options);
    ASSERT_TRUE(child) << child.error().message();
    browser_ = std::move(*child);
  }

  // The page's report of `step`, or null when the watch ran out of time.
  Json WaitForStep(const std::string& step, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    Json found;
    changed_.wait_until(lock, deadline, [&] {
      for (const Json& r : reports_) {
        if (r.value("step", "") == step || r.value("step", "") == "error" || r.value("step", "") == "answer") {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string Reports() {
    std::lock_guard lock(mu_);
    return Json(reports_).dump(1);
  }

  fs::path dir_;
  std::string chromium_;
  fakeadb::FakeAdb adb_;
  std::unique_ptr<base::Child> server_, browser_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string address_;
  std::vector<Json> reports_;
};

TEST_F(BrowserWebRTCTest, ChromiumDecodesThePhoneThroughOurAnswerAndClosingEndsTheConnection) {
  adb_.AddPhone(kSerial, {{"size", {fixtures::kFixtureWidth, fixtures::kFixtureHeight}},
                          {"scrcpy", {{"frames", fixtures::PhoneFrames()}}}});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  auto deadline = std::chrono::steady_clock::now() + kWatchLimit;

  // A browser that ends before its page says a word could not start here.
  Json loaded;
  while (loaded.is_null() && std::chrono::steady_clock::now() < deadline) {
    loaded = WaitForStep("loaded", std::min(deadline, std::chrono::steady_clock::now() + 500ms));
    if (loaded.is_null() && browser_->TryWait()) {
      GTEST_SKIP() << "chromium could not start: " << browser_->StderrTail();
    }
  }
  ASSERT_FALSE(loaded.is_null()) << "the page never loaded; chromium: " << browser_->StderrTail();

  Json decoded = WaitForStep("decoded", deadline);
  ASSERT_EQ(decoded.value("step", ""), "decoded") << Reports() << "\nserver: " << server_->StderrTail();
  EXPECT_GT(decoded.value("framesDecoded", 0), 0) << decoded.dump(1) << "\nserver: " << server_->StderrTail();
  EXPECT_EQ(decoded.value("width", 0), fixtures::kFixtureWidth) << decoded.dump(1);
  EXPECT_EQ(decoded.value("height", 0), fixtures::kFixtureHeight) << decoded.dump(1);
  EXPECT_TRUE(decoded.value("codec", "").starts_with("video/H264")) << decoded.dump(1);

  // Both ends gathered on loopback only: nothing left the machine.
  std::string answer = decoded.value("answer", "");
  RE2 candidate("a=candidate:\\S+ \\d+ \\S+ \\d+ (\\S+) ");
  re2::StringPiece rest(answer);
  std::string address;
  int candidates = 0;
  while (RE2::FindAndConsume(&rest, candidate, &address)) {
    ++candidates;
    EXPECT_EQ(address, "127.0.0.1") << answer;
  }
  EXPECT_GT(candidates, 0) << answer;

  Json closed = WaitForStep("closed", deadline);
  ASSERT_EQ(closed.value("step", ""), "closed") << Reports();
  EXPECT_EQ(closed["closed"], true) << closed.dump();
  EXPECT_NE(closed.value("ice", ""), "connected") << closed.dump();
  EXPECT_NE(closed.value("ice", ""), "completed") << closed.dump();
}

}  // namespace
}  // namespace tarvio
