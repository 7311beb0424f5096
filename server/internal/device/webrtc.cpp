#include "server/internal/device/webrtc.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "server/internal/base/log.h"
#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/device/gst.h"
#include "server/internal/device/webrtc_offer.h"
#include "server/internal/device/webrtc_samples.h"

namespace tarvio::device {

using base::ContextPtr;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// webrtcbin makes these itself; looking them up first turns a missing
// plugin into an error naming it.
const std::vector<std::string> kElements = {"appsrc",   "rtph264pay",  "webrtcbin",   "rtpbin",  "rtpfunnel",
                                            "nicesrc",  "nicesink",    "dtlssrtpenc", "dtlssrtpdec",
                                            "srtpenc",  "srtpdec"};

std::unexpected<base::Error> Wrapped(const char* prefix, const base::Error& cause) {
  return base::FailWrap(cause, prefix + cause.message());
}

// The descriptors this process may still open; none when that is not known.
std::optional<size_t> FreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::error_code ec;
  size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
  if (ec) return std::nullopt;
  return limit.rlim_cur > open ? limit.rlim_cur - open : 0;
}

GstBusSyncReply LogBusError(GstBus*, GstMessage* message, gpointer serial) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    base::Logf("WebRTC viewer of {}: {}", static_cast<const char*>(serial), error ? error->message : "pipeline error");
    if (error) g_error_free(error);
  }
  // Dropping a message hands it back to us; an unreffed one would keep its
  // source element, and with it the whole pipeline, alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void OnGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) static_cast<base::Signal*>(data)->Raise();
}

}  // namespace

base::OrderedJson ToJson(const WebRTCAnswer& a) {
  return {{"type", a.Type}, {"sdp", a.SDP}, {"viewer_id", a.ViewerID}};
}

Result<std::string> newViewerID() {
  auto bytes = base::RandomBytes(8);
  if (!bytes) return Wrapped("生成 WebRTC viewer id：", bytes.error());
  return base::HexEncode(*bytes);
}

// One browser watching one display. Built step by step by Answer; closed
// once by close().
class webrtcViewer {
 public:
  webrtcViewer(std::string serial, std::unique_ptr<VideoSubscription> subscription)
      : serial_(std::move(serial)), subscription_(std::move(subscription)) {}
  ~webrtcViewer() {
    stopPipeline();
    // GStreamer joins its threads where the thread sanitizer cannot see; the
    // lock orders their last RTCP note before this memory goes.
    { std::lock_guard lock(heardMu_); }
    if (pipeline_) gst_object_unref(pipeline_);
  }
  webrtcViewer(const webrtcViewer&) = delete;
  webrtcViewer& operator=(const webrtcViewer&) = delete;

  std::string id;

  Status connect(const std::vector<std::string>& ice_addresses);
  Status makeTrack();
  Status setOffer(const std::string& sdp);
  // The offer's H.264 codecs, which the track's transceiver will prefer.
  Status chooseCodecs();
  Status addTrack();
  void watchConnection(const std::shared_ptr<WebRTCViewers>& owner);
  // The local answer with its candidates, once gathering has ended.
  Result<WebRTCAnswer> answer(const ContextPtr& ctx);

  // Key-frame requests go to the phone; every report is noted as a sign
  // that the browser is still there.
  void readRTCP();
  // On webrtcbin's thread: a failed or closed connection closes the viewer
  // from a thread of our own.
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer watch);
  void forwardVideo(const std::shared_ptr<WebRTCViewers>& owner);
  // A viewer whose browser has not connected within connect_limit, or has
  // sent no RTCP for silence_limit since, is closed.
  void watchBrowser(const std::shared_ptr<WebRTCViewers>& owner, base::Duration connect_limit,
                    base::Duration silence_limit);
  VideoSubscription& subscription() { return *subscription_; }
  void close();

 private:
  bool write(const VideoSample& sample);
  // Buffers waiting in the app source.
  size_t queued() const;
  void stopPipeline();

  const std::string serial_;
  const std::unique_ptr<VideoSubscription> subscription_;
  GstElement* pipeline_ = nullptr;  // owned
  GstElement* webrtc_ = nullptr;    // in pipeline_
  GstElement* src_ = nullptr;
  GstElement* pay_ = nullptr;
  GstCapsRef preferences_;  // the track's codecs, the first H.264 one first
  int payload_ = 0;
  std::string profileLevelID_;  // the offer's, for the chosen payload
  std::once_flag closeOnce_;
  base::Signal settled_;  // connected, or closed
  base::Signal closed_;
  std::mutex heardMu_;
  std::chrono::steady_clock::time_point heard_;  // the browser's last RTCP
};

