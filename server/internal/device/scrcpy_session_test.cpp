/*
 * Runs real sessions and clipboard reads against a fake adb whose phone acts out a scripted
 * server, then checks both what the caller gets and what the phone recorded. A test usually
 * patches the script, builds a session, starts it, reads packets from a queue and stops it.
 * Scripts must be in place before the start they are meant for, because the phone's state is
 * shared by the sessions of one test. Many tests end by checking that no forward or pushed jar is
 * left behind. Process ids and descriptor counts are compared as well, to show that stopping
 * really releases what starting took.
 */
#include "server/internal/device/scrcpy_session.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/device/adb.h"
#include "server/internal/device/control.h"
#include "testing/fake-adb/harness.h"
#include "testing/waits/waits.h"

namespace tarvio::device {
namespace {

using namespace std::chrono_literals;
using fakeadb::Json;
namespace fs = std::filesystem;

// The fixture registers the phone under this serial, and sessions and direct adb calls must use
// the same one to reach it.
constexpr const char* kSerial = "emulator-5554";

using waits::Eventually;

// Each call's own limit, so a start or a read that never ends fails the
// test in seconds.
base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)); }

// Turns the three outcomes of Receive into two: a timeout is recorded as a test failure and then
// returned as nullptr, the same value as the end marker. A test that expects nullptr therefore
// still fails if the stream merely went quiet.
PacketPtr Next(PacketQueue& q) {
  auto ctx = base::Context::WithTimeout(Ctx(), 10s);
  auto p = q.Receive(*ctx);
  EXPECT_TRUE(p.has_value()) << "no packet within 10 s";
  return p.value_or(nullptr);
}

// Gives each test its own fake adb with one phone and a placeholder jar in the fake's home
// directory. The helpers cover scripting the server, building sessions against it and inspecting
// the phone afterwards.
class ScrcpyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = fake_.home() / "scrcpy-server.jar";
    std::ofstream(jar_) << "not really a jar";
    fake_.AddPhone(kSerial);
  }
  // The message is evaluated only when the check fails, so front() is not reached on an empty
  // list.
  void TearDown() override {
    auto unexpected = fake_.Unexpected();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front().dump();
  }

  // The old script is removed before the new one is set, so settings from an earlier case do not
  // carry over. StartFailures depends on this: its first case sets codec h265, and the second,
  // which sets just a video size, expects h264 again.
  void Script(const Json& scrcpy) {
    fake_.PatchPhone(kSerial, {{"scrcpy", nullptr}});
    fake_.PatchPhone(kSerial, {{"scrcpy", scrcpy}});
  }

  // The key is the serial alone for the main display and serial#screen otherwise, for example
  // "emulator-5554#s1". A start failure that needs the connect limit to run out would take ten
  // seconds with the default, so such tests pass a shorter one.
  std::unique_ptr<scrcpySession> Session(const std::string& screen = "", const std::string& spec = "",
                                         std::chrono::milliseconds connect_limit = kScrcpyConnectLimit) {
    return std::make_unique<scrcpySession>(SessionSpec{.key = screen.empty() ? kSerial : std::string(kSerial) + "#" + screen,
                                                       .serial = kSerial,
                                                       .screenName = screen,
                                                       .displaySpec = spec,
                                                       .displayIMEPolicy = "",
                                                       .adbPath = "",
                                                       .serverPath = jar_.string(),
                                                       .connectLimit = connect_limit});
  }

  // Nothing of a session may stay on the phone once it is gone.
  void ExpectPhoneClean() {
    std::ifstream in(fake_.home() / "server.json");
    Json server = Json::parse(in);
    EXPECT_TRUE(server["forwards"].empty()) << server.dump();
    fs::path tmp = fake_.PhoneFile(kSerial, "/data/local/tmp");
    std::error_code ec;
    // With the error code given, a directory that does not exist yields no entries instead of
    // throwing, so a phone that never received a jar passes too.
    for (const auto& e : fs::directory_iterator(tmp, ec)) ADD_FAILURE() << "left on the phone: " << e.path();
  }

  Json Phone() { return fake_.Phone(kSerial); }

  fakeadb::FakeAdb fake_;
  fs::path jar_;
};

