/*
 * Runs WebRTC viewers end to end against a fake adb that plays a phone from scripted frames, with
 * a Receiver in the browser's place. A test scripts the phone first, then passes the receiver's
 * offer to Answer, and, where video has to flow, gives the answer's SDP back with Apply. Much of
 * the outcome arrives in the background, so it is polled with Eventually under a time limit. The
 * fixture then checks that closing the viewers left no phone session running.
 */
#include "server/internal/device/webrtc.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/device/gst.h"
#include "server/internal/device/webrtc_offer.h"
#include "testing/fake-adb/harness.h"
#include "testing/fixtures/h264.h"
#include "testing/webrtcpeer/child.h"
#include "testing/webrtcpeer/peer.h"
#include "testing/waits/waits.h"

namespace tarvio::device {
namespace {

using namespace std::chrono_literals;
using fakeadb::Json;
namespace fs = std::filesystem;

constexpr const char* kSerial = "emulator-5554";

// Each call starts a new 30 second limit, so a slow step does not use up the time of the next one.
base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

using webrtcpeer::Receiver;

class WebRTCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = fake_.home() / "scrcpy-server.jar";
    std::ofstream(jar_) << "jar";
    // The phone has to exist before a test can script it, since Stream patches this entry.
    fake_.AddPhone(kSerial, {{"size", {320, 640}}});
    hub_ = NewScrcpyHub("", jar_.string());
    // Only loopback is given as an address, so the answers must not offer candidates on any other
    // interface.
    viewers_ = NewWebRTCViewers(hub_, {"127.0.0.1"});
  }
  void TearDown() override {
    // Viewers hold subscriptions to the hub, so they go first. The session is checked before
    // hub_->Close(), so that a subscription left behind by a viewer shows up and is not hidden by
    // the hub's own closing.
    viewers_->CloseAll();
    EXPECT_TRUE(ServerStopped());
    EXPECT_TRUE(hub_->Close());
  }
  // `after` is what the phone does once the frames are sent: "hold" is the default, and the test
  // of a stream's end passes "close". Call this before the viewer subscribes.
  void Stream(const Json& frames, const std::string& after = "hold") {
    fake_.PatchPhone(kSerial, {{"scrcpy", {{"frames", frames}, {"after_frames", after}}}});
  }
  // A session counts as running while the fake adb server still lists a port forward for it.
  bool ServerStopped() {
    std::ifstream in(fake_.home() / "server.json");
    return Json::parse(in)["forwards"].empty();
  }
  size_t KeyframeRequests() {
    size_t n = 0;
    // The list is cumulative and is missing until something is recorded, which counts as 0. Tests
    // that look for a new request compare with a count taken earlier.
    for (const auto& c : fake_.Phone(kSerial).value("controls", Json::array())) n += c == "11";
    return n;
  }

  // Members are destroyed in reverse order, so the viewers and the hub are released before the
  // fake phone they use.
  fakeadb::FakeAdb fake_;
  fs::path jar_;
  std::shared_ptr<ScrcpyHub> hub_;
  std::shared_ptr<WebRTCViewers> viewers_;
};

// For /proc/self/fd the count includes the descriptor that the iteration itself opens. Compare
// only counts taken with this function, where that extra one cancels out.
size_t Entries(const char* folder) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The local address of each TCP and UDP socket this process holds, as
// /proc/net writes it after its table's name ("udp/0100007F:C076").
std::vector<std::string> SocketAddresses() {
  std::set<std::string> inodes;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between the listing and this call; the error code turns that into
    // an empty target, which is skipped, instead of an exception.
    std::error_code ec;
    std::string target = fs::read_symlink(fd.path(), ec).string();
    // "socket:[12345]" has 14 characters: 8 before the number and one after it, so the length is
    // 14 - 9 = 5.
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  // These tables list the sockets of other processes too, so the inode decides which rows belong
  // to this one.
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, field;
      fields >> slot >> local;
      for (int i = 0; i < 8; ++i) fields >> field;  // the inode is the tenth
      if (inodes.contains(field)) out.push_back(std::string(table) + "/" + local);
    }
  }
  return out;
}

