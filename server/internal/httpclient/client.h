#pragma once
// The one HTTP client for the server's outgoing requests, on libcurl. Every
// request takes its proxy from a netproxy Transport, can be aborted through
// its Context, has an optional time limit over the whole exchange, and its
// body is read piece by piece on the caller's thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/netproxy/proxy.h"

namespace tarvio::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Error codes (Error::code) by what failed.
inline constexpr std::string_view kErrBadRequest = "http_bad_request";
inline constexpr std::string_view kErrTimeout = "http_timeout";  // the request's own time limit
inline constexpr std::string_view kErrResolve = "http_resolve";
inline constexpr std::string_view kErrConnect = "http_connect";
inline constexpr std::string_view kErrTLS = "http_tls";
inline constexpr std::string_view kErrProxy = "http_proxy";
inline constexpr std::string_view kErrTransfer = "http_transfer";
inline constexpr std::string_view kErrRedirects = "http_redirects";
inline constexpr std::string_view kErrLineTooLong = "http_line_too_long";
// An ended Context keeps its own error (kCancelled or kDeadlineExceeded) as the cause.

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Over the whole exchange, redirects and body included; zero for none.
  base::Duration timeout{0};
};

struct ClientOptions {
  base::Duration connect_timeout = std::chrono::seconds(30);
  int max_redirects = 10;  // 0: answer redirects as they are
  std::string user_agent = "tarvio-server";
  size_t idle_pool = 8;  // kept connection caches between requests
};

class Client;

// Whether a redirect from one URL to the next keeps the request's
// Authorization, Cookie and Proxy-Authorization headers: only to the same
// host, and not from https to plain http.
bool CredentialsMayFollow(std::string_view from, std::string_view to);

// An answer whose headers have arrived. Its body is read through it; it
// closes itself when destroyed.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The URL that answered (after redirects).
  const std::string& url() const;
  const Headers& headers() const;
  // The first value of a header, name compared ignoring case; empty when absent.
  std::string Header(std::string_view name) const;

  // The next piece of the body; empty at its end.
  base::Result<std::string> Read();
  // Appends up to limit bytes of the body to out; on failure out keeps what
  // was read before it.
  base::Status ReadAll(std::string& out, size_t limit);
  // The next line without its "\n" or "\r\n"; a last line without one counts;
  // nullopt at the end. A line longer than max_line fails with kErrLineTooLong.
  base::Result<std::optional<std::string>> ReadLine(size_t max_line);
  // Ends the transfer; further reads answer the end of the body.
  void Close();

 private:
  friend class Client;
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  explicit Client(netproxy::Transport transport, ClientOptions options = {});
  ~Client();

  // Sends the request and waits for the answer's headers. Any status is an
  // answer; a failure to get one is an error.
  base::Result<std::unique_ptr<Response>> Do(const base::ContextPtr& ctx, const Request& request) const;

 private:
  struct Pool;
  friend struct Response::Transfer;
  base::Result<std::unique_ptr<Response::Transfer>> Start(const base::ContextPtr& ctx, const Request& request,
                                                           std::optional<std::chrono::steady_clock::time_point> deadline) const;
  netproxy::Transport transport_;
  ClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace tarvio::httpclient