Status webrtcViewer::connect(const std::vector<std::string>& ice_addresses) {
  if (auto st = gstHaveElements(kElements); !st) return st;
  pipeline_ = gst_pipeline_new("webrtc-viewer");
  auto webrtc = gstMakeElement("webrtcbin", "webrtc");
  if (!webrtc) return Fail(webrtc.error());
  webrtc_ = *webrtc;
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  GstRef<GstBus> bus(gst_element_get_bus(pipeline_));
  gst_bus_set_sync_handler(bus.get(), LogBusError, g_strdup(serial_.c_str()), g_free);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  if (auto st = gstLimitICEAddresses(webrtc_, ice_addresses); !st) return st;
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail(ErrorKind::kDeviceFailure, "webrtcbin did not start");
  }
  return base::Ok();
}

Status webrtcViewer::makeTrack() {
  auto src = gstMakeElement("appsrc", "video");
  if (!src) return Fail(src.error());
  auto pay = gstMakeElement("rtph264pay", "pay");
  if (!pay) {
    gst_object_unref(*src);
    return Fail(pay.error());
  }
  src_ = *src;
  pay_ = *pay;
  GstCapsRef caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  g_object_set(src_, "is-live", TRUE, "format", GST_FORMAT_TIME, "caps", caps.get(), "max-buffers",
               guint64(kViewerBuffer), "max-bytes", guint64(0), nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), src_, pay_, nullptr);
  if (!gst_element_link(src_, pay_)) return Fail(ErrorKind::kDeviceFailure, "appsrc does not link to rtph264pay");
  gst_element_sync_state_with_parent(pay_);
  gst_element_sync_state_with_parent(src_);
  return base::Ok();
}

Status webrtcViewer::setOffer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    if (message) gst_sdp_message_free(message);
    return Fail(ErrorKind::kInvalidInput, "the offer is not SDP");
  }
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer, promise);
  auto reply = gstAwaitPromise(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(offer);
  if (!reply) return Fail(reply.error());
  return base::Ok();
}

Status webrtcViewer::chooseCodecs() {
  GstWebRTCSessionDescription* remote = nullptr;
  g_object_get(webrtc_, "remote-description", &remote, nullptr);
  if (!remote) return Fail(ErrorKind::kDeviceFailure, "webrtcbin kept no offer");
  Status st = base::Ok();
  for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(remote->sdp, i);
    if (std::string_view(gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "") != "video") continue;
    auto chosen = chooseVideoCodecs(offeredCodecs(media));
    if (chosen.empty()) {
      st = Fail(ErrorKind::kInvalidInput, "当前 PeerConnection 未协商 H.264，请改用 WebSocket 画面");
      break;
    }
    if (preferences_) continue;  // the track goes to the first video section
    GstCapsRef caps(gst_caps_new_empty());
    for (const auto& codec : chosen) {
      GstCaps* one = gst_sdp_media_get_caps_from_media(media, codec.payload);
      if (!one) continue;
      GstStructure* codec_caps = gst_caps_get_structure(one, 0);
      gst_structure_set_name(codec_caps, "application/x-rtp");
      // The stream is sent as the phone encoded it, whatever its profile, so
      // the track's caps name none; the answer's SDP takes the offer's value
      // (answer()), as a browser reads a missing one as level 1.0.
      gst_structure_remove_field(codec_caps, "profile-level-id");
      gst_caps_append(caps.get(), one);
    }
    if (gst_caps_is_empty(caps.get())) {
      st = Fail(ErrorKind::kDeviceFailure, "设置 WebRTC 视频编码：the offer's codecs give no caps");
      break;
    }
    preferences_ = std::move(caps);
    payload_ = chosen.front().payload;
    profileLevelID_ = profileLevelID(chosen.front().fmtp);
  }
  gst_webrtc_session_description_free(remote);
  if (st && !preferences_) st = Fail(ErrorKind::kInvalidInput, "WebRTC offer 没有请求视频");
  return st;
}

