#pragma once
// One running scrcpy server on a phone, serving one display: its jar pushed,
// an adb forward to its local socket, the server started through adb, and
// two loopback connections (video, then control).
//
// Threads of a running session: two output readers (stdout here, stderr on
// the child's own thread), the process waiter, the video pump and the control
// drain; stop ends them all and joins them before any descriptor is closed.
// The output readers and the waiter share only the child and its output
// with the session, so a stop whose kill did not end the server leaves them
// behind instead of waiting for it for ever.
// Locks: startMu_ (whole start, and stop) before mu_; the output's lock
// stands alone; controlWriteMu_ (held across a control write, which may block)
// before lastControlMu_, which is never held across anything, so reading the
// last write's time never waits for a write. mu_ is never held across a
// network write or a process wait; publish holds it while it fills queues,
// which never wait.
//
// Sessions are created, counted and stopped by the ScrcpyHub (hub.h); the
// hub's own bookkeeping (ready, startErr, refs) lives here under the hub's
// lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/base/process.h"
#include "server/internal/device/net.h"

namespace tarvio::device {

class ScrcpyHub;

// A frame's payload may be this large; a bigger size ends the stream.
inline constexpr uint32_t kMaxFrameSize = 32u << 20;

// The stream's description, as the codec header gave it.
struct VideoMetadata {
  std::string Type = "meta";
  std::string Codec;
  int Width = 0;
  int Height = 0;
  std::string Format = "annexb";
  std::string Transport = "scrcpy-h264";
};
// {"type", "codec", "width", "height", "format", "transport"}.
base::OrderedJson ToJson(const VideoMetadata& m);

// One H.264 access unit (Annex B). Never changed once made: every subscriber
// and the late-subscriber caches share the same object.
struct VideoPacket {
  uint64_t PTS = 0;  // microseconds, as the server sent it
  bool Config = false;
  bool Keyframe = false;
  std::string Payload;

  // The browser's frame: "AGV1", flags (bit 0 config, bit 1 key frame), PTS
  // (8), length (4), payload.
  std::string Wire() const;
};
using PacketPtr = std::shared_ptr<const VideoPacket>;

// A subscriber's bounded queue. The pump never waits on it. A full queue
// starts again as a new subscriber does: what it held is dropped, and the
// stream's last configuration and key frame come first. A delta frame taken
// then does not follow that key frame, so the queue takes no delta frame
// until a new key frame has come, and tells its reader it started again (who
// asks the session for that key frame). So a reader never gets a frame its
// decoder cannot use. The end marker (a null packet) always gets in.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity) : capacity_(capacity) {}

  // The next packet; nullptr once the stream has ended (end marker or closed
  // queue); nullopt when ctx ended first. One reader at a time. replayed,
  // when given, tells whether the packet is an earlier one given again (the
  // configuration and key frame a new or restarted queue begins with).
  // restarted, when given, tells whether the queue started again since the
  // last Receive and now waits for a new key frame.
  std::optional<PacketPtr> Receive(const base::Context& ctx, bool* replayed = nullptr, bool* restarted = nullptr);
  size_t capacity() const { return capacity_; }
  size_t size() const;

 private:
  friend class scrcpySession;
  struct entry {
    PacketPtr packet;
    bool replayed = false;
  };
  // config and keyframe: the stream's latest, for a queue that starts again.
  void Push(PacketPtr packet, const PacketPtr& config = nullptr, const PacketPtr& keyframe = nullptr);
  void Replay(const PacketPtr& packet);
  void Close();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<entry> items_;
  bool closed_ = false;
  bool awaitingKey_ = false;  // started again; delta frames are dropped until a key frame
  bool restarted_ = false;    // started again since the last Receive
};

