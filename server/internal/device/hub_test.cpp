/*
 * Runs the hub against a fake adb and checks how video subscribers and control leases share one
 * scrcpy server per display. A typical test scripts the fake phone's server through JSON, takes
 * holds on the hub, then reads the fake's own records (server runs, touches, controls, forwards)
 * to see what really reached the phone. The fixture closes the hub after each test and requires
 * that the main phone has no forward or temporary file left, so a test that adds phones has to
 * check those itself. Timing tests rely on scripted delays and on control messages that set off a
 * burst of frames, which puts the hub in a known state before the next call.
 */
#include "server/internal/device/hub.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake-adb/harness.h"
#include "testing/waits/waits.h"

namespace tarvio::device {
namespace {

using namespace std::chrono_literals;
using fakeadb::Json;
namespace fs = std::filesystem;

constexpr const char* kSerial = "emulator-5554";
constexpr const char* kSilent = "dev.selvane.ime/.SilentInputMethod";
// Also what IME() reports for a phone whose state has no input_method entry, so an untouched phone
// counts as using the stock keyboard.
constexpr const char* kStock = "com.google.android.inputmethod.latin/com.android.inputmethod.latin.LatinIME";

using waits::Eventually;

// Each call's own limit, so a start or a read that never ends fails the
// test in seconds.
base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)); }

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = fake_.home() / "scrcpy-server.jar";
    std::ofstream(jar_) << "jar";
    apk_ = fake_.home() / "selvane-ime.apk";
    // The package named here is the one kSilent's component starts with; the two have to stay in
    // step.
    std::ofstream(apk_) << "package:dev.selvane.ime\n";
    fake_.AddPhone(kSerial);
    hub_ = NewScrcpyHub("", jar_.string());
  }
  // The hub is closed first, because the clean-up check is only fair once every session has
  // stopped. Some tests have closed it already, so a repeated Close has to succeed too.
  void TearDown() override {
    EXPECT_TRUE(hub_->Close());
    ExpectPhoneClean(kSerial);
    auto unexpected = fake_.Unexpected();
    // The message is evaluated only when the assertion fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(unexpected.empty()) << unexpected.front().dump();
  }

  // Clears the entry before setting it, so nothing of an earlier script survives: an empty object
  // after a script with codec h265 gives a server that starts normally.
  void Script(const std::string& serial, const Json& scrcpy) {
    fake_.PatchPhone(serial, {{"scrcpy", nullptr}});
    fake_.PatchPhone(serial, {{"scrcpy", scrcpy}});
  }
  // Counts server starts, not servers now running; a phone that never ran one has no scrcpy_runs
  // entry and counts as 0.
  size_t Runs(const std::string& serial = kSerial) {
    return fake_.Phone(serial).value("scrcpy_runs", Json::array()).size();
  }
  // Reads the fake's state file afresh on each call and returns the forwards of all phones
  // together, so expecting it to be empty covers more than the main phone.
  Json Forwards() {
    std::ifstream in(fake_.home() / "server.json");
    return Json::parse(in)["forwards"];
  }
  void ExpectPhoneClean(const std::string& serial) {
    for (const auto& f : Forwards()) EXPECT_NE(f["serial"], serial) << f.dump();
    std::error_code ec;
    // With an error code, a directory that cannot be opened gives an empty range instead of an
    // exception, so a missing directory passes as clean.
    for (const auto& e : fs::directory_iterator(fake_.PhoneFile(serial, "/data/local/tmp"), ec)) {
      ADD_FAILURE() << "left on the phone: " << e.path();
    }
  }
  // Left out of SetUp, so the hub has keyboards to switch only in tests that call this, which they
  // do before starting a screen.
  void AttachKeyboards(const std::string& record = "") {
    keyboards_ = NewSilentKeyboards("", apk_.string(), record);
    hub_->SetSilentKeyboards(keyboards_);
  }
  std::string IME(const std::string& serial = kSerial) { return fake_.Phone(serial).value("input_method", kStock); }

  fakeadb::FakeAdb fake_;
  fs::path jar_, apk_;
  std::shared_ptr<ScrcpyHub> hub_;
  std::shared_ptr<SilentKeyboards> keyboards_;
};

