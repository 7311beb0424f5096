#pragma once
// The one entry point for tasks, schedules and task runs: the routes call
// it; start-up builds it with its runner and scheduler and closes it first
// at shutdown. It enforces the trial rule: a schedule may run a task only
// while that exact definition has once run "ok" as a trial.
//
// The service has no lock of its own: the store serialises its calls, the
// runner and the scheduler lock for themselves. DeleteTask and
// DeleteSchedule block their caller while cancelled runs end, at most until
// the caller's deadline.

#include <memory>
#include <optional>
#include <string>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"
#include "server/internal/tasks/runner.h"
#include "server/internal/tasks/scheduler.h"

namespace tarvio::tasks {

class Service {
 public:
  // The runner and the scheduler are built here; the clock times the
  // scheduler's ticks and the runner's watch.
  Service(std::shared_ptr<persistence::Store> store, std::shared_ptr<conversations::SessionManager> manager,
          std::shared_ptr<base::Clock> clock = base::RealClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  base::Result<base::Json> ListTasks();
  base::Result<base::Json> GetTask(const std::string& id);
  base::Result<base::Json> CreateTask(const base::Json& body);
  base::Result<base::Json> UpdateTask(const std::string& id, const base::Json& body);
  base::Result<base::Json> DeleteTask(const base::ContextPtr& ctx, const std::string& id);
  base::Result<base::Json> Trial(const base::Json& body);
  base::Result<base::Json> MatchingTrial(const base::Json& body);
  base::Result<base::Json> RunNow(const std::string& id);
  base::Result<base::Json> TaskRun(const std::string& run_id);

  base::Result<base::Json> ListSchedules();
  base::Result<base::Json> GetSchedule(const std::string& id);
  base::Result<base::Json> CreateSchedule(const base::Json& body);
  base::Result<base::Json> UpdateSchedule(const std::string& id, const base::Json& body);
  base::Result<base::Json> DeleteSchedule(const base::ContextPtr& ctx, const std::string& id);
  base::Json ScheduleSettings();
  base::Status SetSchedulesPaused(bool paused);

  // Starts the scheduler: left-over runs are marked interrupted first.
  base::Status Start();
  // Stops the scheduler, then cancels every run and waits for them until ctx ends.
  base::Status Close(const base::ContextPtr& ctx);
  base::Status Stop(const base::ContextPtr& ctx) { return Close(ctx); }

  Runner& runner() { return *runner_; }
  Scheduler& scheduler() { return *scheduler_; }

  static constexpr int kRunsShown = 50;
  static constexpr int kEventsRead = 100000;

 private:
  base::Result<persistence::Record> requireTask(const std::string& id);
  base::Result<bool> tried(const persistence::Record& task);
  base::Status requireTried(const persistence::Record& task);
  base::Status refuseScheduled(const std::string& task_id);
  base::Result<base::Json> taskView(const persistence::Record& task, const persistence::Record* last_used);
  base::Result<base::Json> scheduleView(const persistence::Record& schedule,
                                        const std::optional<persistence::Record>& task);
  base::Result<base::Json> taskRunView(const persistence::Record& run);
  base::Result<base::Json> withRuns(base::Json view, const std::string& task_id, const std::string& schedule_id);
  void deleteConversations(const std::vector<std::string>& ids);

  const std::shared_ptr<persistence::Store> store_;
  const std::shared_ptr<conversations::SessionManager> manager_;
  const std::unique_ptr<Runner> runner_;
  const std::unique_ptr<Scheduler> scheduler_;
};

// Two values are equal when their key-sorted compact JSON texts are.
bool jsonEqual(const base::Json& a, const base::Json& b);

}  // namespace tarvio::tasks
