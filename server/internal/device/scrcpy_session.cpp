/*
 * Runs one scrcpy server on a phone and shares its video with any number of subscribers. start
 * pushes the server file, sets up an adb forward, launches the process, connects the video and
 * control sockets and then starts the threads. The pump thread turns the video stream into
 * packets, and publish hands each to the subscribers' PacketQueues, keeping the latest
 * configuration and key frame for newcomers. sendControl writes input events to the other socket.
 * stop ends all of this once, also after a start that failed halfway, and removes what was left on
 * the phone.
 */
#include "server/internal/device/scrcpy_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/log.h"
#include "server/internal/base/utf8.h"
#include "server/internal/device/adb.h"
#include "server/internal/device/control.h"

namespace tarvio::device {

using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr size_t kOutputTailLines = 6;
// Upper limit for one line of the server's output passed to ReadLine, so endless output without a
// line break cannot grow without bound.
constexpr size_t kMaxOutputLine = 1 << 20;
constexpr auto kDialLimit = 1s;
constexpr auto kHeaderLimit = 5s;
constexpr auto kRetryPause = 100ms;
constexpr auto kDisplayLimit = 5s;
constexpr auto kStopWait = 2s;
// One budget shared by all the phone commands of cleanUpPhone.
constexpr auto kPhoneCleanUpLimit = 10s;

uint32_t BigEndian32(const char* p) {
  // The casts to uint8_t come first because char may be signed, and 0xff would otherwise spread
  // ones into the upper bytes. The bytes 00 00 04 38 give 1080.
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

uint64_t BigEndian64(const char* p) { return (uint64_t(BigEndian32(p)) << 32) | BigEndian32(p + 4); }

// Highest byte first: the value 258 in 4 bytes becomes 00 00 01 02.
void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Waits for a signal at most `limit` of real time; true when it came.
bool WaitAtMost(const base::Signal& signal, base::Duration limit) {
  // Built on the background context, so a caller's cancelled context cannot cut the waits of a
  // stop short.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  return signal.Wait(*ctx).has_value();
}

// The socket deadline a context's deadline gives.
std::optional<SteadyTime> SteadyDeadline(const base::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  // The context keeps its deadline on its own clock, so the time left there is carried over to the
  // steady clock: 3 s left becomes now plus 3 s.
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*deadline - ctx.clock().Now());
}

void Join(std::thread& t) {
  // A thread that was never started, as after a failed start, is not joinable and is passed over.
  if (t.joinable()) t.join();
}

// A thread that has not ended keeps what it shares with the session alive
// by itself, so it is let go rather than waited for without end.
void JoinOrLeave(std::thread& t, bool ended) {
  if (!t.joinable()) return;
  if (ended) {
    t.join();
  } else {
    t.detach();
  }
}

}  // namespace

base::OrderedJson ToJson(const VideoMetadata& m) {
  return {{"type", m.Type},     {"codec", m.Codec},   {"width", m.Width},
          {"height", m.Height}, {"format", m.Format}, {"transport", m.Transport}};
}

// The header takes 17 bytes: 4 of magic, 1 of flags, 8 of PTS and 4 of payload length, the numbers
// highest byte first. A key frame that is no configuration has the flag byte 2.
std::string VideoPacket::Wire() const {
  std::string out = "AGV1";
  out.reserve(17 + Payload.size());
  out.push_back(static_cast<char>((Config ? 1 : 0) | (Keyframe ? 2 : 0)));
  Put(out, PTS, 8);
  Put(out, Payload.size(), 4);
  return out + Payload;
}

