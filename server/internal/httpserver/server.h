#pragma once
// The HTTP/1.1 server: one thread per connection (handlers may block for
// minutes), time limits on reading a request's header and on a stalled body,
// graceful shutdown. Beast stays inside server.cpp and websocket.cpp.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::httpserver {

// Serve's result after Shutdown or Close.
inline constexpr std::string_view kErrServerClosed = "http_server_closed";

// A listening TCP socket. Open it first (its port is known at once), serve
// on it later.
class Listener {
 public:
  // Listens on host:port; port 0 lets the system choose. A host with ":" is
  // an IPv6 address ("::1"); brackets are accepted too.
  static base::Result<Listener> Listen(std::string_view host, int port);
  // Adopts an inherited listening socket (the descriptor is owned afterwards).
  static base::Result<Listener> FromFd(int fd);

  Listener() = default;
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // "127.0.0.1:8091", "[::1]:8091".
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  bool loopback() const { return loopback_; }
  // Gives up ownership of the descriptor.
  int Release();
  void Close();

 private:
  static base::Result<Listener> Describe(int fd);
  int fd_ = -1;
  std::string address_;
  int port_ = 0;
  bool loopback_ = false;
};

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{5000};
  // A body that sends nothing for this long is cut off.
  std::chrono::milliseconds body_idle_timeout{30000};
  size_t max_header_bytes = 1 << 20;
  // On a loopback listener, refuse requests whose Host is not a loopback
  // name and writes (non-GET/HEAD) whose Origin is not the request's own:
  // other web pages and DNS-rebinding pages must not drive the API.
  bool guard_loopback = true;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves until Shutdown or Close, then fails with the code
  // kErrServerClosed; another error when accepting fails for good.
  base::Status Serve(Listener listener);

  // Stops accepting, closes idle connections and waits for requests in
  // progress. When ctx ends first, every connection is closed at once and
  // ctx's error is returned. Connections taken over by WebSockets are
  // neither tracked nor waited for.
  base::Status Shutdown(const base::ContextPtr& ctx);
  // Closes the listener and every connection now; request contexts end.
  void Close();

  // Number of tracked (not taken over) connections, for tests and logs.
  size_t ConnectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The guard of ServerOptions::guard_loopback, usable on its own: true when
// the request may pass; otherwise the 403 answer has been written.
bool CheckLoopbackRequest(Request& request, Response& response);

}  // namespace tarvio::httpserver
