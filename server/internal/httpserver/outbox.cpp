/*
 * Turns messages and ready-made bytes into queued chunks and writes them from the adding thread
 * with non-blocking, gathering sendmsg calls. AddMessage and AddBytes append and call FlushLocked,
 * which reports progress to ConsumeLocked and hands over to WaitWritableLocked when the socket is
 * full; that wait's handler flushes again on the strand. Errors end in FailLocked and an emptied,
 * draining queue in FinishDrainLocked, and both take after_drain_ out before posting it. Methods
 * named Locked need `mu_` held, and a failing flush returns with it released.
 */
#include "server/internal/httpserver/outbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace tarvio::httpserver::detail {

namespace {

// Chunks gathered into one write (each gives a header and a payload piece).
constexpr size_t kChunksPerWrite = 64;

}  // namespace

// Lengths up to 125 fit the second byte; 126 and 127 there announce a 16-bit or 64-bit big-endian
// length instead. A payload of 300 bytes (0x012c) gives 126, 0x01, 0x2c after the first byte.
std::string FrameHeader(bool text, uint64_t payload_size) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | (text ? 0x1 : 0x2)));  // FIN and the opcode
  if (payload_size < 126) {
    head.push_back(static_cast<char>(payload_size));
  } else if (payload_size <= 0xffff) {
    head.push_back(static_cast<char>(126));
    head.push_back(static_cast<char>(payload_size >> 8));
    head.push_back(static_cast<char>(payload_size & 0xff));
  } else {
    head.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((payload_size >> shift) & 0xff));
  }
  return head;
}

// `strand_` and `fd_` read the member, not the moved-from parameter, so `stream_` must stay
// declared before both.
Outbox::Outbox(beast::tcp_stream stream)
    : stream_(std::move(stream)), strand_(stream_.get_executor()), fd_(stream_.socket().native_handle()) {}

void Outbox::OnBroken(std::function<void()> broken) {
  std::lock_guard lock(mu_);
  broken_ = std::move(broken);
}

// `payload` must not be null. kQueued means accepted, not written: the flush below may fail and
// drop the message at once.
Outbox::Added Outbox::AddMessage(bool text, std::shared_ptr<const std::string> payload, size_t limit,
                                 uint64_t* ticket) {
  std::unique_lock lock(mu_);
  if (messages_ended_ || !AcceptingLocked()) return Added::kClosed;
  if (queued_messages_ >= limit) return Added::kFull;
  // The size is read here because the next line moves the payload away.
  std::string head = FrameHeader(text, payload->size());
  chunks_.push_back({std::move(head), std::move(payload), 0, true});
  ++queued_messages_;
  ++added_messages_;
  // Chunks leave in order, so message number 3 has gone out once `sent_messages_` reaches 3. The
  // ticket is stored before the flush, which may release the lock.
  if (ticket) *ticket = added_messages_;
  FlushLocked(lock);
  return Added::kQueued;
}

// These bytes skip `limit` and `messages_ended_` and are not counted as a message.
bool Outbox::AddBytes(std::string bytes) {
  std::unique_lock lock(mu_);
  if (!AcceptingLocked()) return false;
  chunks_.push_back({std::move(bytes), nullptr, 0, false});
  FlushLocked(lock);
  return true;
}

void Outbox::EndMessages() {
  std::lock_guard lock(mu_);
  messages_ended_ = true;
}

bool Outbox::AcceptingLocked() const { return !closed_ && !error_ && !draining_; }

void Outbox::FlushLocked(std::unique_lock<std::mutex>& lock) {
  // While a wait for writability is pending, new chunks just queue up behind the old ones; its
  // handler resumes the writing.
  while (!chunks_.empty() && !waiting_writable_ && !closed_ && !error_) {
    iovec pieces[2 * kChunksPerWrite];
    size_t count = 0;
    // A chunk needs up to two pieces, so the loop stops unless both still fit.
    for (auto it = chunks_.begin(); it != chunks_.end() && count + 2 <= std::size(pieces); ++it) {
      // With a 4-byte head, a 300-byte body and 100 bytes sent, the head is skipped and the body
      // resumes at 96. With 2 sent, the head's last 2 bytes go, then the whole body.
      size_t skip = it->sent;
      if (skip < it->head.size()) {
        pieces[count++] = {const_cast<char*>(it->head.data() + skip), it->head.size() - skip};
        skip = 0;
      } else {
        skip -= it->head.size();
      }
      if (it->body && skip < it->body->size()) {
        pieces[count++] = {const_cast<char*>(it->body->data() + skip), it->body->size() - skip};
      }
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    // The call must not block, as `mu_` is held, and a peer that has gone must give an error, not
    // SIGPIPE. When the gathered chunks are all empty there is nothing to send, and consuming 0
    // bytes still removes them.
    ssize_t sent = count == 0 ? 0 : ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WaitWritableLocked();
      return FailLocked(lock, boost::system::error_code(errno, boost::system::system_category()));
    }
    ConsumeLocked(static_cast<size_t>(sent));
  }
  if (chunks_.empty() && draining_) FinishDrainLocked();
}