// A null packet marks the end of the stream. When the queue is full, the backlog is dropped and
// rebuilt from the configuration and key frame given, since later frames cannot be decoded without
// them. If the new packet is no key frame, ordinary frames are then refused until one comes,
// because the frames between are lost.
void PacketQueue::Push(PacketPtr packet, const PacketPtr& config, const PacketPtr& keyframe) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // The end marker must get in even when the queue is full. It costs the oldest item instead of
    // the whole backlog.
    if (items_.size() >= capacity_ && !packet) {
      items_.pop_front();
    } else if (items_.size() >= capacity_) {
      items_.clear();
      // Skipped when the new packet is itself the configuration, which would otherwise be queued
      // twice.
      if (config && config != packet) items_.push_back({config, true});
      // A new configuration is followed by its own key frame.
      if (keyframe && keyframe != packet && !packet->Config) items_.push_back({keyframe, true});
      if (!packet->Keyframe) awaitingKey_ = restarted_ = true;
    }
    if (packet && awaitingKey_ && packet->Keyframe) awaitingKey_ = false;
    // Configurations pass even while a key frame is awaited, because that key frame needs them.
    if (packet && awaitingKey_ && !packet->Config) return;
    items_.push_back({std::move(packet), false});
  }
  cv_.notify_all();
}

void PacketQueue::Replay(const PacketPtr& packet) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Added whatever the capacity, and marked so that the receiver can tell it from live video.
    items_.push_back({packet, true});
  }
  cv_.notify_all();
}

void PacketQueue::Close() {
  {
    std::lock_guard lock(mu_);
    // What is already queued can still be received, since Receive looks at the items before it
    // looks at closed_.
    closed_ = true;
  }
  cv_.notify_all();
}

size_t PacketQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// Three outcomes: a packet, a null packet for the end of the stream or a closed queue, and nullopt
// when the context ended with nothing queued.
std::optional<PacketPtr> PacketQueue::Receive(const base::Context& ctx, bool* replayed, bool* restarted) {
  uint64_t hook = ctx.OnDone([this] {
    // Taking the lock before notifying keeps the wake-up from falling between the waiter's check
    // and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<PacketPtr> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (!items_.empty()) {
      out = std::move(items_.front().packet);
      if (replayed) *replayed = items_.front().replayed;
      items_.pop_front();
    } else if (closed_) {
      out = PacketPtr();
    }
    // The mark is handed out once and then cleared. Without a restarted pointer, it stays for a
    // later call.
    if (out && restarted) {
      *restarted = restarted_;
      restarted_ = false;
    }
  }
  ctx.RemoveOnDone(hook);
  return out;
}

scrcpySession::scrcpySession(SessionSpec spec) : spec_(std::move(spec)) {}

// The pump thread uses this object, so it has to be stopped before the members go.
scrcpySession::~scrcpySession() { (void)stop(); }

void scrcpySession::signalDone() { done_.Raise(); }

VideoMetadata scrcpySession::videoMetadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

std::string scrcpySession::lastOutput() const { return output_->Last(); }

std::string serverOutput::Last() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& line : tail_) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

// Called for both stdout and stderr lines, from different threads, hence the lock around tail_.
void serverOutput::Line(std::string_view raw) {
  std::string line(base::TrimSpace(raw));
  if (line.empty()) return;
  {
    std::lock_guard lock(mu_);
    tail_.push_back(line);
    while (tail_.size() > kOutputTailLines) tail_.pop_front();
  }
  static const RE2 display(R"(New display: \S+ \(id=(\d+)\))");
  int id = 0;
  if (RE2::PartialMatch(line, display, &id)) {
    // The id is stored before the signal, so whoever wakes finds it. A line ending in "(id=7)"
    // after the display's size stores 7.
    displayID_.store(id);
    displayReady.Raise();
  }
}

Status scrcpySession::start(const ContextPtr& ctx) {
  // Held for the whole start, so a stop waits until the start has finished or given up before it
  // takes things apart.
  std::lock_guard lock(startMu_);
  return startLocked(ctx);
}