bool Loopback(const std::string& socket) {
  std::string address = socket.substr(socket.find('/') + 1);
  // Leaves only the address: "udp/0100007F:C076" becomes "0100007F".
  address = address.substr(0, address.find(':'));
  // IPv4 in network order read as a little-endian word; IPv6 as four of them.
  if (address.size() == 8) return address.ends_with("7F");
  // The first form is ::1, with its last word byte-swapped; the second is an IPv4 loopback address
  // mapped into IPv6.
  return address == "00000000000000000000000001000000" ||
         (address.starts_with("0000000000000000FFFF0000") && address.ends_with("7F"));
}

// The multicast groups joined on this machine and their members, but for
// the all-hosts groups the kernel joins on every interface.
std::map<std::string, int> MulticastGroups() {
  // Keyed by interface and group, so the same group joined on two interfaces is counted
  // separately.
  std::map<std::string, int> groups;
  std::ifstream igmp("/proc/net/igmp");
  std::string line, device;
  std::getline(igmp, line);
  while (std::getline(igmp, line)) {
    std::istringstream fields(line);
    // A line that starts without a tab names an interface, and the indented lines after it are
    // that interface's groups. So `device` has to keep its value from one line to the next.
    if (line[0] != '\t') {
      fields >> device >> device;  // index, name
      continue;
    }
    std::string group;
    int users = 0;
    fields >> group >> users;
    if (group != "010000E0") groups[device + " " + group] += users;
  }
  std::ifstream igmp6("/proc/net/igmp6");
  // This table has no heading and names the interface on each line, so no line is skipped and
  // `device` is read anew each time.
  while (std::getline(igmp6, line)) {
    std::istringstream fields(line);
    std::string index, group;
    int users = 0;
    fields >> index >> device >> group >> users;
    // The last prefix covers the solicited-node groups, which the kernel joins for each IPv6
    // address of an interface. An address appearing during a test must not look like a group
    // joined by a viewer.
    if (!group.starts_with("ff02000000000000000000000000000") && !group.starts_with("ff01000000000000000000000000000") &&
        !group.starts_with("ff0200000000000000000001ff")) {
      groups[device + " " + group] += users;
    }
  }
  return groups;
}

std::vector<std::string> FrameNALs(const Json& frame) {
  return fixtures::SplitNALs(fixtures::FrameBytes(frame));
}

TEST_F(WebRTCTest, AViewerReceivesThePhonesNALUnitsByteForByte) {
  auto frames = fixtures::PhoneFrames();
  Stream(Json::array({frames[0], frames[1], frames[2]}));  // configuration, key frame, one P frame
  Receiver browser;
  std::string offer = browser.Offer();
  ASSERT_NE(offer.find("m=video"), std::string::npos) << offer;
  auto answer = viewers_->Answer(Ctx(), kSerial, "", offer);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->Type, "answer");
  EXPECT_EQ(viewers_->ViewerIDs(), std::vector<std::string>{answer->ViewerID});
  EXPECT_NE(answer->SDP.find("a=sendonly"), std::string::npos) << answer->SDP;
  EXPECT_NE(answer->SDP.find("profile-level-id=42e01f"), std::string::npos) << answer->SDP;
  EXPECT_NE(answer->SDP.find("a=candidate:"), std::string::npos) << answer->SDP;
  for (size_t at = answer->SDP.find("a=candidate:"); at != std::string::npos;
       at = answer->SDP.find("a=candidate:", at + 1)) {
    // The spaces around the address make it match as a whole field of the candidate line.
    auto line = answer->SDP.substr(at, answer->SDP.find('\n', at) - at);
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
  }
  // The key-frame request that follows the answer.
  EXPECT_TRUE(waits::Eventually([&] { return KeyframeRequests() >= 1; }, 10s));

  browser.Apply(answer->SDP);
  ASSERT_TRUE(waits::Eventually([&] { return browser.Connected(); }, 20s));
  // What was written before the connection was up waits for it.
  std::vector<std::string> want = FrameNALs(frames[0]);
  // The P frame is not waited for: the comparison covers the configuration and the key frame, in
  // this order.
  for (auto& nal : FrameNALs(frames[1])) want.push_back(nal);
  ASSERT_TRUE(waits::Eventually([&] { return browser.NALs().size() >= want.size(); }, 20s))
      << "key-frame requests " << KeyframeRequests();
  auto got = browser.NALs();
  // More NAL units may have arrived by now, so only the beginning is compared. The wait above made
  // sure that there are at least this many.
  got.resize(want.size());
  EXPECT_EQ(got, want);

  // A browser's PLI reaches the sender as a force-key-unit event.
  size_t before = KeyframeRequests();
  // Set one second back so that the first poll asks at once. Later polls ask again at most every
  // 300 ms, because a single RTCP message can be lost on the way.
  auto asked = std::chrono::steady_clock::now() - 1s;
  EXPECT_TRUE(waits::Eventually(
      [&] {
        if (std::chrono::steady_clock::now() - asked > 300ms) {
          browser.AskForKeyframe();
          asked = std::chrono::steady_clock::now();
        }
        return KeyframeRequests() > before;
      },
      20s));
}