TEST_F(HubTest, SubscribersOfOneDisplayShareOneServer) {
  // The delayed header keeps the start unfinished long enough for the second subscriber to arrive
  // while it is still under way.
  Script(kSerial, {{"header_delay_ms", 300}, {"frames", Json::array({{{"key", true}, {"data", "k"}}})}});
  auto a = std::async(std::launch::async, [&] { return hub_->SubscribeVideo(Ctx(), kSerial); });
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  auto b = hub_->SubscribeVideoBuffer(Ctx(), kSerial, 0);  // joins the start under way
  auto first = a.get();
  ASSERT_TRUE(first && b) << (first ? b.error().message() : first.error().message());
  EXPECT_EQ(Runs(), 1u);
  // A requested buffer of 0 is raised to a capacity of 2.
  EXPECT_EQ((*b)->Packets().capacity(), 2u);
  EXPECT_EQ((*b)->Metadata.Width, 488);

  // The last holder's close stops the server; a second close gives nothing back.
  (*first)->Close();
  (*first)->Close();
  // The forward is still there because b holds the session. Had the second close of the first
  // subscription counted as another release, this would be 0.
  EXPECT_EQ(Forwards().size(), 1u);
  auto waited = base::Context::WithTimeout(Ctx(), 10s);
  (*b)->Close();
  EXPECT_TRUE(Forwards().empty());
  auto closed = (*b)->RequestKeyframe(Ctx());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "scrcpy video subscription is closed");
}

// Close waits for a session its last holder is still stopping, so nothing
// is done on the phone after it returns.
TEST_F(HubTest, CloseWaitsForAStopUnderWay) {
  auto sub = hub_->SubscribeVideo(Ctx(), kSerial);
  ASSERT_TRUE(sub) << sub.error().message();
  // The clean-up's first call is held until the test lets it go.
  fs::path release = fake_.home() / "release-clean-up";
  // Answers only the first removal; the times limit lets the test's own removal at the end reach
  // the fake's normal handling.
  fake_.Respond({.cmd = {"forward", "--remove"},
                 .prefix = true,
                 .delay_ms = 10000,
                 .release_file = release.string(),
                 .times = 1});
  auto dropping = std::async(std::launch::async, [&] { (*sub)->Close(); });
  std::this_thread::sleep_for(200ms);  // the release is now stopping the session
  auto closing = std::async(std::launch::async, [&] { return hub_->Close(); });
  // Half of the proof: Close is still blocked while the removal is held. The other half follows,
  // where it finishes once the release file exists.
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout) << "closed while the phone was being cleaned up";
  std::ofstream(release) << "";
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  ASSERT_EQ(dropping.wait_for(10s), std::future_status::ready);
  // The held answer stood in for the removal; the forward goes now.
  auto adb = NewADB(kSerial, "");
  ASSERT_TRUE(adb);
  // TearDown would report these forwards as left on the phone, so they are removed by hand through
  // their local end.
  for (const auto& f : Forwards()) {
    ASSERT_TRUE(adb->RunWithTimeout(Ctx(), 10s, {"forward", "--remove", f["local"].get<std::string>()}));
  }
}

TEST_F(HubTest, TheLastHoldersFinalControlMessageReachesThePhone) {
  // Counts the lifts the phone has received since the test began; each comparison adds 0 or 1.
  auto lifts = [&] {
    size_t n = 0;
    for (const auto& t : fake_.Phone(kSerial).value("touches", Json::array())) n += t.value("action", "") == "up";
    return n;
  };
  // Each round starts a new server, but the phone's touch list keeps growing, so after round 2
  // exactly two lifts must be there. A lift lost in any round leaves the count short.
  for (size_t round = 1; round <= 3; ++round) {
    auto lease = hub_->AttachControl(Ctx(), kSerial);
    ASSERT_TRUE(lease) << lease.error().message();
    ASSERT_TRUE((*lease)->Send(Ctx(), {{"type", "touch"}, {"action", "up"}, {"x", 10}, {"y", 20}}));
    (*lease)->Close();  // the only holder: the server is stopped
    // Checked with no waiting, so Close has to return only after the forward is gone.
    EXPECT_TRUE(Forwards().empty());
    EXPECT_EQ(lifts(), round);
  }
}