// A failure returns at once and undoes nothing. forwardPort_, remoteJar_, command_ and launched_
// record how far it came, and stop works from them.
Status scrcpySession::startLocked(const ContextPtr& ctx) {
  const char* env = std::getenv("SCRCPY_SERVER_PATH");
  // A non-empty environment variable wins over the configured path.
  serverFile_ = env && *env ? env : spec_.serverPath;
  if (serverFile_.empty()) return Fail(ErrorKind::kUnavailable, "scrcpy-server 路径未配置");
  struct stat st;
  if (::stat(serverFile_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Fail(ErrorKind::kUnavailable, fmt::format("scrcpy-server 不存在：{}", serverFile_));
  }
  auto adb = NewADB(spec_.serial, spec_.adbPath);
  if (!adb) return Fail(adb.error());
  // launch runs adb by this path directly, so it needs the one NewADB settled on.
  spec_.adbPath = adb->Path;
  auto port = freeTCPPort();
  if (!port) return Fail(port.error());
  forwardPort_ = *port;
  auto scid = randomSCID();
  if (!scid) return Fail(scid.error());
  // The scid appears in the file name and in the socket name below, which keeps sessions on one
  // phone apart.
  remoteJar_ = fmt::format("/data/local/tmp/scrcpy-server-v{}-{}.jar", kScrcpyVersion, *scid);
  if (auto pushed = adb->RunWithTimeout(ctx, kRunLimit, {"push", serverFile_, remoteJar_}); !pushed) {
    return Fail(Error::Wrap(pushed.error(), "push scrcpy-server：" + pushed.error().message()));
  }
  // Can be set up before the server listens. Until it does, connection attempts fail and connect
  // repeats them.
  auto forwarded = adb->RunWithTimeout(ctx, kRunLimit, {"forward", fmt::format("tcp:{}", forwardPort_),
                                                        "localabstract:scrcpy_" + *scid});
  if (!forwarded) {
    return Fail(Error::Wrap(forwarded.error(), "forward scrcpy socket：" + forwarded.error().message()));
  }
  auto child = launch(*scid, remoteJar_);
  if (!child) return Fail(child.error());
  command_ = std::move(*child);
  launched_ = true;
  // Captures shared copies and not this, because stop may detach the thread and it can then
  // outlive the session.
  stdoutReader_ = std::thread([process = command_, output = output_, ended = outputDone_]() mutable {
    while (true) {
      auto line = process->ReadLine(kMaxOutputLine);
      if (!line || !*line) break;
      output->Line(**line);
    }
    ended.Raise();
  });
  waiter_ = std::thread([process = command_, output = output_, exited = processDone_]() mutable {
    (void)process->Wait(base::Context::Background());
    // Wakes waitForDisplay when the process dies early, so it does not sit out its limit for a
    // report that cannot come.
    output->displayReady.Raise();
    exited.Raise();
  });
  if (auto connected = connect(ctx); !connected) return connected;
  if (!spec_.screenName.empty()) {
    if (auto shown = waitForDisplay(ctx); !shown) return shown;
  }
  std::shared_ptr<Conn> video, control;
  {
    std::lock_guard lock(mu_);
    video = videoConn_;
    control = controlConn_;
    // Tells stop that pumpDone_ will be raised and is worth waiting for.
    pumpStarted_ = true;
  }
  // This thread does capture this, so stop has to join it.
  pump_ = std::thread([this, video] { pump(video); });
  // Reads and discards what the server sends on the control socket. Unread data would fill the
  // buffers and could block the server's writes.
  drain_ = std::thread([control] {
    char buf[4096];
    while (true) {
      auto n = control->ReadSome(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  });
  return base::Ok();
}

base::Result<std::unique_ptr<base::Child>> scrcpySession::launch(const std::string& scid,
                                                                  const std::string& remoteJar) {
  // These options shape what connect and pump read: without device metadata or a dummy byte the
  // video socket starts with the 12-byte codec header, and send_frame_meta puts 12 bytes before
  // each packet. tunnel_forward makes the server listen and this side connect.
  base::Command cmd{{spec_.adbPath,
                     "-s",
                     spec_.serial,
                     "shell",
                     "CLASSPATH=" + remoteJar,
                     "app_process",
                     "/",
                     kScrcpyServerClass,
                     kScrcpyVersion,
                     "scid=" + scid,
                     "tunnel_forward=true",
                     "audio=false",
                     "control=true",
                     "cleanup=true",
                     "stay_awake=true",
                     "send_device_meta=false",
                     "send_dummy_byte=false",
                     "send_codec_meta=true",
                     "send_frame_meta=true",
                     "video_codec=h264",
                     "max_size=1080",
                     "max_fps=30",
                     "video_bit_rate=8000000"}};
  if (!spec_.screenName.empty()) {
    cmd.argv.push_back("new_display=" + spec_.displaySpec);
    if (!spec_.displayIMEPolicy.empty()) cmd.argv.push_back("display_ime_policy=" + spec_.displayIMEPolicy);
  }
  base::ChildOptions options;
  options.pipe_stdin = false;
  options.stderr_mode = base::StderrMode::kTail;
  // Feeds stderr to the same Line as stdout, so the display report is found on either. Captures
  // output_ alone, since the callback may outlive the session.
  options.on_stderr_line = [output = output_](std::string_view line) { output->Line(line); };
  auto child = base::Child::Start(cmd, options);
  if (!child) return Fail(Error::Wrap(child.error(), "启动 scrcpy-server：" + child.error().message()));
  return child;
}

// Each attempt opens both sockets afresh, and a failed one closes what it had opened on leaving
// the loop body. Only connection and header read failures are retried.
Status scrcpySession::connect(const ContextPtr& ctx) {
  auto deadline = std::chrono::steady_clock::now() + spec_.connectLimit;
  std::string last = "no attempt";
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorKind::kDeviceFailure, fmt::format("连接 scrcpy 视频 socket 失败：{}", last));
    }
    if (auto st = base::CheckContext(*ctx); !st) return st;
    // A stop that came meanwhile would otherwise wait out the whole limit.
    if (done_.Raised()) return Fail(ErrorKind::kCancelled, "scrcpy session stopped during its start");
    // A failed sleep means the context ended, which the next round reports.
    auto retry = [&](const Error& e) {
      last = e.message();
      (void)ctx->Sleep(kRetryPause);
    };
    // No attempt outlasts the limit, so a start fails within it.
    auto within = [&](auto wait) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // With 300 ms left, a 5 s wait becomes 300 ms. The floor of 1 ms covers a limit that ran out
      // within this round.
      return std::max(std::min<std::chrono::milliseconds>(wait, left), std::chrono::milliseconds(1));
    };
    // The order matters: the server takes its first connection as video and the next, with audio
    // off, as control.
    auto video = Conn::Dial(forwardPort_, within(kDialLimit));
    if (!video) {
      retry(video.error());
      continue;
    }
    auto control = Conn::Dial(forwardPort_, within(kDialLimit));
    if (!control) {
      retry(control.error());
      continue;
    }
    char header[12];
    // adb accepts a connection even while nothing listens on the phone, so only these bytes prove
    // that the server is there. They are read after the control socket is connected because the
    // server waits for both.
    if (auto read = video->ReadFull(header, sizeof header, std::chrono::steady_clock::now() + within(kHeaderLimit));
        !read) {
      retry(read.error());
      continue;
    }
    std::string codec(header, 4);
    while (!codec.empty() && codec.back() == '\0') codec.pop_back();
    uint32_t width = BigEndian32(header + 4), height = BigEndian32(header + 8);
    // A header that arrived but makes no sense ends the start, as another attempt would not change
    // it. The upper bound keeps the sizes within int.
    if (codec != "h264" || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
      return Fail(ErrorKind::kDeviceFailure, fmt::format("scrcpy 视频元数据无效：{} {}x{}", codec, width, height));
    }
    std::lock_guard lock(mu_);
    metadata_.Codec = codec;
    metadata_.Width = static_cast<int>(width);
    metadata_.Height = static_cast<int>(height);
    // Stored together under mu_, so other threads see both connections and the size or none of
    // them.
    videoConn_ = std::make_shared<Conn>(std::move(*video));
    controlConn_ = std::make_shared<Conn>(std::move(*control));
    return base::Ok();
  }
}

