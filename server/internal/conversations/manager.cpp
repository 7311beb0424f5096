/*
 * Keeps the shared state of conversations: rows, runs and events live in the store, while
 * sessions, subscribers and the default policy sit in memory under mu_. A conversation event is
 * written to the store first and then published to subscribers, so what they receive can be read
 * back later. Snapshots join a stored row with its live session. Methods ending in Locked expect
 * the caller to hold mu_. Background work goes through Spawn, which counts workers so that the
 * destructor can cut off the idle timers and then wait for the count to reach zero.
 */
#include "server/internal/conversations/manager.h"

#include <algorithm>
#include <thread>

#include <re2/re2.h>

#include "server/internal/base/log.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"

namespace tarvio::conversations {

using base::ErrorKind;
using base::Fail;
using base::Json;
using persistence::Conversation;
using persistence::Event;

const base::Error ErrConflict(ErrorKind::kConflict, "conflict", "conversation_conflict");
const base::Error ErrConversationNotFound(ErrorKind::kNotFound, "conversation not found", "conversation_not_found");
const base::Error ErrModelNotInAgent(ErrorKind::kNotFound, "Pi 里没有这个模型（没登录，或已被移除）",
                                     "model_not_in_agent");
const base::Error ErrModelCheckUnavailable(ErrorKind::kUnavailable, "model check unavailable",
                                           "model_check_unavailable");

// The reason goes into the message, while the wrapped base error keeps Is(ErrConflict) true for
// callers.
base::Error Conflict(const std::string& reason) { return base::Error::Wrap(ErrConflict, "conflict: " + reason); }

namespace {

std::unexpected<base::Error> Invalid(std::string message) { return Fail(ErrorKind::kInvalidInput, std::move(message)); }

// Takes 1 to 32 characters: first a lowercase letter or digit, then up to 31 that may also be - or
// _. So "work-2" passes, while "-work" and "Work" fail.
bool ValidScreenName(const std::string& name) {
  static const RE2 pattern(R"(^[a-z0-9][a-z0-9_-]{0,31}$)");
  return RE2::FullMatch(name, pattern);
}

}  // namespace

SessionManager::SessionManager(ManagerDeps deps)
    : store_(std::move(deps.store)),
      runtime_(std::move(deps.runtime)),
      flows_(deps.flows),
      flow_settings_(deps.flow_settings),
      screens_(deps.screens),
      guides_(deps.guides),
      open_phone_(std::move(deps.open_phone)),
      proxy_signature_(deps.proxy_signature ? std::move(deps.proxy_signature) : [] { return std::string(); }),
      skill_dirs_(deps.skill_dirs ? std::move(deps.skill_dirs) : [] { return std::vector<std::string>(); }),
      getenv_(deps.getenv ? std::move(deps.getenv)
                          : [](const std::string& key) -> std::optional<std::string> {
                              // An unset variable gives nullopt, while one set to nothing gives an
                              // empty string.
                              const char* v = std::getenv(key.c_str());
                              if (!v) return std::nullopt;
                              return std::string(v);
                            }),
      registry_(gateway::NewRegistry()),
      clock_(deps.clock ? std::move(deps.clock) : base::RealClock()),
      agent_idle_limit_(deps.agent_idle_limit > base::Duration::zero() ? deps.agent_idle_limit : kAgentIdleLimit),
      default_policy_(conversations::DefaultPolicy()) {
  // Idle callbacks find the manager through this link, which the destructor clears.
  idle_timers_->manager = this;
}

// The link is cut first. A callback already holding its lock has counted its worker by the time it
// lets go, and a later one finds null and does nothing. From then on no idle callback can add a
// worker, and the wait at the end covers those already started.
SessionManager::~SessionManager() {
  {
    std::lock_guard lock(idle_timers_->mu);
    idle_timers_->manager = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) DisarmIdleReleaseLocked(*s);
  }
  // Workers hold a pointer to the manager; let them finish first.
  std::unique_lock lock(workers_mu_);
  workers_cv_.wait(lock, [&] { return workers_ == 0; });
}

void SessionManager::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(workers_mu_);
    // Counted before the thread starts, so the destructor cannot see zero in between.
    ++workers_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(workers_mu_);
    --workers_;
    // Notified with the lock held, so the destructor cannot wake and destroy the condition
    // variable while notify_all still uses it.
    workers_cv_.notify_all();
  }).detach();
}

// Needs mu_ held. Creates an empty session for an unknown id without asking the store whether such
// a conversation exists.
SessionPtr SessionManager::SessionLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it != sessions_.end()) return it->second;
  auto s = std::make_shared<Session>();
  s->conversation_id = id;
  sessions_.emplace(id, s);
  return s;
}

