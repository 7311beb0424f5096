#pragma once
// WebSockets on a route. Accept checks the origin, then the socket offers one
// reader and one writer: Read (or CloseRead) on one thread, Write and Close
// on another, never two readers or two writers at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::httpserver {

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// Close codes used by the routes.
namespace close_code {
inline constexpr int kNormal = 1000;
inline constexpr int kUnsupportedData = 1003;
inline constexpr int kInvalidPayload = 1007;
inline constexpr int kPolicyViolation = 1008;
inline constexpr int kMessageTooBig = 1009;
inline constexpr int kInternalError = 1011;
}  // namespace close_code

// Queued messages a socket holds before Send waits for room: a peer that
// reads slowly holds up its own sender, never the I/O threads or memory.
inline constexpr size_t kSendQueueLimit = 64;

// The sentinel code of a read or write on a closed socket.
inline constexpr std::string_view kErrWebSocketClosed = "websocket_closed";

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  // Drops the connection if it is still open.
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Ends when the connection ends (closed by either side or broken).
  const base::ContextPtr& context() const;

  // Messages longer than this close the socket with 1009 (default 32768).
  void SetReadLimit(uint64_t bytes);

  // The next data message; control frames are answered on the way. When ctx
  // ends first the connection is dropped.
  base::Result<Message> Read(const base::ContextPtr& ctx);
  // The next message as JSON: a binary message closes with 1003, text that
  // is not JSON with 1007 "failed to unmarshal JSON".
  base::Result<base::Json> ReadJson(const base::ContextPtr& ctx);
  // As ReadJson, but only an object or null is accepted; anything else
  // closes with 1007 "failed to unmarshal JSON".
  base::Result<base::Json> ReadJsonObject(const base::ContextPtr& ctx);

  // For sockets the client has nothing to send on: reads in the background,
  // answers control frames and closes with 1008 "unexpected data message"
  // when a data message comes. Returns context(). Read must not be used
  // afterwards.
  base::ContextPtr CloseRead();

  // Queues one message and waits until it has gone out (or ctx ends, which
  // drops the connection: the message may be half out).
  base::Status Write(const base::ContextPtr& ctx, MessageType type, std::string_view data);
  base::Status WriteText(const base::ContextPtr& ctx, std::string_view data) {
    return Write(ctx, MessageType::kText, data);
  }
  base::Status WriteBinary(const base::ContextPtr& ctx, std::string_view data) {
    return Write(ctx, MessageType::kBinary, data);
  }
  // Queues one message and returns without waiting for it to go out:
  // queued messages leave in order, the bytes shared, not copied, written by
  // the calling thread while the socket takes them and by the I/O threads
  // once it is full. Waits only while kSendQueueLimit messages are queued, until half
  // of them have gone or ctx or the socket ends. A socket uses Send or Write, not
  // both. The error of a write that failed comes with the next Send.
  base::Status Send(const base::ContextPtr& ctx, MessageType type, std::shared_ptr<const std::string> data);
  // As Send, but never waits: false, and the message dropped, when `limit`
  // messages are already queued or the socket has ended. For producers that
  // must not block; a socket uses one of Send and Offer.
  bool Offer(MessageType type, std::shared_ptr<const std::string> data, size_t limit);
  // One text message: the compact JSON and a newline.
  base::Status WriteJson(const base::ContextPtr& ctx, const base::Json& value);
  base::Status WriteJson(const base::ContextPtr& ctx, const base::OrderedJson& value);

  // The close handshake (after what Send queued has gone out; waits up to
  // 5 s for the peer), then the connection
  // is dropped. A reason over 123 bytes or an invalid code cannot be sent:
  // the socket closes with 1011 and no reason, and an error is returned.
  base::Status Close(int code, std::string_view reason);
  // Drops the connection without a handshake.
  void CloseNow();

  // The close code and reason the peer sent, once known.
  std::optional<int> peer_close_code() const;
  std::string peer_close_reason() const;

 private:
  std::shared_ptr<Impl> impl_;
};

struct AcceptOptions {
  // Reject a present Origin unless it names the request's host and port
  // (letter case ignored).
  bool check_origin = true;
  uint64_t read_limit = 32768;
};

// Completes the handshake on the request's connection. On failure the answer
// (403 for a foreign origin, the handshake's own error otherwise) has been
// written and the handler should return.
base::Result<std::unique_ptr<WebSocket>> AcceptWebSocket(Request& request, Response& response,
                                                         const AcceptOptions& options = {});

// The origin check alone: true when Origin is absent or names the Host.
bool SameOrigin(const Request& request);

}  // namespace tarvio::httpserver