// webrtcbin gives the new sink pad a transceiver of its own, which the
// answer then pairs with the offer's video section by its codecs.
Status webrtcViewer::addTrack() {
  g_object_set(pay_, "pt", payload_, nullptr);
  GstCapsRef caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                      G_TYPE_STRING, "H264", "payload", G_TYPE_INT, payload_, "clock-rate",
                                      G_TYPE_INT, 90000, nullptr));
  GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
  GstRef<GstPad> sink(gst_element_request_pad(webrtc_, templ, nullptr, caps.get()));
  if (!sink) return Fail(ErrorKind::kDeviceFailure, "webrtcbin gave no sink pad");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  if (!transceiver) return Fail(ErrorKind::kDeviceFailure, "webrtcbin gave the track no transceiver");
  g_object_set(transceiver, "codec-preferences", preferences_.get(), "direction",
               GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  gst_object_unref(transceiver);
  GstRef<GstPad> source(gst_element_get_static_pad(pay_, "src"));
  if (auto linked = gst_pad_link(source.get(), sink.get()); linked != GST_PAD_LINK_OK) {
    return Fail(ErrorKind::kDeviceFailure,
                fmt::format("rtph264pay does not link to webrtcbin: {}", gst_pad_link_get_name(linked)));
  }
  return base::Ok();
}

namespace {

// What the connection-state handler needs after the viewer may be gone.
struct connectionWatch {
  std::weak_ptr<WebRTCViewers> owner;
  std::string id;
  base::Signal connected;
};

}  // namespace

void webrtcViewer::onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto* watch = static_cast<connectionWatch*>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) watch->connected.Raise();
  if (state != GST_WEBRTC_PEER_CONNECTION_STATE_FAILED && state != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) return;
  if (auto owner = watch->owner.lock()) owner->spawn([owner, id = watch->id] { owner->Close(id); });
}

void webrtcViewer::watchConnection(const std::shared_ptr<WebRTCViewers>& owner) {
  g_signal_connect_data(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState),
                        new connectionWatch{owner, id, settled_},
                        [](gpointer data, GClosure*) { delete static_cast<connectionWatch*>(data); },
                        GConnectFlags(0));
}

Result<WebRTCAnswer> webrtcViewer::answer(const ContextPtr& ctx) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
  auto reply = gstAwaitPromise(promise);
  GstWebRTCSessionDescription* local = nullptr;
  if (reply && *reply) gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &local, nullptr);
  gst_promise_unref(promise);
  if (!reply) return Wrapped("创建 WebRTC answer：", reply.error());
  if (!local) return Fail(ErrorKind::kDeviceFailure, "创建 WebRTC answer：webrtcbin gave no answer");

  base::Signal gathered;
  gulong watch = g_signal_connect_data(webrtc_, "notify::ice-gathering-state", G_CALLBACK(OnGatheringState),
                                       new base::Signal(gathered),
                                       [](gpointer data, GClosure*) { delete static_cast<base::Signal*>(data); },
                                       GConnectFlags(0));
  promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "set-local-description", local, promise);
  reply = gstAwaitPromise(promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(local);
  if (!reply) {
    g_signal_handler_disconnect(webrtc_, watch);
    return Wrapped("设置 WebRTC answer：", reply.error());
  }
  OnGatheringState(webrtc_, nullptr, &gathered);  // it may have ended before the handler was in place

  // A caller that has already left gets no answer, however far gathering got.
  auto limit = base::Context::WithTimeout(ctx, kICEGatheringLimit);
  Status waited = ctx->Done() ? base::CheckContext(*ctx) : gathered.Wait(*limit);
  g_signal_handler_disconnect(webrtc_, watch);
  if (!waited) {
    if (auto err = ctx->Err()) return Fail(*err);
    return Fail(ErrorKind::kDeadlineExceeded, "等待 WebRTC ICE 候选超时");
  }
  GstWebRTCSessionDescription* done = nullptr;
  g_object_get(webrtc_, "local-description", &done, nullptr);
  if (!done) return Fail(ErrorKind::kDeviceFailure, "WebRTC 没有生成本地 answer");
  gchar* text = gst_sdp_message_as_text(done->sdp);
  WebRTCAnswer out{.Type = gst_webrtc_sdp_type_to_string(done->type),
                   .SDP = withProfileLevelID(text, payload_, profileLevelID_),
                   .ViewerID = id};
  g_free(text);
  gst_webrtc_session_description_free(done);
  return out;
}

