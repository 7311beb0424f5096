/*
 * Serves a phone's live screen over two WebSocket routes, one that only sends video packets and
 * one that takes input events and answers them. Both handlers check the serial, then the source,
 * then the screen name, before they ask the source for a stream or a lease, so bad input is
 * refused without reaching the hub. A control connection is run by ControlSession, where a reader
 * thread and a watcher thread pass their findings to the request's thread under one mutex. Each
 * event goes through the input gate, then the lease, and only after a successful send is it
 * remembered as a held touch or recorded.
 */
#include "server/internal/web/screen_sockets.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "server/internal/conversations/manager.h"
#include "server/internal/device/hub.h"
#include "server/internal/device/serial.h"
#include "server/internal/httpserver/websocket.h"
#include "server/internal/web/human_input.h"

namespace tarvio::web {
namespace {

using base::Json;
using base::OrderedJson;
using httpserver::Request;
using httpserver::Response;
using httpserver::WebSocket;
namespace close_code = httpserver::close_code;

// WebSocket leaves close codes from 4000 to 4999 to applications, so clients can tell refused
// input from the 1011 used for server-side failures.
constexpr int kCloseInvalidInput = 4400;
// The lifts of a closing control socket are sent after the request may have
// ended; this bounds them instead.
constexpr auto kLiftTimeout = std::chrono::seconds(5);

// ---- Adapters over the hub and the conversations ----

class HubVideo : public ScreenVideo {
 public:
  explicit HubVideo(std::unique_ptr<device::VideoSubscription> sub) : sub_(std::move(sub)) {}
  const device::VideoMetadata& Metadata() const override { return sub_->Metadata; }
  std::optional<device::PacketPtr> Next(const base::Context& ctx) override { return sub_->Next(ctx); }
  void Close() override { sub_->Close(); }

 private:
  // Owned by this viewer alone and not null: Subscribe builds the adapter only after the hub's
  // result was checked.
  std::unique_ptr<device::VideoSubscription> sub_;
};

class HubControl : public ScreenControl {
 public:
  explicit HubControl(std::unique_ptr<device::ControlLease> lease) : lease_(std::move(lease)) {}
  base::Status Send(const base::ContextPtr& ctx, const Json& event) override { return lease_->Send(ctx, event); }
  base::Signal Done() override { return lease_->Done(); }
  void Close() override { lease_->Close(); }

 private:
  std::unique_ptr<device::ControlLease> lease_;
};

class HubSource : public ScreenSource {
 public:
  explicit HubSource(std::shared_ptr<device::ScrcpyHub> hub) : hub_(std::move(hub)) {}
  base::Result<std::unique_ptr<ScreenVideo>> Subscribe(const base::ContextPtr& ctx, const std::string& serial,
                                                       const std::string& screen, size_t buffer) override {
    // An absent "screen" query arrives here as an empty string and means the main display, while
    // "?screen=side" takes the named-screen call.
    auto sub = screen.empty() ? hub_->SubscribeVideoBuffer(ctx, serial, buffer)
                              : hub_->SubscribeScreenVideoBuffer(ctx, serial, screen, buffer);
    if (!sub) return base::Fail(sub.error());
    return std::unique_ptr<ScreenVideo>(std::make_unique<HubVideo>(std::move(*sub)));
  }
  base::Result<std::unique_ptr<ScreenControl>> Attach(const base::ContextPtr& ctx, const std::string& serial,
                                                      const std::string& screen) override {
    auto lease = screen.empty() ? hub_->AttachControl(ctx, serial) : hub_->AttachScreenControl(ctx, serial, screen);
    if (!lease) return base::Fail(lease.error());
    return std::unique_ptr<ScreenControl>(std::make_unique<HubControl>(std::move(*lease)));
  }

 private:
  std::shared_ptr<device::ScrcpyHub> hub_;
};

class SessionGate : public InputGate {
 public:
  explicit SessionGate(std::shared_ptr<conversations::SessionManager> sessions) : sessions_(std::move(sessions)) {}
  std::pair<bool, std::string> DeviceInputAllowed(const std::string& serial) override {
    return sessions_->DeviceInputAllowed(serial);
  }
  void RecordDeviceInput(const std::string& serial, const Json& action) override {
    sessions_->RecordDeviceInput(serial, action);
  }