// Two holders let go at once (a page closing its video and control sockets
// together): whichever is last still waits out the grace after the last
// control message, so the lift reaches the phone. Two leases take the same
// path to the release, so theirs meet as closely as threads can.
TEST_F(HubTest, HoldersReleasedAtOnceStopTheServerOnlyAfterTheGrace) {
  const Json lift{{"type", "touch"}, {"action", "up"}, {"x", 10}, {"y", 20}};
  for (int round = 0; round < 100; ++round) {
    auto lease = hub_->AttachControl(Ctx(), kSerial);
    auto viewer = hub_->AttachControl(Ctx(), kSerial);
    ASSERT_TRUE(lease && viewer) << "round " << round;
    // Taken before the release, so the watcher below can wait on it without touching a lease that
    // another thread is closing.
    base::Signal stopped = (*lease)->Done();
    // Read before the write, so the measured span can only be longer than the hub's own: a stop at
    // message time plus grace is never earlier than this time plus grace, and slow threads cannot
    // fail the check.
    auto before_write = std::chrono::steady_clock::now();
    ASSERT_TRUE((*lease)->Send(Ctx(), lift));
    // Both threads spin on one flag, so their releases meet within a
    // fraction of a microsecond.
    std::atomic<int> ready{0};
    // Raised only after both threads have counted themselves in through ready, so neither gets a
    // head start while the other is still being created.
    std::atomic<bool> go{false};
    auto release = [&](auto& holder) {
      return std::async(std::launch::async, [&] {
        ++ready;
        while (!go.load()) {
        }
        holder->Close();
      });
    };
    auto a = release(*lease);
    auto b = release(*viewer);
    // Started before the release so that the stop is timed as it happens. The wait is bounded by
    // Ctx(), so a stop that never comes ends here too and is caught by the Raised() check.
    auto seen = std::async(std::launch::async, [&] {
      (void)stopped.Wait(*Ctx());
      return std::chrono::steady_clock::now();
    });
    while (ready.load() < 2) std::this_thread::yield();
    go = true;
    a.get();
    b.get();
    auto stopped_at = seen.get();
    ASSERT_TRUE(stopped.Raised()) << "round " << round << ": the last release did not stop the server";
    ASSERT_GE(stopped_at - before_write, kLastControlGrace)
        << "round " << round << ": stopped before the grace after the last control message";
  }
  // One run per round: the two leases shared a server each time, and no round joined the server of
  // the round before.
  EXPECT_EQ(Runs(), 100u);
}

// A holder that comes during the grace joins the session instead of
// starting another server, and keeps it.
TEST_F(HubTest, AHolderJoiningDuringTheGraceKeepsTheSession) {
  auto first = hub_->AttachControl(Ctx(), kSerial);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Send(Ctx(), Json{{"type", "back"}}));
  // Close blocks for the rest of the grace, so it needs a thread of its own while the second
  // holder attaches.
  auto closing = std::async(std::launch::async, [&] { (*first)->Close(); });
  // A quarter of the grace lets the close begin and leaves about three quarters for the attach.
  std::this_thread::sleep_for(kLastControlGrace / 4);  // inside the grace
  auto second = hub_->AttachControl(Ctx(), kSerial);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Runs(), 1u) << "a new server was started during the grace";
  EXPECT_FALSE((*second)->Done().Raised());
  EXPECT_TRUE((*second)->Send(Ctx(), Json{{"type", "back"}}));
  EXPECT_FALSE(Forwards().empty());
}

// A control write that blocks (a stopped phone server reads nothing) holds
// up only its own caller: the other holders still let go at once.
TEST_F(HubTest, AReleaseDoesNotWaitForABlockedControlWrite) {
  auto lease = hub_->AttachControl(Ctx(), kSerial);
  auto viewer = hub_->SubscribeVideo(Ctx(), kSerial);
  ASSERT_TRUE(lease && viewer);
  int pid = fake_.Phone(kSerial)["scrcpy_runs"][0]["pid"];
  // A stopped process keeps its sockets open but reads nothing, so writes to it fill the buffers
  // and then block instead of failing.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    const Json big{{"type", "clipboard"}, {"text", std::string(60000, 'a')}};
    // Longer than the search below, which may take 200 rounds of 300 ms, or 60 s, so a blocked
    // write is ended by the server's stop and not by its own limit.
    auto limit = base::Context::WithTimeout(base::Context::Background(), 120s);
    while ((*lease)->Send(limit, big)) ++written;
  });
  // Once the socket's buffers are full, a write stays unfinished.
  int seen = -1;
  // Looks for a pause: with 12 writes counted at the start and end of one 300 ms sleep, the loop
  // ends with seen at 12. Starting from -1 makes the first round run even when nothing has been
  // written yet.
  for (int i = 0; i < 200 && seen != written.load(); ++i) {
    seen = written.load();
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(seen, written.load()) << "no control write ever blocked";
  // The writer's own lease goes first, so the viewer's release is the last
  // one: it reads when the last message went out and stops the server,
  // which ends the blocked write.
  auto released = std::async(std::launch::async, [&] {
    (*lease)->Close();
    (*viewer)->Close();
  });
  // Both waits are checked with EXPECT, so a failure still reaches the SIGKILL below; without it
  // the plain waits could hang on the stopped server.
  EXPECT_EQ(released.wait_for(10s), std::future_status::ready) << "a release waited for a blocked control write";
  EXPECT_EQ(writer.wait_for(10s), std::future_status::ready) << "the stop did not end the blocked write";
  ::kill(pid, SIGKILL);  // whatever happened above, nothing waits for the stopped server now
  released.wait();
  writer.wait();
  EXPECT_TRUE(Forwards().empty());
}

