// A real browser watches the phone: headless Chromium loads a page from the
// built tarvio-server, posts a receive-only WebRTC offer, applies our answer
// and decodes the fake phone's H.264 fixture; it reads the video socket and
// taps over the control socket. The page tells each step to the server's
// browser-report route, which the server logs; the test reads its log.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "testing/fake-adb/harness.h"
#include "testing/fixtures/h264.h"
#include "testing/serverproc/serverproc.h"
#include "testing/waits/waits.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr char kSerial[] = "WEB0001";
// Where the page taps, in the stream's pixels.
constexpr int kTapX = 96, kTapY = 480;
// The whole watch: the page's own waits (50 s for the live stream and the
// tap, 10 s gathering, 30 s decoding, 10 s joining, 20 s closing) fit inside.
constexpr auto kWatchLimit = 140s;
// The server's log line for each report the page sends.
const std::string kReportPattern = std::string("WebRTC browser report for ") + kSerial + ": (.*)$";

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

void PutBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// What the page reports of one video socket packet, for a frame of the
// fixture: its wire form is "AGV1", the flags (bit 0 configuration, bit 1
// key frame), the presentation time, the payload's length, the payload.
Json PacketDigest(const nlohmann::ordered_json& frame) {
  std::string payload = fixtures::FrameBytes(frame);
  std::string head = "AGV1";
  head.push_back(static_cast<char>((frame.value("config", false) ? 1 : 0) | (frame.value("key", false) ? 2 : 0)));
  PutBigEndian(head, frame.value("pts", uint64_t{0}), 8);
  PutBigEndian(head, payload.size(), 4);
  return Json{{"length", head.size() + payload.size()}, {"head", base::HexEncode(head)},
              {"sha256", base::Sha256Hex(head + payload)}};
}

// A touch message of the scrcpy control protocol, field by field.
Json DecodeTouch(const std::string& hex) {
  auto field = [&](size_t offset, size_t bytes) -> uint64_t {
    if (hex.size() < 2 * (offset + bytes)) return 0;
    return std::stoull(hex.substr(2 * offset, 2 * bytes), nullptr, 16);
  };
  return Json{{"length", hex.size() / 2},
              {"type", field(0, 1)},
              {"action", field(1, 1)},
              {"pointer_id", field(2, 8)},
              {"x", static_cast<int32_t>(field(10, 4))},
              {"y", static_cast<int32_t>(field(14, 4))},
              {"screen_width", field(18, 2)},
              {"screen_height", field(20, 2)},
              {"pressure", field(22, 2)},
              {"action_button", field(24, 4)},
              {"buttons", field(28, 4)}};
}

Json ExpectedTouch(int action, int pressure) {
  return Json{{"length", 32},
              {"type", 2},
              {"action", action},
              {"pointer_id", 0},
              {"x", kTapX},
              {"y", kTapY},
              {"screen_width", fixtures::kFixtureWidth},
              {"screen_height", fixtures::kFixtureHeight},
              {"pressure", pressure},
              {"action_button", 1},
              {"buttons", 0}};
}

bool IsKeyFrame(const Json& digest) {
  std::string head = digest.value("head", "");
  return head.size() >= 10 && (std::stoi(head.substr(8, 2), nullptr, 16) & 2) != 0;
}

// `got` is `sent` with some left out, never reordered, except that a reader
// that fell behind starts again from the configuration (given again as
// often as it fell behind again) and then a key frame.
void ExpectInOrder(const Json& got, const std::vector<Json>& sent, const Json& config) {
  auto next = sent.begin();
  bool restarted = false;
  for (size_t i = 0; i < got.size(); ++i) {
    auto found = std::find(next, sent.end(), got[i]);
    bool replayed = found == sent.end() && (got[i] == config || (restarted && IsKeyFrame(got[i]))) &&
                    std::find(sent.begin(), sent.end(), got[i]) != sent.end();
    if (replayed) {
      restarted = got[i] == config;
      continue;
    }
    ASSERT_NE(found, sent.end()) << "packet " << i << " is none of the phone's that follow the one before it: "
                                 << got[i].dump() << "\ngot: " << got.dump(1) << "\nsent: " << Json(sent).dump(1);
    ASSERT_TRUE(!restarted || IsKeyFrame(got[i])) << "packet " << i << " follows a restart but is no key frame\ngot: "
                                                  << got.dump(1);
    restarted = false;
    next = found + 1;
  }
}