base::Result<Conversation> SessionManager::Create(CreateRequest req) {
  if (base::TrimSpace(req.Serial).empty()) return Invalid("需要选择设备");
  if (base::TrimSpace(req.Provider).empty() || base::TrimSpace(req.Model).empty()) return Invalid("需要选择模型");
  if (req.Display.empty()) req.Display = "main";
  Json policy;
  if (req.Policy) {
    auto normalized = NormalizePolicy(*req.Policy);
    if (!normalized) return std::unexpected(normalized.error());
    policy = *normalized;
  } else {
    // Copied into the new row, so a later SetDefaultPolicy does not change this conversation.
    std::lock_guard lock(mu_);
    policy = default_policy_;
  }
  if (req.Display != "main") {
    if (!screens_) return Fail(ErrorKind::kOther, "后台屏幕不可用");
    // "new" is replaced by a generated name, and the conversation is marked as the screen's owner.
    // Any other name must belong to a screen that is already open.
    if (req.Display == "new") {
      auto name = screens_->NewVirtualScreenName();
      if (!name) return std::unexpected(name.error());
      req.Display = *name;
      req.OwnsDisplay = true;
      auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
      if (auto st = screens_->EnsureVirtualScreen(ctx, req.Serial, req.Display); !st) {
        return base::FailWrap(st.error(), "创建后台屏幕失败：" + st.error().message());
      }
    } else {
      if (!ValidScreenName(req.Display)) return Fail(ErrorKind::kOther, "后台屏幕名称不合法");
      if (!screens_->HasVirtualScreen(req.Serial, req.Display)) return Fail(ErrorKind::kOther, "这个后台屏幕已经关闭");
    }
  }
  persistence::NewConversation row;
  row.id = req.ID;
  row.serial = req.Serial;
  row.display = req.Display;
  row.provider = req.Provider;
  row.model = req.Model;
  row.thinking = req.Thinking;
  row.title = req.Title;
  row.policy = policy;
  row.owns_display = req.OwnsDisplay;
  row.kind = req.Kind;
  row.task_id = req.TaskID;
  auto created = store_->CreateConversation(row);
  // No row was stored to own the screen, so it is released here instead of staying open.
  if (!created && req.OwnsDisplay && screens_) screens_->ReleaseVirtualScreen(req.Serial, req.Display);
  return created;
}

base::Result<Conversation> SessionManager::Get(const std::string& id) {
  auto conv = store_->GetConversation(id);
  if (!conv && conv.error().Is(persistence::ErrRowNotFound)) return Fail(ErrConversationNotFound);
  return conv;
}

base::Result<Json> SessionManager::Snapshot(const std::string& id) {
  auto conv = Get(id);
  if (!conv) return std::unexpected(conv.error());
  std::lock_guard lock(mu_);
  return SnapshotLocked(*conv);
}

Json SessionManager::SnapshotLocked(Conversation conv) const {
  auto it = sessions_.find(conv.id);
  if (it == sessions_.end()) return ConversationSnapshot(conv, IdleLiveState());
  const Session& s = *it->second;
  bool running = s.Running();
  // The row can lag behind the session when the end of a run was not saved. The snapshot then says
  // idle and leaves the store as it is.
  if (!running && s.end_unsaved) conv.status = "idle";
  // A set owner wins over the run: after a takeover running is false and the owner still "human".
  // With no owner, a running session belongs to the agent and an idle one to nobody, shown as
  // null.
  Json who = nullptr;
  if (!s.owner.empty()) {
    who = s.owner;
  } else if (running) {
    who = "agent";
  }
  bool waiting_for_human = false;
  std::vector<std::string> pending;  // in id order, as the asks map is
  std::vector<Json> asks;
  // The ask with id "human" sets the flag and stays out of pending. Asks "appr-1" and "human" give
  // waiting_for_human true, pending ["appr-1"] and two entries in asks.
  for (const auto& [ask_id, ask] : s.asks) {
    if (ask_id == "human") {
      waiting_for_human = true;
    } else {
      pending.push_back(ask_id);
    }
    Json copy = ask;
    copy["id"] = ask_id;
    asks.push_back(std::move(copy));
  }
  Json env_owner = who.is_null() ? Json() : Json{{"conversation_id", conv.id}, {"who", who}};
  return ConversationSnapshot(conv, Json{{"running", running},
                                         {"owner", who},
                                         {"pi_alive", s.process && s.process->Alive()},
                                         {"pending_approvals", pending},
                                         {"waiting_for_human", waiting_for_human},
                                         {"asks", asks},
                                         {"env_owner", env_owner}});
}

// Must keep the same keys as the live object in SnapshotLocked, so that readers see one shape
// whether or not a session exists.
Json IdleLiveState() {
  return Json{{"running", false},           {"owner", nullptr},
              {"pi_alive", false},          {"pending_approvals", Json::array()},
              {"waiting_for_human", false}, {"asks", Json::array()},
              {"env_owner", nullptr}};
}

Json ConversationSnapshot(const Conversation& c, Json live) {
  return Json{{"id", c.id},
              {"title", c.title},
              {"serial", c.serial},
              {"display", c.display},
              {"provider", c.provider},
              {"model", c.model},
              {"status", c.status},
              {"kind", c.kind},
              {"owns_display", c.owns_display},
              {"thinking", c.thinking ? Json(*c.thinking) : Json()},
              {"task_id", c.task_id ? Json(*c.task_id) : Json()},
              {"policy", c.policy ? *c.policy : Json()},
              {"last_seq", c.last_seq},
              {"created_at", c.created_at},
              {"updated_at", c.updated_at},
              {"environment", {{"serial", c.serial}, {"display", c.display}}},
              {"live", std::move(live)}};
}

