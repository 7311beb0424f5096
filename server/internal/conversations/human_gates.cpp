// Approvals and the agent's requests for a person: the conversation's side
// of the tool box's HumanGate, and the answers people give.

#include <fmt/format.h>

#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

using base::Json;

namespace {

std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

std::string DetailText(const Json& detail, const char* key) {
  return detail.is_object() ? TextValue(detail.value(key, Json())) : "";
}

}  // namespace

// The HumanGate of one conversation's tool box.
class ConversationGate : public gateway::HumanGate {
 public:
  ConversationGate(SessionManager* manager, std::string conversation_id)
      : m_(manager), id_(std::move(conversation_id)) {}

  // Registers a request, announces it and blocks this tool call until Decide answers from another
  // thread, the limit passes or the wait fails. The result is true for a granted request and false
  // for a refusal or a timeout; an error means the request could not be set up or the wait itself
  // failed.
  base::Result<bool> Approve(const base::ContextPtr& ctx, const std::string& kind, const Json& detail,
                             const gateway::Progress& progress) override {
    auto approval_id = RandomApprovalID();
    if (!approval_id) return std::unexpected(approval_id.error());
    Json copy = detail.is_object() ? detail : Json::object();
    auto request = std::make_shared<GateRequest>(*approval_id, kind, copy);
    // The request is pending before the event goes out, so a person who answers as soon as they
    // see approval_request finds it in Decide.
    if (auto st = m_->AddGate(id_, request); !st) return std::unexpected(st.error());
    m_->EmitConversationEvent(id_, "approval_request",
                              Json{{"approval_id", *approval_id}, {"kind", kind}, {"detail", copy}});
    std::string wait = DetailText(copy, "wait");
    // Without a "wait" text in the detail the package is named: com.tencent.mm gives
    // "等待用户批准：com.tencent.mm". With no package the kind stands in.
    if (wait.empty()) wait = "等待用户批准：" + FirstNonEmpty({DetailText(copy, "package"), kind, "approval"});
    auto answer = WaitForGate(ctx, m_->clock_, request, progress, wait, kApprovalLimit);
    m_->RemoveGate(id_, request);
    // A failed wait leaves both flags false. The response event is still emitted before the error
    // is returned, so the announced request is closed in the event log too.
    bool timed_out = answer && answer->timed_out;
    bool approved = answer && !timed_out && answer->approved;
    m_->EmitConversationEvent(id_, "approval_response",
                              Json{{"approval_id", *approval_id}, {"approved", approved}, {"timed_out", timed_out}},
                              "human");
    if (!answer) return std::unexpected(answer.error());
    return approved;
  }

  std::string BlockedBy() override { return m_->BlockedBy(id_); }

  // AddGate makes the human the owner, which BlockedBy reports until RemoveGate. The fixed id
  // kHumanGateID allows one such request at a time in a conversation.
  base::Result<Json> RequestHuman(const base::ContextPtr& ctx, const std::string& reason,
                                  const gateway::Progress& progress) override {
    auto request = std::make_shared<GateRequest>(kHumanGateID, "human", Json{{"reason", reason}});
    if (auto st = m_->AddGate(id_, request); !st) return std::unexpected(st.error());
    m_->EmitConversationEvent(id_, "control_changed", Json{{"owner", "human"}, {"reason", reason}, {"via", "request"}});
    m_->EmitConversationEvent(id_, "human_request", Json{{"reason", reason}}, "agent");
    auto answer = WaitForGate(ctx, m_->clock_, request, progress, "等待用户处理：" + reason, base::Duration::zero());
    m_->RemoveGate(id_, request);
    m_->EmitConversationEvent(id_, "control_changed", Json{{"owner", "agent"}});
    if (!answer) return std::unexpected(answer.error());
    if (answer->outcome.is_object()) return answer->outcome;
    return Json{{"cancelled", true}};
  }

 private:
  SessionManager* const m_;
  const std::string id_;
};

// The gate of an unattended task run: nobody can answer, so approvals and
// requests for a person are refused at once instead of waiting out their
// limit; a person who takes the phone still stops the agent.
class UnattendedGate : public gateway::HumanGate {
 public:
  UnattendedGate(SessionManager* manager, std::string conversation_id)
      : m_(manager), id_(std::move(conversation_id)) {}

  base::Result<bool> Approve(const base::ContextPtr&, const std::string& kind, const Json& detail,
                             const gateway::Progress&) override {
    // A refusal is an error here, not false, and carries the text about the missing approver. No
    // request is registered and no event emitted.
    return base::Fail(base::ErrorKind::kPermissionDenied, gateway::NoApproverText(kind, DetailText(detail, "package")));
  }