// The video socket's first message: the stream's metadata as JSON text.
void ExpectMetadata(const Json& seen) {
  std::string meta = seen["meta"].is_string() ? seen["meta"].get<std::string>() : "";
  while (!meta.empty() && std::isspace(static_cast<unsigned char>(meta.back()))) meta.pop_back();
  EXPECT_EQ(meta, R"({"type":"meta","codec":"h264","width":)" + std::to_string(fixtures::kFixtureWidth) +
                      R"(,"height":)" + std::to_string(fixtures::kFixtureHeight) +
                      R"(,"format":"annexb","transport":"scrcpy-h264"})")
      << seen.dump(1);
  EXPECT_TRUE(seen["closed"].is_null()) << "the server closed the video socket: " << seen.dump(1);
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
    browser_.reset();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void StartServer() {
    std::vector<std::string> env = serverproc::EnvironmentWithout(
        {"SELVANE_ROOT", "SELVANE_STATE_DIR", "SELVANE_WEB_PORT", "TARVIO_WEB_STATIC_DIR", "TARVIO_PARENT_PID"});
    base::SetEnv(env, "ADB_PATH", adb_.path());
    base::Command cmd{.argv = {TARVIO_SERVER_BINARY, "--port=0", "--root-dir=" + (dir_ / "root").string(),
                               "--state-dir=" + (dir_ / "state").string(),
                               "--static-dir=" + (dir_ / "static").string()},
                      .env = env};
    auto server = serverproc::Process::StartServer(cmd);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    address_ = server_->address();
  }

  // The page reads the live stream until the packet at `last_pts`.
  void StartBrowser(uint64_t last_pts) {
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
    argv.push_back("http://" + address_ + "/?serial=" + kSerial + "&tap=" + std::to_string(kTapX) + "," +
                   std::to_string(kTapY) + "&last_pts=" + std::to_string(last_pts));
    auto child = serverproc::Process::Start(base::Command{.argv = argv});
    ASSERT_TRUE(child) << child.error().message();
    browser_ = std::move(*child);
  }

  // The page's report of `step`, or null when the watch ran out of time.
  Json WaitForStep(const std::string& step, std::chrono::steady_clock::time_point deadline) {
    Json found;
    server_->WaitUntil([&](const std::vector<std::string>& lines) {
      ReadReports(lines);
      for (const Json& r : reports_) {
        if (r.value("step", "") == step || r.value("step", "") == "error" || r.value("step", "") == "answer") {
          found = r;
          return true;
        }
      }
      return false;
    }, deadline);
    return found;
  }

  // The reports among the server's log lines not read before; WaitForStep
  // is called from the test's thread only.
  void ReadReports(const std::vector<std::string>& lines) {
    for (; read_lines_ < lines.size(); ++read_lines_) {
      std::string report;
      if (!RE2::PartialMatch(lines[read_lines_], kReportPattern, &report)) continue;
      auto parsed = base::ParseJson(Unescape(report));
      reports_.push_back(parsed ? *parsed : Json{{"unreadable", report}});
    }
  }

  // The touch messages the stand-in scrcpy server logged, once there are
  // `count` (or fewer when they do not come), in hex.
  std::vector<std::string> LoggedTouches(size_t count) {
    std::vector<std::string> touches;
    waits::Eventually([&] {
      touches.clear();
      for (const auto& message : adb_.Phone(kSerial).value("controls", fakeadb::Json::array())) {
        if (message.is_string() && message.get<std::string>().starts_with("02")) touches.push_back(message);
      }
      return touches.size() >= count;
    }, 10s);
    return touches;
  }

  std::string Reports() {
    ReadReports(server_->Lines());
    return Json(reports_).dump(1);
  }

  fs::path dir_;
  std::string chromium_;
  fakeadb::FakeAdb adb_;
  std::unique_ptr<serverproc::Process> server_, browser_;
  std::string address_;
  std::vector<Json> reports_;
  size_t read_lines_ = 0;
};

