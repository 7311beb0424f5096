#pragma once
// Inside the package only: the sending side of a WebSocket connection.
//
// An Outbox holds the connection's socket and the bytes waiting to go out on
// it. Whichever thread adds bytes writes them to the socket at once while the
// socket takes them, without a hop to the I/O threads; only once the socket
// is full does the strand finish the writing when it drains. Messages are
// framed here, their payloads shared, not copied. Beast's own frames (the
// handshake answer, pongs, the close frame) come in through OutboxLayer, the
// websocket stream's next layer, and keep their place in the same queue.
//
// Lock order: `mu_` is the only lock; no callback runs while it is held. The
// socket is written only under `mu_` and only while `closed_` is false, and
// it is closed only after `closed_` was set: a write never meets a closed
// (or reused) descriptor.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/internal/base/context.h"
#include "server/internal/httpserver/internal_io.h"

namespace tarvio::httpserver::detail {

// The header of an unmasked, unfragmented frame (a server's frame).
std::string FrameHeader(bool text, uint64_t payload_size);

// How long the end of a close may take: the close frame going out and the
// peer ending its connection. Nothing else times it once the peer's close
// frame has come.
inline constexpr std::chrono::seconds kTeardownLimit{5};

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(beast::tcp_stream stream);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // For reads, on the strand.
  beast::tcp_stream& stream() { return stream_; }

  // Runs (off the lock) when a write failed: the connection is broken.
  void OnBroken(std::function<void()> broken);

  enum class Added { kQueued, kFull, kClosed };
  // A data message, unless `limit` messages are queued or messages ended.
  // The returned ticket, with kQueued, is the message's number for Sent.
  Added AddMessage(bool text, std::shared_ptr<const std::string> payload, size_t limit, uint64_t* ticket = nullptr);
  // Bytes framed elsewhere (Beast's); false once the socket is closed.
  bool AddBytes(std::string bytes);

  // No more data messages: a close has begun. Beast's frames still go.
  void EndMessages();
  // No more writes at all, and the socket is closed. On the strand.
  void Close();
  // After everything queued has gone out (or the socket ended): `then`
  // runs, and nothing can be written afterwards.
  void CloseAfterDrain(std::function<void()> then);
  // Ends the connection as broken unless Close came within `limit`. On the
  // strand.
  void DropAfter(std::chrono::steady_clock::duration limit);

  size_t queued_messages() const;
  // The first write error, once there was one.
  std::optional<boost::system::error_code> error() const;

  // Waits until `done` holds, one of `contexts` or the connection ends, or the
  // deadline passes; true when `done` held. `done` sees the queued message
  // count and the number of messages that have gone out.
  using Condition = std::function<bool(size_t queued, uint64_t sent)>;
  bool Wait(const Condition& done, const std::vector<base::ContextPtr>& contexts,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  struct Chunk {
    std::string head;                          // a frame header, or Beast's bytes whole
    std::shared_ptr<const std::string> body;  // a message's payload
    size_t sent = 0;                           // of head and body together
    bool message = false;
  };

  bool AcceptingLocked() const;
  void FlushLocked(std::unique_lock<std::mutex>& lock);
  void ConsumeLocked(size_t bytes);
  void WaitWritableLocked();
  void FailLocked(std::unique_lock<std::mutex>& lock, boost::system::error_code ec);
  void FinishDrainLocked();

  beast::tcp_stream stream_;
  const beast::tcp_stream::executor_type strand_;  // the stream's
  const int fd_;  // written without the socket object: its number stays ours until Close
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Chunk> chunks_;
  size_t queued_messages_ = 0;
  uint64_t added_messages_ = 0;
  uint64_t sent_messages_ = 0;
  bool messages_ended_ = false;
  bool draining_ = false;  // a close waits for the queue to empty
  bool closed_ = false;     // nothing more is written
  bool waiting_writable_ = false;
  std::optional<boost::system::error_code> error_;
  std::function<void()> broken_;
  std::function<void()> after_drain_;
  std::shared_ptr<net::steady_timer> drop_timer_;  // strand only
};

// The websocket stream's next layer: reads go to the socket, writes into
// the Outbox (they complete once queued; the Outbox keeps their order).
class OutboxLayer {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit OutboxLayer(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

  Outbox& outbox() { return *outbox_; }
  executor_type get_executor() { return outbox_->stream().get_executor(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return outbox_->stream().async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(boost::system::error_code, size_t)>(
        [outbox = outbox_](auto done, const ConstBuffers& bytes) {
          std::string copy(net::buffer_size(bytes), '\0');
          net::buffer_copy(net::buffer(copy), bytes);
          size_t n = copy.size();
          boost::system::error_code ec;
          if (!outbox->AddBytes(std::move(copy))) ec = net::error::not_connected;
          auto ex = net::get_associated_executor(done, outbox->stream().get_executor());
          net::post(ex, beast::bind_front_handler(std::move(done), ec, ec ? 0 : n));
        },
        handler, buffers);
  }

 private:
  std::shared_ptr<Outbox> outbox_;
};

// Beast's customization points, found by argument lookup.
void beast_close_socket(OutboxLayer& layer);

template <class Handler>
void async_teardown(beast::role_type role, OutboxLayer& layer, Handler&& handler) {
  // The close frame is only queued when Beast hears it was written: the
  // socket's send side may end only once it has gone out.
  auto& outbox = layer.outbox();
  outbox.DropAfter(kTeardownLimit);
  auto state = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  // `then` runs on the strand.
  outbox.CloseAfterDrain([role, state, self = outbox.shared_from_this()] {
    beast::websocket::async_teardown(role, self->stream().socket(), std::move(*state));
  });
}

}  // namespace tarvio::httpserver::detail
