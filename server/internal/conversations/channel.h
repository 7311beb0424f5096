#pragma once
// A bounded queue between producers that must never block and one consumer
// that waits. Always held by shared_ptr (Make).

#include <condition_variable>
#include <deque>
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
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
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
};

}  // namespace tarvio::conversations
