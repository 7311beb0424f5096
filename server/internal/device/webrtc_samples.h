#pragma once
// How a viewer regroups the phone's packets into samples of its video
// track: configuration packets are held and put in front of each key frame,
// nothing is sent before the first key frame, and a sample's duration is the
// time since the sample before (a thirtieth of a second when there is none,
// the time did not advance, or it jumped more than a second). Pure; one per
// viewer.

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

  std::string_view data() const { return packet ? std::string_view(packet->Payload) : std::string_view(joined); }
};

class videoSampler {
 public:
  // The sample this packet makes, or none (a configuration, or a frame
  // before the first key frame).
  std::optional<VideoSample> Next(const PacketPtr& packet);

 private:
  std::optional<std::string> config_;
  // The scrcpy server stamps a stream's first frame 0, so "nothing written
  // yet" cannot be told by the time.
  bool written_ = false;
  uint64_t lastPTS_ = 0;
};

}  // namespace tarvio::device
