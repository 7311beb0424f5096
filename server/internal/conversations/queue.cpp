// The per-phone queue: one holder per phone, everyone else waits in order.

#include <algorithm>

#include "server/internal/base/clock.h"
#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

using base::ErrorKind;
using base::Fail;
using base::Json;

namespace {

// Only builds the slot. It takes no place in line until the caller passes it to PlaceSlot under
// mu_.
SlotPtr NewSlot(const std::string& serial, const std::string& kind, const std::string& owner,
                const std::string& label, const std::string& text, bool front) {
  auto slot = std::make_shared<QueueSlot>();
  slot->id = persistence::NewID("q");
  slot->serial = serial;
  slot->kind = kind;
  slot->owner = owner;
  slot->label = label;
  slot->text = text;
  slot->since = base::UnixSeconds(base::RealClock()->Now());
  slot->front = front;
  return slot;
}

// The view carries at most the first 200 bytes of the text; the slot keeps the whole.
Json SlotView(const QueueSlot& slot) {
  return Json{{"id", slot.id},     {"kind", slot.kind},    {"owner", slot.owner},  {"label", slot.label},
              {"text", slot.text.substr(0, 200)},          {"since", slot.since},  {"front", slot.front}};
}

// Searches the waiting slots alone, so the holder's id gives end(). The iterator is good only
// while mu_ is held and the list is unchanged.
std::vector<SlotPtr>::iterator FindWaiting(DeviceQueue& q, const std::string& id) {
  return std::find_if(q.waiting.begin(), q.waiting.end(), [&](const SlotPtr& s) { return s->id == id; });
}

}  // namespace

// Creates the queue on first use, with mu_ held by the caller. Methods that merely ask about a
// phone use queues_.find instead and so leave no empty queue behind.
DeviceQueue& SessionManager::QueueForLocked(const std::string& serial) {
  auto [it, inserted] = queues_.try_emplace(serial);
  if (inserted) it->second.serial = serial;
  return it->second;
}

// "running" is null when nobody holds the phone; "waiting" keeps the queue's order.
Json SessionManager::QueueSnapshotLocked(const DeviceQueue& q) const {
  Json waiting = Json::array();
  for (const SlotPtr& s : q.waiting) waiting.push_back(SlotView(*s));
  return Json{{"serial", q.serial},
              {"paused", q.paused},
              {"running", q.holder ? SlotView(*q.holder) : Json()},
              {"waiting", waiting}};
}

// mu_ is let go between placing and waiting: AwaitSlot locks it again, and the current holder
// needs it to release the phone.
base::Status SessionManager::AcquireDevice(const base::ContextPtr& ctx, const SessionPtr& s, const std::string& serial,
                                           const std::string& text, bool front) {
  SlotPtr slot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrorKind::kOther, "会话服务正在关闭");
    slot = PlaceSlotLocked(s, serial, text, front);
  }
  return AwaitSlot(ctx, s, slot);
}

SlotPtr SessionManager::PlaceSlotLocked(const SessionPtr& s, const std::string& serial, const std::string& text,
                                        bool takeover) {
  DeviceQueue& q = QueueForLocked(serial);
  SlotPtr slot = NewSlot(serial, "conversation", s->conversation_id, s->conversation_id, text, takeover);
  (takeover ? s->human_slot : s->slot) = slot;
  PlaceSlot(q, slot);
  Promote(q);
  return slot;
}

// Waits for a slot that is already placed, with mu_ not held. It reports the wait if the phone
// isn't granted yet, blocks, then checks that the session still wants the phone. Success leaves
// the phone with the caller until ReleaseDevice; each failure after the wait gives the slot back
// first.
base::Status SessionManager::AwaitSlot(const base::ContextPtr& ctx, const SessionPtr& s, const SlotPtr& slot) {
  int ahead = 0;
  Json held_by;
  bool paused = false;
  bool granted = false;
  std::string run_id;
  {
    std::lock_guard lock(mu_);
    DeviceQueue& q = QueueForLocked(slot->serial);
    ahead = Ahead(q, slot);
    if (q.holder) held_by = q.holder->owner;
    paused = q.paused;
    granted = slot->granted;
    run_id = s->run_id;
    // Written under the same lock as the granted check, so a grant made under mu_ can't fall
    // between the two and be overwritten by "waiting".
    if (!granted) (void)store_->UpdateConversation(s->conversation_id, Json{{"status", "waiting"}}, true);
  }
  if (!granted) {
    (void)store_->AppendEvent(
        s->conversation_id, "run_state",
        Json{{"state", "waiting_resource"}, {"held_by", held_by}, {"ahead", ahead}, {"paused", paused}}, "system",
        run_id.empty() ? std::nullopt : std::optional<std::string>(run_id));
  }
  auto waited = slot->ready->Wait(*ctx);
  // A grant and a cancellation can come together, so the context is checked even after a
  // successful wait. Without the release, a cancelled run would keep its place or the phone.
  if (!waited || ctx->Done()) {
    ReleaseDevice(s, slot);
    if (auto err = ctx->Err()) return Fail(*err);
    return std::unexpected(waited.error());
  }
  bool still_ours = false;
  {
    std::lock_guard lock(mu_);
    // mu_ was free during the wait, so the run may have ended or a newer slot may have replaced
    // this one. Comparing slots, and not just testing for a run, catches the second case.
    bool run_slot = s->slot == slot && !s->run_id.empty();
    bool takeover_slot = s->human_slot == slot && s->takeover_starting;
    // A conversation being deleted, or gone, takes no phone.
    auto live = sessions_.find(s->conversation_id);
    // The pointer comparison matters: a different session object registered under the same
    // conversation id does not count.
    bool registered = live != sessions_.end() && live->second == s && !s->deleting;
    still_ours = (run_slot || takeover_slot) && registered && !closed_;
  }
  if (!still_ours) {
    ReleaseDevice(s, slot);
    return Fail(ErrorKind::kOther, "会话运行已停止");
  }
  return base::Ok();
}