// How long the phone's server may take to serve the video and control
// connections once it is launched; a phone busy starting its encoder takes a
// few seconds.
inline constexpr std::chrono::milliseconds kScrcpyConnectLimit{10'000};

// What the server printed, shared by the session and the threads that read
// the server's output.
class serverOutput {
 public:
  void Line(std::string_view raw);
  // The last lines joined by " | ".
  std::string Last() const;
  int DisplayID() const { return displayID_.load(); }
  // The server reported its new display, or its process ended.
  base::Signal displayReady;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> tail_;
  std::atomic<int> displayID_{0};
};

struct SessionSpec {
  std::string key;
  std::string serial;
  std::string screenName;        // empty for the main display
  std::string displaySpec;       // "WxH/D" of a background screen
  std::string displayIMEPolicy;  // "hide" or empty
  std::string adbPath;
  std::string serverPath;
  std::chrono::milliseconds connectLimit = kScrcpyConnectLimit;
};

class scrcpySession {
 public:
  explicit scrcpySession(SessionSpec spec);
  ~scrcpySession();
  scrcpySession(const scrcpySession&) = delete;
  scrcpySession& operator=(const scrcpySession&) = delete;

  base::Status start(const base::ContextPtr& ctx);
  // Once; later calls return the first call's result.
  base::Status stop();
  void signalDone();

  std::shared_ptr<PacketQueue> addSubscriber(size_t capacity);
  void removeSubscriber(const std::shared_ptr<PacketQueue>& subscriber);
  VideoMetadata videoMetadata() const;
  // Encodes one control event and writes it whole; writes take turns.
  base::Status sendControl(const base::ContextPtr& ctx, const base::Json& event);
  // When the last control message was written; none before the first.
  std::optional<SteadyTime> lastControlWritten() const;
  // The server's last output lines joined by " | ".
  std::string lastOutput() const;

  const SessionSpec& spec() const { return spec_; }
  // The display id the server reported for a new display; 0 until then.
  int displayID() const { return output_->DisplayID(); }
  // Fires when the video stream ended or stop began.
  const base::Signal& done() const { return done_; }

 private:
  friend class ScrcpyHub;

  base::Status startLocked(const base::ContextPtr& ctx);
  base::Result<std::unique_ptr<base::Child>> launch(const std::string& scid, const std::string& remoteJar);
  base::Status connect(const base::ContextPtr& ctx);
  base::Status waitForDisplay(const base::ContextPtr& ctx);
  void pump(std::shared_ptr<Conn> video);
  void publish(const PacketPtr& packet);
  base::Status stopOnce();
  base::Status cleanUpPhone();

  SessionSpec spec_;
  std::string serverFile_;

  // Hub bookkeeping, guarded by the hub's session lock.
  base::Signal ready_;
  std::optional<base::Error> startErr_;
  int refs_ = 0;

  std::mutex startMu_;
  base::Signal done_;
  const std::shared_ptr<serverOutput> output_ = std::make_shared<serverOutput>();

  std::shared_ptr<base::Child> command_;  // written by start, read by stop (both under startMu_)
  base::Signal processDone_;
  base::Signal outputDone_;  // the stdout reader has ended
  bool launched_ = false;
  int forwardPort_ = 0;
  std::string remoteJar_;
  std::thread stdoutReader_, waiter_, pump_, drain_;

  mutable std::mutex mu_;
  VideoMetadata metadata_;
  std::shared_ptr<Conn> videoConn_;
  std::shared_ptr<Conn> controlConn_;
  std::set<std::shared_ptr<PacketQueue>> subscribers_;
  PacketPtr config_;
  PacketPtr keyframe_;
  bool streamEnded_ = false;  // the end marker was published
  base::Signal pumpDone_;
  bool pumpStarted_ = false;

  std::mutex controlWriteMu_;
  mutable std::mutex lastControlMu_;
  std::optional<SteadyTime> lastControl_;  // guarded by lastControlMu_

  std::once_flag stopOnce_;
  base::Status stopResult_;
};

}  // namespace tarvio::device
