#pragma once
// A bounded queue between producers that must never block and one consumer
// that waits. Always held by shared_ptr (Make).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/internal/base/context.h"

namespace tarvio::conversations {

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  static std::shared_ptr<Channel> Make(size_t capacity) { return std::shared_ptr<Channel>(new Channel(capacity)); }

  // False when the channel is full or closed: the item is dropped.
  // With a sink set, the item goes to the sink instead, and is dropped when
  // the sink refuses it.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (sink_) return sink_(std::move(item));
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }

  // The next item; nothing once the channel is closed and drained, or when
  // ctx ends first.
  std::optional<T> Pop(const base::Context& ctx) {
    std::vector<T> one = PopSome(ctx, 1);
    if (one.empty()) return std::nullopt;
    return std::move(one.front());
  }

  // Everything waiting, up to `max` items, after one wait for the first;
  // empty once the channel is closed and drained, or when ctx ends first.
  std::vector<T> PopSome(const base::Context& ctx, size_t max) {
    // The wake-up may still run after PopSome returned; it keeps the channel alive.
    auto self = this->shared_from_this();
    uint64_t hook = ctx.OnDone([self] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    std::vector<T> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
      while (!items_.empty() && !ctx.Done() && out.size() < max) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
    }
    ctx.RemoveOnDone(hook);
    return out;
  }

  // Hands every item to `sink` as it is pushed, those already waiting first,
  // so no consumer thread has to wake for each. The sink runs on the
  // producer's thread and must not block. An empty sink goes back to
  // queueing; once that returns, the old sink is not running and never
  // runs again.
  void ForwardTo(std::function<bool(T)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
    if (!sink_) return;
    for (T& item : items_) sink_(std::move(item));
    items_.clear();
  }

  // Waits until the channel is closed (true) or ctx ends (false). For a
  // forwarding channel, whose items never wait for a Pop.
  bool WaitClosed(const base::Context& ctx) {
    auto self = this->shared_from_this();
    uint64_t hook = ctx.OnDone([self] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    bool closed;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
      closed = closed_;
    }
    ctx.RemoveOnDone(hook);
    return closed;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<bool(T)> sink_;
};

}  // namespace tarvio::conversations
