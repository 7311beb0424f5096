#pragma once
// A stored event as every subscriber of its conversation gets it: one shared
// object, never copied per subscriber, encoded for the events socket once.

#include <memory>
#include <mutex>
#include <string>

#include "server/internal/persistence/store.h"

namespace tarvio::conversations {

class PublishedEvent {
 public:
  explicit PublishedEvent(persistence::Event event) : event_(std::move(event)) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  const persistence::Event& event() const { return event_; }
  // The events socket's message: the compact JSON and a newline, made by
  // the first subscriber that asks and shared with the rest.
  const std::string& Encoded() const;

 private:
  persistence::Event event_;
  mutable std::once_flag encode_once_;
  mutable std::string encoded_;
};

using SharedEvent = std::shared_ptr<const PublishedEvent>;

// The encoded bytes, kept alive by the event they belong to.
std::shared_ptr<const std::string> EncodedBytes(const SharedEvent& event);

}  // namespace tarvio::conversations