  std::string BlockedBy() override { return m_->BlockedBy(id_); }

  base::Result<Json> RequestHuman(const base::ContextPtr&, const std::string&, const gateway::Progress&) override {
    return base::Fail(base::ErrorKind::kPermissionDenied, gateway::kNoHumanChannel);
  }

 private:
  SessionManager* const m_;
  const std::string id_;
};

// A gate holds just the manager and the id, so a fresh one reports the same BlockedBy as an older
// one. The plain pointer must not be used after the manager is gone.
std::shared_ptr<gateway::HumanGate> SessionManager::HumanGateFor(const std::string& id) {
  return std::make_shared<ConversationGate>(this, id);
}

std::shared_ptr<gateway::HumanGate> SessionManager::HumanGateFor(const persistence::Conversation& conversation) {
  if (conversation.kind == "task") return std::make_shared<UnattendedGate>(this, conversation.id);
  return HumanGateFor(conversation.id);
}

base::Status SessionManager::AddGate(const std::string& id, const std::shared_ptr<GateRequest>& request) {
  std::lock_guard lock(mu_);
  SessionPtr s = SessionLocked(id);
  if (s->pending.contains(request->id)) return base::Fail(Conflict("a human request is already pending"));
  // pending holds the request that answers go to, asks the view that snapshots show. Both use the
  // same key and must change together.
  s->pending[request->id] = request;
  s->asks[request->id] = AskView(*request);
  if (request->kind == "human") {
    s->owner = "human";
    s->human_actions.clear();
  }
  return base::Ok();
}

void SessionManager::RemoveGate(const std::string& id, const std::shared_ptr<GateRequest>& request) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& s = *it->second;
  auto p = s.pending.find(request->id);
  // The human id is reused, so the pointer is compared too: a late removal must not erase a newer
  // request under the same id.
  if (p != s.pending.end() && p->second == request) {
    s.pending.erase(p);
    s.asks.erase(request->id);
  }
  // Control goes back to the agent while a run is open, else to nobody. An owner that changed
  // meanwhile is left alone.
  if (request->kind == "human" && s.owner == "human") s.owner = s.run_id.empty() ? "" : "agent";
}

std::string SessionManager::BlockedBy(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it != sessions_.end() && it->second->owner == "human" ? "human" : "";
}

base::Result<Json> SessionManager::Decide(const std::string& id, const std::string& approval_id, bool approved) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || approval_id == kHumanGateID) return base::Fail(ErrConversationNotFound);
  auto p = it->second->pending.find(approval_id);
  if (p == it->second->pending.end()) return base::Fail(ErrConversationNotFound);
  // When Offer turns the answer down, the caller gets the same error as for an unknown id. An
  // accepted request stays in pending until Approve wakes and removes it.
  if (!p->second->Offer(GateAnswer{.approved = approved})) return base::Fail(ErrConversationNotFound);
  return Json{{"approval_id", approval_id}, {"approved", approved}};
}

// Works in three steps: claim the request under the lock, store the event without the lock, then
// deliver the answer. The claim comes first so that a second call is refused and adds no second
// done event. EmitConversationEvent takes mu_ itself, so it must run after the locked block.
base::Result<Json> SessionManager::HumanDone(const std::string& id) {
  Json outcome;
  std::shared_ptr<GateRequest> request;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    auto refusal = [] { return base::Fail(Conflict("Agent 当前没有在等待人工处理")); };
    if (it == sessions_.end()) return refusal();
    Session& s = *it->second;
    auto p = s.pending.find(kHumanGateID);
    if (p == s.pending.end() || p->second->kind != "human") return refusal();
    // Read before the actions are cleared below. Two taps and a swipe give {"tap": 2, "swipe": 1}
    // and "点击 2 次，滑动 1 次".
    std::string summary = HumanActionSummary(s.human_actions);
    outcome = Json{{"actions", HumanActionCounts(s.human_actions)},
                   {"summary", summary.empty() ? "没有记录到操作" : summary}};
    if (!p->second->Claim()) return refusal();
    request = p->second;
    s.human_actions.clear();
  }
  // Stored before the agent's tool goes on and hands control back.
  EmitConversationEvent(id, "human_action",
                        Json{{"action", "done"}, {"actions", outcome["actions"]}, {"summary", outcome["summary"]}},
                        "human");
  request->Deliver(GateAnswer{.outcome = outcome});
  return outcome;
}

}  // namespace tarvio::conversations