void webrtcViewer::readRTCP() {
  // rtpbin names each source that sends RTCP, the browser's receiver
  // reports among them; only the browser sends to us.
  GstRef<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
  if (rtpbin) {
    g_signal_connect(rtpbin.get(), "on-ssrc-active", G_CALLBACK(+[](GstElement*, guint, guint, webrtcViewer* self) {
                       std::lock_guard lock(self->heardMu_);
                       self->heard_ = std::chrono::steady_clock::now();
                     }),
                     this);
  }
  GstRef<GstPad> pad(gst_element_get_static_pad(src_, "src"));
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer self) {
        if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
          static_cast<webrtcViewer*>(self)->subscription().AskForKeyframe();
        }
        return GST_PAD_PROBE_OK;
      },
      this, nullptr);
}

void webrtcViewer::forwardVideo(const std::shared_ptr<WebRTCViewers>& owner) {
  videoSampler sampler;
  auto background = base::Context::Background();
  bool dropped = false;  // samples were dropped; a key frame is asked for once there is room
  while (true) {
    bool replayed = false;
    auto packet = subscription_->Next(*background, &replayed);
    if (!packet || !*packet) break;
    if (dropped && queued() < kViewerBuffer) {
      subscription_->AskForKeyframe();
      dropped = false;
    }
    // A damaged packet is left out like a dropped one, a configuration too:
    // the payloader would abort the server on it.
    if (HasEmptyNALUnit((*packet)->Payload)) {
      sampler.Restart();
      dropped = true;
      continue;
    }
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    auto sample = sampler.Next(*packet, replayed, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    if (!sample) continue;
    // A pipeline that does not send (a browser that never connects) holds
    // no more than the subscription would; it starts again from a key frame.
    if (queued() >= kViewerBuffer) {
      sampler.Restart();
      dropped = true;
      continue;
    }
    if (!write(*sample)) break;
  }
  owner->Close(id);
}

size_t webrtcViewer::queued() const { return gst_app_src_get_current_level_buffers(GST_APP_SRC(src_)); }

bool webrtcViewer::write(const VideoSample& sample) {
  // The buffer shares the packet's bytes, or owns the joined ones.
  auto* held = new VideoSample(sample);
  std::string_view data = held->data();
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<char*>(data.data()), data.size(), 0, data.size(), held,
      [](gpointer p) { delete static_cast<VideoSample*>(p); });
  GST_BUFFER_PTS(buffer) = sample.ptsNs;
  GST_BUFFER_DURATION(buffer) = sample.durationNs;
  return gst_app_src_push_buffer(GST_APP_SRC(src_), buffer) == GST_FLOW_OK;
}

void webrtcViewer::stopPipeline() {
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
}

void webrtcViewer::watchBrowser(const std::shared_ptr<WebRTCViewers>& owner, base::Duration connect_limit,
                                base::Duration silence_limit) {
  auto connecting = base::Context::WithTimeout(base::Context::Background(), connect_limit);
  if (!settled_.Wait(*connecting)) return (void)owner->Close(id);
  // The connection itself is the browser's first word.
  {
    std::lock_guard lock(heardMu_);
    heard_ = std::max(heard_, std::chrono::steady_clock::now());
  }
  while (!closed_.Raised()) {
    auto quiet = [this] {
      std::lock_guard lock(heardMu_);
      return std::chrono::steady_clock::now() - heard_;
    }();
    if (quiet >= silence_limit) {
      base::Logf("WebRTC viewer of {}: no RTCP from the browser for {} ms, closing it", serial_,
                 std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
      owner->Close(id);
      return;
    }
    (void)closed_.Wait(*base::Context::WithTimeout(base::Context::Background(), silence_limit - quiet));
  }
}

void webrtcViewer::close() {
  std::call_once(closeOnce_, [this] {
    settled_.Raise();
    closed_.Raise();
    subscription_->Close();
    stopPipeline();
  });
}

WebRTCViewers::WebRTCViewers(std::shared_ptr<ScrcpyHub> hub, std::vector<std::string> ice_addresses,
                             base::Duration connect_limit, base::Duration silence_limit)
    : hub_(std::move(hub)),
      iceAddresses_(std::move(ice_addresses)),
      connectLimit_(connect_limit),
      silenceLimit_(silence_limit) {}

WebRTCViewers::~WebRTCViewers() {
  // Threads hold this object, so none is left; close what the table holds.
  std::map<std::string, std::shared_ptr<webrtcViewer>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(viewers_);
  }
  for (auto& [id, viewer] : left) viewer->close();
}