// Two key frames with a delta frame between them make the caches observable: a subscriber that
// joins after the last frame must get cfg and key2, while key1 or p2 would show a stale or wrong
// replay.
const Json kFrames = Json::array({
    {{"config", true}, {"pts", 0}, {"data", "cfg"}},
    {{"key", true}, {"pts", 1000}, {"data", "key1"}},
    {{"pts", 2000}, {"data", "p2"}},
    {{"key", true}, {"pts", 3000}, {"data", "key2"}},
});

TEST_F(ScrcpyFixture, StartsTheServerAndStreamsToLateSubscribers) {
  Script({{"frames", kFrames}});
  auto s = Session();
  ASSERT_TRUE(s->start(Ctx())) << s->lastOutput();
  EXPECT_EQ(ToJson(s->videoMetadata()),
            base::OrderedJson({{"type", "meta"}, {"codec", "h264"}, {"width", 488}, {"height", 1080},
                               {"format", "annexb"}, {"transport", "scrcpy-h264"}}));
  Json runs = Phone()["scrcpy_runs"];
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::string> args = runs[0]["args"];
  // Drops the five characters of "scid=". The id differs from run to run, so the expected jar path
  // and arguments are built from the one actually used.
  std::string scid = args[0].substr(5);
  EXPECT_EQ(runs[0]["classpath"], "/data/local/tmp/scrcpy-server-v3.2-" + scid + ".jar");
  EXPECT_EQ(args, (std::vector<std::string>{"scid=" + scid, "tunnel_forward=true", "audio=false", "control=true",
                                            "cleanup=true", "stay_awake=true", "send_device_meta=false",
                                            "send_dummy_byte=false", "send_codec_meta=true", "send_frame_meta=true",
                                            "video_codec=h264", "max_size=1080", "max_fps=30",
                                            "video_bit_rate=8000000"}));

  // Until the pump has seen the last key frame, a late subscriber may start
  // with the first one.
  ASSERT_TRUE(Eventually([&] {
    // Each attempt needs a new subscriber, since the replay is fixed when the queue is added. A
    // probe that began with key1 is thrown away and the next one may find key2.
    auto q = s->addSubscriber(8);
    auto first = Next(*q), second = Next(*q);
    bool latest = first && first->Payload == "cfg" && second && second->Payload == "key2";
    s->removeSubscriber(q);
    return latest;
  }));
  auto q = s->addSubscriber(8);
  auto config = Next(*q);
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->Config);
  EXPECT_EQ(config->PTS, 0u);
  auto key = Next(*q);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Keyframe);
  EXPECT_EQ(key->PTS, 3000u);

  // A key-frame request makes the server send config and key frame again.
  ASSERT_TRUE(s->sendControl(Ctx(), Json{{"type", "reset_video"}}));
  // The two replayed packets were already taken above, so these must be new ones sent in answer to
  // the request.
  EXPECT_EQ(Next(*q)->Payload, "cfg");
  EXPECT_EQ(Next(*q)->Payload, "key2");
  EXPECT_TRUE(Eventually([&] { return Phone()["controls"] == Json::array({"11"}); }));

  ASSERT_TRUE(s->stop());
  // The queue was emptied by the reads above, so the next packet is the end marker that stop
  // causes.
  EXPECT_EQ(Next(*q), nullptr);  // the end marker
  EXPECT_TRUE(s->done().Raised());
  ExpectPhoneClean();
}