// Every packet a reader gets can be decoded: a key frame follows the
// configuration of its own stream, a delta frame the frame just before it in
// its key frame's group. Payloads name their place: "c1" (stream 1), "k1.0"
// (its group 0), "p1.0.7" (the group's eighth delta frame).
std::string Undecodable(const std::vector<PacketPtr>& packets) {
  std::string config, group;
  // Index of the latest delta frame in the group; -1 right after a key frame, so the next delta
  // has to be number 0.
  int last = -1;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = *packets[i];
    std::vector<std::string> place;
    // Skips the leading letter and splits at the dots: "p1.0.7" gives "1", "0", "7". When no dot
    // is left, min() turns npos into the size, the rest becomes the last part, and from moves past
    // the end to finish the loop.
    for (size_t from = 1, dot; from <= p.Payload.size(); from = dot + 1) {
      dot = std::min(p.Payload.find('.', from), p.Payload.size());
      place.push_back(p.Payload.substr(from, dot - from));
    }
    // A configuration may come at any point. A key frame needs the configuration of its own
    // stream, and a delta also needs its own group and the next index: after "p1.0.7" only
    // "p1.0.8" fits. The size test comes before the parts are indexed.
    bool follows = p.Config || (p.Keyframe ? place[0] == config
                                           : place.size() == 3 && place[0] == config && place[1] == group &&
                                                 std::stoi(place[2]) == last + 1);
    if (!follows) {
      return fmt::format("packet {} \"{}\" after configuration \"{}\", group \"{}\" at {}", i, p.Payload, config,
                         group, last);
    }
    if (p.Config) {
      config = place[0];
      // With no group set, deltas are refused until a key frame of the new configuration arrives,
      // so last need not be reset here.
      group.clear();
    } else if (p.Keyframe) {
      group = place[1];
      last = -1;
    } else {
      ++last;
    }
  }
  return "";
}

// A stream of configurations, each with key frames of groups of delta frames.
Json GroupedFrames(int streams, int groups, int deltas) {
  // Makes streams * (1 + groups * (1 + deltas)) frames: 64 for (2, 1, 30) and 45 for (1, 4, 10). A
  // configuration repeats the current pts, and the other frames advance it by 1000: c1 at 0, k1.0
  // at 1000, p1.0.0 at 2000.
  Json frames = Json::array();
  uint64_t pts = 0;
  for (int s = 1; s <= streams; ++s) {
    frames.push_back({{"config", true}, {"pts", pts}, {"data", fmt::format("c{}", s)}});
    for (int g = 0; g < groups; ++g) {
      frames.push_back({{"key", true}, {"pts", pts += 1000}, {"data", fmt::format("k{}.{}", s, g)}});
      for (int i = 0; i < deltas; ++i) {
        frames.push_back({{"pts", pts += 1000}, {"data", fmt::format("p{}.{}.{}", s, g, i)}});
      }
    }
  }
  return frames;
}

// Reads until nothing came for a moment; by Next when `asking`.
std::vector<PacketPtr> Drain(VideoSubscription& viewer, bool asking) {
  // The two ways of reading differ: Next lets the subscription act for its reader, such as asking
  // for a key frame, while Packets() takes just what is queued.
  std::vector<PacketPtr> got;
  while (true) {
    // A new limit for each packet, so 300 ms of quiet ends the drain rather than 300 ms in total.
    auto brief = base::Context::WithTimeout(Ctx(), 300ms);
    auto p = asking ? viewer.Next(*brief) : viewer.Packets().Receive(*brief);
    if (!p || !*p) return got;
    got.push_back(*p);
  }
}

