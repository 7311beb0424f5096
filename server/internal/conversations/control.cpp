// Stopping runs and agents on request, and the manager's shutdown.

#include "server/internal/base/log.h"
#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

using base::Json;

namespace {
// How long an agent gets to exit in each Stop call below. Those calls are made without mu_ held,
// so an agent that uses up its grace does not block the other conversations.
constexpr auto kStopGrace = std::chrono::seconds(5);
}

// What stopping the open run of a conversation needs, taken under the lock.
struct SessionManager::OpenRun {
  // Shared pointers and a copied run id, so the caller can cancel, stop and finish this very run
  // after letting go of mu_, whatever the session holds by then.
  SessionPtr session;
  std::shared_ptr<pi::Process> process;
  base::ContextPtr run_ctx;
  std::string run_id;
};

// The caller holds mu_. An unknown conversation and one with an empty run_id both give nullopt.
// Nothing is cleared here: the session keeps its run until FinishRun.
std::optional<SessionManager::OpenRun> SessionManager::TakeOpenRunLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->run_id.empty()) return std::nullopt;
  const SessionPtr& s = it->second;
  return OpenRun{s, s->process, s->run_ctx, s->run_id};
}

// Ends the run but leaves a living agent in place, unlike KillRun, which stops the process. With
// no open run the answer is aborted=false and not an error.
base::Result<Json> SessionManager::Abort(const base::ContextPtr& ctx, const std::string& id) {
  std::optional<OpenRun> run;
  {
    std::lock_guard lock(mu_);
    run = TakeOpenRunLocked(id);
    if (!run) return Json{{"aborted", false}};
    // Both flags are set in the same lock hold that found the run and before the cancel, so code
    // woken by the cancel already sees them.
    run->session->translator.SetAborting(true);
    run->session->stop_requested = true;
  }
  if (run->run_ctx) run->run_ctx->Cancel();
  // A missing or dead agent cannot report the end of the run, so the run is finished here instead
  // of by the agent's own records.
  if (!run->process || !run->process->Alive()) {
    FinishRun(run->session, run->run_id, "aborted", "已停止");
    // No settle record will follow to clear the flag for the next run.
    run->session->translator.SetAborting(false);
    return Json{{"aborted", true}};
  }
  auto answer = run->process->Call(ctx, Json{{"type", "abort"}});
  if (!answer) {
    // A run whose prompt never reached the agent is ended by its own start
    // once the cancel above lands, which may close the agent's input first.
    std::lock_guard lock(mu_);
    // With the prompt unsent, a failed abort call still counts as aborted. Once it was sent, the
    // agent may still be working, so the error goes to the caller.
    if (!run->session->prompt_sent) return Json{{"aborted", true}};
    return std::unexpected(answer.error());
  }
  return Json{{"aborted", true}};
}

// Ends the open run by stopping its agent and records it as failed with the given reason. Without
// an open run it does nothing.
void SessionManager::KillRun(const std::string& id, const std::string& reason) {
  std::optional<OpenRun> run;
  {
    std::lock_guard lock(mu_);
    run = TakeOpenRunLocked(id);
    if (!run) return;
    // Stays set while the lock is released for Stop and FinishRun, so edits and model changes are
    // refused and RestartIdlePi passes over this session.
    run->session->stopping = true;
  }
  if (run->run_ctx) run->run_ctx->Cancel();
  if (run->process) run->process->Stop(kStopGrace);
  FinishRun(run->session, run->run_id, "failed", reason);
  std::lock_guard lock(mu_);
  // Shutdown marks every session as stopping for good, so the mark is lifted only while the
  // manager is open and no run is going on.
  if (!run->session->Running() && !closed_) run->session->stopping = false;
  run_ended_.notify_all();
}

// Stops an idle agent and lets go of it. No session or no agent is a success, since there is
// nothing to release; a running conversation is a conflict.
base::Status SessionManager::ReleasePi(const std::string& id) {
  SessionPtr s;
  std::shared_ptr<pi::Process> process;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || !it->second->process) return base::Ok();
    s = it->second;
    if (s->Running()) return base::Fail(Conflict("conversation is still running"));
    process = s->process;
    // Set in the same lock hold as the Running check, so nothing that honours the mark can slip in
    // while Stop waits without the lock.
    s->stopping = true;
  }
  process->Stop(kStopGrace);
  {
    std::lock_guard lock(mu_);
    if (!closed_) s->stopping = false;
    run_ended_.notify_all();
  }
  DropStoppedAgent(s, process);
  return base::Ok();
}

