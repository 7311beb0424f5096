/*
 * Runs WebSocket connections on top of Beast. Reads and the opening and closing handshakes go
 * through the Beast stream on a strand, while outgoing messages are added from the calling thread
 * to an Outbox that lies beneath that stream. AcceptWebSocket takes the connection over from the
 * HTTP server and puts it in an Impl, which callbacks share so that it can outlive the WebSocket
 * object. A failed read or write, a close and a drop all end by closing the outbox and cancelling
 * ctx, which is how holders of context() learn that the socket is gone.
 */
#include "server/internal/httpserver/websocket.h"

#include <limits>
#include <mutex>
#include <optional>

#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/internal/base/text.h"
#include "server/internal/httpserver/internal_io.h"
#include "server/internal/httpserver/outbox.h"

namespace tarvio::httpserver {

namespace websocket = boost::beast::websocket;

namespace {

// The gaps are deliberate: 1005 and 1006, for instance, only report a close locally and must not
// appear in a frame.
bool SendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A sender waiting for room wakes once the queue is down to this, not at
// every message that leaves: one wake-up lets a batch in.
constexpr size_t kSendRoomMark = kSendQueueLimit / 2;

// Every cause gets the same kErrWebSocketClosed mark; only the message text differs.
base::Error ClosedError(const boost::system::error_code& ec) {
  return base::Error(base::ErrorKind::kOther, "websocket: " + ec.message(), std::string(kErrWebSocketClosed));
}

}  // namespace

// State shared by the WebSocket and its pending callbacks. It must be created through make_shared,
// since its methods take shared or weak pointers to themselves.
struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(Strand s, beast::tcp_stream stream)
      : strand(std::move(s)), outbox(std::make_shared<detail::Outbox>(std::move(stream))), ws(outbox) {}

  // A write that failed ends the socket, as a failed read does.
  void EndWhenAWriteFails() {
    // The outbox belongs to this Impl, so a strong pointer in its callback would keep both alive
    // forever. The callback calls DropOnStrand directly and therefore has to run on the strand.
    outbox->OnBroken([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->DropOnStrand();
        self->ctx->Cancel();
      }
    });
  }

  Strand strand;
  // Must stay declared before ws, which is constructed from it; members are initialised in the
  // order of declaration.
  std::shared_ptr<detail::Outbox> outbox;
  websocket::stream<detail::OutboxLayer> ws;
  beast::flat_buffer buffer;
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  // Set once by CloseRead and never cleared. From then on Read refuses, because the stream allows
  // one read at a time.
  std::atomic<bool> background_reading{false};

  // Strand only.
  bool closing = false;
  bool dropped = false;

  // Guards the two fields below, which are written on the strand and read from any thread.
  mutable std::mutex mu;
  std::optional<int> peer_code;
  std::string peer_reason;

  // True once nothing Send queued is left (sent, or the socket ended);
  // false when that took longer than `limit`.
  bool WaitSent(std::chrono::milliseconds limit) {
    return outbox->Wait([](size_t queued, uint64_t) { return queued == 0; }, {},
                        std::chrono::steady_clock::now() + limit);
  }

  void NotePeerClose() {  // strand
    const auto& reason = ws.reason();
    // No code means that no close frame came, as when the connection just broke. The peer's code
    // then stays unset.
    if (reason.code == websocket::close_code::none) return;
    std::lock_guard lock(mu);
    peer_code = static_cast<int>(reason.code);
    peer_reason = std::string(reason.reason.data(), reason.reason.size());
  }

  // May be called repeatedly; only the first call closes the outbox.
  void DropOnStrand() {
    if (dropped) return;
    dropped = true;
    outbox->Close();
  }

  // Can be called from any thread: the flags belong to the strand, so that part is posted, with
  // self keeping the Impl alive until it runs. ctx is cancelled at once, possibly before the
  // outbox closes.
  void Drop() {
    auto self = shared_from_this();
    net::post(strand, [self] { self->DropOnStrand(); });
    ctx->Cancel();
  }

  // Starts the closing handshake at most once; a later caller gets already_started, which Close
  // counts as success. By the time done runs, the socket has been dropped and ctx cancelled.
  void StartClose(websocket::close_reason reason, std::function<void(boost::system::error_code)> done) {  // strand
    if (closing || dropped) return done(net::error::already_started);
    closing = true;
    // Comes before async_close because the protocol allows no data message after a close frame.
    outbox->EndMessages();
    auto self = shared_from_this();
    ws.async_close(reason, [self, done](boost::system::error_code ec) {
      self->NotePeerClose();
      self->DropOnStrand();
      self->ctx->Cancel();
      done(ec);
    });
  }

  // One read is enough to watch the socket. Beast handles pings, pongs and the close frame inside
  // async_read, so it completes only on an error or on a data message, which is not expected here
  // and closes the socket.
  void BackgroundRead() {  // strand
    auto self = shared_from_this();
    buffer.clear();
    ws.async_read(buffer, [self](boost::system::error_code ec, size_t) {
      if (ec) {
        self->NotePeerClose();
        self->DropOnStrand();
        self->ctx->Cancel();
        return;
      }
      self->StartClose(websocket::close_reason(static_cast<websocket::close_code>(close_code::kPolicyViolation), "unexpected data message"),
                       [](boost::system::error_code) {});
    });
  }
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction does not wait for a closing handshake; a caller that wants one calls Close first.
WebSocket::~WebSocket() { CloseNow(); }

