#pragma once
// The task runner: one task run becomes an agent conversation on the task's
// phone, followed through its stored events once a second, stopped when it
// takes too long, and judged by the verdict line of the agent's final
// reply. It keeps the failure streak of scheduled runs, stops the run's idle
// agent and prunes the conversations of old runs.
//
// Threads: one worker per run; HTTP handlers, the scheduler and shutdown
// call Begin and the Cancel operations. Lock order: begin_mu_ before mu_.
// begin_mu_ makes "is a run open" and the recording of the new run one
// step; mu_ guards only jobs_. Neither is held while a run is waited for or
// the SessionManager is called.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"
#include "server/internal/tasks/scheduler.h"

namespace tarvio::tasks {

class Runner : public RunStarter {
 public:
  Runner(std::shared_ptr<persistence::Store> store, std::shared_ptr<conversations::SessionManager> manager,
         std::shared_ptr<base::Clock> clock = base::RealClock());
  // Cancels every run and waits for the workers.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The new run's id, or none when the schedule's slot already has a run.
  base::Result<std::optional<std::string>> Begin(const base::Json& definition,
                                                 const std::optional<std::string>& task_id,
                                                 const std::string& trigger,
                                                 const std::optional<std::string>& schedule_id,
                                                 std::optional<double> slot_at);
  // Begin, unless the task has a queued or running run of any trigger; the
  // check and the recording are one step against every other caller.
  base::Result<BeginOutcome> BeginUnlessOpen(const base::Json& definition, const std::string& task_id,
                                             const std::string& trigger,
                                             const std::optional<std::string>& schedule_id,
                                             std::optional<double> slot_at) override;

  // Cancel the matching runs and wait for their workers until ctx ends.
  base::Status CancelTask(const base::ContextPtr& ctx, const std::string& task_id);
  base::Status CancelSchedule(const base::ContextPtr& ctx, const std::string& schedule_id);
  base::Status CancelAll(const base::ContextPtr& ctx);
  base::Status Shutdown(const base::ContextPtr& ctx) { return CancelAll(ctx); }

  // How long finished runs keep their conversations.
  static constexpr int kKeepRunsPerTask = 30;
  static constexpr int kKeepUntaskedRuns = 10;
  static constexpr auto kWatchEvery = std::chrono::seconds(1);
  static constexpr int kDefaultTimeoutMin = 30;
  // The agent of a finished run is stopped once its run is over; the run's
  // end is stored a moment before the manager lets go of it.
  static constexpr auto kReleaseWithin = std::chrono::seconds(10);

 private:
  struct Job {
    std::string task_id;
    std::string schedule_id;
    base::ContextPtr ctx;
    base::Signal done;
  };
  struct Outcome {
    std::string status = "failed";
    std::string detail;
  };
  struct RunSpec {
    base::Json definition;
    std::string run_id;
    std::string trigger;
    std::string schedule_id;
  };

  base::Result<std::optional<std::string>> BeginLocked(const base::Json& definition,
                                                       const std::optional<std::string>& task_id,
                                                       const std::string& trigger,
                                                       const std::optional<std::string>& schedule_id,
                                                       std::optional<double> slot_at);
  void Work(const RunSpec& spec, const base::ContextPtr& ctx);
  Outcome run(const base::ContextPtr& ctx, const RunSpec& spec, std::string& conversation_id);
  Outcome watch(const base::ContextPtr& ctx, const RunSpec& spec, const std::string& conversation_id);
  base::Result<std::string> finalReply(const std::string& conversation_id);
  void finish(const RunSpec& spec, const Outcome& outcome);
  void prune();
  void ReleaseAgent(const std::string& conversation_id);
  void DeleteConversation(const std::string& conversation_id);
  conversations::AppPolicy UnattendedPolicy(const base::Json& definition);
  void UpdateRun(const std::string& run_id, const base::Json& fields);

  template <class Match>
  base::Status Cancel(const base::ContextPtr& ctx, Match match);

  const std::shared_ptr<persistence::Store> store_;
  const std::shared_ptr<conversations::SessionManager> manager_;
  const std::shared_ptr<base::Clock> clock_;

  std::mutex begin_mu_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

}  // namespace tarvio::tasks
