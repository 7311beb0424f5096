#pragma once
// The server's one listening socket: a TCP address of its own, or in
// embedded mode a socket inherited from the desktop program. Always
// close-on-exec, so no child (adb's daemon above all) keeps the port.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/config/config.h"

namespace tarvio::app {

class ListenSocket {
 public:
  // Listens on host:port (port 0: the system picks one). A host with ":" is
  // an IPv6 address and is written in brackets.
  static base::Result<ListenSocket> Listen(std::string_view host, int64_t port);
  // Takes over an inherited listening socket: builds one of our own from it
  // and closes the inherited descriptor whatever happens.
  static base::Result<ListenSocket> Inherit(int64_t fd);

  ListenSocket() = default;
  ListenSocket(ListenSocket&& other) noexcept;
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ~ListenSocket();

  int fd() const { return fd_; }
  bool tcp() const { return tcp_; }
  int port() const { return port_; }
  // "127.0.0.1:8091", "[::1]:8091"; a Unix socket's path.
  const std::string& address() const { return address_; }
  // Hands the descriptor to its next owner.
  int Release();
  void Close();

 private:
  static base::Result<ListenSocket> Describe(int fd);

  int fd_ = -1;
  bool tcp_ = false;
  int port_ = 0;
  std::string address_;
};

// "host:port", the host in brackets when it contains ":".
std::string JoinHostPort(std::string_view host, int64_t port);

// Where WebRTC viewers gather ICE candidates for a listener at `address`:
// a loopback listener only serves browsers on this machine, so they gather
// on its loopback host alone; any other listener on every interface (empty).
std::vector<std::string> WebRTCAddresses(std::string_view address);

// The agent's tool endpoint behind a listener at `address`, always on
// loopback: the listener's own loopback host ("127.0.0.2", "[::1]"), the
// IPv6 one behind any IPv6 listener, else 127.0.0.1.
std::string ToolEndpointURL(std::string_view address, int port);

// The listener of the configuration (listener-fd only counts in embedded
// mode), with the start-up's error words.
base::Result<ListenSocket> OpenListener(const config::ServerConfig& cfg);

}  // namespace tarvio::app
