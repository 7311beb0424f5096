#pragma once
// Time goes through a Clock so that long waits (element waits, approvals,
// scheduler ticks) can be tested on a manual clock without real time passing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tarvio::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once at or after `when` on a thread of the clock's own (or inside
  // ManualClock::Advance). fn must be quick. Returns an id for Cancel.
  virtual uint64_t Schedule(TimePoint when, std::function<void()> fn) = 0;
  // True when the timer had not run yet and never will.
  virtual bool Cancel(uint64_t id) = 0;
  // Waits d or until ctx is done; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The process-wide real clock.
std::shared_ptr<Clock> RealClock();

// Seconds since the Unix epoch with fraction, as the database stores times.
double UnixSeconds(TimePoint t);
TimePoint FromUnixSeconds(double seconds);

// A clock that moves only when told. With auto-advance on, Sleep moves the
// clock forward itself (firing due timers on the way), so single-threaded
// tests of waiting code run instantly and deterministically.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = FromUnixSeconds(1'700'000'000.0), bool auto_advance = true);

  TimePoint Now() const override;
  uint64_t Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;
  bool Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  void SetAutoAdvance(bool on);
  size_t PendingTimers() const;
  // Number of Sleep calls so far (lets tests wait until a worker is asleep).
  uint64_t Sleeps() const;

 private:
  void AdvanceTo(TimePoint target, const Context* stop_when_done);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  bool auto_advance_;
  uint64_t next_id_ = 1;
  uint64_t sleeps_ = 0;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> timers_;
};

}  // namespace tarvio::base
