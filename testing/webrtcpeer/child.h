#pragma once
// A Receiver in a child process (the webrtc-peer program), for a browser
// that goes away without closing anything: killed, it sends no DTLS close
// and no RTCP, as a crashed browser or a lost network.

#include <memory>
#include <string>

#include "server/internal/base/error.h"
#include "server/internal/base/process.h"

namespace tarvio::webrtcpeer {

class ChildReceiver {
 public:
  static base::Result<std::unique_ptr<ChildReceiver>> Start();

  // The child's offer once gathered; "" when it made none.
  std::string Offer();
  // Gives the child the answer and waits until it is connected (the child
  // gives up after 20 s); false when it did not connect.
  bool ApplyAndConnect(const std::string& answer);
  // SIGKILL, and the child reaped.
  void Vanish();

 private:
  explicit ChildReceiver(std::unique_ptr<base::Child> child) : child_(std::move(child)) {}
  std::string Read(const char* field);

  std::unique_ptr<base::Child> child_;
};

}  // namespace tarvio::webrtcpeer