TEST_F(WebRTCTest, OffersThatCannotBeAnsweredLeaveNoViewer) {
  // The phone sends no frames, as these offers have to fail without any video.
  Stream(Json::array());
  struct Case {
    const char* name;
    std::string offer;
    std::string want;
  };
  // Messages are compared whole, so a changed wording has to be changed here too. The temporary
  // receivers only supply an offer and are gone before Answer is called. An offer of nothing but
  // white space counts as empty.
  const std::vector<Case> cases = {
      {"empty", " \r\n", "WebRTC offer 不能为空"},
      {"audio only", Receiver("application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000").Offer(),
       "WebRTC offer 没有请求视频"},
      {"vp8 only", Receiver("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000").Offer(),
       "当前 PeerConnection 未协商 H.264，请改用 WebSocket 画面"},
  };
  for (const auto& c : cases) {
    auto answer = viewers_->Answer(Ctx(), kSerial, "", c.offer);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.want) << c.name;
    EXPECT_TRUE(viewers_->ViewerIDs().empty()) << c.name;
    EXPECT_TRUE(ServerStopped()) << c.name;  // the subscription was given back
  }
}

TEST_F(WebRTCTest, ARequestWhoseCallerLeftDuringGatheringLeavesNoViewer) {
  Stream(Json::array());
  auto held = hub_->SubscribeVideo(Ctx(), kSerial);  // the display is already streaming
  ASSERT_TRUE(held) << held.error().message();
  auto left = base::Context::WithCancel(base::Context::Background());
  // The context is already cancelled when Answer gets it, and the error has to say so by its kind.
  left->Cancel();
  auto answer = viewers_->Answer(left, kSerial, "", Receiver().Offer());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(base::ErrorKind::kCancelled)) << answer.error().message();
  EXPECT_TRUE(viewers_->ViewerIDs().empty());
  (*held)->Close();
  // `held` was the only other subscriber, so a session still running here would mean that the
  // failed request had kept its own subscription.
  EXPECT_TRUE(ServerStopped());
}

TEST_F(WebRTCTest, AViewerEndsWithThePhonesStream) {
  auto frames = fixtures::PhoneFrames();
  // "close" ends the stream right after the key frame, which has to end the viewer without any
  // call from the test.
  Stream(Json::array({frames[0], frames[1]}), "close");
  auto answer = viewers_->Answer(Ctx(), kSerial, "", Receiver().Offer());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(waits::Eventually([&] { return viewers_->ViewerIDs().empty(); }, 10s));
  // The viewer has already removed itself, so its ID is no longer known.
  EXPECT_FALSE(viewers_->Close(answer->ViewerID));
}

TEST_F(WebRTCTest, AViewerOfABackgroundScreenEndsWhenTheScreenIsReleased) {
  Stream(Json::array());
  // The browser never applies the answer here: a viewer counts as open from the answer on,
  // connected or not.
  auto answer = viewers_->Answer(Ctx(), kSerial, "side", Receiver().Offer());
  ASSERT_TRUE(answer) << answer.error().message();
  // Answering for the name "side" has created the screen, so the release below has something to
  // end.
  EXPECT_TRUE(hub_->HasVirtualScreen(kSerial, "side"));
  EXPECT_TRUE(hub_->ReleaseVirtualScreen(kSerial, "side"));
  EXPECT_TRUE(waits::Eventually([&] { return viewers_->ViewerIDs().empty(); }, 10s));
}

