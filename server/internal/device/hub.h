#pragma once
// The screen hub: every scrcpy session of the server. A display is a phone's
// main display (key: the serial) or a background screen (key: serial "#"
// name); at most one scrcpy server runs per display, shared by everything
// that watches or drives it.
//
// Using it (video and control sockets, WebRTC viewers, keepers, sessions):
//   auto sub = hub->SubscribeVideoBuffer(ctx, serial, 64);   // or SubscribeScreenVideoBuffer
//   sub->Metadata                     // the stream's codec header: h264, width, height
//   sub->Next(*ctx)                   // next VideoPacket; nullptr = the stream ended
//   sub->RequestKeyframe(ctx)         // the server sends config + key frame again
//   sub->Close()                      // (also on destruction) gives the hold back
//   auto lease = hub->AttachControl(ctx, serial);            // or AttachScreenControl
//   lease->Send(ctx, event)           // one control event (control.h), written whole
//   lease->Done()                     // fires when the session ends: re-attach or close
// A late subscriber gets the latest configuration packet and key frame
// first. A slow reader loses its oldest packets (the queue never blocks the
// phone's stream), but always gets the end marker.
//
// Ownership: the hub owns its tables; each subscription or lease owns one
// hold on its session and gives it back once, on Close. The last hold stops
// the server, a short grace after the last control message was written; the
// session can still be joined during the grace, and a joiner keeps it.
// Subscriptions and leases keep the hub alive (shared_ptr).
// Threads: the hub has none; each session runs its own (scrcpy_session.h).
// Every operation may be called from any thread.
// Lock order: virtualMu_ (background screens, keyboards) before mu_
// (sessions, holds) before a session's lastControlMu_; the silent keyboards'
// own lock only under virtualMu_, never the reverse. mu_ is never held
// across a start, a stop or a control write, so a release never waits for a
// write; a second acquirer of a starting display waits on the start's
// outcome, not on mu_.
// virtualMu_ is held across a background screen's creation (adb commands,
// the start, the keyboard switch).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/device/keyboards.h"
#include "server/internal/device/scrcpy_session.h"

namespace tarvio::device {

class ScrcpyHub;

// The queue the video socket asks for, and the WebRTC viewers.
inline constexpr size_t kVideoSocketBuffer = 4;
inline constexpr size_t kViewerBuffer = 64;
// A key-frame request is one control message; a reader never waits long for it.
inline constexpr auto kKeyframeRequestLimit = std::chrono::seconds(5);
// How long a session outlives the control message written last, so that
// the server reads it before it is stopped.
inline constexpr std::chrono::milliseconds kLastControlGrace{200};

class VideoSubscription {
 public:
  ~VideoSubscription() { Close(); }
  VideoSubscription(const VideoSubscription&) = delete;
  VideoSubscription& operator=(const VideoSubscription&) = delete;

  // The stream as it was when the subscription was made.
  const VideoMetadata Metadata;
  // Packets in order; a null packet, or the queue closing, ends the stream.
  PacketQueue& Packets() { return *sub_; }
  // The next packet, as Packets().Receive gives it; when the queue started
  // again (the reader fell behind), it first asks the session for a new key
  // frame, on the caller's thread and with a short limit of its own.
  std::optional<PacketPtr> Next(const base::Context& ctx, bool* replayed = nullptr);
  base::Status RequestKeyframe(const base::ContextPtr& ctx);
  // RequestKeyframe within kKeyframeRequestLimit, for a reader that goes on
  // whatever the answer.
  void AskForKeyframe();
  void Close();

 private:
  friend class ScrcpyHub;
  VideoSubscription(std::shared_ptr<ScrcpyHub> hub, std::shared_ptr<scrcpySession> session,
                    std::shared_ptr<PacketQueue> sub, VideoMetadata metadata)
      : Metadata(std::move(metadata)), hub_(std::move(hub)), session_(std::move(session)), sub_(std::move(sub)) {}

  std::shared_ptr<ScrcpyHub> hub_;
  std::mutex mu_;
  std::shared_ptr<scrcpySession> session_;  // null once closed
  const std::shared_ptr<PacketQueue> sub_;
};

class ControlLease {
 public:
  ~ControlLease() { Close(); }
  ControlLease(const ControlLease&) = delete;
  ControlLease& operator=(const ControlLease&) = delete;

  base::Status Send(const base::ContextPtr& ctx, const base::Json& event);
  // The session's end; already fired for a closed lease.
  base::Signal Done();
  void Close();

 private:
  friend class ScrcpyHub;
  ControlLease(std::shared_ptr<ScrcpyHub> hub, std::shared_ptr<scrcpySession> session)
      : hub_(std::move(hub)), session_(std::move(session)) {}