// The process is passed in to be compared with the session's current one: the lock was released
// during the stop, and a newer agent must not be taken by mistake.
void SessionManager::DropStoppedAgent(const SessionPtr& s, const std::shared_ptr<pi::Process>& process) {
  Agent stopped;
  {
    std::lock_guard lock(mu_);
    // Shutdown takes the agents itself; a session that moved on keeps its own.
    if (closed_ || s->process != process || s->Running() || s->starting) return;
    stopped = TakeAgentLocked(*s);
  }
  Retire(stopped);
}

// Stops the idle agents of one provider, or of all providers when the name is empty, and returns
// how many it stopped.
int SessionManager::RestartIdlePi(const std::string& provider) {
  std::vector<std::pair<SessionPtr, std::shared_ptr<pi::Process>>> targets;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    for (auto& [id, s] : sessions_) {
      if (!s->process || s->Running() || s->takeover_starting || s->stopping || s->deleting) continue;
      // Reserves the session until its turn in the loop below. Each target needs its ClearStarting
      // there, also when its provider turns out not to match.
      s->starting = true;
      targets.emplace_back(s, s->process);
    }
  }
  int stopped = 0;
  for (auto& [s, process] : targets) {
    auto conv = store_->GetConversation(s->conversation_id);
    if (conv && (provider.empty() || conv->provider == provider)) {
      process->Stop(kStopGrace);
      ++stopped;
    }
    // Must come before DropStoppedAgent, which returns without doing anything while starting is
    // set.
    ClearStarting(s);
    // An agent of another provider was not stopped and is kept if alive. One that had already died
    // is dropped too, though it is not counted.
    if (!process->Alive()) DropStoppedAgent(s, process);
  }
  return stopped;
}

base::Status SessionManager::Shutdown(const base::ContextPtr& ctx) {
  std::vector<SessionPtr> sessions;
  std::vector<base::ContextPtr> flow_runs;
  {
    std::lock_guard lock(mu_);
    // Set together with the stopping marks in one lock hold; from here on RestartIdlePi and
    // DropStoppedAgent back out and leave the agents to this method.
    closed_ = true;
    for (auto& [id, ctx] : flow_run_cancel_) flow_runs.push_back(ctx);
    for (auto& [id, s] : sessions_) {
      s->stopping = true;
      DisarmIdleReleaseLocked(*s);
      sessions.push_back(s);
    }
  }
  for (const base::ContextPtr& ctx : flow_runs) ctx->Cancel();
  for (const SessionPtr& s : sessions) {
    std::shared_ptr<pi::Process> process;
    std::string run_id;
    std::shared_ptr<gateway::Toolbox> toolbox;
    base::ContextPtr run_ctx;
    std::string token;
    {
      std::lock_guard lock(mu_);
      process = s->process;
      run_id = s->run_id;
      toolbox = s->toolbox;
      run_ctx = s->run_ctx;
      token = s->token;
    }
    if (run_ctx) run_ctx->Cancel();
    if (!token.empty()) registry_->Unregister(token);
    if (process) process->Stop(kStopGrace);
    if (toolbox) {
      toolbox->EndRun(run_ctx);
      (void)toolbox->Close();
    }
    if (!run_id.empty()) FinishRun(s, run_id, "interrupted", "后端关闭，上一次运行被中断");
  }
  // Run starts, steering prompts and flow workers still on their way end
  // quickly now that every run context is cancelled.
  std::unique_lock lock(workers_mu_);
  // The wait wakes at least every 50 ms to look at ctx, so a caller's deadline ends it even if no
  // worker signals.
  while (workers_ > 0) {
    if (ctx->Done()) return base::Fail(*ctx->Err());
    workers_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return base::Ok();
}

// Looks the model up in the agent's own list before trying it. A list that cannot be read gives
// the same error as a model that is not in it.
base::Result<Json> SessionManager::CheckModel(const base::ContextPtr& ctx, const std::string& provider,
                                             const std::string& model) {
  auto listed = runtime_.ListModels(ctx);
  if (!listed) return base::Fail(ErrModelNotInAgent);
  const Json* found = nullptr;
  for (const auto& m : *listed) {
    if (m.value("provider", Json()) == Json(provider) && m.value("id", Json()) == Json(model)) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) return base::Fail(ErrModelNotInAgent);
  Json images = found->value("images", Json());
  // Image support counts only when the list has a real boolean true; a missing or differently
  // typed value is passed as false.
  auto result = runtime_.CheckModel(ctx, provider, model, images.is_boolean() && images.get<bool>());
  if (!result) {
    return base::Fail(base::Error::Wrap(ErrModelCheckUnavailable,
                                        ErrModelCheckUnavailable.message() + ": " + result.error().message()));
  }
  (*result)["provider"] = provider;
  (*result)["model"] = model;
  return *result;
}

}  // namespace tarvio::conversations