// The fake server's frame log, which the WebRTC bench measures from: one
// line per frame in order, each stamped before the frame could arrive.
TEST_F(ScrcpyFixture, TheFrameLogStampsEachFrameBeforeItArrives) {
  fs::path log = fake_.home() / "frames.log";
  Script({{"frames", kFrames}, {"frame_interval_ms", 20}, {"frame_log", log.string()}});
  auto s = Session();
  // Subscribed before the start, so the queue sees the stream from its first frame live. A later
  // subscriber could begin with key2 and the arrival times would no longer match the log's
  // positions.
  auto q = s->addSubscriber(8);
  ASSERT_TRUE(s->start(Ctx())) << s->lastOutput();
  std::vector<std::chrono::steady_clock::time_point> arrived;
  for (size_t i = 0; i < kFrames.size(); ++i) {
    ASSERT_TRUE(Next(*q)) << "frame " << i;
    // Taken after Next returns, so it is never earlier than the frame's real arrival and the
    // comparison below cannot fail just because the reader was slow.
    arrived.push_back(std::chrono::steady_clock::now());
  }
  // Each line follows its frame's write.
  std::vector<std::pair<int, long long>> stamps;
  ASSERT_TRUE(Eventually([&] {
    // The log is read again from the beginning on each attempt, so earlier lines must be cleared
    // or they would be counted twice.
    stamps.clear();
    std::ifstream in(log);
    int position = 0;
    long long ns = 0;
    while (in >> position >> ns) stamps.emplace_back(position, ns);
    return stamps.size() >= kFrames.size();
  })) << stamps.size() << " lines";
  size_t lines = 0;
  for (const auto& [position, ns] : stamps) {
    // Checked before arrived is indexed, since the log could hold more lines than frames were
    // received.
    ASSERT_LT(lines, arrived.size()) << "more lines than frames";
    EXPECT_EQ(position, static_cast<int>(lines));
    // The log's nanoseconds are read as a steady clock time, which keeps the comparison
    // independent of changes to the wall clock.
    EXPECT_LE(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)), arrived[lines])
        << "frame " << lines << " stamped after it arrived";
    ++lines;
  }
  EXPECT_EQ(lines, kFrames.size());
  ASSERT_TRUE(s->stop());
}

TEST_F(ScrcpyFixture, AFullQueueStillGetsTheEndMarker) {
  Script({{"frames", kFrames}});
  auto s = Session();
  ASSERT_TRUE(s->start(Ctx()));
  // Waits until key2 is the cached key frame. Otherwise it could still arrive after the queue
  // under test was added and change what that queue holds.
  ASSERT_TRUE(Eventually([&] {
    auto probe = s->addSubscriber(2);
    auto first = Next(*probe), second = Next(*probe);
    s->removeSubscriber(probe);
    return second && second->Payload == "key2";
  }));
  auto q = s->addSubscriber(2);  // full at once: config and key frame
  EXPECT_EQ(q->size(), 2u);
  ASSERT_TRUE(s->stop());
  // The queue held cfg and key2 at capacity 2. Making room for the end marker dropped the oldest
  // entry, cfg, which leaves key2 and then the marker.
  EXPECT_EQ(Next(*q)->Payload, "key2");
  EXPECT_EQ(Next(*q), nullptr);
}

// 33554432 is 32 << 20, exactly kMaxFrameSize, and must pass. The second frame is one byte larger
// and must end the stream.
TEST_F(ScrcpyFixture, FramesUpTo32MiBPassAndALargerSizeEndsTheStream) {
  Script({{"frames", Json::array({{{"key", true}, {"size", 33554432}}, {{"size", 33554433}}})}});
  auto s = Session();
  ASSERT_TRUE(s->start(Ctx()));
  auto ended = base::Context::WithTimeout(Ctx(), 20s);
  ASSERT_TRUE(s->done().Wait(*ended));
  // Subscribing after the stream has ended still replays the cached key frame. The script has no
  // configuration frame, so the large frame comes first.
  auto q = s->addSubscriber(2);
  auto big = Next(*q);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Payload.size(), 33554432u);
  EXPECT_TRUE(s->stop());
}

