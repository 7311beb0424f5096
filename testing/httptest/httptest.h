#pragma once
// Test helpers for HTTP handlers and the server: an in-memory exchange, a
// server on a free loopback port, a raw client connection and a WebSocket
// client with a log of what it receives.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/httpserver/http.h"
#include "server/internal/httpserver/server.h"

namespace tarvio::httptest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  httpserver::Headers headers;
  std::string body;
  bool closed = false;  // the connection was (or is to be) closed after it
};

// Runs the handler on an in-memory request (no sockets). A body is sent with
// its Content-Length.
Reply Serve(const httpserver::Handler& handler, std::string_view method, std::string_view target,
            std::string_view body = {}, const HeaderList& headers = {{"Host", "127.0.0.1:8091"}});

// A server on 127.0.0.1 and a free port, serving on a thread of its own.
class TestServer {
 public:
  explicit TestServer(httpserver::Handler handler, httpserver::ServerOptions options = {},
                      std::string host = "127.0.0.1");
  // Closes every connection and waits (at most kHandlersLimit) for the
  // handlers still running.
  ~TestServer();
  static constexpr std::chrono::seconds kHandlersLimit{60};

  const std::string& address() const { return address_; }
  int port() const { return port_; }
  httpserver::Server& server() { return *server_; }
  // Serve's result; waits for it.
  base::Status WaitServe();

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::string address_;
  int port_ = 0;
  std::thread thread_;
  std::optional<base::Status> result_;
};

// A plain client connection to "host:port".
class Client {
 public:
  static base::Result<std::unique_ptr<Client>> Connect(const std::string& address);
  ~Client();

  base::Status Send(std::string_view bytes);
  // Ends the sending side (shutdown SHUT_WR); replies can still be read.
  void ShutdownWrite();
  // One request; Host is added when not given.
  base::Status SendRequest(std::string_view method, std::string_view target, std::string_view body = {},
                           const HeaderList& headers = {});
  // The next response (no body for HEAD). Fails after `timeout`.
  base::Result<Reply> ReadReply(bool head = false,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Everything up to and including `needle` (raw bytes).
  base::Result<std::string> ReadUntil(std::string_view needle,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Exactly `n` raw bytes.
  base::Result<std::string> Read(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // True when the server closes the connection within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  base::Result<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);
  base::Result<std::string> ReadExactly(size_t n, std::chrono::steady_clock::time_point deadline);
  base::Status Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string host_;
  std::string pending_;
  bool eof_ = false;
};

// One request on a new connection; its reply within kDoLimit.
inline constexpr std::chrono::seconds kDoLimit{30};  // a sanitizer build runs handlers several times slower
base::Result<Reply> Do(const std::string& address, std::string_view method, std::string_view target,
                       std::string_view body = {}, const HeaderList& headers = {});

// A WebSocket client (blocking).
class WsClient {
 public:
  struct Impl;
  // Fails with the HTTP status in the message when the server refuses.
  static base::Result<std::unique_ptr<WsClient>> Connect(const std::string& address, std::string_view target,
                                                         const HeaderList& headers = {});
  ~WsClient();

  struct Frame {
    bool text = true;
    std::string data;
  };
  // The next message; an error once the socket is closed (see close_code).
  base::Result<Frame> Read();
  base::Status WriteText(std::string_view data);
  base::Status WriteBinary(std::string_view data);
  base::Status Close(int code = 1000, std::string_view reason = {});
  base::Status Ping(std::string_view payload);
  // Pongs seen so far by Read, with their payloads.
  std::vector<std::string> pongs() const;
  // Ends the connection at the socket, without a close frame; unlike Close
  // it may run while another thread is in Read, which then fails.
  void Shutdown();
  // A Read that waits longer fails; the socket is of no further use then.
  void SetReadTimeout(std::chrono::milliseconds timeout);
  // What the server's close frame said.
  int close_code() const;
  std::string close_reason() const;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client that works frame by frame, for what the blocking client
// hides: the frames that follow a close frame, and a peer that answers the
// close handshake but keeps its connection open.
class RawWsClient {
 public:
  static base::Result<std::unique_ptr<RawWsClient>> Connect(const std::string& address, std::string_view target,
                                                            const HeaderList& headers = {});

  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
  };
  // The next frame; fails at the end of the connection or after `timeout`.
  base::Result<Frame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // One whole frame of at most 64 KiB, masked as a client's must be.
  base::Status SendFrame(int opcode, std::string_view payload);
  base::Status SendClose(int code, std::string_view reason = {});
  // True when the server ends the connection within `timeout`; the
  // connection itself stays open on this side until the client is destroyed.
  bool WaitClosed(std::chrono::milliseconds timeout) { return conn_->WaitClosed(timeout); }

 private:
  explicit RawWsClient(std::unique_ptr<Client> conn) : conn_(std::move(conn)) {}
  std::unique_ptr<Client> conn_;
};

// Collects the JSON messages a WebSocket sends, on a thread of its own, so a
// test can wait for one with a limit. Closes the socket when destroyed.
class EventLog {
 public:
  explicit EventLog(std::unique_ptr<WsClient> ws);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // True once a message satisfies `want`; false when `limit` passed first.
  bool WaitFor(const std::function<bool(const base::Json&)>& want, std::chrono::milliseconds limit);
  std::vector<base::Json> Events();

 private:
  std::unique_ptr<WsClient> ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
  std::thread reader_;
};

}  // namespace tarvio::httptest
