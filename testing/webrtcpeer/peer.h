#pragma once
// The browser's part of a WebRTC viewer, for tests and benchmarks: a
// webrtcbin that offers one receive-only H.264 section, gathers on loopback
// and depayloads what arrives into an app sink.

#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvio::webrtcpeer {

inline constexpr const char* kH264 =
    "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
    "packetization-mode=(string)1,profile-level-id=(string)42e01f,rtcp-fb-nack-pli=(boolean)true";

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// The description webrtcbin makes for "create-offer" or "create-answer";
// null when it made none.
DescriptionPtr CreateDescription(GstElement* webrtc, const char* action);
// An offer's or answer's SDP text as a description; null when it does not parse.
DescriptionPtr ParseDescription(GstWebRTCSDPType type, const std::string& sdp);
// Runs "set-local-description" or "set-remote-description" and waits for it.
void SetDescription(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description);
// Waits (at most `limit`) until ICE gathering is complete; false past it.
bool AwaitGathered(GstElement* webrtc, std::chrono::milliseconds limit);
// The SDP text of "local-description" or "remote-description"; "" for none.
std::string DescriptionText(GstElement* webrtc, const char* property);

// How often a Receiver sends its RTCP reports.
inline constexpr std::chrono::nanoseconds kReportInterval = std::chrono::milliseconds(200);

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
  void ReportOften();
  void Received(std::string_view access_unit);
  int Enum(const char* property);

  GstElement* pipeline_;
  GstElement* webrtc_;
  OnSample onSample_;
  std::mutex mu_;
  GstElement* depay_ = nullptr;
  std::vector<std::string> nals_;
};

}  // namespace tarvio::webrtcpeer