// Each case compares the whole error message, then checks that stop succeeds after a failed start
// and that the phone keeps nothing of the attempt.
TEST_F(ScrcpyFixture, StartFailures) {
  struct Case {
    const char* name;
    Json script;
    std::string screen, spec;
    std::string message;
  };
  // The first two cases are refused for what the codec header says. The third names a background
  // screen, so the start also waits for a display id; its message ends with the server's last
  // output, which is what a user has to diagnose it with.
  const std::vector<Case> cases = {
      {"h265 refused at once", {{"codec", "h265"}, {"video_size", {1080, 2400}}}, "", "",
       "scrcpy 视频元数据无效：h265 1080x2400"},
      {"zero height", {{"video_size", {1080, 0}}}, "", "", "scrcpy 视频元数据无效：h264 1080x0"},
      {"no display line", {{"silent_display", true}}, "s1", "1080x2400/440",
       "scrcpy-server 未报告创建的虚拟屏幕：[server] INFO: Device: [Google] Pixel 7 (Android 14)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.script);
    auto s = Session(c.screen, c.spec);
    auto started = s->start(Ctx());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_TRUE(s->stop());
    ExpectPhoneClean();
  }
}

// Four closed connections must not count as a failed start: connecting is tried again until the
// codec header can be read, within the connect limit.
TEST_F(ScrcpyFixture, ConnectionsClosedEarlyAreRetried) {
  Script({{"early_closes", 4}, {"frames", kFrames}});
  auto s = Session();
  ASSERT_TRUE(s->start(Ctx())) << s->lastOutput();
  EXPECT_EQ(s->videoMetadata().Width, 488);
  EXPECT_TRUE(s->stop());
}

TEST_F(ScrcpyFixture, BackgroundScreenReportsItsDisplay) {
  auto s = Session("s1", "1080x2400/440");
  ASSERT_TRUE(s->start(Ctx())) << s->lastOutput();
  EXPECT_EQ(s->displayID(), 2);
  std::vector<std::string> args = Phone()["scrcpy_runs"][0]["args"];
  EXPECT_EQ(args.back(), "new_display=1080x2400/440");
  EXPECT_EQ(s->videoMetadata().Width, 488);
  auto adb = NewADB(kSerial, "");
  // A screenshot of display 2 succeeds while the session runs; the same call after stop must fail,
  // which shows that the display went away with its server.
  auto shot = adb->ExecOut(Ctx(), {"screencap", "-d", "2", "-p"});
  ASSERT_TRUE(shot);

  // Touches reach the stand-in in stream pixels, which it maps back.
  ASSERT_TRUE(s->sendControl(Ctx(), Json{{"type", "touch"}, {"action", "down"}, {"x", 244}, {"y", 540}}));
  ASSERT_TRUE(s->sendControl(Ctx(), Json{{"type", "display_power"}, {"on", false}}));
  // Both events travel over one connection in order, so once the later power event is recorded the
  // touch before it has been handled and can be checked without another wait.
  ASSERT_TRUE(Eventually([&] { return Phone().contains("display_power"); }));
  EXPECT_EQ(Phone()["display_power"], false);
  EXPECT_EQ(Phone()["touches"], Json::parse(R"([{"display":2,"action":"down","x":540,"y":1200}])"));
  EXPECT_TRUE(s->stop());
  EXPECT_FALSE(adb->ExecOut(Ctx(), {"screencap", "-d", "2", "-p"}));
}

TEST_F(ScrcpyFixture, StopRunsOnceAndWaitsForAStart) {
  // With this many early closes the start keeps retrying, which leaves it in progress when stop is
  // called.
  Script({{"early_closes", 100000}});
  auto s = Session();
  auto started = std::async(std::launch::async, [&] { return s->start(Ctx()); });
  // Waits until the server has been launched, so stop meets a start that already has a process, a
  // forward and a jar to give back.
  ASSERT_TRUE(Eventually([&] { return Phone().contains("scrcpy_runs"); }));
  auto first = s->stop();
  EXPECT_EQ(started.wait_for(0s), std::future_status::ready);  // stop waited for it
  EXPECT_FALSE(started.get());
  int pid = Phone()["scrcpy_runs"].back()["pid"];
  // Signal 0 sends nothing and just tests whether the process exists. ESRCH also rules out a
  // zombie, so the process was reaped as well as killed.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the server's process " << pid << " is still there";
  auto second = s->stop();
  EXPECT_EQ(first.has_value(), second.has_value());
  ExpectPhoneClean();
  auto sent = s->sendControl(Ctx(), Json{{"type", "back"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "scrcpy control channel is not connected");
}

TEST_F(ScrcpyFixture, AControlWritePastItsDeadlineFails) {
  auto s = Session();
  ASSERT_TRUE(s->start(Ctx()));
  // A negative timeout puts the deadline in the past, so the write has to fail without any need to
  // fill the socket first.
  auto expired = base::Context::WithTimeout(Ctx(), -1s);
  auto sent = s->sendControl(expired, Json{{"type", "back"}});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("写入 scrcpy 控制事件：")) << sent.error().message();
  // The context is live here, so the refusal comes from the event's type, and its message lacks
  // the prefix that write failures carry.
  auto bad = s->sendControl(Ctx(), Json{{"type", "tap"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported browser control event: \"tap\"");
  EXPECT_TRUE(s->stop());
}

// --- the clipboard ---------------------------------------------------------

class ClipboardTest : public ScrcpyFixture {
 protected:
  // Reads with the fixture's serial and jar and a fresh ten-second limit for each call.
  base::Result<std::string> Read() { return ReadClipboard(Ctx(), kSerial, "", jar_.string()); }
};

TEST_F(ClipboardTest, ReadsWhatThePhoneAnswers) {
  struct Case {
    const char* name;
    Json script;
    std::string clipboard;
    std::optional<std::string> want;  // nullopt: refused
    std::string message;
  };
  // 262144 is 256 * 1024, the largest text accepted. The case with one more byte must be refused
  // as a whole, not cut short.
  const std::string biggest(262144, 'a');
  const std::vector<Case> cases = {
      {"text", Json::object(), "你好", "你好", ""},
      {"acknowledgement skipped", {{"clipboard_reply", "ack"}}, "copied", "copied", ""},
      {"silence is empty", {{"clipboard_reply", "silent"}}, "ignored", "", ""},
      {"256 KiB", Json::object(), biggest, biggest, ""},
      {"one byte more", Json::object(), biggest + "a", std::nullopt, "the clipboard is larger than 256 KiB"},
      {"early exit", {{"exit_code", 1}}, "x", std::nullopt, "scrcpy-server exited before clipboard read: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the recorded control messages too, so that controls[0] below belongs to this case and
    // not to an earlier one.
    fake_.PatchPhone(kSerial, {{"scrcpy", nullptr}, {"clipboard", c.clipboard}, {"controls", nullptr}});
    Script(c.script);
    auto text = Read();
    if (c.want) {
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, *c.want);
      // Checked for the silent case as well: an empty result must come from a request that went
      // unanswered, not from one that was never sent.
      EXPECT_EQ(Phone()["controls"][0], "0800");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), c.message);
    }
    ExpectPhoneClean();
  }
  std::vector<std::string> args = Phone()["scrcpy_runs"][0]["args"];
  // The first argument is the scid, which changes with each run, so the comparison starts at the
  // second.
  std::vector<std::string> tail(args.begin() + 1, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"tunnel_forward=true", "video=false", "audio=false", "control=true",
                                            "clipboard_autosync=false", "power_on=false", "cleanup=false",
                                            "send_device_meta=false", "send_dummy_byte=false"}));
}

