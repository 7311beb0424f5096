// WebRTC viewers: the latency of each frame from the moment the phone hands
// it to the screen hub (the fake scrcpy server notes the time just before it
// writes the frame) to the moment the browser's app sink has it, for a
// display's first viewer and for a viewer joining its running stream, beside
// the same GStreamer elements alone (appsrc, rtph264pay, webrtcbin to
// webrtcbin, rtph264depay, appsink), stamped as each frame is pushed. Both
// sides get the same 33 KB frames 33 ms apart (8 Mbit/s, scrcpy's default
// rate). The browsers run in a child process, so that this process's CPU
// time, printed beside the latency, is the sending side's alone: measured
// while one viewer watches, from frame kSettle to frame kJoinAt.

#include <gst/app/gstappsrc.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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
constexpr size_t kFrameBytes = 33'000;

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

// CPU seconds (user and system) this process has used so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU time over a stretch of the stream, as a share of one core.
class CpuShare {
 public:
  void Begin() {
    cpu_ = CpuSeconds();
    wall_ = Clock::now();
  }
  double End() const { return (CpuSeconds() - cpu_) * 100 / SecondsSince(wall_); }

 private:
  double cpu_ = 0;
  Clock::time_point wall_;
};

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

// The browsers' process: receivers made, answered, asked and dropped by
// JSON lines on its standard input, one answer line each.
int ServeBrowsers(FILE* in, FILE* out) {
  struct Browser {
    Arrivals got;
    webrtcpeer::Receiver receiver{webrtcpeer::kH264, [this](std::string_view unit, Clock::time_point at) {
                                    got.Record(FrameIndex(unit), at);
                                  }};
  };
  std::map<int64_t, std::unique_ptr<Browser>> browsers;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, in) > 0) {
    auto request = base::ParseJson(line);
    if (!request) break;
    std::string op = (*request)["op"];
    int64_t id = (*request)["id"];
    Json answer = Json::object();
    if (op == "offer") {
      browsers[id] = std::make_unique<Browser>();
      answer["sdp"] = browsers[id]->receiver.Offer();
    } else if (!browsers.contains(id)) {
      answer["error"] = "no such browser";
    } else if (op == "apply") {
      browsers[id]->receiver.Apply((*request)["sdp"]);
    } else if (op == "connected") {
      answer["connected"] = browsers[id]->receiver.Connected();
    } else if (op == "times") {
      answer["times"] = Json::array();
      for (const auto& [index, at] : browsers[id]->got.Times()) {
        answer["times"].push_back({index, std::chrono::nanoseconds(at.time_since_epoch()).count()});
      }
    } else if (op == "close") {
      browsers.erase(id);
    }
    std::fprintf(out, "%s\n", base::DumpJson(answer).c_str());
    std::fflush(out);
  }
  std::free(line);
  return 0;
}

// This program again, as the browsers' process.
class BrowserProcess {
 public:
  // Forks before anything else runs threads.
  static std::unique_ptr<BrowserProcess> Start() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return nullptr;
    pid_t pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      _exit(ServeBrowsers(fdopen(down[0], "r"), fdopen(up[1], "w")));
    }
    close(down[0]);
    close(up[1]);
    auto process = std::unique_ptr<BrowserProcess>(new BrowserProcess());
    process->pid_ = pid;
    process->to_ = fdopen(down[1], "w");
    process->from_ = fdopen(up[0], "r");
    return process;
  }
  ~BrowserProcess() {
    std::fclose(to_);  // its end of input ends it
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }

  Json Call(Json request) {
    std::fprintf(to_, "%s\n", base::DumpJson(request).c_str());
    std::fflush(to_);
    char* line = nullptr;
    size_t capacity = 0;
    Json answer = Json::object();
    if (getline(&line, &capacity, from_) > 0) answer = base::ParseJson(line).value_or(Json::object());
    std::free(line);
    return answer;
  }

 private:
  BrowserProcess() = default;
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A browser in the browsers' process.
class Browser {
 public:
  explicit Browser(BrowserProcess& process) : process_(process), id_(++count_) {}
  ~Browser() { (void)Call("close"); }

  std::string Offer() { return Call("offer").value("sdp", ""); }
  void Apply(const std::string& answer) { (void)Call("apply", answer); }
  bool Connected() { return Call("connected").value("connected", false); }
  // When each frame arrived, by index.
  std::map<int, Clock::time_point> Times() {
    std::map<int, Clock::time_point> times;
    for (const auto& t : Call("times").value("times", Json::array())) {
      times.emplace(t[0].get<int>(), Clock::time_point(std::chrono::nanoseconds(t[1].get<int64_t>())));
    }
    return times;
  }

 private:
  Json Call(const char* op, const std::string& sdp = "") {
    Json request{{"op", op}, {"id", id_}};
    if (!sdp.empty()) request["sdp"] = sdp;
    return process_.Call(std::move(request));
  }

  static inline int64_t count_ = 0;
  BrowserProcess& process_;
  int64_t id_;
};

// When the fake phone wrote each frame, by index, from its frame log.
std::map<int, Clock::time_point> WrittenFrames(const std::filesystem::path& log) {
  std::map<int, Clock::time_point> times;
  std::ifstream in(log);
  int position = 0;
  long long ns = 0;
  // Positions 0 and 1 are the configuration and the key frame before frame 1.
  while (in >> position >> ns) times.emplace(position - 1, Clock::time_point(std::chrono::nanoseconds(ns)));
  return times;
}