TEST_F(BrowserWebRTCTest, ChromiumReadsTheSocketsIntactTapsAndDecodesThroughOurAnswerUntilClosed) {
  auto frames = fixtures::PhoneFrames();
  adb_.AddPhone(kSerial, {{"size", {fixtures::kFixtureWidth, fixtures::kFixtureHeight}},
                          {"scrcpy", {{"frames", frames}, {"frames_after_control", true}}}});
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(StartBrowser(frames.back().value("pts", uint64_t{0})));
  auto deadline = std::chrono::steady_clock::now() + kWatchLimit;

  // A browser that ends before its page says a word could not start here.
  Json loaded;
  while (loaded.is_null() && std::chrono::steady_clock::now() < deadline) {
    loaded = WaitForStep("loaded", std::min(deadline, std::chrono::steady_clock::now() + 500ms));
    if (loaded.is_null() && browser_->child().TryWait()) {
      GTEST_SKIP() << "chromium could not start: " << browser_->child().StderrTail();
    }
  }
  ASSERT_FALSE(loaded.is_null()) << "the page never loaded; chromium: " << browser_->child().StderrTail();

  std::vector<Json> sent;
  Json config, key;
  for (const auto& frame : frames) {
    sent.push_back(PacketDigest(frame));
    if (frame.value("config", false)) config = sent.back();
    if (frame.value("key", false)) key = sent.back();
  }

  // Alone on the stream, the video socket gets the phone's packets live in
  // wire form, byte for byte and in order. A slow reader may lose the oldest
  // of its queue; one that lost them gets no delta frame before a new key
  // frame, which it asks for: the stand-in gives its last one again.
  Json live = WaitForStep("live", deadline);
  ASSERT_EQ(live.value("step", ""), "live") << Reports() << "\nserver: " << server_->child().StderrTail();
  ExpectMetadata(live);
  const Json& got = live["packets"];
  ASSERT_TRUE(got.is_array() && !got.empty()) << live.dump(1) << "\nserver: " << server_->child().StderrTail();
  ExpectInOrder(got, sent, config);
  EXPECT_TRUE(got.back() == sent.back() || got.back() == key)
      << "the phone's last packet, or its last key frame asked for again, did not come: " << got.back().dump();

  // The tap over the control socket reaches the phone as two touch messages.
  Json control = WaitForStep("control", deadline);
  ASSERT_EQ(control.value("step", ""), "control") << Reports();
  Json accepted = {{"ok", true}, {"type", "touch"}};
  EXPECT_EQ(control["answers"], Json::array({accepted, accepted})) << control.dump(1);
  std::vector<std::string> touches = LoggedTouches(2);
  ASSERT_EQ(touches.size(), 2u) << "the phone's control messages: " << adb_.Phone(kSerial)["controls"].dump();
  EXPECT_EQ(DecodeTouch(touches[0]), ExpectedTouch(0, 65535)) << touches[0];
  EXPECT_EQ(DecodeTouch(touches[1]), ExpectedTouch(1, 0)) << touches[1];

  Json decoded = WaitForStep("decoded", deadline);
  ASSERT_EQ(decoded.value("step", ""), "decoded") << Reports() << "\nserver: " << server_->child().StderrTail();
  EXPECT_GT(decoded.value("framesDecoded", 0), 0) << decoded.dump(1) << "\nserver: " << server_->child().StderrTail();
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

  // A video socket that joins the viewer's running stream starts with its
  // last configuration packet and last key frame; a key frame the viewer
  // asks for meanwhile sends those again.
  Json joined = WaitForStep("joined", deadline);
  ASSERT_EQ(joined.value("step", ""), "joined") << Reports();
  ExpectMetadata(joined);
  const Json& first = joined["packets"];
  ASSERT_TRUE(first.is_array() && first.size() >= 2) << joined.dump(1) << "\nserver: " << server_->child().StderrTail();
  EXPECT_EQ(first[0], config) << "the first packet is not the configuration";
  EXPECT_EQ(first[1], key) << "the second packet is not the key frame";
  for (size_t i = 2; i < first.size(); ++i) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), first[i]), sent.end()) << "packet " << i << " is none of the phone's";
  }

  Json closed = WaitForStep("closed", deadline);
  ASSERT_EQ(closed.value("step", ""), "closed") << Reports();
  EXPECT_EQ(closed["closed"], true) << closed.dump();
  EXPECT_NE(closed.value("ice", ""), "connected") << closed.dump();
  EXPECT_NE(closed.value("ice", ""), "completed") << closed.dump();
}

}  // namespace
}  // namespace tarvio
