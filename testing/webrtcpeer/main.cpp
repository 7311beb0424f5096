// webrtc-peer: one Receiver in a process of its own, spoken to in JSON
// lines. It writes {"offer": sdp}, reads {"answer": sdp}, writes
// {"connected": true} once the connection is up, and then receives until
// its input ends.

#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/webrtcpeer/peer.h"

int main() {
  using namespace std::chrono_literals;
  using nlohmann::json;
  tarvio::webrtcpeer::Receiver receiver;
  std::cout << json{{"offer", receiver.Offer()}}.dump() << std::endl;
  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  auto answer = json::parse(line, nullptr, false);
  if (!answer.is_object() || !answer["answer"].is_string()) return 2;
  receiver.Apply(answer["answer"].get<std::string>());
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !receiver.Connected();) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(10ms);
  }
  std::cout << json{{"connected", true}}.dump() << std::endl;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
