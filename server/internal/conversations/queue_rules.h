#pragma once
// The arithmetic of one phone's queue: who holds the phone, who waits in
// which order, and how places move. Pure: the manager calls these under its
// lock.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"

namespace tarvio::conversations {

struct QueueSlot {
  std::string id;
  std::string serial;
  std::string kind;  // "conversation", "flow" or "reboot"
  std::string owner;
  std::string label;
  std::string text;
  double since = 0;
  bool front = false;
  std::string after;
  std::shared_ptr<base::Signal> ready = std::make_shared<base::Signal>();
  bool granted = false;
};
using SlotPtr = std::shared_ptr<QueueSlot>;

struct DeviceQueue {
  std::string serial;
  SlotPtr holder;
  std::vector<SlotPtr> waiting;
  bool paused = false;
  std::string last_owner;
};

// Appends an ordinary slot; a front slot goes behind the earlier front slots,
// ahead of every ordinary one.
void PlaceSlot(DeviceQueue& q, const SlotPtr& slot);
// The grant rule, applied when the queue has no holder: the first waiting
// slot, or while paused the first front slot. Fires the granted slot's ready.
void Promote(DeviceQueue& q);
// The slot gives its place back (holding or waiting); the phone goes on.
void LeaveQueue(DeviceQueue& q, const SlotPtr& slot);
// Places ahead of the slot, the holder counted; 0 for the holder.
int Ahead(const DeviceQueue& q, const SlotPtr& slot);
// Moves a waiting slot "front", "up" or "down" among slots of its own kind
// (front or ordinary). Not found: ErrConversationNotFound.
base::Status MoveSlot(DeviceQueue& q, const std::string& slot_id, std::string_view to);

}  // namespace tarvio::conversations
