/*
 * Keeps one phone's queue as a holder plus a waiting list in which front slots stand before
 * ordinary ones. PlaceSlot only files a slot, so its caller runs Promote afterwards to fill an
 * empty holder; LeaveQueue does that itself. MoveSlot reorders waiters inside their own group and
 * never grants.
 */
#include "server/internal/conversations/queue_rules.h"

#include <algorithm>

#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

void PlaceSlot(DeviceQueue& q, const SlotPtr& slot) {
  if (!slot->front) {
    q.waiting.push_back(slot);
    return;
  }
  auto first_ordinary = std::find_if(q.waiting.begin(), q.waiting.end(), [](const SlotPtr& s) { return !s->front; });
  q.waiting.insert(first_ordinary, slot);
}

void Promote(DeviceQueue& q) {
  // A held phone is never taken away, so calling this again changes nothing until the holder
  // leaves.
  if (q.holder) return;
  auto next = q.waiting.begin();
  if (q.paused) next = std::find_if(q.waiting.begin(), q.waiting.end(), [](const SlotPtr& s) { return s->front; });
  if (next == q.waiting.end()) return;
  SlotPtr slot = *next;
  q.waiting.erase(next);
  // Must be copied before the next departure, when LeaveQueue overwrites last_owner.
  slot->after = q.last_owner;
  slot->granted = true;
  q.holder = slot;
  slot->ready->Raise();
}

void LeaveQueue(DeviceQueue& q, const SlotPtr& slot) {
  if (q.holder == slot) {
    q.last_owner = slot->owner;
    q.holder.reset();
  } else if (auto w = std::find(q.waiting.begin(), q.waiting.end(), slot); w != q.waiting.end()) {
    q.waiting.erase(w);
  }
  // Runs even when the slot was in neither place; with a holder present it does nothing.
  Promote(q);
}

int Ahead(const DeviceQueue& q, const SlotPtr& slot) {
  if (q.holder == slot) return 0;
  auto it = std::find(q.waiting.begin(), q.waiting.end(), slot);
  int index = static_cast<int>(it - q.waiting.begin());
  return index + (q.holder ? 1 : 0);
}

base::Status MoveSlot(DeviceQueue& q, const std::string& slot_id, std::string_view to) {
  auto it = std::find_if(q.waiting.begin(), q.waiting.end(), [&](const SlotPtr& s) { return s->id == slot_id; });
  if (it == q.waiting.end()) return base::Fail(ErrConversationNotFound);
  const int i = static_cast<int>(it - q.waiting.begin());
  const int n = static_cast<int>(q.waiting.size());
  const int fronts =
      static_cast<int>(std::count_if(q.waiting.begin(), q.waiting.end(), [](const SlotPtr& s) { return s->front; }));
  const bool front = (*it)->front;
  // With t and u in front of a and b, fronts is 2: an ordinary slot stays within 2..3, a front
  // slot within 0..1.
  const int lowest = front ? 0 : fronts;
  const int highest = front ? std::max(fronts - 1, 0) : n - 1;
  int target;
  if (to == "front") {
    target = lowest;
  } else if (to == "up") {
    target = std::max(i - 1, lowest);
  } else if (to == "down") {
    target = std::min(i + 1, highest);
  } else {
    return base::Fail(base::ErrorKind::kInvalidInput, "to must be front, up or down");
  }
  SlotPtr slot = *it;
  q.waiting.erase(it);
  // After the erase the list has n - 1 entries, so n - 1 is the last valid insert position,
  // meaning the end.
  target = std::min(target, n - 1);
  q.waiting.insert(q.waiting.begin() + target, slot);
  return base::Ok();
}

}  // namespace tarvio::conversations
