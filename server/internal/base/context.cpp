/*
 * Ends a context together with its descendants, passing the cause down, and lets threads wait for
 * that end. Cancellation travels through done callbacks: a child registers one with its parent,
 * and a signal wait registers one to be woken. Deadlines are clock timers that end in the same
 * Cancel.
 */
#include "server/internal/base/context.h"

namespace tarvio::base {

Error CancelledError() { return Error(ErrorKind::kCancelled, "context canceled", "context_canceled"); }
Error DeadlineExceededError() {
  return Error(ErrorKind::kDeadlineExceeded, "context deadline exceeded", "context_deadline_exceeded");
}

Context::Context(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

ContextPtr Context::Background(std::shared_ptr<Clock> clock) {
  return ContextPtr(new Context(std::move(clock)));
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr child(new Context(parent->clock_));
  child->parent_ = parent;
  child->deadline_ = parent->deadline_;
  std::weak_ptr<Context> weak = child;
  // Weak, so the parent's hook table does not keep a dropped child alive. parent_raw is used only
  // while the child exists, and the child's parent_ keeps the parent alive.
  child->parent_hook_ = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto c = weak.lock()) c->Cancel(parent_raw->Err().value_or(CancelledError()));
  });
  return child;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  ContextPtr child = WithCancel(parent);
  // The parent ends no later than this deadline and takes the child along, so a second timer is
  // not needed.
  if (child->deadline_ && *child->deadline_ <= deadline) return child;
  child->deadline_ = deadline;
  std::weak_ptr<Context> weak = child;
  child->deadline_timer_ = child->clock_->Schedule(deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceededError());
  });
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, parent->clock_->Now() + timeout);
}

Context::~Context() {
  if (deadline_timer_) clock_->Cancel(deadline_timer_);
  if (parent_ && parent_hook_) parent_->RemoveOnDone(parent_hook_);
}

void Context::Cancel() { Cancel(CancelledError()); }

void Context::Cancel(Error cause) {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    err_ = std::move(cause);
    done_ = true;
    hooks.swap(hooks_);
    done_cv_.notify_all();
  }
  // Run without mu_, because a child's hook calls Err() on this context, which locks it again.
  for (auto& [id, fn] : hooks) fn();
}

bool Context::Done() const { return done_.load(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that Cancel holds while it swaps the table, so fn is either stored in
    // time or run below, never lost.
    if (!done_) {
      uint64_t id = next_hook_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// Does not wait for a hook that Cancel has already taken out. Id 0, given when fn ran at once,
// matches nothing.
void Context::RemoveOnDone(uint64_t id) const {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

bool Context::Sleep(Duration d) const { return clock_->Sleep(*this, d); }

void Context::Wait() const {
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return done_.load(); });
}

Status CheckContext(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

void Signal::Raise() {
  std::lock_guard lock(state_->mu);
  state_->raised = true;
  state_->cv.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

Status Signal::Wait(const Context& ctx) const {
  auto state = state_;
  uint64_t hook = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool raised;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->raised || ctx.Done(); });
    raised = state->raised;
  }
  ctx.RemoveOnDone(hook);
  // A raise wins even when the context has ended too.
  if (raised) return Ok();
  return CheckContext(ctx);
}

}  // namespace tarvio::base
