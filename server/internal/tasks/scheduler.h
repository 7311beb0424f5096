#pragma once
// The task scheduler: every 20 s a tick turns the slots of enabled
// schedules since the last tick into task runs, or records why a slot did
// not run ("missed", "skipped"). Its cursor and the pause-all switch live
// in the store, so they last across restarts.
//
// Threads: one loop thread calls Tick; HTTP handlers call Paused,
// SetPaused and NextRun at any time. mu_ guards only the loop's context and
// thread; Stop waits for the loop outside it. Runs are started through
// RunStarter::Begin and never waited for.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/persistence/store.h"

namespace tarvio::tasks {

struct BeginOutcome {
  // The task has a queued or running run, so nothing was started.
  bool open = false;
  // None when open, or when the schedule's slot already has a run.
  std::optional<std::string> run_id{};
};

// What the scheduler needs of the runner.
class RunStarter {
 public:
  virtual ~RunStarter() = default;
  // Starts the run unless the task has an open run; the check and the
  // recording are one step, so a manual run and a slot never both start.
  virtual base::Result<BeginOutcome> BeginUnlessOpen(const base::Json& definition, const std::string& task_id,
                                                     const std::string& trigger,
                                                     const std::optional<std::string>& schedule_id,
                                                     std::optional<double> slot_at) = 0;
};

class Scheduler {
 public:
  Scheduler(std::shared_ptr<persistence::Store> store, RunStarter* runner,
            std::shared_ptr<base::Clock> clock = base::RealClock());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Marks left-over runs interrupted, then starts the loop (once); a failure
  // starts nothing.
  base::Status Start();
  // Ends the loop and waits for it; a tick under way finishes first.
  void Stop();
  bool Paused();
  base::Status SetPaused(bool paused);
  base::Status Tick(base::TimePoint now);
  // Unix seconds of the schedule's next slot after `after` (now when 0 or
  // less), looking 8 days ahead; none when disabled, paused or unreadable.
  std::optional<double> NextRun(const persistence::Record& schedule, double after);

  static constexpr auto kTickInterval = std::chrono::seconds(20);
  // A slot older than this at its tick is not made up.
  static constexpr double kMissedAfterSeconds = 90;

 private:
  base::Status TickSchedule(const persistence::Record& schedule, const persistence::Record& task, double cursor,
                            base::TimePoint now);
  base::Status HandleSlot(const persistence::Record& schedule, const persistence::Record& task, double slot,
                          base::TimePoint now);
  base::Status RecordSlot(const persistence::Record& schedule, double slot, const std::string& status,
                          const std::string& detail);
  void Loop(const base::ContextPtr& ctx);

  std::shared_ptr<persistence::Store> store_;
  RunStarter* runner_;
  std::shared_ptr<base::Clock> clock_;

  std::mutex mu_;
  base::ContextPtr loop_ctx_;
  std::thread loop_;
};

}  // namespace tarvio::tasks
