#pragma once
// The browser's part of a WebRTC viewer, for tests and benchmarks: a
// webrtcbin that offers one receive-only H.264 section, gathers on loopback
// and depayloads what arrives into an app sink.

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::webrtcpeer {

inline constexpr const char* kH264 =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack-pli=(boolean)true";

class Receiver {
 public:
  // Called on GStreamer's thread with each access unit as it arrives.
  using OnSample = std::function<void(std::string_view access_unit, std::chrono::steady_clock::time_point at)>;

  explicit Receiver(const char* caps = kH264, OnSample on_sample = nullptr);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The local offer once gathering ended; "" when there is none.
  std::string Offer();
  void Apply(const std::string& answer);
  bool Connected();
  // What a browser sends when it lacks a key frame: a PLI, made by the
  // receiving session from an upstream force-key-unit event.
  void AskForKeyframe();
  // The NAL units received so far, in order.
  std::vector<std::string> NALs();

 private:
  void Link(GstPad* pad);
  void Received(std::string_view access_unit);
  int Enum(const char* property);
  std::string Description(const char* property);

  GstElement* pipeline_;
  GstElement* webrtc_;
  OnSample onSample_;
  std::mutex mu_;
  GstElement* depay_ = nullptr;
  std::vector<std::string> nals_;
};

}  // namespace tarvio::webrtcpeer