TEST_F(HubTest, ReadersThatFellBehindStartAgainFromTheConfigurationAndKeyFrame) {
  Json frames = GroupedFrames(2, 1, 30);
  // Frames are held back until a control message arrives, so every viewer below is subscribed
  // before the first packet.
  Script(kSerial, {{"frames", frames}, {"frames_after_control", true}});
  // The display's first viewers, there before its first packet.
  std::vector<std::unique_ptr<VideoSubscription>> viewers;
  for (int i = 0; i < 12; ++i) {
    auto viewer = hub_->SubscribeVideo(Ctx(), kSerial);
    ASSERT_TRUE(viewer) << viewer.error().message();
    viewers.push_back(std::move(*viewer));
  }
  // Room for far more than the burst, so this reader does not fall behind and can tell when
  // everything has been sent.
  auto all = hub_->SubscribeVideoBuffer(Ctx(), kSerial, 1000);
  ASSERT_TRUE(all);
  ASSERT_TRUE((*all)->RequestKeyframe(Ctx()));  // the stand-in's burst starts, then repeats c2 k2.0
  auto limit = base::Context::WithTimeout(Ctx(), 10s);
  size_t seen = 0;
  // Packets count as repeated only past the 64 scripted frames, so the loop ends at the 66th, when
  // the repeated c2 and k2.0 have both come through. The other viewers have read nothing until
  // then.
  for (size_t repeated = 0; repeated < 2;) {
    auto p = (*all)->Packets().Receive(*limit);
    ASSERT_TRUE(p && *p) << "the burst did not arrive";
    repeated += ++seen > frames.size();
  }
  for (size_t i = 0; i < viewers.size(); ++i) {
    std::vector<PacketPtr> got = Drain(*viewers[i], false);
    ASSERT_GE(got.size(), 2u) << "viewer " << i;
    EXPECT_TRUE(got[0]->Config) << "viewer " << i << ": " << got[0]->Payload;
    EXPECT_TRUE(got[1]->Keyframe) << "viewer " << i << ": " << got[1]->Payload;
    EXPECT_EQ(Undecodable(got), "") << "viewer " << i;
    // A viewer that had kept its backlog from the 64 frames would return far more.
    EXPECT_LE(got.size(), 4u);
  }
}

// A reader that fell behind gets no delta frame before a key frame newer
// than its restart, and asks for one at once instead of waiting for the
// phone's next.
TEST_F(HubTest, AReaderThatFellBehindAsksForAKeyFrameAndGetsNothingItCannotDecode) {
  Json frames = GroupedFrames(1, 4, 10);
  Script(kSerial, {{"frames", frames}, {"frames_after_control", true}});
  auto slow = hub_->SubscribeVideo(Ctx(), kSerial);
  auto all = hub_->SubscribeVideoBuffer(Ctx(), kSerial, 1000);
  auto lease = hub_->AttachControl(Ctx(), kSerial);
  ASSERT_TRUE(slow && all && lease);
  ASSERT_TRUE((*lease)->Send(Ctx(), Json{{"type", "back"}}));  // the burst starts, ending in delta frames
  auto limit = base::Context::WithTimeout(Ctx(), 10s);
  // Waits for all 45 frames on the large buffer, so the burst is over and the slow reader has
  // missed most of it before it reads its first packet.
  for (size_t seen = 0; seen < frames.size(); ++seen) {
    auto p = (*all)->Packets().Receive(*limit);
    ASSERT_TRUE(p && *p) << "the burst did not arrive";
  }
  // Counts the entries "11" in the phone's control log, which the checks below take as key frame
  // requests.
  auto requests = [&] {
    size_t n = 0;
    for (const auto& c : fake_.Phone(kSerial).value("controls", Json::array())) n += c == "11";
    return n;
  };
  // None before the slow reader starts, so the one counted later comes from its reading and not
  // from the burst.
  ASSERT_EQ(requests(), 0u);
  std::vector<PacketPtr> got = Drain(**slow, true);
  EXPECT_EQ(Undecodable(got), "");
  EXPECT_EQ(requests(), 1u) << "the reader that fell behind asked for no key frame";
  // What the request brought: the configuration and key frame again, live.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2]->Payload, "c1");
  // Groups count from 0, so k1.3 is the key frame of the last of the four groups.
  EXPECT_EQ(got.back()->Payload, "k1.3");
}

TEST_F(HubTest, AReaderJoiningAfterANewConfigurationWaitsForItsKeyFrame) {
  // The script ends on a configuration with no key frame after it, leaving the stream at the point
  // where k1 no longer fits the newest configuration.
  Script(kSerial, {{"frames", Json::array({{{"config", true}, {"data", "c1"}},
                                           {{"key", true}, {"pts", 1000}, {"data", "k1"}},
                                           {{"config", true}, {"pts", 2000}, {"data", "c2"}}})}});
  auto first = hub_->SubscribeVideoBuffer(Ctx(), kSerial, 64);
  ASSERT_TRUE(first);
  auto limit = base::Context::WithTimeout(Ctx(), 10s);
  // Once this reader has c2, the hub has handled it too, so the late subscriber surely joins after
  // the change.
  while (true) {
    auto p = (*first)->Packets().Receive(*limit);
    ASSERT_TRUE(p && *p) << "c2 did not arrive";
    if ((*p)->Payload == "c2") break;
  }
  auto late = hub_->SubscribeVideo(Ctx(), kSerial);
  ASSERT_TRUE(late);
  std::vector<PacketPtr> got;
  while (true) {
    auto brief = base::Context::WithTimeout(Ctx(), 100ms);
    auto p = (*late)->Packets().Receive(*brief);
    if (!p || !*p) break;
    got.push_back(*p);
  }
  // Only c2 is handed over: k1 was encoded under c1, and a decoder set up from c2 could not use
  // it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Payload, "c2");
}

