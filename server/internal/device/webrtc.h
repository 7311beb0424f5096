#pragma once
// WebRTC viewers: a browser posts an SDP offer and watches a phone display
// as one H.264 track, exactly as the scrcpy server encoded it (nothing is
// decoded). Each viewer is a GStreamer pipeline, appsrc -> rtph264pay ->
// webrtcbin, fed from its own video subscription of the screen hub. The
// answer is complete: every ICE candidate is gathered before it is returned.
//
// Threads: each viewer has one forwarding thread (forwardVideo), whose end
// closes the viewer, and one that closes it when its browser has not
// connected in time or has fallen silent (watchBrowser); closing ends both.
// The browser's key-frame requests (PLI, FIR) reach the sender as upstream
// force-key-unit events on GStreamer's streaming thread, and each RTCP
// report from it is noted on the RTP session's thread (readRTCP). The
// connection-state notification arrives on webrtcbin's
// thread and hands Close to a new thread: a pipeline is never stopped from
// one of its own threads. The threads we start are counted; CloseAll returns
// once none is left.
// Lock order: mu_ stands alone; it is never held while a viewer closes, a
// pipeline is built or a thread waits. A viewer closes once (its once-flag),
// whoever calls Close.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/device/hub.h"

namespace tarvio::device {

// How long an answer may wait for its ICE candidates.
inline constexpr auto kICEGatheringLimit = std::chrono::seconds(20);
// How long a browser has to connect after its answer; a viewer left
// unconnected would keep the phone's stream going for nobody.
inline constexpr base::Duration kViewerConnectLimit = std::chrono::seconds(30);
// How long a connected browser may send no RTCP before its viewer is closed.
// Browsers report about every second; one that crashed or lost its network
// closes nothing, and the stack keeps calling the connection "connected".
inline constexpr base::Duration kViewerSilenceLimit = std::chrono::seconds(10);
// Free descriptors below which a new viewer is refused: GLib aborts the
// whole process when it cannot make a wakeup pipe, and a viewer takes a
// few dozen while it is set up.
inline constexpr size_t kViewerDescriptorReserve = 128;

struct WebRTCAnswer {
  std::string Type;  // always "answer"
  std::string SDP;
  std::string ViewerID;
};
// {"type", "sdp", "viewer_id"}.
base::OrderedJson ToJson(const WebRTCAnswer& a);

// 16 lower-case hexadecimal digits.
base::Result<std::string> newViewerID();

class webrtcViewer;

class WebRTCViewers : public std::enable_shared_from_this<WebRTCViewers> {
 public:
  WebRTCViewers(std::shared_ptr<ScrcpyHub> hub, std::vector<std::string> ice_addresses,
                base::Duration connect_limit = kViewerConnectLimit,
                base::Duration silence_limit = kViewerSilenceLimit);
  ~WebRTCViewers();
  WebRTCViewers(const WebRTCViewers&) = delete;
  WebRTCViewers& operator=(const WebRTCViewers&) = delete;

  // An empty screen name is the main display; a background screen is
  // created when it does not exist. On error no viewer remains. Refused
  // while fewer than kViewerDescriptorReserve descriptors are free.
  base::Result<WebRTCAnswer> Answer(const base::ContextPtr& ctx, const std::string& serial,
                                    const std::string& screen, const std::string& offer);
  // True when the viewer existed and is now closed.
  bool Close(const std::string& id);
  void CloseAll();
  std::vector<std::string> ViewerIDs() const;

 private:
  friend class webrtcViewer;
  // Runs fn on a new counted thread that keeps this object alive.
  void spawn(std::function<void()> fn);

  const std::shared_ptr<ScrcpyHub> hub_;
  const std::vector<std::string> iceAddresses_;
  const base::Duration connectLimit_;
  const base::Duration silenceLimit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<webrtcViewer>> viewers_;
  int running_ = 0;  // threads started by spawn and not yet ended
};

// ice_addresses: the local addresses ICE gathers on; empty for every
// interface.
std::shared_ptr<WebRTCViewers> NewWebRTCViewers(std::shared_ptr<ScrcpyHub> hub,
                                                std::vector<std::string> ice_addresses = {},
                                                base::Duration connect_limit = kViewerConnectLimit,
                                                base::Duration silence_limit = kViewerSilenceLimit);

}  // namespace tarvio::device