  std::shared_ptr<ScrcpyHub> hub_;
  std::mutex mu_;
  std::shared_ptr<scrcpySession> session_;
};

// A background screen. The stream's size is what the codec header gave; the
// display's own size (its specification) is what screenshots and the phone
// session's coordinates use.
struct VirtualScreen {
  std::string Serial;
  std::string Name;
  int DisplayID = 0;
  int Width = 0;   // of the video stream
  int Height = 0;
  double CreatedAt = 0;
  int SDK = 0;
  int DisplayWidth = 0;  // of the display; not shown
  int DisplayHeight = 0;
  std::shared_ptr<scrcpySession> session;
};
// {"serial", "name", "display_id", "width", "height", "created_at"}.
base::OrderedJson ToJson(const VirtualScreen& s);

// What a background screen asks of its scrcpy server.
struct ScreenSpecification {
  std::string spec;       // "WxH/D", the smaller size first
  std::string imePolicy;  // "hide" from SDK 31, else empty
  int sdk = 0;            // 0 when unreadable
  int width = 0, height = 0;
};
base::Result<ScreenSpecification> screenSpec(const base::ContextPtr& ctx, const std::string& serial,
                                             const std::string& adb_path);

base::Result<std::string> NewVirtualScreenName();
bool ValidVirtualScreenName(const std::string& name);

class ScrcpyHub : public std::enable_shared_from_this<ScrcpyHub> {
 public:
  ScrcpyHub(std::string adb_path, std::string server_path)
      : ADBPath(std::move(adb_path)), ServerPath(std::move(server_path)) {}
  ScrcpyHub(const ScrcpyHub&) = delete;
  ScrcpyHub& operator=(const ScrcpyHub&) = delete;

  const std::string ADBPath;
  const std::string ServerPath;

  // Once at start-up, before any background screen exists.
  void SetSilentKeyboards(std::shared_ptr<SilentKeyboards> keyboards);

  // The main display.
  base::Result<std::unique_ptr<VideoSubscription>> SubscribeVideoBuffer(const base::ContextPtr& ctx,
                                                                        const std::string& serial, size_t buffer);
  base::Result<std::unique_ptr<VideoSubscription>> SubscribeVideo(const base::ContextPtr& ctx,
                                                                  const std::string& serial);
  base::Result<std::unique_ptr<ControlLease>> AttachControl(const base::ContextPtr& ctx, const std::string& serial);

  // Background screens (created on first use).
  base::Result<VirtualScreen> EnsureVirtualScreen(const base::ContextPtr& ctx, const std::string& serial,
                                                  const std::string& name);
  base::Result<std::unique_ptr<VideoSubscription>> SubscribeScreenVideoBuffer(const base::ContextPtr& ctx,
                                                                              const std::string& serial,
                                                                              const std::string& name, size_t buffer);
  base::Result<std::unique_ptr<VideoSubscription>> SubscribeScreenVideo(const base::ContextPtr& ctx,
                                                                        const std::string& serial,
                                                                        const std::string& name);
  base::Result<std::unique_ptr<ControlLease>> AttachScreenControl(const base::ContextPtr& ctx,
                                                                  const std::string& serial, const std::string& name);
  // Stops the screen's server whatever holds remain; false when there was none.
  bool ReleaseVirtualScreen(const std::string& serial, const std::string& name);
  // Live screens of the phone (all phones for ""), by serial, then name.
  std::vector<VirtualScreen> ListVirtualScreens(const std::string& serial);
  bool HasVirtualScreen(const std::string& serial, const std::string& name);
  // The keyboard warning of a phone with an Android 10/11 background screen.
  std::string QuietKeyboard(const base::ContextPtr& ctx, const std::string& serial);

  // Stops every session and gives SDK 29/30 phones their input method back.
  base::Status Close();

 private:
  base::Result<std::shared_ptr<scrcpySession>> acquire(const base::ContextPtr& ctx, const std::string& serial,
                                                       const std::string& name, const std::string& spec,
                                                       const std::string& policy);
  void release(const std::shared_ptr<scrcpySession>& session);
  // One hold fewer; the last one stops the session and gives its result.
  base::Status dropHold(const std::shared_ptr<scrcpySession>& session);
  // Stops a session already out of the table, listed in stopping_ meanwhile.
  base::Status stopOutside(const std::shared_ptr<scrcpySession>& session);
  base::Result<std::unique_ptr<ControlLease>> acquireLease(const base::ContextPtr& ctx, const VirtualScreen& screen);
  base::Result<std::unique_ptr<VideoSubscription>> subscribe(const std::shared_ptr<scrcpySession>& session,
                                                             size_t buffer);
  base::Status releaseVirtual(const VirtualScreen& screen);
  // The live screen under the key, for a subscription or lease; caller holds virtualMu_.
  base::Result<VirtualScreen> liveScreenLocked(const std::string& serial, const std::string& name);

  friend class VideoSubscription;
  friend class ControlLease;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<scrcpySession>> sessions_;
  // Sessions out of the table whose stop is still running (a last hold let
  // go, a start failed): Close waits for them too, so that no cleanup on
  // the phone runs after it.
  std::set<std::shared_ptr<scrcpySession>> stopping_;
  std::mutex virtualMu_;
  std::map<std::string, VirtualScreen> virtual_;
  std::shared_ptr<SilentKeyboards> keyboards_;
};

std::shared_ptr<ScrcpyHub> NewScrcpyHub(std::string adb_path, std::string server_path);

std::string screenSessionKey(const std::string& serial, const std::string& name);

}  // namespace tarvio::device