TEST_F(ClipboardTest, ReadsOfOnePhoneTakeTurns) {
  fake_.PatchPhone(kSerial, {{"clipboard", "same"}});
  auto a = std::async(std::launch::async, [&] { return Read(); });
  auto b = std::async(std::launch::async, [&] { return Read(); });
  ASSERT_EQ(a.get().value_or("failed"), "same");
  ASSERT_EQ(b.get().value_or("failed"), "same");
  // The second read pushes only after the first one's forward and jar are gone.
  std::vector<std::string> steps;
  // Keeps just the commands that mark the beginning and end of a read. Overlapping reads would
  // show up as two pushes before the first rm.
  for (const auto& cmd : fake_.Commands()) {
    if (cmd.empty()) continue;
    if (cmd[0] == "push") steps.push_back("push");
    if (cmd[0] == "forward" && cmd.size() > 1 && cmd[1] == "--remove") steps.push_back("unforward");
    if (cmd[0] == "shell" && cmd.size() > 1 && cmd[1] == "rm") steps.push_back("rm");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"push", "unforward", "rm", "push", "unforward", "rm"}));
  ExpectPhoneClean();
}

TEST_F(ClipboardTest, RefusesWithoutAServerFileOrSerial) {
  auto none = ReadClipboard(Ctx(), kSerial, "", (fake_.home() / "missing.jar").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "scrcpy-server not found at " + (fake_.home() / "missing.jar").string());
  // A serial of one space must be refused like an empty one. The jar exists here, so the missing
  // file cannot be the reason.
  auto blank = ReadClipboard(Ctx(), " ", "", jar_.string());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "设备序列号不能为空");
}

}  // namespace
}  // namespace tarvio::device

