// A person takes the phone from the agent and hands it back.
//
// The takeover's front slot is placed before the run is stopped: the run's
// end gives the phone to the next waiter, and that must be the person, not
// another conversation that queued meanwhile.

#include "server/internal/base/log.h"
#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

using base::Json;

namespace {

constexpr auto kToolIdleLimit = std::chrono::seconds(10);
constexpr auto kAbortLimit = std::chrono::seconds(10);
constexpr auto kRunEndLimit = std::chrono::seconds(15);
constexpr auto kRunEndPoll = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::seconds(5);

constexpr const char* kTakeoverText = "用户接管手机";

// `parent` with a limit timed by the manager's clock rather than its own.
base::ContextPtr Within(const std::shared_ptr<base::Clock>& clock, const base::ContextPtr& parent,
                        base::Duration limit) {
  base::ContextPtr ctx = base::Context::WithCancel(parent);
  std::weak_ptr<base::Context> weak = ctx;
  clock->Schedule(clock->Now() + limit, [weak] {
    if (auto c = weak.lock()) c->Cancel(base::DeadlineExceededError());
  });
  return ctx;
}

void ClearResumeLocked(Session& s) {
  s.resume_after = false;
  s.resume_prompt.clear();
  s.takeover_starting = false;
}

std::string ResumeMessage(const std::string& summary, const std::string& prompt) {
  std::string text = "[系统消息] 用户刚才手动接管并操作了手机（" + (summary.empty() ? "没有记录到操作" : summary) +
                     "），现已交还控制权。手机界面可能已改变，请先调用 phone_get_screen 查看当前状态，再继续此前任务。";
  if (!prompt.empty()) text += "\n此前任务：" + prompt;
  return text;
}

}  // namespace

base::Result<Json> SessionManager::Takeover(const base::ContextPtr& ctx, const std::string& id) {
  auto conv = Get(id);
  if (!conv) return std::unexpected(conv.error());
  SessionPtr s;
  SlotPtr slot;
  std::shared_ptr<gateway::Toolbox> toolbox;
  std::shared_ptr<pi::Process> process;
  bool run_active = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::ErrorKind::kOther, "会话服务正在关闭");
    s = SessionLocked(id);
    if (s->deleting) return base::Fail(Conflict("对话正在关闭"));
    if (s->owner == "human") return Json{{"owner", "human"}};
    if (s->takeover_starting) return base::Fail(Conflict("手机正在切换到人工接管"));
    s->takeover_starting = true;
    process = s->process;
    toolbox = s->toolbox;
    run_active = !s->run_id.empty();
    if (run_active) {
      s->resume_after = true;
      s->resume_prompt = s->last_prompt;
    }
    slot = PlaceSlotLocked(s, conv->serial, kTakeoverText, true);
  }
  if (run_active) {
    if (auto st = StopRunForTakeover(ctx, s, toolbox, process); !st) {
      AbandonTakeover(s, slot);
      return std::unexpected(st.error());
    }
  }
  if (auto st = AwaitSlot(ctx, s, slot); !st) {
    AbandonTakeover(s, slot);
    return std::unexpected(st.error());
  }
  // Storing the status below succeeds on a row deleted meanwhile.
  if (auto still = Get(id); !still) {
    AbandonTakeover(s, slot);
    return std::unexpected(still.error());
  }
  {
    std::lock_guard lock(mu_);
    s->owner = "human";
    s->takeover_starting = false;
    s->human_actions.clear();
  }
  if (auto st = store_->UpdateConversation(id, Json{{"status", "human"}}, true); !st) {
    ReleaseDevice(s, slot);
    ClearResume(s);
    std::lock_guard lock(mu_);
    s->owner.clear();
    return std::unexpected(st.error());
  }
  EmitConversationEvent(id, "control_changed", Json{{"owner", "human"}, {"reason", "用户接管"}, {"via", "takeover"}});
  return Json{{"owner", "human"}};
}

base::Status SessionManager::StopRunForTakeover(const base::ContextPtr& ctx, const SessionPtr& s,
                                                const std::shared_ptr<gateway::Toolbox>& toolbox,
                                                const std::shared_ptr<pi::Process>& process) {
  if (toolbox) (void)toolbox->WaitIdle(Within(clock_, ctx, kToolIdleLimit));
  if (auto aborted = Abort(Within(clock_, ctx, kAbortLimit), s->conversation_id); !aborted && process) {
    process->Stop(kStopGrace);
  }
  const base::TimePoint deadline = clock_->Now() + kRunEndLimit;
  while (!RunEnded(s)) {
    if (ctx->Done()) return base::Fail(ctx->Err().value_or(base::CancelledError()));
    if (clock_->Now() >= deadline) {
      if (process) process->Stop(kStopGrace);
      if (RunEnded(s)) return base::Ok();
      return base::Fail(Conflict("等待 Agent 停止超时，未接管手机"));
    }
    clock_->Sleep(*ctx, kRunEndPoll);
  }
  return base::Ok();
}

// An abort ends a start that has not reached the agent at once, while its
// worker still stops the agent: the person gets the phone after that.
bool SessionManager::RunEnded(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  return !s->Running() && !s->stopping;
}

// A takeover that gives up gives its place back; a wait that is over must
// not stay on the conversation's status either.
void SessionManager::AbandonTakeover(const SessionPtr& s, const SlotPtr& slot) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    ReleaseDeviceLocked(s, slot);
    ClearResumeLocked(*s);
    idle = !s->Running();
  }
  if (idle) (void)store_->UpdateConversation(s->conversation_id, Json{{"status", "idle"}}, true);
}

void SessionManager::ClearResume(const SessionPtr& s) {
  std::lock_guard lock(mu_);
  ClearResumeLocked(*s);
}

base::Result<Json> SessionManager::Release(const std::string& id) {
  std::string resume_prompt;
  bool resume_after = false;
  Json counts;
  std::string summary;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second->owner != "human") {
      return base::Fail(Conflict("当前不是用户接管状态"));
    }
    Session& s = *it->second;
    if (s.pending.contains(kHumanGateID)) {
      return base::Fail(Conflict("Agent 正在等待人工处理，请使用 human-done 交还"));
    }
    resume_prompt = s.resume_prompt;
    resume_after = s.resume_after;
    counts = HumanActionCounts(s.human_actions);
    summary = HumanActionSummary(s.human_actions);
    s.human_actions.clear();
    s.owner.clear();
    ClearResumeLocked(s);
    if (s.human_slot) ReleaseDeviceLocked(it->second, s.human_slot);
  }
  if (auto st = store_->UpdateConversation(id, Json{{"status", "idle"}}, true); !st) return std::unexpected(st.error());
  EmitConversationEvent(id, "control_changed", Json{{"owner", nullptr}, {"actions", counts}});
  if (!resume_after) return Json{{"owner", nullptr}, {"resumed", false}};
  auto sent = Send(id, ResumeMessage(summary, resume_prompt), "system");
  if (!sent) return std::unexpected(sent.error());
  return Json{{"owner", "agent"}, {"resumed", true}, {"run", *sent}};
}

}  // namespace tarvio::conversations