TEST_F(HubTest, AFailedStartReachesEveryWaiterAndTheNextStartsAfresh) {
  // The delay leaves time for a second waiter and for one that gives up after 50 ms before the
  // header arrives and its codec is refused.
  Script(kSerial, {{"header_delay_ms", 700}, {"codec", "h265"}});
  auto a = std::async(std::launch::async, [&] { return hub_->AttachControl(Ctx(), kSerial); });
  ASSERT_TRUE(Eventually([&] { return Runs() == 1; }));
  auto b = std::async(std::launch::async, [&] { return hub_->AttachControl(Ctx(), kSerial); });
  // A waiter whose context ends first keeps no hold.
  auto impatient = hub_->AttachControl(base::Context::WithTimeout(Ctx(), 50ms), kSerial);
  ASSERT_FALSE(impatient);
  EXPECT_TRUE(impatient.error().Is(base::ErrorKind::kDeadlineExceeded)) << impatient.error().message();
  auto ra = a.get(), rb = b.get();
  ASSERT_FALSE(ra);
  ASSERT_FALSE(rb);
  EXPECT_EQ(ra.error().message(), "scrcpy 视频元数据无效：h265 488x1080");
  EXPECT_EQ(rb.error().message(), ra.error().message());
  // The second waiter got the result of the first one's start instead of launching a server of its
  // own.
  EXPECT_EQ(Runs(), 1u);
  ExpectPhoneClean(kSerial);

  // Clears the delay and the refused codec, so the next attach can succeed.
  Script(kSerial, Json::object());
  auto lease = hub_->AttachControl(Ctx(), kSerial);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_EQ(Runs(), 2u);
  EXPECT_FALSE((*lease)->Done().Raised());
  (*lease)->Close();
  EXPECT_TRUE((*lease)->Done().Raised());
  auto sent = (*lease)->Send(Ctx(), Json{{"type", "back"}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "scrcpy control lease is closed");
  EXPECT_TRUE(Forwards().empty());  // the waiters gave their holds back
}

TEST_F(HubTest, AnEndedStreamIsNotJoined) {
  Script(kSerial, {{"frames", Json::array({{{"key", true}, {"data", "k"}}})}, {"after_frames", "close"}});
  auto old = hub_->AttachControl(Ctx(), kSerial);
  ASSERT_TRUE(old);
  auto ended = base::Context::WithTimeout(Ctx(), 10s);
  // Waits until the hub itself has seen the stream end; attaching earlier could still join the
  // dying session.
  ASSERT_TRUE((*old)->Done().Wait(*ended));
  auto fresh = hub_->AttachControl(Ctx(), kSerial);
  ASSERT_TRUE(fresh);
  // The old lease is still held here, so an ended session has to be replaced even though it has a
  // holder.
  EXPECT_EQ(Runs(), 2u);
  (*old)->Close();  // leaves the fresh session alone
  EXPECT_TRUE((*fresh)->Send(Ctx(), Json{{"type", "back"}}));
}

TEST_F(HubTest, MainDisplayAndBackgroundScreenRunApart) {
  auto main = hub_->SubscribeVideo(Ctx(), kSerial);
  ASSERT_TRUE(main);
  auto a = hub_->EnsureVirtualScreen(Ctx(), kSerial, "s1");
  ASSERT_TRUE(a) << a.error().message();
  auto again = hub_->EnsureVirtualScreen(Ctx(), kSerial, "s1");
  ASSERT_TRUE(again);
  // One run for the main display and one for s1; the second Ensure found the running screen, as
  // the equal display number and creation time confirm.
  EXPECT_EQ(Runs(), 2u);
  EXPECT_EQ(again->DisplayID, a->DisplayID);
  EXPECT_EQ(again->CreatedAt, a->CreatedAt);
  EXPECT_EQ(a->DisplayID, 2);
  // Two sizes are kept apart: the video's 488x1080 and the display's own 1080x2400. The JSON below
  // carries only the video's.
  EXPECT_EQ((std::pair{a->Width, a->Height}), (std::pair{488, 1080}));
  EXPECT_EQ((std::pair{a->DisplayWidth, a->DisplayHeight}), (std::pair{1080, 2400}));
  // Compared as text, so the order of the keys is checked along with their values.
  EXPECT_EQ(ToJson(*a).dump(), base::OrderedJson({{"serial", kSerial}, {"name", "s1"}, {"display_id", 2},
                                                  {"width", 488}, {"height", 1080}, {"created_at", a->CreatedAt}})
                                   .dump());
  EXPECT_TRUE(hub_->HasVirtualScreen(kSerial, "s1"));
  EXPECT_FALSE(hub_->HasVirtualScreen(kSerial, "s2"));
}

TEST_F(HubTest, AViewerOfAReleasedScreenSeesItsStreamEnd) {
  auto viewer = hub_->SubscribeScreenVideo(Ctx(), kSerial, "s1");
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto lease = hub_->AttachScreenControl(Ctx(), kSerial, "s1");
  ASSERT_TRUE(lease);
  // A viewer and a control lease on the same screen share one server, just as on the main display.
  EXPECT_EQ(Runs(), 1u);
  // Releasing ends the screen although two holders remain; the second release finds nothing and
  // returns false.
  EXPECT_TRUE(hub_->ReleaseVirtualScreen(kSerial, "s1"));
  EXPECT_FALSE(hub_->ReleaseVirtualScreen(kSerial, "s1"));
  auto ctx = base::Context::WithTimeout(Ctx(), 10s);
  std::optional<PacketPtr> p;
  // Stops on a null packet, which marks the end of the stream, or on no value, which means the
  // time ran out. The check after the loop tells the two apart.
  do {
    p = (*viewer)->Packets().Receive(*ctx);
  } while (p && *p);
  EXPECT_TRUE(p.has_value()) << "the stream did not end";
  EXPECT_TRUE((*lease)->Done().Raised());
  EXPECT_FALSE((*lease)->Send(Ctx(), Json{{"type", "back"}}));
  (*viewer)->Close();
  (*lease)->Close();
  ExpectPhoneClean(kSerial);
  EXPECT_FALSE(hub_->HasVirtualScreen(kSerial, "s1"));
}

TEST_F(HubTest, ScreensAreListedBySerialThenName) {
  fake_.AddPhone("S2");
  fake_.AddPhone("S1");
  // Started out of order in both serial and name, so a list in order of creation would fail.
  ASSERT_TRUE(hub_->EnsureVirtualScreen(Ctx(), "S2", "b"));
  ASSERT_TRUE(hub_->EnsureVirtualScreen(Ctx(), "S1", "b"));
  ASSERT_TRUE(hub_->EnsureVirtualScreen(Ctx(), "S1", "a"));
  auto names = [](const std::vector<VirtualScreen>& screens) {
    std::vector<std::string> out;
    for (const auto& s : screens) out.push_back(s.Serial + "#" + s.Name);
    return out;
  };
  EXPECT_EQ(names(hub_->ListVirtualScreens("")), (std::vector<std::string>{"S1#a", "S1#b", "S2#b"}));
  EXPECT_EQ(names(hub_->ListVirtualScreens("S2")), (std::vector<std::string>{"S2#b"}));
  EXPECT_TRUE(hub_->Close());
  EXPECT_TRUE(hub_->ListVirtualScreens("").empty());
  // TearDown looks only at the main phone, so these two are checked here, after the hub has
  // closed.
  ExpectPhoneClean("S1");
  ExpectPhoneClean("S2");
}

TEST_F(HubTest, NamesAreChecked) {
  for (const char* bad : {"", "Work", "-a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_FALSE(ValidVirtualScreenName(bad)) << bad;
  }
  for (const char* good : {"v-1a2b3c", "0", "new", "main", "a_b-c"}) EXPECT_TRUE(ValidVirtualScreenName(good)) << good;
  // Refused by name alone: the run count at the end of the test shows that no server was started
  // for it.
  auto refused = hub_->EnsureVirtualScreen(Ctx(), kSerial, "Bad Name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid background screen name \"Bad Name\"");
  auto name = NewVirtualScreenName();
  ASSERT_TRUE(name);
  EXPECT_TRUE(ValidVirtualScreenName(*name));
  EXPECT_EQ(name->size(), 8u);
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(HubTest, ScreenSpecificationFromThePhone) {
  // size and density are what the phone prints for the two wm commands, and want is written as
  // width x height / density.
  struct Case {
    const char* name;
    std::string size, density;
    int density_exit;
    std::string want;
  };
  // The last two cases differ in what survives: without a size line the default 1080x2340 is
  // joined to the phone's density 480, but a failed density command drops the size as well, so
  // 1080x2400 becomes 1080x2340/440.
  const std::vector<Case> cases = {
      {"override wins", "Physical size: 1440x3200\nOverride size: 1080x2400\n",
       "Physical density: 560\nOverride density: 420\n", 0, "1080x2400/420"},
      {"landscape turned upright", "Physical size: 2400x1080\n", "Physical density: 420\n", 0, "1080x2400/420"},
      {"no size line", "nothing here\n", "Physical density: 480\n", 0, "1080x2340/480"},
      {"density fails", "Physical size: 1080x2400\n", "", 1, "1080x2340/440"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so canned answers from one case cannot serve the next.
    fakeadb::FakeAdb fake;
    fake.AddPhone("P");
    fake.Respond({.cmd = {"shell", "wm", "size"}, .out = c.size});
    fake.Respond({.cmd = {"shell", "wm", "density"}, .out = c.density, .exit = c.density_exit});
    auto spec = screenSpec(Ctx(), "P", "");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->spec, c.want);
  }
  struct Sdk {
    std::string prop;
    int sdk;
    std::string policy;
  };
  // The policy appears from 31 on, and a version that is not a number reads as 0, which leaves it
  // out.
  for (const auto& c : std::vector<Sdk>{{"28", 28, ""}, {"30", 30, ""}, {"31", 31, "hide"}, {"x", 0, ""}}) {
    fake_.PatchPhone(kSerial, {{"props", {{"ro.build.version.sdk", c.prop}}}});
    auto spec = screenSpec(Ctx(), kSerial, "");
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->sdk, c.sdk) << c.prop;
    EXPECT_EQ(spec->imePolicy, c.policy) << c.prop;
  }
}

TEST_F(HubTest, AndroidVersionDecidesTheKeyboardHandling) {
  AttachKeyboards();
  struct Case {
    std::string sdk;
    bool policy_arg;
    bool switched;
  };
  // Three ways of handling the keyboard: nothing on 28, switching the phone's input method on 30,
  // and a server argument on 31. Each version gets its own phone, so a switch on one cannot show
  // on another.
  for (const auto& c : std::vector<Case>{{"28", false, false}, {"30", false, true}, {"31", true, false}}) {
    SCOPED_TRACE(c.sdk);
    std::string serial = "P" + c.sdk;
    fake_.AddPhone(serial, {{"props", {{"ro.build.version.sdk", c.sdk}}}});
    ASSERT_TRUE(hub_->EnsureVirtualScreen(Ctx(), serial, "s"));
    std::vector<std::string> args = fake_.Phone(serial)["scrcpy_runs"][0]["args"];
    // Compares two truths, so it also fails when the argument is passed on a version that should
    // not have it.
    EXPECT_EQ(args.back() == "display_ime_policy=hide", c.policy_arg) << args.back();
    EXPECT_EQ(IME(serial) == kSilent, c.switched);
    EXPECT_EQ(hub_->QuietKeyboard(Ctx(), serial), "");
  }
  // Closed here rather than in TearDown, so the keyboard can be checked after the shutdown.
  ASSERT_TRUE(hub_->Close());
  EXPECT_EQ(IME("P30"), kStock);  // given back at shutdown
  for (const char* s : {"P28", "P30", "P31"}) ExpectPhoneClean(s);
}

TEST_F(HubTest, TheLastReleasedScreenGivesTheKeyboardBack) {
  // The test does not create the "state" directory, so writing the record has to make it.
  fs::path record = fake_.home() / "state" / "keyboards.json";
  AttachKeyboards(record.string());
  // Version 30 is one where the input method is switched, which this test depends on.
  fake_.PatchPhone(kSerial, {{"props", {{"ro.build.version.sdk", "30"}}}});
  ASSERT_TRUE(hub_->EnsureVirtualScreen(Ctx(), kSerial, "a"));
  ASSERT_TRUE(hub_->EnsureVirtualScreen(Ctx(), kSerial, "b"));
  EXPECT_EQ(IME(), kSilent);
  // The record maps each serial to the keyboard in use before the switch, which is the one to give
  // back.
  EXPECT_EQ(Json::parse(std::ifstream(record)), Json({{kSerial, kStock}}));
  ASSERT_TRUE(hub_->ReleaseVirtualScreen(kSerial, "a"));
  // Screen b still needs the silent keyboard, so releasing a must not restore the old one.
  EXPECT_EQ(IME(), kSilent);
  ASSERT_TRUE(hub_->ReleaseVirtualScreen(kSerial, "b"));
  EXPECT_EQ(IME(), kStock);
  // The entry goes once the keyboard is back, leaving an empty object in the file.
  EXPECT_EQ(Json::parse(std::ifstream(record)), Json::object());
}

}  // namespace
}  // namespace tarvio::device