const base::ContextPtr& WebSocket::context() const { return impl_->ctx; }

void WebSocket::SetReadLimit(uint64_t bytes) {
  // The stream is not thread-safe, so even this setting is changed on the strand.
  auto impl = impl_;
  RunOn(impl->strand, [impl, bytes] { impl->ws.read_message_max(bytes); });
}

base::Result<Message> WebSocket::Read(const base::ContextPtr& ctx) {
  if (impl_->background_reading) {
    return base::Fail(base::ErrorKind::kOther, "websocket: the socket is read in the background");
  }
  auto impl = impl_;
  // Shared with the completion handler, so the handler has a valid place to write whenever it
  // runs.
  auto message = std::make_shared<Message>();
  auto c = Await(
      impl->strand,
      [impl, message](auto done) {
        // The socket may have been dropped before this step got its turn on the strand.
        if (impl->dropped) return done(net::error::not_connected, 0);
        impl->buffer.clear();
        impl->ws.async_read(impl->buffer, [impl, message, done](boost::system::error_code ec, size_t n) {
          if (ec) {
            impl->NotePeerClose();
            impl->DropOnStrand();
          } else {
            message->type = impl->ws.got_text() ? MessageType::kText : MessageType::kBinary;
            message->data = beast::buffers_to_string(impl->buffer.data());
            impl->buffer.clear();
          }
          done(ec, n);
        });
      },
      ctx, [impl] { impl->DropOnStrand(); });
  // No failed read can be retried: the stream is dropped, and ctx is cancelled here so that other
  // users of the socket stop too.
  if (c.ec) {
    impl->ctx->Cancel();
    return base::Fail(ClosedError(c.ec));
  }
  return std::move(*message);
}

// A binary message or invalid JSON closes the socket as well as returning an error. The result of
// that Close is ignored in favour of the error that caused it, and the call may first wait for
// queued messages to leave.
base::Result<base::Json> WebSocket::ReadJson(const base::ContextPtr& ctx) {
  auto message = Read(ctx);
  if (!message) return base::Fail(message.error());
  if (message->type != MessageType::kText) {
    (void)Close(close_code::kUnsupportedData, "expected text message");
    return base::Fail(base::ErrorKind::kInvalidInput, "websocket: expected a text message");
  }
  auto value = base::ParseJson(message->data);
  if (!value) {
    (void)Close(close_code::kInvalidPayload, "failed to unmarshal JSON");
    return base::Fail(base::Error::Wrap(value.error(), base::ErrorKind::kInvalidInput,
                                        "failed to unmarshal JSON: " + value.error().message()));
  }
  return value;
}

base::Result<base::Json> WebSocket::ReadJsonObject(const base::ContextPtr& ctx) {
  auto value = ReadJson(ctx);
  // null passes along with objects, so callers must be ready for it. An error from ReadJson falls
  // through unchanged, its socket already closed.
  if (value && !value->is_object() && !value->is_null()) {
    (void)Close(close_code::kInvalidPayload, "failed to unmarshal JSON");
    return base::Fail(base::ErrorKind::kInvalidInput, "failed to unmarshal JSON: not an object");
  }
  return value;
}

