/*
 * Runs callbacks at given times and lets callers sleep until a time passes or a context ends. The
 * real clock keeps its timers in a table ordered by time, which one background thread drains; the
 * manual clock has no thread and runs due timers on whichever thread moves it forward. Both
 * release their mutex before a callback runs, so a callback may use the clock again.
 */
#include "server/internal/base/clock.h"

#include <thread>
#include <vector>

#include "server/internal/base/context.h"

namespace tarvio::base {
namespace {

using TimerTable = std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>>;

// The table is ordered by time, so finding an id means a scan. The caller must hold the table's
// mutex. False means the id is unknown, already cancelled or already taken out to run.
bool EraseTimer(TimerTable& timers, uint64_t id) {
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->second.first == id) {
      timers.erase(it);
      return true;
    }
  }
  return false;
}

// One timer thread for the whole process.
class SystemClock : public Clock {
 public:
  // thread_ must stay the last member: Loop starts at once and uses the mutex, the condition
  // variable and the table, which are initialised before it in declaration order.
  SystemClock() : thread_([this] { Loop(); }) { thread_.detach(); }

  TimePoint Now() const override { return std::chrono::system_clock::now(); }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    timers_.emplace(when, std::make_pair(id, std::move(fn)));
    // The new timer may be due before the one Loop waits for, so Loop must look again.
    cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    return EraseTimer(timers_, id);
  }

  bool Sleep(const Context& ctx, Duration d) override {
    if (ctx.Done()) return false;
    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool woken = false;
    };
    auto waiter = std::make_shared<Waiter>();
    // The hook shares ownership of waiter because it may still be running after Sleep has
    // returned.
    uint64_t hook = ctx.OnDone([waiter] {
      std::lock_guard lock(waiter->mu);
      waiter->woken = true;
      waiter->cv.notify_all();
    });
    {
      std::unique_lock lock(waiter->mu);
      waiter->cv.wait_for(lock, d, [&] { return waiter->woken; });
    }
    ctx.RemoveOnDone(hook);
    return !ctx.Done();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::system_clock::now()) {
        // A copy: a Cancel during the wait frees the entry and its key.
        TimePoint when = first->first;
        cv_.wait_until(lock, when);
        continue;
      }
      auto fn = std::move(first->second.second);
      // Erased before the lock drops, so a Cancel from now on returns false.
      timers_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> timers_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  // Never destroyed: its detached timer thread may still wait at exit.
  static std::shared_ptr<Clock> clock(new SystemClock(), [](Clock*) {});
  return clock;
}

double UnixSeconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TimePoint FromUnixSeconds(double seconds) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

ManualClock::ManualClock(TimePoint start, bool auto_advance) : now_(start), auto_advance_(auto_advance) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

uint64_t ManualClock::Schedule(TimePoint when, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  uint64_t id = next_id_++;
  // A timer that is already due runs inside this call, before the caller has its id.
  if (when <= now_) {
    lock.unlock();
    fn();
    return id;
  }
  timers_.emplace(when, std::make_pair(id, std::move(fn)));
  return id;
}

bool ManualClock::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  return EraseTimer(timers_, id);
}

// Steps from timer to timer, so a callback sees the clock at its due time rather than at the
// target. Going from 0 s to 7 s with a timer at 5 s sets now_ to 5 and runs it; if that ends the
// context the clock stays at 5, otherwise it goes on to 7.
void ManualClock::AdvanceTo(TimePoint target, const Context* stop_when_done) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_when_done && stop_when_done->Done()) break;
    auto first = timers_.begin();
    if (first == timers_.end() || first->first > target) break;
    if (first->first > now_) now_ = first->first;
    auto fn = std::move(first->second.second);
    timers_.erase(first);
    // A deadline callback can cancel a context whose hook locks mu_ again, as the one in Sleep
    // does.
    lock.unlock();
    fn();
    lock.lock();
  }
  if (!(stop_when_done && stop_when_done->Done()) && target > now_) now_ = target;
  changed_.notify_all();
}

void ManualClock::Advance(Duration d) { AdvanceTo(Now() + d, nullptr); }

bool ManualClock::Sleep(const Context& ctx, Duration d) {
  TimePoint target;
  bool autoadv;
  {
    std::lock_guard lock(mu_);
    // Counted in the same locked step that fixes the target and reads auto_advance_, so whoever
    // sees the new count knows both are settled.
    ++sleeps_;
    target = now_ + d;
    autoadv = auto_advance_;
    changed_.notify_all();
  }
  if (ctx.Done()) return false;
  if (autoadv) {
    AdvanceTo(target, &ctx);
    return !ctx.Done();
  }
  uint64_t hook = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  bool advance = false;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return now_ >= target || ctx.Done() || auto_advance_; });
    // Auto-advance turned on while this sleep waited: it moves the clock
    // itself now, or nobody ever will.
    advance = now_ < target && !ctx.Done();
  }
  ctx.RemoveOnDone(hook);
  if (advance) AdvanceTo(target, &ctx);
  return !ctx.Done();
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
  changed_.notify_all();
}

size_t ManualClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

uint64_t ManualClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace tarvio::base
