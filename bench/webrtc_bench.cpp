// WebRTC viewers: the latency of each frame from the moment the screen hub
// has it to the moment the browser's app sink has it, for a display's first
// viewer and for a viewer joining its running stream, beside the same
// GStreamer elements alone (appsrc, rtph264pay, webrtcbin to webrtcbin,
// rtph264depay, appsink) fed the same frames at the same pace in the same
// process.

#include <gst/app/gstappsrc.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bench/harness.h"
#include "server/internal/device/gst.h"
#include "server/internal/device/webrtc.h"
#include "testing/fake-adb/harness.h"
#include "testing/fixtures/h264.h"
#include "testing/webrtcpeer/peer.h"

namespace tarvio::bench {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "emulator-5554";
constexpr int kFrames = 150;
constexpr auto kInterval = 33ms;
constexpr int kJoinAt = 45;       // the later viewer joins at this frame
constexpr size_t kSettle = 5;     // frames a viewer gets before it is measured
constexpr size_t kFrameBytes = 4000;

// A P slice that names its frame: "F000123".
std::string FrameNAL(int index) {
  std::string nal("\0\0\0\x01\x41", 5);
  nal += fmt::format("F{:06d}", index);
  nal.append(kFrameBytes, 'U');
  return nal;
}

int FrameIndex(std::string_view unit) {
  auto at = unit.find("\x41" "F");
  if (at == std::string_view::npos || at + 8 > unit.size()) return -1;
  return std::atoi(std::string(unit.substr(at + 2, 6)).c_str());
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Arrival times of the frames, by index.
class Arrivals {
 public:
  void Record(int index, Clock::time_point at) {
    if (index < 0) return;
    std::lock_guard lock(mu_);
    times_.emplace(index, at);
  }
  std::map<int, Clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::map<int, Clock::time_point> times_;
};

// Median milliseconds from `sent` to `got`, over the frames got after the
// first kSettle; -1 when too few arrived.
double MedianLatency(const std::map<int, Clock::time_point>& sent, const std::map<int, Clock::time_point>& got) {
  std::vector<double> ms;
  size_t seen = 0;
  for (const auto& [index, at] : got) {
    if (++seen <= kSettle) continue;
    auto it = sent.find(index);
    if (it != sent.end()) ms.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
  }
  if (ms.size() < 10) return -1;
  return Percentile(ms, 0.5);
}

bool Await(const std::function<bool()>& ready) { return WaitUntil(ready, 10s); }

webrtcpeer::Receiver::OnSample Recorder(Arrivals& arrivals) {
  return [&arrivals](std::string_view unit, Clock::time_point at) { arrivals.Record(FrameIndex(unit), at); };
}

struct ViewerRound {
  double first = -1, later = -1;
};

// Through the screen hub and the viewers, frames paced by the scrcpy stand-in.
ViewerRound MeasureViewers() {
  fakeadb::FakeAdb fake;
  auto jar = fake.home() / "scrcpy-server.jar";
  std::ofstream(jar) << "jar";
  fake.AddPhone(kSerial, {{"size", {320, 640}}});
  auto phone = fixtures::PhoneFrames();
  Json frames = Json::array({phone[0], phone[1]});
  for (int i = 1; i <= kFrames; ++i) frames.push_back({{"pts", i * 33'333}, {"hex", Hex(FrameNAL(i))}});
  // The stream starts with the first viewer's key-frame request.
  fake.PatchPhone(kSerial, {{"scrcpy", {{"frames", frames}, {"frames_after_control", true},
                                        {"frame_interval_ms", kInterval.count()}}}});
  auto hub = device::NewScrcpyHub("", jar.string());
  auto viewers = device::NewWebRTCViewers(hub, {"127.0.0.1"});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  ViewerRound out;

  // What the hub has, as it has it.
  auto watched = hub->SubscribeVideoBuffer(ctx, kSerial, 1000);
  if (!watched) return out;
  Arrivals published;
  std::thread watcher([&] {
    while (true) {
      auto p = (*watched)->Packets().Receive(*ctx);
      if (!p || !*p) return;
      published.Record(FrameIndex((*p)->Payload), Clock::now());
      if (FrameIndex((*p)->Payload) == kFrames) return;
    }
  });

  Arrivals first_got, later_got;
  webrtcpeer::Receiver first(webrtcpeer::kH264, Recorder(first_got));
  webrtcpeer::Receiver later(webrtcpeer::kH264, Recorder(later_got));
  std::string later_offer = later.Offer();
  auto answer = viewers->Answer(ctx, kSerial, "", first.Offer());
  if (answer) {
    first.Apply(answer->SDP);
    Await([&] { return first.Connected(); });
    Await([&] { return published.Times().contains(kJoinAt); });
    auto joined = viewers->Answer(ctx, kSerial, "", later_offer);
    if (joined) later.Apply(joined->SDP);
  }
  watcher.join();
  std::this_thread::sleep_for(300ms);  // the last frames on their way
  auto sent = published.Times();
  out.first = MedianLatency(sent, first_got.Times());
  out.later = MedianLatency(sent, later_got.Times());
  viewers->CloseAll();
  (*watched)->Close();
  (void)hub->Close();
  return out;
}

// The sending half alone: appsrc (stamping buffers itself) to webrtcbin,
// answering the receiver's offer with the same codec.
class PlainSender {
 public:
  PlainSender() {
    pipeline_ = gst_pipeline_new("plain-sender");
    src_ = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(src_, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(pay, "pt", 102, nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    (void)device::gstLimitICEAddresses(webrtc_, {"127.0.0.1"});
    gst_bin_add_many(GST_BIN(pipeline_), src_, pay, webrtc_, nullptr);
    gst_element_link(src_, pay);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    pay_ = pay;
  }
  ~PlainSender() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  std::string Answer(const std::string& offer_text) {
    auto offer = webrtcpeer::ParseDescription(GST_WEBRTC_SDP_TYPE_OFFER, offer_text);
    if (!offer) return "";
    webrtcpeer::SetDescription(webrtc_, "set-remote-description", offer.get());
    GstCaps* rtp = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,packetization-mode=(string)1");
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
    GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, rtp);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    g_object_set(transceiver, "codec-preferences", rtp, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 nullptr);
    gst_object_unref(transceiver);
    gst_caps_unref(rtp);
    GstPad* source = gst_element_get_static_pad(pay_, "src");
    gst_pad_link(source, sink);
    gst_object_unref(source);
    gst_object_unref(sink);

    auto answer = webrtcpeer::CreateDescription(webrtc_, "create-answer");
    if (!answer) return "";
    webrtcpeer::SetDescription(webrtc_, "set-local-description", answer.get());
    if (!webrtcpeer::AwaitGathered(webrtc_, 10s)) return "";
    return webrtcpeer::DescriptionText(webrtc_, "local-description");
  }

  void Push(const std::string& data) {
    GstBuffer* buffer = gst_buffer_new_memdup(data.data(), data.size());
    gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);
  }

 private:
  GstElement* pipeline_;
  GstElement* src_;
  GstElement* pay_;
  GstElement* webrtc_;
};

double MeasureAlone() {
  device::gstInit();
  auto phone = fixtures::PhoneFrames();
  Arrivals got;
  webrtcpeer::Receiver browser(webrtcpeer::kH264, Recorder(got));
  PlainSender sender;
  browser.Apply(sender.Answer(browser.Offer()));
  if (!Await([&] { return browser.Connected(); })) return -1;
  std::map<int, Clock::time_point> sent;
  sender.Push(fixtures::FrameBytes(phone[0]) + fixtures::FrameBytes(phone[1]));
  auto next = Clock::now();
  for (int i = 1; i <= kFrames; ++i) {
    std::this_thread::sleep_until(next += kInterval);
    sent[i] = Clock::now();
    sender.Push(FrameNAL(i));
  }
  std::this_thread::sleep_for(300ms);
  return MedianLatency(sent, got.Times());
}

}  // namespace
}  // namespace tarvio::bench

int main() {
  using namespace tarvio::bench;
  PrintHeader(fmt::format("webrtc: frame latency, hub to browser, {} frames {} ms apart", kFrames, kInterval.count()));
  std::vector<double> first, later, alone, first_ratio, later_ratio;
  for (int r = 0; r < Rounds(3); ++r) {
    auto viewers = MeasureViewers();
    double plain = MeasureAlone();
    if (viewers.first < 0 || viewers.later < 0 || plain <= 0) {
      fmt::print(stderr, "webrtc: round {} incomplete (first {}, later {}, alone {})\n", r, viewers.first,
                 viewers.later, plain);
      continue;
    }
    first.push_back(viewers.first);
    later.push_back(viewers.later);
    alone.push_back(plain);
    first_ratio.push_back(viewers.first / plain);
    later_ratio.push_back(viewers.later / plain);
  }
  if (alone.empty()) return 1;
  PrintFigure("webrtc first viewer frame latency (median per round)", first, "ms");
  PrintFigure("webrtc later viewer frame latency (median per round)", later, "ms");
  PrintFigure("webrtc same GStreamer elements alone", alone, "ms");
  PrintFigure("webrtc first viewer/alone ratio (target <= 2)", first_ratio, "x");
  PrintFigure("webrtc later viewer/alone ratio (target <= 2)", later_ratio, "x");
  return 0;
}
