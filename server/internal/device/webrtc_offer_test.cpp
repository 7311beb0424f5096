/*
 * Checks the SDP functions on literal text and videoSampler on hand-made packets, without a phone
 * or a pipeline. Chosen wraps a few attributes in a minimal SDP, has GStreamer parse it and runs
 * both codec functions on the result. Samples feeds packets in order through one sampler and keeps
 * what comes out. Most tests are tables of cases, and each failure prints the name of its case.
 */
#include "server/internal/device/webrtc_offer.h"

#include <gtest/gtest.h>

#include "server/internal/device/webrtc.h"
#include "server/internal/device/webrtc_samples.h"

namespace tarvio::device {
namespace {

// One video section: payload types with their rtpmap and fmtp lines.
struct Section {
  // Separated by spaces, as they stand at the end of the m= line.
  std::string payloads;
  // Without "a=" and the line ending, both of which Chosen adds.
  std::vector<std::string> attributes;
};

// The chosen payload numbers in the order chooseVideoCodecs gives them, which the cases compare as
// well.
std::vector<int> Chosen(const Section& section) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF " +
                     section.payloads + "\r\n";
  for (const auto& a : section.attributes) text += "a=" + a + "\r\n";
  GstSDPMessage* message = nullptr;
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(gst_sdp_message_new_from_text(text.c_str(), &message), GST_SDP_OK);
  std::vector<int> out;
  for (const auto& c : chooseVideoCodecs(offeredCodecs(gst_sdp_message_get_media(message, 0)))) {
    out.push_back(c.payload);
  }
  // The media section belongs to the message, so this must come after offeredCodecs has read it;
  // the codecs hold their own strings.
  gst_sdp_message_free(message);
  return out;
}

// In the first case 104 is left out because its apt=100 names no H.264 payload, and 108 comes
// before 103 because both H.264 codecs precede the rtx group.
TEST(WebRTCOfferTest, TheAnswerKeepsH264AndTheRtxThatNamesIt) {
  struct Case {
    const char* name;
    Section section;
    std::vector<int> want;
  };
  // An empty want means that nothing may be chosen: in the VP8 case the rtx names payload 96,
  // which exists but is not H.264.
  const std::vector<Case> cases = {
      {"h264 with its rtx, in order",
       {"96 102 103 104 108",
        {"rtpmap:96 VP8/90000", "rtpmap:102 H264/90000", "fmtp:102 packetization-mode=1;profile-level-id=42001f",
         "rtpmap:103 rtx/90000", "fmtp:103 apt=102", "rtpmap:104 rtx/90000", "fmtp:104 apt=100",
         "rtpmap:108 H264/90000", "fmtp:108 packetization-mode=0;profile-level-id=42001f"}},
       {102, 108, 103}},
      {"names without regard to case", {"100 101", {"rtpmap:100 h264/90000", "rtpmap:101 RTX/90000", "fmtp:101 apt=100"}},
       {100, 101}},
      {"an apt is a whole number", {"10 11", {"rtpmap:10 H264/90000", "rtpmap:11 rtx/90000", "fmtp:11 apt=102"}},
       {10}},
      {"vp8 only", {"96 97", {"rtpmap:96 VP8/90000", "rtpmap:97 rtx/90000", "fmtp:97 apt=96"}}, {}},
      {"no codecs", {"", {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Chosen(c.section), c.want) << c.name;
}

TEST(WebRTCOfferTest, EndOfCandidatesLinesAreDroppedAndCarriageReturnsKept) {
  // Two of the four lines go, one of them with spaces around it, and the text still ends in
  // exactly one line break.
  EXPECT_EQ(stripEndOfCandidates("v=0\r\na=end-of-candidates\r\na=mid:0\r\n  a=end-of-candidates \r\n"),
            "v=0\r\na=mid:0\r\n");
  // Dropping the first line must not leave a newline at the front.
  EXPECT_EQ(stripEndOfCandidates("a=end-of-candidates\nv=0"), "v=0");
  // The whole line has to match, so a longer attribute with the same beginning stays.
  EXPECT_EQ(stripEndOfCandidates("v=0\na=end-of-candidates-not\n"), "v=0\na=end-of-candidates-not\n");
  EXPECT_EQ(stripEndOfCandidates(""), "");
}

TEST(WebRTCOfferTest, TheAnswersFormatLineTakesTheOffersProfile) {
  EXPECT_EQ(profileLevelID("packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"), "42e01f");
  // Neither the case of the name nor spaces around the name and value matter.
  EXPECT_EQ(profileLevelID(" Profile-Level-Id = 640c1f "), "640c1f");
  EXPECT_EQ(profileLevelID("packetization-mode=1"), "");
  struct Case {
    const char* name;
    std::string sdp;
    std::string want;
  };
  // All cases set payload 102 to 42e01f. The last one has only a line of payload 1020 and no
  // rtpmap line for 102, so there is nothing to replace and nowhere to add.
  const std::vector<Case> cases = {
      {"added to the payload's line",
       "m=video 9 X 102 103\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n"
       "a=fmtp:103 apt=102\r\n",
       "m=video 9 X 102 103\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=fmtp:103 apt=102\r\n"},
      {"replacing another value",
       "a=fmtp:102 profile-level-id=420015;packetization-mode=1\n",
       "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\n"},
      {"a line of its own after the rtpmap when there is none",
       "a=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\n",
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 profile-level-id=42e01f\r\na=rtcp-fb:102 nack\r\n"},
      {"another payload's line untouched", "a=fmtp:1020 packetization-mode=1", "a=fmtp:1020 packetization-mode=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(withProfileLevelID(c.sdp, 102, "42e01f"), c.want) << c.name;
  EXPECT_EQ(withProfileLevelID("a=fmtp:102 packetization-mode=1\r\n", 102, ""), "a=fmtp:102 packetization-mode=1\r\n");
}

TEST(WebRTCOfferTest, ViewerIDsAreSixteenHexDigits) {
  auto a = newViewerID(), b = newViewerID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  // npos means that no character lies outside the set, so upper-case digits would fail too.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// pts is in microseconds; the sampler multiplies differences by 1000 to get nanoseconds.
PacketPtr Packet(bool config, bool key, uint64_t pts, std::string payload) {
  return std::make_shared<VideoPacket>(VideoPacket{.PTS = pts, .Config = config, .Keyframe = key, .Payload = payload});
}

struct Written {
  // A copy, because data() is a view into a sample that is gone after its turn of the loop.
  std::string data;
  uint64_t duration;
  bool operator==(const Written&) const = default;
};

// The first `replayed` packets are passed as given again. The clock is always 0 here, so the
// stamps are left to a test of their own.
std::vector<Written> Samples(const std::vector<PacketPtr>& packets, size_t replayed = 0) {
  videoSampler sampler;
  std::vector<Written> out;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (auto s = sampler.Next(packets[i], i < replayed, 0)) out.push_back({std::string(s->data()), s->durationNs});
  }
  return out;
}

TEST(WebRTCSamplesTest, PacketsBecomeSamplesWithTheirDurations) {
  struct Case {
    const char* name;
    std::vector<PacketPtr> packets;
    std::vector<Written> want;
  };
  const uint64_t d = kDefaultSampleNs;
  // In the first case "a" comes 40'000 µs after the key frame and lasts 40 ms. "b" has the same
  // time and "c" comes 2'060'000 µs later, so both get the default. "e" comes exactly one second
  // later, which is still within the limit.
  const std::vector<Case> cases = {
      {"durations follow the times, a second at most",
       {Packet(true, false, 0, "C"), Packet(false, true, 1'000'000, "K"), Packet(false, false, 1'040'000, "a"),
        Packet(false, false, 1'040'000, "b"), Packet(false, false, 3'100'000, "c"),
        Packet(false, false, 4'100'000, "e")},
       {{"CK", d}, {"a", 40'000'000}, {"b", d}, {"c", d}, {"e", 1'000'000'000}}},
      {"a stream that starts at time 0",
       {Packet(true, false, 0, "C"), Packet(false, true, 0, "K"), Packet(false, false, 33'333, "a"),
        Packet(false, false, 66'666, "b")},
       {{"CK", d}, {"a", 33'333'000}, {"b", 33'333'000}}},
      {"nothing before the first key frame; a configuration alone writes nothing",
       {Packet(false, false, 10, "x"), Packet(true, false, 20, "C"), Packet(false, false, 30, "y"),
        Packet(false, true, 40, "K")},
       {{"CK", d}}},
      {"a later configuration replaces the first; key frames without one go alone",
       {Packet(false, true, 0, "K1"), Packet(true, false, 0, "C1"), Packet(true, false, 0, "C2"),
        Packet(false, true, 100, "K2")},
       {{"K1", d}, {"C2K2", 100'000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Samples(c.packets), c.want) << c.name;
}

TEST(WebRTCSamplesTest, ALateViewersCachedKeyFrameIsNoMeasureOfTime) {
  // "K" is replayed and "a" follows a replayed packet, so both get the default although they are
  // 900 ms apart; "b" is the first measured one, at 40 ms.
  const uint64_t d = kDefaultSampleNs;
  // The configuration and key frame a joining viewer is given first.
  EXPECT_EQ(Samples({Packet(true, false, 0, "C"), Packet(false, true, 1'000'000, "K"),
                     Packet(false, false, 1'900'000, "a"), Packet(false, false, 1'940'000, "b")},
                    2),
            (std::vector<Written>{{"CK", d}, {"a", d}, {"b", 40'000'000}}));
  // A restart waits for the next key frame, as a new viewer does.
  videoSampler sampler;
  ASSERT_TRUE(sampler.Next(Packet(false, true, 0, "K1"), false, 0));
  sampler.Restart();
  EXPECT_FALSE(sampler.Next(Packet(false, false, 10, "a"), false, 0));
  auto key = sampler.Next(Packet(false, true, 20, "K2"), false, 0);
  ASSERT_TRUE(key);
  // No configuration was ever given to this sampler, so the key frame goes out alone.
  EXPECT_EQ(key->data(), "K2");
}

TEST(WebRTCSamplesTest, SamplesAreStampedWithTheRealTimeSinceTheFirst) {
  struct Case {
    const char* name;
    std::vector<uint64_t> clock;  // ns, as each packet is taken
    std::vector<uint64_t> want;
  };
  // In the burst the origin is 7. The next two readings give 0 and are pushed to 1 and 2; the
  // reading 9 gives 2, which is taken, so it becomes 3.
  const std::vector<Case> cases = {
      {"the clock from the first sample", {5'000'000'000, 5'040'000'000, 5'100'000'000}, {0, 40'000'000, 100'000'000}},
      // A cached key frame and the live frames after it, taken at once.
      {"a burst", {7, 7, 7, 9}, {0, 1, 2, 3}},
      {"a clock that stepped back", {100, 50, 300}, {0, 1, 200}},
  };
  for (const auto& c : cases) {
    // One per case, since the origin is set by the first sample and Restart does not clear it.
    videoSampler sampler;
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.clock.size(); ++i) {
      // Phone times one second apart: a running sum of durations would be far ahead.
      auto s = sampler.Next(Packet(false, i == 0, i * 1'000'000, "f"), false, c.clock[i]);
      ASSERT_TRUE(s) << c.name;
      got.push_back(s->ptsNs);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarvio::device
