/*
 * Encodes a stored event lazily; callers that race for the first encoding wait for it to finish.
 */
#include "server/internal/conversations/published_event.h"

namespace tarvio::conversations {

const std::string& PublishedEvent::Encoded() const {
  std::call_once(encode_once_, [this] { encoded_ = base::DumpJson(persistence::ToJson(event_)) + "\n"; });
  return encoded_;
}

// The aliasing constructor shares the event's ownership and copies no bytes; event must not be
// null.
std::shared_ptr<const std::string> EncodedBytes(const SharedEvent& event) {
  return std::shared_ptr<const std::string>(event, &event->Encoded());
}

}  // namespace tarvio::conversations