base::Result<std::vector<Json>> SessionManager::Snapshots(int limit) {
  auto list = store_->ListConversations(limit, true);
  if (!list) return std::unexpected(list.error());
  // The listed rows are the stored half of each snapshot; reading each
  // again by id would cost one statement per conversation.
  std::vector<Json> out;
  out.reserve(list->size());
  // Taken once, after the store was read, so the live halves of the whole list come from one
  // moment.
  std::lock_guard lock(mu_);
  for (Conversation& c : *list) out.push_back(SnapshotLocked(std::move(c)));
  return out;
}

base::Result<std::vector<Event>> SessionManager::Events(const std::string& id, int64_t since, int limit) {
  // The id is checked first because an unknown one could otherwise look like a conversation
  // without events. A limit of zero or less means 5000.
  if (auto conv = Get(id); !conv) return std::unexpected(conv.error());
  return store_->EventsSince(id, since, limit <= 0 ? 5000 : limit);
}

base::Result<persistence::Record> SessionManager::Run(const std::string& run_id) {
  auto run = store_->Run(run_id);
  if (!run) return std::unexpected(run.error());
  if (!*run) return Fail(ErrConversationNotFound);
  return **run;
}

base::Result<std::pair<EventChannel, std::function<void()>>> SessionManager::Subscribe(const std::string& id,
                                                                                     int64_t since) {
  if (auto conv = Get(id); !conv) return std::unexpected(conv.error());
  EventChannel channel = Channel<SharedEvent>::Make(kSubscriberCapacity);
  {
    std::lock_guard lock(mu_);
    // Registered before the backlog is read, so an event stored in between is not missed. Such an
    // event can arrive both live and with the backlog.
    subs_[id].insert(channel);
  }
  auto backlog = store_->EventsSince(id, since, kBacklogLimit);
  if (!backlog) {
    Unsubscribe(id, channel);
    return std::unexpected(backlog.error());
  }
  for (Event& e : *backlog) channel->TryPush(std::make_shared<const PublishedEvent>(std::move(e)));
  // Holds a plain pointer to the manager, so it must be called while the manager lives. A second
  // call changes nothing, as Unsubscribe ignores what it cannot find.
  std::function<void()> cancel = [this, id, channel] { Unsubscribe(id, channel); };
  return std::make_pair(channel, cancel);
}

void SessionManager::Unsubscribe(const std::string& id, const EventChannel& channel) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second.erase(channel);
  if (it->second.empty()) subs_.erase(it);
}

size_t SessionManager::Subscribers(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(id);
  return it == subs_.end() ? 0 : it->second.size();
}

void SessionManager::Publish(const Event& event) {
  std::lock_guard lock(mu_);
  auto it = subs_.find(event.conversation_id);
  if (it == subs_.end()) return;
  // One object for every subscriber: none copies the payload or encodes it again.
  auto shared = std::make_shared<const PublishedEvent>(event);
  for (const EventChannel& channel : it->second) channel->TryPush(shared);
}

// The run id is read under the lock, which is dropped before the store write and before Publish
// takes it again. A failed write is logged and not published, and the caller is not told.
void SessionManager::EmitConversationEvent(const std::string& id, const std::string& type, const Json& payload,
                                           const std::string& actor) {
  std::optional<std::string> run_id;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second->run_id.empty()) run_id = it->second->run_id;
  }
  auto event = store_->AppendEvent(id, type, payload, actor, run_id);
  if (!event) {
    base::Logf("persist conversation event for {}: {}", id, event.error().message());
    return;
  }
  Publish(*event);
}

// Has the store interrupt the runs left open and adds a run_state event for each one with usable
// ids. The events go straight to the store and are not published. The first failed append ends the
// recovery with its error.
base::Status SessionManager::Recover() {
  auto runs = store_->InterruptOpenRuns();
  if (!runs) return std::unexpected(runs.error());
  for (const persistence::Record& run : *runs) {
    std::string conversation_id = run.value("conversation_id", Json()).is_string() ? run["conversation_id"].get<std::string>() : "";
    std::string run_id = run.value("id", Json()).is_string() ? run["id"].get<std::string>() : "";
    if (conversation_id.empty() || run_id.empty()) continue;
    auto appended = store_->AppendEvent(conversation_id, "run_state",
                                        Json{{"state", "interrupted"}, {"reason", "控制台重启，上一次运行被中断"}},
                                        "system", run_id);
    if (!appended) return std::unexpected(appended.error());
  }
  return base::Ok();
}

AppPolicy SessionManager::DefaultPolicy() {
  std::lock_guard lock(mu_);
  return default_policy_;
}

base::Result<AppPolicy> SessionManager::SetDefaultPolicy(const Json& policy) {
  auto normalized = NormalizePolicy(policy);
  // A policy that does not normalize leaves the old default in place.
  if (!normalized) return normalized;
  std::lock_guard lock(mu_);
  default_policy_ = *normalized;
  return normalized;
}

}  // namespace tarvio::conversations