TEST_F(WebRTCTest, CloseIsTrueOnceForALiveViewerAndCloseAllStopsTheServer) {
  Stream(Json::array());
  Receiver a, b;
  auto first = viewers_->Answer(Ctx(), kSerial, "", a.Offer());
  auto second = viewers_->Answer(Ctx(), kSerial, "", b.Offer());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ViewerID, second->ViewerID);
  // The ID has the right form but belongs to no viewer.
  EXPECT_FALSE(viewers_->Close("0123456789abcdef"));
  EXPECT_TRUE(viewers_->Close(first->ViewerID));
  EXPECT_FALSE(viewers_->Close(first->ViewerID));
  EXPECT_FALSE(ServerStopped());  // the second viewer still watches
  viewers_->CloseAll();
  // CloseAll has removed the viewer by the time it returns, so nothing is polled here or on the
  // next line.
  EXPECT_TRUE(viewers_->ViewerIDs().empty());
  EXPECT_TRUE(ServerStopped());
}

TEST_F(WebRTCTest, TheAnswerNamesTheOffersProfileLevelAsABrowserOffersIt) {
  Stream(Json::array());
  Receiver browser;
  std::string offer = browser.Offer();
  // A browser's format line: webrtcbin alone answers it without the level.
  auto at = offer.find("a=fmtp:102 ");
  ASSERT_NE(at, std::string::npos) << offer;
  // Replaces the text up to the carriage return, so the line ending of the offer stays intact.
  offer.replace(at, offer.find('\r', at) - at,
                "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  auto answer = viewers_->Answer(Ctx(), kSerial, "", offer);
  ASSERT_TRUE(answer) << answer.error().message();
  at = answer->SDP.find("a=fmtp:102 ");
  ASSERT_NE(at, std::string::npos) << answer->SDP;
  std::string line = answer->SDP.substr(at, answer->SDP.find('\r', at) - at);
  // Cuts off "a=fmtp:102 ", since profileLevelID takes the parameters alone.
  EXPECT_EQ(profileLevelID(line.substr(line.find(' ') + 1)), "42e01f") << line;
  EXPECT_NE(line.find("packetization-mode=1"), std::string::npos) << line;
}

TEST_F(WebRTCTest, ClosedViewersGiveBackTheirDescriptorsAndThreads) {
  auto frames = fixtures::PhoneFrames();
  Stream(Json::array({frames[0], frames[1], frames[2]}));
  // The display's own session stays, so only the viewers come and go.
  auto held = hub_->SubscribeVideo(Ctx(), kSerial);
  ASSERT_TRUE(held) << held.error().message();
  // One whole visit, from offer to close. A failed ASSERT leaves only this lambda, so the rounds
  // after it still run.
  auto watch = [&] {
    Receiver browser;
    auto answer = viewers_->Answer(Ctx(), kSerial, "", browser.Offer());
    ASSERT_TRUE(answer) << answer.error().message();
    browser.Apply(answer->SDP);
    ASSERT_TRUE(waits::Eventually([&] { return browser.Connected(); }, 10s));
    ASSERT_TRUE(waits::Eventually([&] { return !browser.NALs().empty(); }, 10s));
    EXPECT_TRUE(viewers_->Close(answer->ViewerID));
  };
  watch();  // GStreamer makes some threads and sockets once per process
  // Taken after one full visit, so that what GStreamer keeps for the process is part of the
  // baseline.
  size_t descriptors = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  // Four visits let even a leak of one descriptor or thread per viewer stand out from the
  // baseline.
  for (int i = 0; i < 4; ++i) watch();
  // Polled because threads may still be finishing after Close returns, and compared with <=
  // because the counts may also drop below the baseline.
  EXPECT_TRUE(waits::Eventually(
      [&] { return Entries("/proc/self/fd") <= descriptors && Entries("/proc/self/task") <= threads; }, 5s))
      << "descriptors " << descriptors << " -> " << Entries("/proc/self/fd") << ", threads " << threads << " -> "
      << Entries("/proc/self/task");
}

TEST_F(WebRTCTest, WhileAViewerIsOpenTheProcessListensOnLoopbackOnlyAndJoinsNoMulticastGroup) {
  auto frames = fixtures::PhoneFrames();
  Stream(Json::array({frames[0], frames[1], frames[2]}));
  // Read before the viewer exists, since other programs on the machine may have joined groups of
  // their own.
  auto groups = MulticastGroups();
  Receiver browser;
  auto answer = viewers_->Answer(Ctx(), kSerial, "", browser.Offer());
  ASSERT_TRUE(answer) << answer.error().message();
  browser.Apply(answer->SDP);
  ASSERT_TRUE(waits::Eventually([&] { return browser.Connected(); }, 10s));
  // A search for a router starts in the background, so watch for a while.
  std::vector<std::string> beyond;
  // Used the other way round: the condition is the failure, so a good run takes the full two
  // seconds, and the result is ignored because `beyond` tells the outcome.
  waits::Eventually(
      [&] {
        for (const auto& socket : SocketAddresses()) {
          if (!Loopback(socket)) beyond.push_back(socket);
        }
        return !beyond.empty();
      },
      2s);
  EXPECT_TRUE(beyond.empty()) << "sockets bound beyond loopback: " << base::FormatList(beyond);
  EXPECT_FALSE(SocketAddresses().empty()) << "no socket found: the look-up itself is broken";
  auto joined = MulticastGroups();
  for (const auto& [group, users] : joined) {
    // A group that was not there before reads as 0 members from the map, so even one new
    // membership fails.
    EXPECT_LE(users, groups[group]) << "joined multicast group " << group;
  }
}

TEST_F(WebRTCTest, AViewerWhoseBrowserVanishedIsClosedWithinTheSilenceLimitAndGivesEverythingBack) {
  auto frames = fixtures::PhoneFrames();
  Stream(Json::array({frames[0], frames[1], frames[2]}));
  const auto silence = 1s;
  // A separate set of viewers with a one second silence limit, on the hub of the fixture. TearDown
  // closes only viewers_, so the test has to close this one itself.
  auto viewers = NewWebRTCViewers(hub_, {"127.0.0.1"}, kViewerConnectLimit, silence);
  // A browser in a process of its own, killed while it watches: no DELETE,
  // no DTLS close, no RTCP from then on.
  auto vanish = [&](bool check_it_stays) {
    auto browser = webrtcpeer::ChildReceiver::Start();
    ASSERT_TRUE(browser) << browser.error().message();
    auto answer = viewers->Answer(Ctx(), kSerial, "", (*browser)->Offer());
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE((*browser)->ApplyAndConnect(answer->SDP)) << "the browser did not connect";
    if (check_it_stays) {
      // Three times the limit: a viewer whose browser is alive must outlast it, or the closing
      // seen below would prove nothing about silence.
      std::this_thread::sleep_for(3 * silence);
      ASSERT_EQ(viewers->ViewerIDs(), std::vector<std::string>{answer->ViewerID})
          << "a viewer whose browser still reports was closed";
    }
    (*browser)->Vanish();
    // The extra five seconds leave room for a slow machine; the limit itself is one second.
    EXPECT_TRUE(waits::Eventually([&] { return viewers->ViewerIDs().empty(); }, silence + 5s))
        << "the viewer of a vanished browser is still open";
    // Nothing else is subscribed, so the phone's session has to end with its last viewer.
    EXPECT_TRUE(waits::Eventually([&] { return ServerStopped(); }, 5s)) << "the phone's scrcpy session still runs";
  };
  vanish(true);  // GStreamer makes some threads and sockets once per process
  size_t descriptors = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  // The check that a live viewer stays is done once, as it costs three seconds each time.
  for (int i = 0; i < 2; ++i) vanish(false);
  EXPECT_TRUE(waits::Eventually(
      [&] { return Entries("/proc/self/fd") <= descriptors && Entries("/proc/self/task") <= threads; }, 5s))
      << "descriptors " << descriptors << " -> " << Entries("/proc/self/fd") << ", threads " << threads << " -> "
      << Entries("/proc/self/task");
  viewers->CloseAll();
}

// A P frame whose one NAL unit (after a 3-byte start code) carries its
// number in ASCII digits, which hold no start code.
Json NumberedFrame(uint32_t n) {
  // Six digits keep the NAL unit at seven bytes with its header, which FrameNumber relies on: 7
  // becomes 0x41 followed by "000007". A number above 999999 would not be recognised.
  return {{"pts", n * 33'333}, {"hex", "00000141" + base::HexEncode(fmt::format("{:06}", n))}};
}
std::optional<uint32_t> FrameNumber(std::string_view nal) {
  // Everything else, such as the configuration and the key frame, gives no number. The length and
  // first byte are all that is checked, so the other six bytes must be digits for stoul.
  if (nal.size() != 7 || nal[0] != 0x41) return std::nullopt;
  return static_cast<uint32_t>(std::stoul(std::string(nal.substr(1))));
}

TEST_F(WebRTCTest, AViewerThatHadToDropSamplesAsksForAKeyFrameAndGoesOnLive) {
  auto frames = fixtures::PhoneFrames();
  Json stream = Json::array({frames[0], frames[1]});
  // At 10 ms a frame the stream runs for about four seconds, long enough to overflow the queue and
  // still have live frames left after the browser connects.
  for (uint32_t n = 1; n <= 400; ++n) stream.push_back(NumberedFrame(n));
  // The phone sends a key frame only when asked, between two live frames.
  fake_.PatchPhone(kSerial, {{"scrcpy",
                              {{"frames", stream},
                               {"frame_interval_ms", 10},
                               {"frames_after_control", true},
                               {"control_while_streaming", true}}}});
  // A second subscriber with room for all 402 packets, so it drops none and shows how far the
  // stream has come.
  auto all = hub_->SubscribeVideoBuffer(Ctx(), kSerial, 1000);
  ASSERT_TRUE(all) << all.error().message();
  Receiver browser;
  auto answer = viewers_->Answer(Ctx(), kSerial, "", browser.Offer());
  ASSERT_TRUE(answer) << answer.error().message();
  // Until its browser connects the pipeline sends nothing, so the viewer
  // has to drop what its queue cannot hold.
  uint32_t before = 0;
  auto ctx = base::Context::WithTimeout(Ctx(), 10s);
  // Waits until more frames have passed than the viewer's queue can hold, so that some must have
  // been dropped.
  while (before < kViewerBuffer + 40) {
    auto p = (*all)->Packets().Receive(*ctx);
    ASSERT_TRUE(p && *p) << "the stream did not arrive";
    // The three bytes cut off are the start code. Packets without a number leave `before` as it
    // was.
    before = FrameNumber((*p)->Payload.substr(3)).value_or(before);
  }
  browser.Apply(answer->SDP);
  ASSERT_TRUE(waits::Eventually([&] { return browser.Connected(); }, 10s));
  auto live = [&] {
    for (const auto& nal : browser.NALs()) {
      // Frames up to `before` may come from the queue, so only a higher number proves that the
      // viewer went on with live video. Numbers start at 1, which leaves 0 free for "no number".
      if (FrameNumber(nal).value_or(0) > before) return true;
    }
    return false;
  };
  EXPECT_TRUE(waits::Eventually(live, 10s)) << "no frame after the dropped ones reached the browser; key-frame requests "
                                            << KeyframeRequests();
}

// An empty NAL unit (one start code right after another) makes the RTP
// payloader abort the whole process; such a frame is left out, and the
// viewer goes on from the next key frame.
TEST_F(WebRTCTest, AFrameWithAnEmptyNALUnitIsLeftOutAndTheViewerGoesOnFromTheNextKeyFrame) {
  auto frames = fixtures::PhoneFrames();
  // Cuts the start code, six hex digits, off frame 2 and puts two in its place, which is the
  // pattern HasEmptyNALUnit looks for.
  Json damaged = {{"pts", 2 * 33'333}, {"hex", "000001000001" + NumberedFrame(2)["hex"].get<std::string>().substr(6)}};
  Json key_again = frames[1];
  key_again["pts"] = 3 * 33'333;
  // Frame 4 stands between the damaged frame and the next key frame, and frame 5 after it, so the
  // result shows where the viewer took up the stream again.
  Stream(Json::array({frames[0], frames[1], NumberedFrame(1), damaged, NumberedFrame(4), key_again, NumberedFrame(5)}));
  Receiver browser;
  auto answer = viewers_->Answer(Ctx(), kSerial, "", browser.Offer());
  ASSERT_TRUE(answer) << answer.error().message();
  browser.Apply(answer->SDP);
  ASSERT_TRUE(waits::Eventually([&] { return browser.Connected(); }, 20s));
  auto numbers = [&] {
    std::vector<uint32_t> got;
    for (const auto& nal : browser.NALs()) {
      // Configuration and key frames carry no number and are passed over.
      if (auto n = FrameNumber(nal)) got.push_back(*n);
    }
    return got;
  };
  // Frame 5 is the last one sent, so once it is here, any frame that wrongly got through would be
  // in the list as well.
  ASSERT_TRUE(waits::Eventually([&] { return !numbers().empty() && numbers().back() == 5; }, 20s))
      << "frames that reached the browser: " << numbers().size();
  // Frame 4 follows the damaged one without a key frame between.
  EXPECT_EQ(numbers(), (std::vector<uint32_t>{1, 5}));
}

TEST_F(WebRTCTest, AViewerWhoseBrowserNeverConnectsHoldsAtMostItsQueueAndIsClosedInTime) {
  auto frames = fixtures::PhoneFrames();
  Json burst = Json::array({frames[0], frames[1]});
  // Frames the size of a phone's: a pipeline that does not send holds them.
  std::string slice = "00000141";
  // Each 55 is one byte, so a frame has about 100 kB and the 300 of them about 30 MB. The filler
  // contains no start code, so each frame stays one NAL unit.
  for (int i = 0; i < 100'000; ++i) slice += "55";
  for (int i = 1; i <= 300; ++i) burst.push_back({{"pts", i * 33'333}, {"hex", slice}});
  fake_.PatchPhone(kSerial, {{"scrcpy", {{"frames", burst}, {"frames_after_control", true}}}});
  // Subscribed before the viewer, so the burst cannot start unseen; 1000 places hold all 302
  // packets.
  auto all = hub_->SubscribeVideoBuffer(Ctx(), kSerial, 1000);
  ASSERT_TRUE(all) << all.error().message();
  const auto limit = 3s;
  auto viewers = NewWebRTCViewers(hub_, {"127.0.0.1"}, limit);
  Receiver idle, browser;
  // A browser that never starts ICE: its offer has no candidates, and it
  // never takes the answer.
  std::string offer;
  for (const auto& line : base::SplitLines(idle.Offer())) {
    // Without candidates the viewer has no address to reach the browser at, so the connection
    // cannot come up.
    if (!line.starts_with("a=candidate:")) offer += line + "\n";
  }
  auto left = viewers->Answer(Ctx(), kSerial, "", offer);
  ASSERT_TRUE(left) << left.error().message();
  auto answered = std::chrono::steady_clock::now();
  // The answer's key-frame request starts the burst; every packet is kept here.
  std::vector<PacketPtr> packets;
  auto ctx = base::Context::WithTimeout(Ctx(), 10s);
  while (packets.size() < burst.size()) {
    auto p = (*all)->Packets().Receive(*ctx);
    ASSERT_TRUE(p && *p) << "the burst did not arrive";
    packets.push_back(*p);
  }
  // `packets` holds one reference to each packet, so a count above one means that something else
  // still holds it. The key frame and the configuration are not counted, only the P frames.
  auto held = [&] {
    size_t n = 0;
    for (const auto& p : packets) n += !p->Config && !p->Keyframe && p.use_count() > 1;
    return n;
  };
  // Looked at while the viewer is open: its close frees everything.
  EXPECT_TRUE(waits::Eventually([&] { return held() <= kViewerBuffer; }, limit / 3))
      << held() << " frames held by a viewer whose browser does not read";
  EXPECT_EQ(viewers->ViewerIDs(), std::vector<std::string>{left->ViewerID}) << "closed before its frames were counted";

  // A second viewer that does connect, to show that the limit closes only the one that did not.
  auto kept = viewers->Answer(Ctx(), kSerial, "", browser.Offer());
  ASSERT_TRUE(kept) << kept.error().message();
  browser.Apply(kept->SDP);
  ASSERT_TRUE(waits::Eventually([&] { return browser.Connected(); }, 10s));
  EXPECT_TRUE(waits::Eventually([&] { return viewers->ViewerIDs().size() == 1; }, limit + 5s));
  // The time was taken after Answer returned, when the viewer's own limit may already have been
  // running, hence the 100 ms of tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, limit - 100ms);
  EXPECT_EQ(viewers->ViewerIDs(), std::vector<std::string>{kept->ViewerID});
  // Waits one more full limit, so that the second viewer's own time to connect has run out as
  // well.
  std::this_thread::sleep_for(limit);  // a connected viewer stays
  EXPECT_EQ(viewers->ViewerIDs(), std::vector<std::string>{kept->ViewerID});
  viewers->CloseAll();
}

}  // namespace
}  // namespace tarvio::device