Status scrcpySession::waitForDisplay(const ContextPtr& ctx) {
  auto limited = base::Context::WithTimeout(ctx, kDisplayLimit);
  if (!output_->displayReady.Wait(*limited)) {
    // Separates the caller's own cancellation from the display limit running out, as both end the
    // wait on the derived context.
    if (ctx->Done()) return Fail(ctx->Err().value_or(base::CancelledError()));
    return Fail(ErrorKind::kDeviceFailure, fmt::format("scrcpy-server 未报告创建的虚拟屏幕：{}", lastOutput()));
  }
  // The signal is also raised when the process exits, so waking up alone does not prove that an id
  // was reported.
  if (output_->DisplayID() == 0) {
    return Fail(ErrorKind::kDeviceFailure, fmt::format("scrcpy-server 未报告虚拟屏幕 id：{}", lastOutput()));
  }
  return base::Ok();
}

// Each packet has a 12-byte header: 8 bytes of flags and PTS, then 4 of payload size. A read
// failure, an end of stream or an impossible size leaves the loop, since after a bad size the next
// header could not be found.
void scrcpySession::pump(std::shared_ptr<Conn> video) {
  while (true) {
    char header[12];
    if (!video->ReadFull(header, sizeof header)) break;
    uint32_t size = BigEndian32(header + 8);
    if (size == 0 || size > kMaxFrameSize) break;
    auto packet = std::make_shared<VideoPacket>();
    uint64_t flags = BigEndian64(header);
    // The two top bits are flags, configuration in bit 63 and key frame in bit 62, and the lower
    // 62 bits are the PTS.
    packet->PTS = flags & ((uint64_t(1) << 62) - 1);
    packet->Config = (flags >> 63) & 1;
    packet->Keyframe = (flags >> 62) & 1;
    packet->Payload.resize(size);
    if (!video->ReadFull(packet->Payload.data(), size)) break;
    publish(std::move(packet));
  }
  // Subscribers get the end marker before done_ is raised. pumpDone_ comes last, when the thread
  // has nothing more to do here.
  publish(nullptr);
  signalDone();
  pumpDone_.Raise();
}