namespace tarvio::device {
namespace {

// Counts the entries of this process's descriptor directory. The iterator's own descriptor is
// included each time, so counts can be compared with each other but are not exact totals.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST_F(ScrcpyFixture, StoppedSessionsKeepNoDescriptors) {
  auto once = [&] {
    auto s = Session();
    ASSERT_TRUE(s->start(Ctx()));
    ASSERT_TRUE(s->stop());
  };
  // One full round before the first count opens whatever outlives a session, which would otherwise
  // look like a leak.
  once();
  size_t before = OpenDescriptors();
  // Any descriptor lost per session would add up over five rounds, and the equality below allows
  // for none.
  for (int i = 0; i < 5; ++i) once();
  EXPECT_EQ(OpenDescriptors(), before);
}

// A server that never serves the video socket: closed at once as adb does
// while nothing listens on the phone, or accepted and never answered.
TEST_F(ScrcpyFixture, AServerThatNeverConnectsFailsTheStartWithinTheLimit) {
  constexpr auto kLimit = 1000ms;
  struct Case {
    const char* name;
    Json script;
  };
  const std::vector<Case> cases = {
      {"closed each time", {{"early_closes", 100000}}},
      {"never answered", {{"header_delay_ms", 60000}}},
  };
  // The first start opens what lives as long as the process (adb's server).
  {
    auto warm = Session();
    ASSERT_TRUE(warm->start(Ctx()));
    ASSERT_TRUE(warm->stop());
  }
  size_t before = OpenDescriptors();
  // Two rounds of two cases give four failed starts between the descriptor counts, so a loss in
  // either kind of failure shows.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Script(c.script);
      auto s = Session("", "", kLimit);
      auto begin = std::chrono::steady_clock::now();
      auto started = s->start(Ctx());
      auto took = std::chrono::steady_clock::now() - begin;
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().kind(), base::ErrorKind::kDeviceFailure);
      EXPECT_TRUE(started.error().message().starts_with("连接 scrcpy 视频 socket 失败：")) << started.error().message();
      // The lower bound shows that the start used its whole limit before giving up. The upper
      // bound leaves two seconds for launching the server and for ending the attempt.
      EXPECT_GE(took, kLimit);
      EXPECT_LT(took, kLimit + 2s);
      // Earlier runs stay in the phone's list, so the last entry is this start's server. Its id is
      // read before stop and tested after it.
      int pid = Phone()["scrcpy_runs"].back()["pid"];
      EXPECT_TRUE(s->stop());
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the server's process " << pid << " is still there";
      ExpectPhoneClean();
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace tarvio::device
