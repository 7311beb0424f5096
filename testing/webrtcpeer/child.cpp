/*
 * Talks to the webrtc-peer process over its pipes, one JSON line per message. Offer has to come
 * before ApplyAndConnect, since each takes the child's next line of output through Read.
 */
#include "testing/webrtcpeer/child.h"

#include <nlohmann/json.hpp>

namespace tarvio::webrtcpeer {

base::Result<std::unique_ptr<ChildReceiver>> ChildReceiver::Start() {
  auto child = base::Child::Start(base::Command{.argv = {WEBRTC_PEER_PATH}});
  if (!child) return base::Fail(child.error());
  return std::unique_ptr<ChildReceiver>(new ChildReceiver(std::move(*child)));
}

std::string ChildReceiver::Read(const char* field) {
  auto line = child_->ReadLine();
  if (!line || !*line) return "";
  // With exceptions off, a malformed line parses to a discarded value, which is no object and so
  // gives "" as well.
  auto message = nlohmann::json::parse(**line, nullptr, false);
  if (!message.is_object() || !message.contains(field)) return "";
  // Anything but a string comes back as its JSON text: {"connected": true} gives "true", which
  // ApplyAndConnect compares with.
  return message[field].is_string() ? message[field].get<std::string>() : message[field].dump();
}

std::string ChildReceiver::Offer() { return Read("offer"); }

bool ChildReceiver::ApplyAndConnect(const std::string& answer) {
  if (!child_->Write(nlohmann::json{{"answer", answer}}.dump() + "\n")) return false;
  return Read("connected") == "true";
}

void ChildReceiver::Vanish() {
  child_->Kill();
  (void)child_->Wait(base::Context::Background());
}

}  // namespace tarvio::webrtcpeer