// If 15 bytes went out and the chunks have 10 and 20 left, the first is popped and the second
// advances by 5. A message counts as sent when its last byte is taken by the socket, not when the
// peer has it.
void Outbox::ConsumeLocked(size_t bytes) {
  bool message_left = false;
  while (!chunks_.empty()) {
    Chunk& front = chunks_.front();
    size_t size = front.head.size() + (front.body ? front.body->size() : 0);
    size_t rest = size - front.sent;
    if (bytes < rest) {
      front.sent += bytes;
      break;
    }
    bytes -= rest;
    if (front.message) {
      --queued_messages_;
      ++sent_messages_;
      message_left = true;
    }
    chunks_.pop_front();
  }
  if (message_left) changed_.notify_all();
}

void Outbox::WaitWritableLocked() {
  // Set before the post, so no other thread writes or starts a second wait in the meantime.
  waiting_writable_ = true;
  net::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      // Close may have run on the strand before this step; it cannot run between this check and
      // the wait, as both are on the strand.
      if (self->closed_) return;
    }
    self->stream_.socket().async_wait(tcp::socket::wait_write, [self](boost::system::error_code ec) {
      std::unique_lock lock(self->mu_);
      self->waiting_writable_ = false;
      if (self->closed_) return;
      if (ec) return self->FailLocked(lock, ec);
      self->FlushLocked(lock);
    });
  });
}

// Releases the lock, so callers return right after it. Dropped messages do not raise
// `sent_messages_`, which lets a waiter tell them from sent ones.
void Outbox::FailLocked(std::unique_lock<std::mutex>& lock, boost::system::error_code ec) {
  error_ = ec;
  chunks_.clear();
  queued_messages_ = 0;
  changed_.notify_all();
  // Off this thread: the writer may hold its own locks, and those waiting
  // on the connection may take them.
  auto broken = broken_;
  auto then = std::exchange(after_drain_, nullptr);
  lock.unlock();
  // The order matters: `then` starts while the socket is still open, and Close follows.
  net::post(strand_, [self = shared_from_this(), broken, then] {
    if (broken) broken();
    if (then) then();
    self->Close();
  });
}

// Ends writing but leaves the socket open for the continuation; Close shuts it later.
void Outbox::FinishDrainLocked() {
  closed_ = true;
  changed_.notify_all();
  if (auto then = std::exchange(after_drain_, nullptr)) net::post(strand_, std::move(then));
}

void Outbox::CloseAfterDrain(std::function<void()> then) {
  std::unique_lock lock(mu_);
  // No flush will pick up `after_drain_` any more in this state, so `then` is posted directly.
  if (closed_ || error_) {
    lock.unlock();
    net::post(strand_, std::move(then));
    return;
  }
  draining_ = true;
  after_drain_ = std::move(then);
  if (chunks_.empty()) FinishDrainLocked();
}

void Outbox::DropAfter(std::chrono::steady_clock::duration limit) {
  drop_timer_ = std::make_shared<net::steady_timer>(strand_, limit);
  // The handler's reference keeps the Outbox alive until the timer fires or Close cancels it.
  drop_timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;  // Close came first
    std::unique_lock lock(self->mu_);
    // Still draining: what is left never goes, and the teardown waiting for
    // the drain starts on a socket about to close.
    if (!self->closed_ && !self->error_) return self->FailLocked(lock, net::error::timed_out);
    lock.unlock();
    self->Close();  // drained: the teardown waits for a peer that keeps its end open
  });
}

// Can run again after an earlier call, for instance from both FailLocked and the timer.
void Outbox::Close() {
  if (drop_timer_) drop_timer_->cancel();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    chunks_.clear();
    queued_messages_ = 0;
    changed_.notify_all();
  }
  boost::system::error_code ec;
  stream_.socket().close(ec);
}

size_t Outbox::queued_messages() const {
  std::lock_guard lock(mu_);
  return queued_messages_;
}

std::optional<boost::system::error_code> Outbox::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

// `done` is evaluated with `mu_` held, so it must work from its arguments and not call back into
// the Outbox. Close and FailLocked set the queued count to 0, so a condition such as queued == 0
// also holds after them.
bool Outbox::Wait(const Condition& done, const std::vector<base::ContextPtr>& contexts,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::pair<const base::ContextPtr*, uint64_t>> hooks;
  for (const auto& ctx : contexts) {
    if (!ctx) continue;
    hooks.emplace_back(&ctx, ctx->OnDone([self = shared_from_this()] {
      // Taking the lock keeps the wakeup from falling between a waiter's check and its sleep. For
      // the same reason the hooks are added before Wait locks `mu_` and removed after it unlocks.
      std::lock_guard lock(self->mu_);
      self->changed_.notify_all();
    }));
  }
  auto ended = [&] {
    if (closed_ || error_) return true;
    for (const auto& ctx : contexts) {
      if (ctx && ctx->Done()) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  auto settled = [&] { return done(queued_messages_, sent_messages_) || ended(); };
  if (deadline) {
    changed_.wait_until(lock, *deadline, settled);
  } else {
    changed_.wait(lock, settled);
  }
  bool held = done(queued_messages_, sent_messages_);
  lock.unlock();
  for (auto [ctx, hook] : hooks) (*ctx)->RemoveOnDone(hook);
  return held;
}

// Goes through Outbox::Close so that `closed_` is set before the descriptor is released.
void beast_close_socket(OutboxLayer& layer) { layer.outbox().Close(); }

}  // namespace tarvio::httpserver::detail
