#include "server/internal/device/webrtc_samples.h"

namespace tarvio::device {

std::optional<VideoSample> videoSampler::Next(const PacketPtr& packet) {
  if (packet->Config) {
    config_ = packet->Payload;
    return std::nullopt;
  }
  if (!written_ && !packet->Keyframe) return std::nullopt;
  VideoSample sample;
  if (packet->Keyframe && config_) {
    sample.joined.reserve(config_->size() + packet->Payload.size());
    sample.joined = *config_;
    sample.joined += packet->Payload;
  } else {
    sample.packet = packet;
  }
  sample.durationNs = kDefaultSampleNs;
  if (written_ && lastPTS_ < packet->PTS && (packet->PTS - lastPTS_) <= kMaxSampleNs / 1000) {
    sample.durationNs = (packet->PTS - lastPTS_) * 1000;
  }
  written_ = true;
  lastPTS_ = packet->PTS;
  return sample;
}

}  // namespace tarvio::device
