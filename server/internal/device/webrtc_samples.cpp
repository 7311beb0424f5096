#include "server/internal/device/webrtc_samples.h"

#include <algorithm>

namespace tarvio::device {

bool HasEmptyNALUnit(std::string_view payload) {
  // A four-byte start code ends in the three-byte one, so the three-byte
  // form twice over is the one pattern to look for.
  return payload.find(std::string_view("\x00\x00\x01\x00\x00\x01", 6)) != std::string_view::npos;
}

std::optional<VideoSample> videoSampler::Next(const PacketPtr& packet, bool replayed, uint64_t nowNs) {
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
  sample.durationNs = duration(*packet, replayed);
  sample.ptsNs = stamp(nowNs);
  written_ = true;
  lastPTS_ = packet->PTS;
  lastReplayed_ = replayed;
  return sample;
}

uint64_t videoSampler::duration(const VideoPacket& packet, bool replayed) const {
  if (!written_ || replayed || lastReplayed_ || lastPTS_ >= packet.PTS) return kDefaultSampleNs;
  if (packet.PTS - lastPTS_ > kMaxSampleNs / 1000) return kDefaultSampleNs;
  return (packet.PTS - lastPTS_) * 1000;
}

uint64_t videoSampler::stamp(uint64_t nowNs) {
  if (!originNs_) {
    originNs_ = nowNs;
    return lastStampNs_ = 0;
  }
  uint64_t since = nowNs > *originNs_ ? nowNs - *originNs_ : 0;
  // Stamps only move forward, whatever the clock readings.
  lastStampNs_ = std::max(since, lastStampNs_ + 1);
  return lastStampNs_;
}

void videoSampler::Restart() { written_ = false; }

}  // namespace tarvio::device