void scrcpySession::publish(const PacketPtr& packet) {
  std::lock_guard lock(mu_);
  if (packet && packet->Config) {
    config_ = packet;
    keyframe_ = nullptr;  // one of the former configuration
  }
  if (packet && packet->Keyframe) keyframe_ = packet;
  if (!packet) streamEnded_ = true;
  // Runs under mu_, so each subscriber gets the packets in stream order and none can join halfway
  // through. The null end marker takes the same path.
  for (const auto& sub : subscribers_) sub->Push(packet, config_, keyframe_);
}

std::shared_ptr<PacketQueue> scrcpySession::addSubscriber(size_t capacity) {
  auto sub = std::make_shared<PacketQueue>(capacity);
  // Joining and replaying under one lock means that no live packet can slip in between and be
  // missed or sent twice. The configuration goes first because the key frame depends on it.
  std::lock_guard lock(mu_);
  subscribers_.insert(sub);
  if (config_) sub->Replay(config_);
  if (keyframe_) sub->Replay(keyframe_);
  // A subscriber that comes between the stream's end and the session's done
  // signal still gets the end.
  if (streamEnded_) sub->Push(nullptr);
  return sub;
}

void scrcpySession::removeSubscriber(const std::shared_ptr<PacketQueue>& subscriber) {
  std::lock_guard lock(mu_);
  // Only a queue that was still registered is closed, so a repeated removal does nothing.
  if (subscribers_.erase(subscriber) > 0) subscriber->Close();
}

