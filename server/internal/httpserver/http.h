#pragma once
// Requests, responses and handlers of the HTTP server. Nothing here depends
// on Beast: a connection (or a test recorder) sits behind detail::Transport.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"

namespace tarvio::httpserver {

// Header fields with case-insensitive names, kept in the order added.
class Headers {
 public:
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

std::string_view StatusText(int status);
// RFC 7231 date ("Mon, 02 Jan 2006 15:04:05 GMT") of Unix seconds.
std::string HttpDate(int64_t unix_seconds);
std::optional<int64_t> ParseHttpDate(std::string_view text);

// Percent-decoding of one path segment; nothing on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Form decoding of a query component ("+" is a blank).
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes a path segment for a URL (keeps unreserved characters).
std::string PathEscape(std::string_view s);

inline constexpr size_t kDefaultBodyLimit = 1 << 20;  // 1 MiB

// The sentinel codes of body reading.
inline constexpr std::string_view kErrBodyTooLarge = "request_body_too_large";

namespace detail {
struct Hijacked;  // a connection taken over from the server (websocket.cpp)
struct HijackedDeleter {
  void operator()(Hijacked* h) const;
};
using HijackedPtr = std::unique_ptr<Hijacked, HijackedDeleter>;

// What a connection gives its request and response.
class Transport {
 public:
  virtual ~Transport() = default;
  // Up to n body bytes; 0 at the end of the body.
  virtual base::Result<size_t> ReadBody(char* buf, size_t n) = 0;
  // Sends the status line and header fields with the first body bytes in one
  // write, so a small reply never waits on a delayed acknowledgement between
  // the two. chunked: the body follows in chunks (`body` is the first);
  // otherwise Content-Length (or the status) frames it.
  virtual base::Status WriteHead(int status, const Headers& headers, bool chunked, std::string_view body) = 0;
  virtual base::Status WriteBody(std::string_view data) = 0;
  // Ends the response (the last chunk when chunked).
  virtual base::Status Finish() = 0;
  // Asks to close the connection after this exchange.
  virtual void CloseAfterReply() = 0;
  // The connection for a WebSocket; nullptr when this transport has none.
  virtual HijackedPtr Hijack() = 0;
};
}  // namespace detail

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query, percent-encoded
  int version = 11;    // 10 or 11
  Headers headers;
  std::string remote_address;
  std::string local_address;  // the server's end: "127.0.0.1:8091"
  std::optional<uint64_t> content_length;  // the declared length, when any
  bool chunked = false;                    // body sent in chunks
};

class Request {
 public:
  Request(RequestHead head, base::ContextPtr context, detail::Transport* transport);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }
  // The path as sent (percent-encoded) and decoded.
  const std::string& raw_path() const { return raw_path_; }
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  int version() const { return head_.version; }
  const Headers& headers() const { return head_.headers; }
  std::string Header(std::string_view name) const { return head_.headers.Get(name); }
  std::string host() const { return head_.headers.Get("Host"); }
  const std::string& remote_address() const { return head_.remote_address; }
  const std::string& local_address() const { return head_.local_address; }
  // The connection came in on a loopback address.
  bool local_loopback() const;
  // The declared body length; nothing when the length is not declared.
  std::optional<uint64_t> content_length() const { return head_.content_length; }

  // Ends when the client goes away, the server force-closes the connection
  // or the handler returns.
  const base::ContextPtr& context() const { return context_; }

  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const { return Query(name).has_value(); }

  // The percent-decoded value of a {name} segment of the matched pattern.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // Replaces the path (raw form), as StripPrefix does.
  void SetRawPath(std::string raw_path);

  // The whole body, at most `limit` bytes. Past the limit the error has the
  // code kErrBodyTooLarge and the connection closes after the reply.
  base::Result<std::string> ReadBody(size_t limit = kDefaultBodyLimit);
  // Streaming: up to n bytes, 0 at the end; no limit.
  base::Result<size_t> ReadBodySome(char* buf, size_t n);

  detail::Transport* transport() const { return transport_; }

 private:
  RequestHead head_;
  base::ContextPtr context_;
  detail::Transport* transport_;
  std::string raw_path_, path_, raw_query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// Go-style response writer: set headers, WriteHeader once, Write the body.
// Writes are buffered; Flush sends what is buffered at once (chunked unless a
// Content-Length was set), which is how a handler streams. A response that was
// never flushed goes out whole with its Content-Length when the handler ends.
class Response {
 public:
  Response(detail::Transport* transport, bool head_request);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers& headers() { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.Set(name, value); }
  // Fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends body bytes (after WriteHeader(200) when no status was written).
  base::Status Write(std::string_view data);
  // Sends the header and everything buffered now.
  base::Status Flush();
  // Sends what is left; called by the server after the handler.
  base::Status Finish();

  int status() const { return status_; }
  bool wrote_header() const { return status_ != 0; }
  bool committed() const { return committed_; }
  bool head_request() const { return head_request_; }
  // Marks the connection to close once this reply is out.
  void CloseAfterReply();

  // Taken over by a WebSocket: the response writes nothing more.
  void MarkHijacked() { hijacked_ = true; }
  bool hijacked() const { return hijacked_; }

 private:
  base::Status Commit(bool final_write);
  bool BodyAllowed() const;

  detail::Transport* transport_;
  bool head_request_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool hijacked_ = false;
  std::optional<base::Error> failed_;
  std::string buffer_;
  uint64_t written_ = 0;
  std::optional<uint64_t> declared_length_;
};

using Handler = std::function<void(Request&, Response&)>;

// Plain-text error answers in the router's style ("404 page not found").
void WriteText(Response& response, int status, std::string_view text);
void NotFound(Request& request, Response& response);
// 301 (or the given status) to `location`.
void Redirect(Response& response, std::string_view location, int status = 301);

// A content type from the data itself, for bodies written without one.
std::string SniffContentType(std::string_view data);

}  // namespace tarvio::httpserver