void SessionManager::ReleaseDevice(const SessionPtr& s, const SlotPtr& slot) {
  std::lock_guard lock(mu_);
  ReleaseDeviceLocked(s, slot);
}

// Serves holders and waiters alike: AwaitSlot also comes here for a slot whose wait was cancelled.
// An unknown serial is ignored.
void SessionManager::ReleaseSlotLocked(const SlotPtr& slot) {
  auto it = queues_.find(slot->serial);
  if (it != queues_.end()) LeaveQueue(it->second, slot);
}

// Clears a session field only if it still points to this slot, so a late release of an old slot
// leaves a newer one alone. s may be null.
void SessionManager::ReleaseDeviceLocked(const SessionPtr& s, const SlotPtr& slot) {
  ReleaseSlotLocked(slot);
  if (s && s->slot == slot) s->slot.reset();
  if (s && s->human_slot == slot) s->human_slot.reset();
}

void SessionManager::ReleaseOperation(const SlotPtr& slot) {
  std::lock_guard lock(mu_);
  ReleaseSlotLocked(slot);
}

// Queues work that has no session behind it, in the same line as conversations. There is no
// ownership check after the wait, as there is no session to compare with. On success the phone
// stays taken until the returned function is called; merely destroying that function releases
// nothing.
base::Result<std::function<void()>> SessionManager::AcquireDeviceOperation(
    const base::ContextPtr& ctx, const std::string& serial, const std::string& kind, const std::string& owner,
    const std::string& label, const std::string& text) {
  SlotPtr slot;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrorKind::kOther, "会话服务正在关闭");
    DeviceQueue& q = QueueForLocked(serial);
    slot = NewSlot(serial, kind, owner, label, text, false);
    PlaceSlot(q, slot);
    Promote(q);
  }
  auto waited = slot->ready->Wait(*ctx);
  if (!waited || ctx->Done()) {
    ReleaseOperation(slot);
    if (auto err = ctx->Err()) return Fail(*err);
    return std::unexpected(waited.error());
  }
  // std::function must be copyable and once_flag is not, so the flag is shared. Copies of the
  // function then release the slot once between them, however often they are called. They use
  // this, so the manager must outlive those calls.
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([this, slot, once] { std::call_once(*once, [&] { ReleaseOperation(slot); }); });
}

// Returns the reason the phone is busy, or an empty string. A queue that is paused but has no
// holder and no waiters does not count as busy.
std::string SessionManager::DeviceBusy(const std::string& serial) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(serial);
  if (it == queues_.end()) return "";
  const DeviceQueue& q = it->second;
  if (q.holder) {
    auto s = sessions_.find(q.holder->owner);
    if (s != sessions_.end() && s->second->owner == "human") return "有人正在接管这台手机";
    return "这台手机上有对话或 Flow 正在运行";
  }
  if (!q.waiting.empty()) return "这台手机的队列里有任务在排队";
  return "";
}

// Looks for a live session on this exact display, whether or not it holds the phone. A store
// failure also returns a value, with "error", so a caller that tests only for a value treats it as
// busy.
std::optional<Json> SessionManager::DisplayBusy(const std::string& serial, const std::string& display) {
  auto list = store_->ListConversations(1000, false);
  if (!list) return Json{{"error", list.error().message()}};
  std::lock_guard lock(mu_);
  for (const persistence::Conversation& c : *list) {
    if (c.serial != serial || c.display != display) continue;
    auto it = sessions_.find(c.id);
    if (it == sessions_.end()) continue;
    const Session& s = *it->second;
    if (s.Running() || !s.owner.empty()) {
      return Json{{"conversation_id", c.id}, {"who", s.owner == "human" ? "human" : "agent"}};
    }
  }
  return std::nullopt;
}