Status scrcpySession::sendControl(const ContextPtr& ctx, const base::Json& event) {
  auto message = encodeControlEvent(event, videoMetadata());
  if (!message) return Fail(message.error());
  std::shared_ptr<Conn> control;
  {
    std::lock_guard lock(mu_);
    // The shared copy keeps the descriptor open during the write, even if stop lets go of the
    // connection meanwhile.
    control = controlConn_;
  }
  if (!control) return Fail(ErrorKind::kUnavailable, "scrcpy control channel is not connected");
  // A lock of its own keeps messages from mixing on the socket, without holding mu_ during a slow
  // write and so stalling the pump.
  std::lock_guard write(controlWriteMu_);
  if (auto sent = control->WriteAll(*message, SteadyDeadline(*ctx)); !sent) {
    return Fail(Error::Wrap(sent.error(), ErrorKind::kDeviceFailure, "写入 scrcpy 控制事件：" + sent.error().message()));
  }
  // Noted only after the whole message was written, so a failed write leaves the former time.
  std::lock_guard last(lastControlMu_);
  lastControl_ = std::chrono::steady_clock::now();
  return base::Ok();
}

std::optional<SteadyTime> scrcpySession::lastControlWritten() const {
  std::lock_guard last(lastControlMu_);
  return lastControl_;
}

Status scrcpySession::stop() {
  // Callers that come during the first stop wait for it, and later ones get its stored result at
  // once.
  std::call_once(stopOnce_, [this] { stopResult_ = stopOnce(); });
  return stopResult_;
}

Status scrcpySession::stopOnce() {
  // Raised before the lock is taken: connect checks it between attempts and gives up, which
  // releases startMu_ sooner.
  signalDone();
  std::lock_guard start(startMu_);
  std::shared_ptr<Conn> video, control;
  bool pumping = false;
  {
    std::lock_guard lock(mu_);
    // Moved out, so a sendControl that comes later finds no connection and reports that the
    // channel is not connected.
    video = std::move(videoConn_);
    control = std::move(controlConn_);
    pumping = pumpStarted_;
  }
  // Shut down, not closed: the pump and the drain may be reading them; the
  // descriptors close when the last thread lets go.
  if (video) video->Shutdown();
  if (control) control->Shutdown();
  if (command_) command_->Kill();
  // launched_ is false when the start failed before the process began. Nothing would then raise
  // the signal, and the wait would just lose time.
  bool exited = !launched_ || WaitAtMost(processDone_, kStopWait);
  if (pumping) WaitAtMost(pumpDone_, kStopWait);
  Join(pump_);
  // Ends because the shutdown makes its blocked read return.
  Join(drain_);
  // Its output ends with the process, unless something it started holds it.
  bool read = !launched_ || WaitAtMost(outputDone_, kStopWait);
  // Without the end of its output this thread may still be blocked in ReadLine, so it is detached
  // and keeps its own hold on the process and the output.
  JoinOrLeave(stdoutReader_, read);
  JoinOrLeave(waiter_, exited);
  if (!exited || !read) {
    base::Logf("scrcpy-server of {} did not end after its kill (process {}, output {})", spec_.serial,
               exited ? "ended" : "running", read ? "closed" : "open");
  }
  // Gives up only the session's share; a detached thread still holds its own.
  command_.reset();
  return cleanUpPhone();
}

// Uses a context of its own, so it also runs when the one given to start has ended. Port 0 or an
// empty file name means the start never got that far.
Status scrcpySession::cleanUpPhone() {
  auto adb = NewADB(spec_.serial, spec_.adbPath);
  if (!adb) return base::Ok();
  auto limit = base::Context::WithTimeout(base::Context::Background(), kPhoneCleanUpLimit);
  if (forwardPort_ != 0) {
    (void)adb->RunWithTimeout(limit, kRunLimit, {"forward", "--remove", fmt::format("tcp:{}", forwardPort_)});
  }
  if (!remoteJar_.empty()) {
    if (auto removed = adb->Shell(limit, {"rm", "-f", remoteJar_}); !removed) return Fail(removed.error());
  }
  return base::Ok();
}

}  // namespace tarvio::device
