#pragma once
// Go-style contexts: cancellation with a cause, deadlines, a parent chain and
// done callbacks. Everything that waits or blocks takes a Context.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"

namespace tarvio::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

Error CancelledError();         // "context canceled"
Error DeadlineExceededError();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context that is never done by itself.
  static ContextPtr Background(std::shared_ptr<Clock> clock = RealClock());
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  void Cancel(Error cause);

  bool Done() const;
  // The cause once done, nothing before.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_ptr() const { return clock_; }

  // Runs fn once when the context is done (at once when it already is).
  // fn runs on the cancelling thread and must be quick.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Waits d on the context's clock; false (with Err set) when done first.
  bool Sleep(Duration d) const;
  // Blocks until done.
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<Clock> clock);

  std::shared_ptr<Clock> clock_;
  ContextPtr parent_;
  uint64_t parent_hook_ = 0;
  uint64_t deadline_timer_ = 0;
  std::optional<TimePoint> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  std::atomic<bool> done_{false};
  std::optional<Error> err_;
  mutable uint64_t next_hook_ = 1;
  mutable std::map<uint64_t, std::function<void()>> hooks_;
};

// Status form of a finished context: Ok while running, its cause once done.
Status CheckContext(const Context& ctx);

// A one-shot signal.
class Signal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised or ctx is done; Ok when raised.
  Status Wait(const Context& ctx) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
  };
  // Shared so a done-callback still running after Wait returned stays valid.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvio::base