struct ViewerRound {
  double first = -1, later = -1, cpu = -1;
};

// Through the screen hub and the viewers, frames paced by the scrcpy stand-in.
ViewerRound MeasureViewers(BrowserProcess& browsers) {
  fakeadb::FakeAdb fake;
  auto jar = fake.home() / "scrcpy-server.jar";
  std::ofstream(jar) << "jar";
  auto log = fake.home() / "frames.log";
  fake.AddPhone(kSerial, {{"size", {320, 640}}});
  auto phone = fixtures::PhoneFrames();
  Json frames = Json::array({phone[0], phone[1]});
  for (int i = 1; i <= kFrames; ++i) frames.push_back({{"pts", i * 33'333}, {"data", FrameNAL(i)}});
  // The stream starts with the first viewer's key-frame request.
  fake.PatchPhone(kSerial, {{"scrcpy", {{"frames", frames}, {"frames_after_control", true},
                                        {"frame_interval_ms", kInterval.count()}, {"frame_log", log.string()}}}});
  auto hub = device::NewScrcpyHub("", jar.string());
  auto viewers = device::NewWebRTCViewers(hub, {"127.0.0.1"});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  ViewerRound out;
  // Polled at a pace that costs this process next to nothing.
  auto written = [&](int index) {
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
      if (WrittenFrames(log).contains(index)) return true;
    }
    return false;
  };

  Browser first(browsers), later(browsers);
  std::string later_offer = later.Offer();
  auto answer = viewers->Answer(ctx, kSerial, "", first.Offer());
  if (answer) {
    first.Apply(answer->SDP);
    Await([&] { return first.Connected(); });
    CpuShare cpu;
    if (written(static_cast<int>(kSettle))) cpu.Begin();
    if (written(kJoinAt)) out.cpu = cpu.End();
    auto joined = viewers->Answer(ctx, kSerial, "", later_offer);
    if (joined) later.Apply(joined->SDP);
    written(kFrames);
  }
  std::this_thread::sleep_for(300ms);  // the last frames on their way
  auto sent = WrittenFrames(log);
  out.first = MedianLatency(sent, first.Times());
  out.later = MedianLatency(sent, later.Times());
  viewers->CloseAll();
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

struct AloneRound {
  double latency = -1, cpu = -1;
};

AloneRound MeasureAlone(BrowserProcess& browsers) {
  device::gstInit();
  auto phone = fixtures::PhoneFrames();
  Browser browser(browsers);
  PlainSender sender;
  browser.Apply(sender.Answer(browser.Offer()));
  AloneRound out;
  if (!Await([&] { return browser.Connected(); })) return out;
  std::map<int, Clock::time_point> sent;
  sender.Push(fixtures::FrameBytes(phone[0]) + fixtures::FrameBytes(phone[1]));
  auto next = Clock::now();
  CpuShare cpu;
  for (int i = 1; i <= kFrames; ++i) {
    std::this_thread::sleep_until(next += kInterval);
    sent[i] = Clock::now();
    sender.Push(FrameNAL(i));
    if (i == static_cast<int>(kSettle)) cpu.Begin();
    if (i == kJoinAt) out.cpu = cpu.End();
  }
  std::this_thread::sleep_for(300ms);
  out.latency = MedianLatency(sent, browser.Times());
  return out;
}

}  // namespace
}  // namespace tarvio::bench

int main() {
  using namespace tarvio::bench;
  auto browsers = BrowserProcess::Start();
  if (!browsers) return 1;
  PrintHeader(fmt::format("webrtc: frame latency, phone to browser, {} frames of {} KB {} ms apart, and the sending "
                          "side's CPU",
                          kFrames, kFrameBytes / 1000, kInterval.count()));
  std::vector<double> first, later, alone, first_ratio, later_ratio, cpu, alone_cpu, cpu_ratio;
  for (int r = 0; r < Rounds(3); ++r) {
    auto viewers = MeasureViewers(*browsers);
    auto plain = MeasureAlone(*browsers);
    if (viewers.first < 0 || viewers.later < 0 || viewers.cpu <= 0 || plain.latency <= 0 || plain.cpu <= 0) {
      fmt::print(stderr, "webrtc: round {} incomplete (first {}, later {}, alone {})\n", r, viewers.first,
                 viewers.later, plain.latency);
      continue;
    }
    first.push_back(viewers.first);
    later.push_back(viewers.later);
    alone.push_back(plain.latency);
    first_ratio.push_back(viewers.first / plain.latency);
    later_ratio.push_back(viewers.later / plain.latency);
    cpu.push_back(viewers.cpu);
    alone_cpu.push_back(plain.cpu);
    cpu_ratio.push_back(viewers.cpu / plain.cpu);
  }
  if (alone.empty()) return 1;
  PrintFigure("webrtc first viewer frame latency (median per round)", first, "ms");
  PrintFigure("webrtc later viewer frame latency (median per round)", later, "ms");
  PrintFigure("webrtc same GStreamer elements alone", alone, "ms");
  PrintFigure("webrtc first viewer/alone ratio (target <= 2)", first_ratio, "x");
  PrintFigure("webrtc later viewer/alone ratio (target <= 2)", later_ratio, "x");
  PrintFigure("webrtc hub and viewer CPU, one viewer watching", cpu, "% of a core");
  PrintFigure("webrtc same GStreamer elements alone, CPU", alone_cpu, "% of a core");
  PrintFigure("webrtc CPU ratio, hub and viewer/alone", cpu_ratio, "x");
  return 0;
}