 private:
  std::shared_ptr<conversations::SessionManager> sessions_;
};

// ---- Event fields ----

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes of non-ASCII text.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A missing key is turned into text the same way as an explicit JSON null, so callers cannot tell
// the two apart.
std::string FieldText(const Json& event, const char* key) {
  auto it = event.find(key);
  return eventText(it == event.end() ? Json() : *it);
}

bool ValidScreen(const std::string& screen) { return screen.empty() || device::ValidVirtualScreenName(screen); }

// ---- Video ----

void ServeVideo(const std::shared_ptr<ScreenSource>& screens, Request& request, Response& response) {
  auto accepted = httpserver::AcceptWebSocket(request, response);
  if (!accepted) return;
  std::unique_ptr<WebSocket> ws = std::move(*accepted);
  // Video viewers have nothing to say, so reading is left to the facility. The returned context
  // ends when the client leaves or sends data, and that is what wakes a loop waiting in Next.
  base::ContextPtr ctx = ws->CloseRead();
  auto refuse = [&](const std::string& message, int code, std::string_view reason) {
    (void)ws->WriteJson(ctx, OrderedJson{{"type", "error"}, {"message", message}});
    (void)ws->Close(code, reason);
  };
  std::string serial = request.PathValue("serial");
  std::string screen = request.Query("screen").value_or("");
  if (!device::ValidSerial(serial)) {
    refuse("设备序列号不合法", kCloseInvalidInput, "invalid device serial");
  } else if (!screens) {
    refuse("scrcpy 媒体服务未配置", close_code::kInternalError, "screen transport unavailable");
  } else if (!ValidScreen(screen)) {
    refuse("后台屏幕名称不合法", kCloseInvalidInput, "invalid background screen name");
  } else if (auto sub = screens->Subscribe(ctx, serial, screen, device::kVideoSocketBuffer); !sub) {
    refuse(sub.error().message(), close_code::kInternalError, "could not start scrcpy");
  } else {
    std::unique_ptr<ScreenVideo> video = std::move(*sub);
    // The metadata must go out before the first packet, as the client needs codec and size first.
    // If this write fails the loop is skipped, but the subscription is still closed below.
    if (ws->WriteJson(ctx, device::ToJson(video->Metadata()))) {
      while (true) {
        std::optional<device::PacketPtr> packet = video->Next(*ctx);
        if (!packet) break;  // the client left or sent data
        // Two kinds of empty are told apart: no optional value means the context ended, a null
        // pointer inside one means the stream ended. This test must stay ahead of the dereference
        // below.
        if (!*packet) {
          (void)ws->Close(close_code::kInternalError, "scrcpy video stream ended");
          break;
        }
        if (!ws->WriteBinary(ctx, (*packet)->Wire())) break;
      }
    }
    video->Close();
  }
  ws->CloseNow();
}

// ---- Control ----

struct controlRead {
  std::optional<Json> event;  // none for a JSON null
  // Set when a read failed; event is then empty, and this is the last item the reader hands over.
  std::optional<base::Error> err;
};

// The whole down event is kept, since a later lift is built from its pointer and position and the
// gesture's description needs its start.
struct heldTouch {
  Json down;
  std::chrono::steady_clock::time_point pressed;
};

// One control socket: its reader thread, the watcher of the phone's session
// and the handler (the request's thread), which alone writes, sends to the
// phone and owns the held touches.
class ControlSession {
 public:
  // The socket, lease and gate are only borrowed. They must outlive Run, which joins both threads
  // before it returns.
  ControlSession(WebSocket& ws, ScreenControl& lease, InputGate& input, std::string serial, bool background)
      : ws_(ws), lease_(lease), input_(input), serial_(std::move(serial)), background_(background) {}

  void Run() {
    base::ContextPtr ctx = ws_.context();
    base::ContextPtr read_ctx = base::Context::WithCancel(ctx);
    // Not derived from the socket's context, unlike read_ctx: the watcher stops only when the
    // phone's session ends or Run cancels it.
    base::ContextPtr watch_ctx = base::Context::WithCancel(base::Context::Background());
    base::Signal done = lease_.Done();
    std::thread watcher([this, done, watch_ctx] {
      if (!done.Wait(*watch_ctx)) return;
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::thread reader([this, read_ctx] { ReadLoop(read_ctx); });

    while (true) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return slot_.has_value() || ended_; });
      // Tested before the slot, so an event still waiting when the phone's session ends is dropped
      // rather than sent.
      if (ended_) {
        // Close uses the network, so the lock is released first and the other threads are not held
        // up by it.
        lock.unlock();
        (void)ws_.Close(close_code::kNormal, "device session stopped");
        break;
      }
      controlRead read = std::move(*slot_);
      // Emptying the slot before Handle lets the reader fetch the next message while this one is
      // sent. Order is kept because only this thread takes messages out.
      slot_.reset();
      cv_.notify_all();
      lock.unlock();
      if (read.err) break;  // the facility has closed the socket as it saw fit
      Handle(ctx, read.event);
    }