base::Result<std::vector<Json>> SessionManager::Queues(const std::vector<std::string>& serials) {
  std::vector<Json> views;
  {
    std::lock_guard lock(mu_);
    // The set sorts and removes repeats: asking for b, an empty serial and b while a is active
    // gives views for a and b.
    std::set<std::string> wanted;
    for (const std::string& serial : serials) {
      if (!serial.empty()) wanted.insert(serial);
    }
    for (const auto& [serial, q] : queues_) {
      if (q.holder || !q.waiting.empty() || q.paused) wanted.insert(serial);
    }
    // QueueForLocked may insert a queue for an idle phone, so this runs after the loop over
    // queues_ has ended.
    for (const std::string& serial : wanted) views.push_back(QueueSnapshotLocked(QueueForLocked(serial)));
  }
  auto list = store_->ListConversations(1000, false);
  if (!list) return std::unexpected(list.error());
  std::map<std::string, std::string> titles;
  for (const persistence::Conversation& c : *list) titles.emplace(c.id, c.title);
  auto annotate = [&](Json& view) {
    // "running" is null for a phone without a holder. Only for kind "conversation" is the owner a
    // conversation id; one missing from the list gets an empty title.
    if (!view.is_object() || view["kind"] != "conversation") return;
    std::string owner = view["owner"].get<std::string>();
    view["conversation_id"] = owner;
    auto t = titles.find(owner);
    view["title"] = t == titles.end() ? "" : t->second;
  };
  for (Json& view : views) {
    annotate(view["running"]);
    for (Json& w : view["waiting"]) annotate(w);
  }
  return views;
}

Json SessionManager::SetQueuePaused(const std::string& serial, bool paused) {
  std::lock_guard lock(mu_);
  DeviceQueue& q = QueueForLocked(serial);
  q.paused = paused;
  // Run after either change, so that resuming can hand over the phone at once and need not wait
  // for the next release.
  Promote(q);
  return QueueSnapshotLocked(q);
}

base::Result<Json> SessionManager::MoveQueue(const std::string& serial, const std::string& slot_id,
                                             const std::string& to) {
  std::lock_guard lock(mu_);
  DeviceQueue& q = QueueForLocked(serial);
  if (auto st = MoveSlot(q, slot_id, to); !st) return std::unexpected(st.error());
  return QueueSnapshotLocked(q);
}

// Cancels a waiting run through its context and does not remove the slot itself: the cancelled
// AwaitSlot wakes and releases it. The slot may therefore still be in the queue when this returns.
// A holder's id is not found, while a takeover or another kind of operation gives a conflict.
base::Result<Json> SessionManager::CancelQueue(const std::string& serial, const std::string& slot_id) {
  base::ContextPtr run_ctx;
  {
    std::lock_guard lock(mu_);
    DeviceQueue& q = QueueForLocked(serial);
    auto it = FindWaiting(q, slot_id);
    if (it == q.waiting.end()) return Fail(ErrConversationNotFound);
    const SlotPtr& slot = *it;
    if (slot->kind == "conversation") {
      auto s = sessions_.find(slot->owner);
      if (s != sessions_.end() && s->second->slot == slot && s->second->run_ctx) run_ctx = s->second->run_ctx;
    }
  }
  if (!run_ctx) return Fail(Conflict("这个任务不能取消排队"));
  // Done after mu_ is released, because the woken waiter needs that lock to give its slot back.
  run_ctx->Cancel();
  return Json{{"cancelled", slot_id}};
}

// A person may touch the phone when nobody holds it or when the holding conversation is under
// human control. An agent run and an operation of another kind both refuse input.
std::pair<bool, std::string> SessionManager::DeviceInputAllowed(const std::string& serial) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(serial);
  if (it == queues_.end() || !it->second.holder) return {true, ""};
  const SlotPtr& holder = it->second.holder;
  if (holder->kind == "conversation") {
    auto s = sessions_.find(holder->owner);
    if (s != sessions_.end() && s->second->owner == "human") return {true, ""};
  }
  return {false, "Agent 正在操作这台手机；先点“接管”"};
}

// Keeps input only while a person controls the holding conversation; otherwise it is dropped
// silently.
void SessionManager::RecordDeviceInput(const std::string& serial, const Json& action) {
  std::string conversation_id;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(serial);
    if (it == queues_.end() || !it->second.holder || it->second.holder->kind != "conversation") return;
    auto s = sessions_.find(it->second.holder->owner);
    if (s == sessions_.end() || s->second->owner != "human") return;
    s->second->human_actions.push_back(action);
    // The id is copied out so that the event can be emitted without mu_, when the iterator may no
    // longer be valid.
    conversation_id = s->first;
  }
  EmitConversationEvent(conversation_id, "human_action", action, "human");
}

}  // namespace tarvio::conversations