base::ContextPtr WebSocket::CloseRead() {
  // The exchange lets only the first call start a reader; later calls just return the same
  // context.
  if (!impl_->background_reading.exchange(true)) {
    auto impl = impl_;
    net::post(impl->strand, [impl] {
      if (impl->dropped) return impl->ctx->Cancel();
      impl->BackgroundRead();
    });
  }
  return impl_->ctx;
}

// Returns once the message has left the queue, unlike Send, which returns once it is queued. The
// ticket marks this message's place: the wait ends when the count of messages gone reaches it.
base::Status WebSocket::Write(const base::ContextPtr& ctx, MessageType type, std::string_view data) {
  auto impl = impl_;
  auto& outbox = *impl->outbox;
  uint64_t ticket = 0;
  // The text is copied into a shared string because the queue may hold it after a caller has given
  // up. The maximum as limit means the queue's length is no reason to refuse.
  auto added = outbox.AddMessage(type == MessageType::kText, std::make_shared<const std::string>(data),
                                 std::numeric_limits<size_t>::max(), &ticket);
  auto failed = [&] {
    impl->ctx->Cancel();
    // The outbox's own error is preferred; this cause fills in when it has none.
    auto cause = ctx && ctx->Done() ? net::error::operation_aborted : net::error::not_connected;
    return base::Fail(ClosedError(outbox.error().value_or(cause)));
  };
  if (added != detail::Outbox::Added::kQueued) return failed();
  if (outbox.Wait([ticket](size_t, uint64_t gone) { return gone >= ticket; }, {ctx})) return base::Ok();
  // A caller that stops waiting ends the socket, as one whose message could
  // not go: what had not left by then never does.
  if (ctx && ctx->Done()) impl->Drop();
  return failed();
}

// Waits only when the queue is full, and then until it is half empty: with a limit of 100, a
// blocked sender goes on at 50. The limit is a point to wait at and not a hard cap, since several
// senders woken together may each add a message.
base::Status WebSocket::Send(const base::ContextPtr& ctx, MessageType type, std::shared_ptr<const std::string> data) {
  auto impl = impl_;
  auto& outbox = *impl->outbox;
  if (outbox.queued_messages() >= kSendQueueLimit) {
    // The slow path: a peer behind by a full queue. Either end wakes us.
    outbox.Wait([](size_t queued, uint64_t) { return queued <= kSendRoomMark; }, {impl->ctx, ctx});
  }
  // The wait above can end for several reasons and its result is not used, so each one is checked
  // again. A caller whose ctx ended gets its error without harming the socket, as nothing was
  // queued.
  if (auto error = outbox.error()) return base::Fail(ClosedError(*error));
  if (impl->ctx->Done()) return base::Fail(ClosedError(net::error::not_connected));
  if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
  if (outbox.AddMessage(type == MessageType::kText, std::move(data), std::numeric_limits<size_t>::max()) !=
      detail::Outbox::Added::kQueued) {
    return base::Fail(ClosedError(outbox.error().value_or(net::error::not_connected)));
  }
  return base::Ok();
}

// Never waits for room. False means the message was not queued, either because the socket has
// ended or because the outbox did not take it under this limit.
bool WebSocket::Offer(MessageType type, std::shared_ptr<const std::string> data, size_t limit) {
  if (impl_->ctx->Done()) return false;
  return impl_->outbox->AddMessage(type == MessageType::kText, std::move(data), limit) ==
         detail::Outbox::Added::kQueued;
}

// The newline is part of the message; JSON parsers skip it as whitespace.
base::Status WebSocket::WriteJson(const base::ContextPtr& ctx, const base::Json& value) {
  return WriteText(ctx, base::DumpJson(value) + "\n");
}

base::Status WebSocket::WriteJson(const base::ContextPtr& ctx, const base::OrderedJson& value) {
  return WriteText(ctx, base::DumpJson(value) + "\n");
}

