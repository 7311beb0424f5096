#pragma once
// How a viewer regroups the phone's packets into samples of its video
// track: configuration packets are held and put in front of each key frame,
// nothing is sent before the first key frame, and a sample's duration is the
// time since the sample before (a thirtieth of a second when there is none,
// the time did not advance, or it jumped more than a second). A key frame
// given again (a joining viewer's cached one) is no measure of time: the
// live frame after it gets a thirtieth too. Each sample is stamped with the
// real time since the viewer's first sample, so the viewer's timeline never
// runs ahead of the phone and nothing is held back to catch up. Pure; one
// per viewer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/device/scrcpy_session.h"

namespace tarvio::device {

inline constexpr uint64_t kDefaultSampleNs = 33'333'333;
inline constexpr uint64_t kMaxSampleNs = 1'000'000'000;

struct VideoSample {
  PacketPtr packet;    // the payload as it came, when nothing was joined
  std::string joined;  // configuration + key frame
  uint64_t durationNs = 0;
  uint64_t ptsNs = 0;  // on the viewer's timeline

  std::string_view data() const { return packet ? std::string_view(packet->Payload) : std::string_view(joined); }
};

// Whether the payload holds an empty NAL unit: one start code right after
// another. The RTP payloader aborts the process on one.
bool HasEmptyNALUnit(std::string_view payload);

class videoSampler {
 public:
  // The sample this packet makes, or none (a configuration, or a frame
  // before the first key frame). replayed: the packet was given again, not
  // live; nowNs: a monotonic clock reading as the packet is taken.
  std::optional<VideoSample> Next(const PacketPtr& packet, bool replayed, uint64_t nowNs);
  // Nothing more until the next key frame, as for a new viewer (after
  // samples had to be dropped).
  void Restart();

 private:
  uint64_t duration(const VideoPacket& packet, bool replayed) const;
  uint64_t stamp(uint64_t nowNs);

  std::optional<std::string> config_;
  // The scrcpy server stamps a stream's first frame 0, so "nothing written
  // yet" cannot be told by the time.
  bool written_ = false;
  uint64_t lastPTS_ = 0;
  bool lastReplayed_ = false;
  std::optional<uint64_t> originNs_;  // the clock at the first sample
  uint64_t lastStampNs_ = 0;
};

}  // namespace tarvio::device