std::shared_ptr<WebRTCViewers> NewWebRTCViewers(std::shared_ptr<ScrcpyHub> hub, std::vector<std::string> ice_addresses,
                                                base::Duration connect_limit, base::Duration silence_limit) {
  return std::make_shared<WebRTCViewers>(std::move(hub), std::move(ice_addresses), connect_limit, silence_limit);
}

void WebRTCViewers::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
    std::lock_guard lock(self->mu_);
    if (--self->running_ == 0) self->idle_.notify_all();
  }).detach();
}

Result<WebRTCAnswer> WebRTCViewers::Answer(const ContextPtr& ctx, const std::string& serial,
                                           const std::string& screen, const std::string& offer) {
  if (!hub_) return Fail(ErrorKind::kUnavailable, "WebRTC 媒体服务未配置");
  if (base::TrimSpace(offer).empty()) return Fail(ErrorKind::kInvalidInput, "WebRTC offer 不能为空");
  // Before the subscription, so that a refusal starts nothing on the phone.
  if (auto free = FreeDescriptors(); free && *free < kViewerDescriptorReserve) {
    return Fail(ErrorKind::kUnavailable, "创建 WebRTC 连接：可用的文件描述符不足");
  }
  auto subscription = screen.empty() ? hub_->SubscribeVideoBuffer(ctx, serial, kViewerBuffer)
                                     : hub_->SubscribeScreenVideoBuffer(ctx, serial, screen, kViewerBuffer);
  if (!subscription) return Fail(subscription.error());
  // Until the table holds it, dropping the viewer closes its subscription
  // and pipeline.
  auto viewer = std::make_shared<webrtcViewer>(serial, std::move(*subscription));
  if (auto st = viewer->connect(iceAddresses_); !st) return Wrapped("创建 WebRTC 连接：", st.error());
  auto id = newViewerID();
  if (!id) return Fail(id.error());
  viewer->id = *id;
  if (auto st = viewer->makeTrack(); !st) return Wrapped("创建 H.264 视频轨：", st.error());
  if (auto st = viewer->setOffer(stripEndOfCandidates(offer)); !st) return Wrapped("读取 WebRTC offer：", st.error());
  if (auto st = viewer->chooseCodecs(); !st) return Fail(st.error());
  if (auto st = viewer->addTrack(); !st) return Wrapped("绑定 WebRTC 视频轨：", st.error());

  {
    std::lock_guard lock(mu_);
    viewers_[*id] = viewer;
  }
  viewer->watchConnection(shared_from_this());
  auto answer = viewer->answer(ctx);
  if (!answer) {
    Close(*id);
    return Fail(answer.error());
  }
  viewer->readRTCP();
  spawn([viewer, self = shared_from_this()] { viewer->forwardVideo(self); });
  spawn([viewer, self = shared_from_this()] {
    viewer->watchBrowser(self, self->connectLimit_, self->silenceLimit_);
  });
  viewer->subscription().AskForKeyframe();
  return answer;
}

bool WebRTCViewers::Close(const std::string& id) {
  std::shared_ptr<webrtcViewer> viewer;
  {
    std::lock_guard lock(mu_);
    auto it = viewers_.find(id);
    if (it == viewers_.end()) return false;
    viewer = std::move(it->second);
    viewers_.erase(it);
  }
  viewer->close();
  return true;
}

void WebRTCViewers::CloseAll() {
  for (const auto& id : ViewerIDs()) Close(id);
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::vector<std::string> WebRTCViewers::ViewerIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, viewer] : viewers_) ids.push_back(id);
  return ids;
}

}  // namespace tarvio::device