base::Status WebSocket::Close(int code, std::string_view reason) {
  std::optional<base::Error> refused;
  // A control frame holds at most 125 bytes and the code takes 2 of them, which leaves 123 for the
  // reason.
  if (reason.size() > 123) {
    refused = base::Error(base::ErrorKind::kInvalidInput,
                          fmt::format("websocket: close reason is {} bytes, at most 123 can be sent", reason.size()));
  } else if (!SendableCloseCode(code)) {
    refused = base::Error(base::ErrorKind::kInvalidInput, fmt::format("websocket: invalid close code {}", code));
  }
  // A bad code or reason does not keep the socket open: it closes with this internal error code,
  // and the caller gets the refusal afterwards.
  websocket::close_reason cr(static_cast<std::uint16_t>(close_code::kInternalError));
  if (!refused) cr = websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
  auto impl = impl_;
  // The close frame follows what Send queued; a peer that takes no more is
  // dropped instead.
  if (!impl->WaitSent(std::chrono::seconds(5))) {
    impl->Drop();
    return base::Fail(base::ErrorKind::kOther, "websocket: queued messages did not go out before the close");
  }
  auto c = Await(impl->strand, [impl, cr](auto done) {
    impl->StartClose(cr, [done](boost::system::error_code ec) { done(ec, 0); });
  });
  // Needed even after a handshake that failed or was already under way, and harmless if the socket
  // is dropped already.
  impl->Drop();
  if (refused) return base::Fail(*refused);
  // Both exceptions mean the socket is closed or closing, which is what the caller wanted.
  if (c.ec && c.ec != websocket::error::closed && c.ec != net::error::already_started) {
    return base::Fail(ClosedError(c.ec));
  }
  return base::Ok();
}

void WebSocket::CloseNow() {
  if (impl_) impl_->Drop();
}

// Stays empty until a close frame from the peer has been noted.
std::optional<int> WebSocket::peer_close_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peer_code;
}

std::string WebSocket::peer_close_reason() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peer_reason;
}

// Compares the host and port of Origin with the request's host. A request without the header
// passes, since clients other than browsers usually send none.
bool SameOrigin(const Request& request) {
  if (!request.headers().Has("Origin")) return true;
  std::string origin = request.Header("Origin");
  auto scheme = origin.find("://");
  // Browsers send the word "null" for an opaque origin; it has no "://" and is refused.
  if (scheme == std::string::npos) return false;
  std::string authority = origin.substr(scheme + 3);
  if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && base::EqualFold(authority, request.host());
}

base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(Request& request, Response& response,
                                                         const AcceptOptions& options) {
  // Checked before the takeover, while a refusal can still go out as an ordinary HTTP reply.
  if (options.check_origin && !SameOrigin(request)) {
    WriteText(response, 403,
              fmt::format("websocket: request origin {} is not the host {}", request.Header("Origin"), request.host()));
    return base::Fail(base::ErrorKind::kPermissionDenied, "websocket: request origin is not the host");
  }
  auto* transport = request.transport();
  // A response that has begun rules out the takeover, since its bytes would mix with the
  // handshake.
  auto taken = transport && !response.committed() ? transport->Hijack() : nullptr;
  if (!taken) {
    WriteText(response, 500, "websocket: this connection cannot be taken over");
    return base::Fail(base::ErrorKind::kOther, "websocket: this connection cannot be taken over");
  }
  response.MarkHijacked();
  auto impl = std::make_shared<WebSocket::Impl>(taken->strand, std::move(taken->stream));
  impl->EndWhenAWriteFails();
  auto limit = options.read_limit;
  // Points into taken, a local of this function, so Await must not return before async_accept has
  // finished with the request.
  auto* upgrade = &taken->request;
  auto c = Await(impl->strand, [impl, limit, upgrade](auto done) {
    websocket::stream_base::timeout timeouts{};
    // In Beast this limit also covers the closing handshake. With no idle timeout and no pings, a
    // silent peer stays connected.
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    impl->ws.set_option(timeouts);
    impl->ws.read_message_max(limit);
    impl->ws.auto_fragment(false);
    impl->ws.async_accept(*upgrade, [done](boost::system::error_code ec) { done(ec, 0); });
  });
  if (c.ec) {
    impl->Drop();
    return base::Fail(base::ErrorKind::kInvalidInput, "websocket: handshake failed: " + c.ec.message());
  }
  return std::make_unique<WebSocket>(impl);
}

}  // namespace tarvio::httpserver