    // The lifts travel through the lease, so they must come before it is closed.
    LiftHeld();
    lease_.Close();
    // Dropping the connection ends the reader's blocked read.
    ws_.CloseNow();
    {
      std::lock_guard lock(mu_);
      // Set under the mutex so that a reader between testing its condition and going to sleep
      // cannot miss the wake-up. It covers a reader waiting for a free slot, whom dropping the
      // connection would not wake.
      stopping_ = true;
      cv_.notify_all();
    }
    read_ctx->Cancel();
    reader.join();
    // Without this cancel the join would last until the phone's session ended, which may be long
    // after this client left.
    watch_ctx->Cancel();
    watcher.join();
  }

 private:
  void ReadLoop(const base::ContextPtr& ctx) {
    while (true) {
      auto value = ws_.ReadJsonObject(ctx);
      controlRead read;
      if (!value) {
        read.err = value.error();
      } else if (!value->is_null()) {
        read.event = std::move(*value);
      }
      std::unique_lock lock(mu_);
      // The message is already read at this point, so one can wait here while another fills the
      // slot; beyond that the client is held back by the connection.
      cv_.wait(lock, [this] { return !slot_.has_value() || ended_ || stopping_; });
      if (ended_ || stopping_) return;
      // Noted before the move below, after which read can no longer be relied on.
      bool failed = read.err.has_value();
      slot_ = std::move(read);
      cv_.notify_all();
      if (failed) return;
    }
  }

  // The pointer's text form; every event without "pointer_id" shares "<nil>".
  static std::string PointerKey(const Json& event) { return FieldText(event, "pointer_id"); }

  void Answer(const base::ContextPtr& ctx, const OrderedJson& answer) { (void)ws_.WriteJson(ctx, answer); }
  void Refuse(const base::ContextPtr& ctx, const std::string& reason) {
    Answer(ctx, OrderedJson{{"ok", false}, {"blocked", true}, {"error", reason}});
  }

  // Each message gets exactly one answer, whichever way it leaves this method, so a client can
  // match answers to events by order.
  void Handle(const base::ContextPtr& ctx, const std::optional<Json>& read) {
    if (!read) return Answer(ctx, OrderedJson{{"ok", false}, {"error", "control event must be a JSON object"}});
    const Json& event = *read;
    auto type = event.find("type");
    // The is_string test comes first because get<std::string> throws on other types; an event with
    // "type": 5 is simply not a touch.
    bool touch = type != event.end() && type->is_string() && Lower(type->get<std::string>()) == "touch";
    std::string action = Lower(FieldText(event, "action"));
    std::string pointer = PointerKey(event);
    // A lift of a finger this socket pressed may pass a closed gate, or the finger would stay
    // down. Say pointer 0 goes down and the gate then closes: its "up" passes and erases the
    // entry, so a second "up" is refused.
    bool release = touch && action == "up" && held_.contains(pointer);

    auto [allowed, reason] = input_.DeviceInputAllowed(serial_);
    if (!allowed && !release) return Refuse(ctx, reason);
    if (background_) {
      if (std::string wide = phoneWideBackgroundInputReason(event); !wide.empty()) return Refuse(ctx, wide);
    }
    // A failed send leaves held_ as it was: a failed "down" is not held, and a failed "up" stays
    // held, to be lifted by a later "up" or by LiftHeld.
    if (auto sent = lease_.Send(ctx, event); !sent) {
      return Answer(ctx, OrderedJson{{"ok", false}, {"error", sent.error().message()}});
    }

    auto now = std::chrono::steady_clock::now();
    if (touch && action == "up") {
      if (auto it = held_.find(pointer); it != held_.end()) {
        // Only the first finger is a person's gesture; the others of a
        // multi-touch are not described.
        if (pointer == "0") {
          auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.pressed);
          input_.RecordDeviceInput(serial_, describeHumanTouch(it->second.down, event, held));
        }
        // Erased only after the description, which reads the stored down event through this
        // iterator.
        held_.erase(it);
      }
    } else if (touch && action == "down") {
      // A second "down" for the same pointer replaces the first, so position and press time come
      // from the latest. Moves are sent on but not stored.
      held_[pointer] = heldTouch{event, now};
    } else if (!touch) {
      // An empty description means there is nothing to record; the event was sent all the same.
      if (auto description = describeHumanInput(event)) input_.RecordDeviceInput(serial_, *description);
    }
    // The type is echoed as received, without lower-casing, and is null when the event had none.
    Answer(ctx, OrderedJson{{"ok", true}, {"type", type != event.end() ? *type : Json()}});
  }

