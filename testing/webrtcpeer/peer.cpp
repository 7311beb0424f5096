/*
 * Plays the receiving side of a WebRTC connection with a webrtcbin in a pipeline. Offer creates
 * and sets the local description and waits for ICE gathering, then Apply sets the answer. When
 * webrtcbin adds a pad for the incoming stream, Link joins it to a depayloader and an app sink,
 * whose callback hands each sample to Received. mu_ guards depay_ and nals_, which GStreamer's
 * threads write while the test's own thread uses them.
 */
#include "testing/webrtcpeer/peer.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video-event.h>

#include <string_view>
#include <thread>

#include "server/internal/device/gst.h"
#include "testing/fixtures/h264.h"

namespace tarvio::webrtcpeer {

using namespace std::chrono_literals;

DescriptionPtr CreateDescription(GstElement* webrtc, const char* action) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, action, nullptr, promise);
  auto reply = device::gstAwaitPromise(promise);
  GstWebRTCSessionDescription* made = nullptr;
  // The reply names what was made: "offer" or "answer".
  std::string_view field = std::string_view(action).substr(std::string_view("create-").size());
  if (reply && *reply) {
    // The structure hands out a copy of the boxed description, so it outlives the promise, and
    // DescriptionPtr has to free it.
    gst_structure_get(*reply, std::string(field).c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
  }
  gst_promise_unref(promise);
  return DescriptionPtr(made);
}

DescriptionPtr ParseDescription(GstWebRTCSDPType type, const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    if (message) gst_sdp_message_free(message);
    return nullptr;
  }
  // The new description takes ownership of message, so it is freed by hand only on the failing
  // path above.
  return DescriptionPtr(gst_webrtc_session_description_new(type, message));
}

void SetDescription(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, action, description, promise);
  (void)device::gstAwaitPromise(promise);
  gst_promise_unref(promise);
}

bool AwaitGathered(GstElement* webrtc, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return true;
    // The state is read before the deadline is tested, so even a limit of 0 sees gathering that is
    // already complete.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string DescriptionText(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, property, &desc, nullptr);
  if (!desc) return "";
  // g_object_get returned a copy that belongs to the caller; the pointer frees it once the text is
  // made.
  DescriptionPtr owned(desc);
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text;
  g_free(text);
  return out;
}

Receiver::Receiver(const char* caps, OnSample on_sample) : onSample_(std::move(on_sample)) {
  device::gstInit();
  pipeline_ = gst_pipeline_new("receiver");
  webrtc_ = gst_element_factory_make("webrtcbin", "recv");
  // The bin takes over the element's floating reference, so webrtc_ lives as long as pipeline_ and
  // the destructor unrefs the pipeline alone.
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  (void)device::gstLimitICEAddresses(webrtc_, {"127.0.0.1"});
  // Connected before the pipeline starts, so that no pad can appear without Link being called.
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, Receiver* self) {
                     self->Link(pad);
                   }),
                   this);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  GstCaps* offered = gst_caps_from_string(caps);
  GstWebRTCRTPTransceiver* t = nullptr;
  // The transceiver has to exist before Offer runs, as it is what puts a media section into the
  // SDP. The signal returns a reference of the caller's own, dropped below.
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, offered, &t);
  gst_caps_unref(offered);
  if (t) gst_object_unref(t);
}

Receiver::~Receiver() {
  // Going to NULL stops the streaming threads, so sample callbacks end before the members they use
  // are destroyed.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

std::string Receiver::Offer() {
  auto offer = CreateDescription(webrtc_, "create-offer");
  if (!offer) return "";
  SetDescription(webrtc_, "set-local-description", offer.get());
  ReportOften();
  // The SDP is read back from webrtcbin after gathering because the offer made above does not yet
  // hold the ICE candidates.
  if (!AwaitGathered(webrtc_, 10s)) return "";
  return DescriptionText(webrtc_, "local-description");
}

void Receiver::Apply(const std::string& answer) {
  // Text that does not parse sets no remote description and is not reported; the caller sees only
  // that Connected stays false.
  if (auto desc = ParseDescription(GST_WEBRTC_SDP_TYPE_ANSWER, answer)) {
    SetDescription(webrtc_, "set-remote-description", desc.get());
  }
}

bool Receiver::Connected() { return Enum("connection-state") == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; }

void Receiver::AskForKeyframe() {
  std::lock_guard lock(mu_);
  // Before Link has run there is no depayloader and the request does nothing. Afterwards the event
  // travels upstream from it to webrtcbin.
  if (depay_) gst_element_send_event(depay_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
}

std::vector<std::string> Receiver::NALs() {
  std::lock_guard lock(mu_);
  return nals_;
}

void Receiver::Received(std::string_view access_unit) {
  // Taken before the lock, so that waiting for mu_ and splitting the unit do not count towards the
  // arrival time.
  auto at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    for (auto& nal : fixtures::SplitNALs(access_unit)) nals_.push_back(std::move(nal));
  }
  // Called with mu_ released, so the callback may itself call NALs or AskForKeyframe. The view
  // points into the mapped buffer and is valid only during the call.
  if (onSample_) onSample_(access_unit, at);
}

void Receiver::Link(GstPad* pad) {
  std::lock_guard lock(mu_);
  depay_ = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  // With sync off, samples are handed over as they arrive instead of at their timestamps. The au
  // alignment makes each sample one whole access unit.
  g_object_set(sink, "sync", FALSE, "caps", caps, nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer self) {
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (!sample) return GST_FLOW_OK;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      static_cast<Receiver*>(self)->Received({reinterpret_cast<const char*>(map.data), map.size});
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  // The sink copies the callbacks struct, so a local one will do; this comes back as the
  // callback's self.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), depay_, sink, nullptr);
  gst_element_link(depay_, sink);
  // Elements added to a running pipeline stay in NULL until told otherwise. Both are started
  // before the pad is linked, so the first buffer finds them ready.
  gst_element_sync_state_with_parent(depay_);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(depay_, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

// A browser reports about every second, GStreamer's session every few;
// reporting more often than either keeps a viewer open under a test's
// short silence limit.
void Receiver::ReportOften() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  // Gives a reference to release, or null when session 0 does not exist, in which case its report
  // interval is left alone. That interval is in nanoseconds: 200 ms is set as 200,000,000.
  g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
  if (session) {
    // A fraction of 1 or more is bytes per second: enough that the interval
    // alone sets the pace.
    g_object_set(session, "rtcp-min-interval", guint64(kReportInterval.count()), "rtcp-fraction", 100'000.0,
                 nullptr);
    g_object_unref(session);
  }
  gst_object_unref(rtpbin);
}

// GObject stores an enum property through an int pointer, so one reader serves enum properties of
// different types.
int Receiver::Enum(const char* property) {
  int value = 0;
  g_object_get(webrtc_, property, &value, nullptr);
  return value;
}

}  // namespace tarvio::webrtcpeer