  // Every finger still down is lifted, so none stays pressed on the phone.
  void LiftHeld() {
    for (auto& [pointer, touch] : held_) {
      // Copying the down event keeps its pointer and position: pointer 3 pressed at 200,400 with
      // buttons 1 is lifted at 200,400 with buttons 0, even if it moved since. These lifts skip
      // the gate and are not recorded.
      Json up = touch.down;
      up["action"] = "up";
      up["pressure"] = 0;
      up["buttons"] = 0;
      (void)lease_.Send(base::Context::WithTimeout(base::Context::Background(), kLiftTimeout), up);
    }
    held_.clear();
  }

  WebSocket& ws_;
  ScreenControl& lease_;
  InputGate& input_;
  const std::string serial_;
  const bool background_;

  // Guards slot_, ended_ and stopping_; cv_ signals changes to them in both directions, hence
  // notify_all throughout.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<controlRead> slot_;  // the one-place handover
  bool ended_ = false;               // the phone's session ended
  bool stopping_ = false;            // the handler has left

  std::map<std::string, heldTouch> held_;  // the handler's alone
};

void ServeControl(const std::shared_ptr<ScreenSource>& screens, const std::shared_ptr<InputGate>& input,
                  Request& request, Response& response) {
  auto accepted = httpserver::AcceptWebSocket(request, response);
  if (!accepted) return;
  std::unique_ptr<WebSocket> ws = std::move(*accepted);
  // CloseRead is not used here, since the session's own thread has to read the messages.
  base::ContextPtr ctx = ws->context();
  std::string serial = request.PathValue("serial");
  std::string screen = request.Query("screen").value_or("");
  auto refuse = [&](const std::string& message, int code, std::string_view reason) {
    (void)ws->WriteJson(ctx, OrderedJson{{"ok", false}, {"error", message}});
    (void)ws->Close(code, reason);
  };
  if (!device::ValidSerial(serial)) {
    (void)ws->Close(kCloseInvalidInput, "invalid device serial");
  } else if (!screens) {
    (void)ws->Close(close_code::kInternalError, "screen transport unavailable");
  } else if (!ValidScreen(screen)) {
    refuse("后台屏幕名称不合法", kCloseInvalidInput, "invalid background screen name");
  } else if (auto lease = screens->Attach(ctx, serial, screen); !lease) {
    refuse(lease.error().message(), close_code::kInternalError, "could not start scrcpy");
  } else {
    // Must be set before Run starts the reader, so that it holds from the first message on.
    ws->SetReadLimit(kControlReadLimit);
    // The gate is dereferenced unchecked, which relies on this route being registered only with a
    // gate. The lease lives in this branch's scope and so outlasts the session.
    ControlSession(*ws, **lease, *input, serial, !screen.empty()).Run();
  }
  ws->CloseNow();
}

}  // namespace

// The result is never null, so a server without a hub must pass a null source to the registration
// instead of wrapping a null hub, or the handlers' check for a missing source would not notice.
std::shared_ptr<ScreenSource> HubScreenSource(std::shared_ptr<device::ScrcpyHub> hub) {
  return std::make_shared<HubSource>(std::move(hub));
}

std::shared_ptr<InputGate> SessionInputGate(std::shared_ptr<conversations::SessionManager> sessions) {
  return std::make_shared<SessionGate>(std::move(sessions));
}

void RegisterScreenSocketRoutes(httpserver::Router& router, std::shared_ptr<ScreenSource> screens,
                                std::shared_ptr<InputGate> input) {
  // The handlers copy the shared pointers, so source and gate live at least as long as the
  // registered routes.
  router.Handle("GET /api/devices/{serial}/video",
                [screens](Request& request, Response& response) { ServeVideo(screens, request, response); });
  if (!input) return;
  router.Handle("GET /api/devices/{serial}/control", [screens, input](Request& request, Response& response) {
    ServeControl(screens, input, request, response);
  });
}

}  // namespace tarvio::web
