/*
 * Turns a parsed request head into decoded paths, query values and body reads, and turns a
 * handler's writes into a framed reply. Both ends talk to the connection through
 * detail::Transport; with a null transport, bodies read as empty and replies go nowhere. A
 * Response moves one way: WriteHeader fixes the status, Write fills a buffer, and the first Flush
 * or the final Finish calls Commit, which picks the framing and sends the head with the buffered
 * bytes. Header fields have to be set before that moment to reach the client. The text helpers at
 * the end are built on the same calls.
 */
#include "server/internal/httpserver/http.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "server/internal/base/text.h"

namespace tarvio::httpserver {

namespace {

// Handles ASCII letters alone and ignores the locale, so bytes of UTF-8 text pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, which is '/'. One malformed escape rejects the whole string,
// so callers never see a half-decoded value.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 fails it before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Bytes from 0x80 up are accepted, so UTF-8 counts as text, and so does the escape character 0x1b
// used by terminal colours. Empty data passes too.
bool IsTextLike(std::string_view data) {
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
  }
  return true;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return base::EqualFold(e.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Removes every field of that name, so duplicates collapse into one, and the new field goes to the
// end of the order. Name and value must not be views into this object's own entries, because Del
// runs before Add copies them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return base::EqualFold(e.first, name); });
}

// The views refer to string literals and stay valid for the life of the program. A status outside
// the table gives an empty text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

namespace {

// Day and month names come from fixed tables, so the process locale cannot change them. gmtime_r
// fills a local struct, which keeps concurrent calls apart.
std::string FormatHttpDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

// The cache holds one entry per thread and so needs no lock. Callers get a copy, which a later
// call cannot change.
std::string HttpDate(int64_t unix_seconds) {
  // Every reply asks for the current second's date; format it once.
  thread_local std::pair<int64_t, std::string> last{-1, {}};
  if (last.first == unix_seconds) return last.second;
  last = {unix_seconds, FormatHttpDate(unix_seconds)};
  return last.second;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  // RFC 1123, RFC 850 and the ANSI C form, all in GMT.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, because a failed strptime may already have filled some of the fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    // The format must use up the whole text, so trailing characters reject it. timegm reads the
    // fields as UTC; mktime would apply the local time zone.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// "a+b%2Bc" becomes "a+b+c" here, while QueryUnescape turns it into "a b+c".
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// '/' and '%' are escaped, so any value stays a single segment and PathUnescape restores it: "a/b
// c" becomes "a%2Fb%20c". The loop variable is unsigned because isalnum and the shift into kHex
// need values from 0 to 255.
std::string PathEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
        c == ':' || c == '@') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Request ----

Request::Request(RequestHead head, base::ContextPtr context, detail::Transport* transport)
    : head_(std::move(head)), context_(std::move(context)), transport_(transport) {
  std::string_view target = head_.target;
  // Absolute form ("http://host/path") names the path after the authority.
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  raw_path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) raw_query_ = std::string(target.substr(q + 1));
  // A fragment is no part of the query: "a=1#top" is cut to "a=1".
  if (auto frag = raw_query_.find('#'); frag != std::string::npos) raw_query_.resize(frag);
  // A malformed escape does not fail the request; the path is then used as sent. Decoding loses
  // the difference between "%2F" and '/', so code that splits segments needs raw_path_.
  path_ = PathUnescape(raw_path_).value_or(raw_path_);
}

// Looks at the server's end of the connection, not the client's. IPv6 addresses are matched in
// brackets, and the last prefix covers IPv4 loopback written as a mapped IPv6 address.
bool Request::local_loopback() const {
  const std::string& a = head_.local_address;
  return a.starts_with("127.") || a.starts_with("[::1]") || a.starts_with("[::ffff:127.");
}

// Pairs that cannot be decoded are passed over and the search goes on: with "x=%zz&x=2", asking
// for x gives "2". A bare name such as "x" gives an empty string, which differs from the nothing
// returned for an absent one.
std::optional<std::string> Request::Query(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = QueryUnescape(pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// Decodes again by the constructor's rule so that both forms of the path agree. The query and the
// original target stay as they were.
void Request::SetRawPath(std::string raw_path) {
  raw_path_ = std::move(raw_path);
  path_ = PathUnescape(raw_path_).value_or(raw_path_);
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  auto too_large = [&]() -> base::Result<std::string> {
    // The unread rest of the body is still on the connection and would otherwise be taken for the
    // start of the next request.
    if (transport_) transport_->CloseAfterReply();
    return base::Fail(base::Error(base::ErrorKind::kInvalidInput, "http: request body too large",
                                  std::string(kErrBodyTooLarge)));
  };
  // A declared length over the limit is refused before anything is read. Bodies without one, such
  // as chunked ones, are caught by the running check in the loop. A body of exactly `limit` bytes
  // is accepted.
  if (head_.content_length && *head_.content_length > limit) return too_large();
  std::string body;
  char buf[16384];
  while (true) {
    auto n = ReadBodySome(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    if (body.size() + *n > limit) return too_large();
    body.append(buf, *n);
  }
  return body;
}

base::Result<size_t> Request::ReadBodySome(char* buf, size_t n) {
  if (!transport_) return size_t{0};
  return transport_->ReadBody(buf, n);
}

// ---- Response ----

Response::Response(detail::Transport* transport, bool head_request)
    : transport_(transport), head_request_(head_request) {}

// Records the status without sending it, so header fields can still change until Commit. A status_
// of 0 stands for "not chosen yet".
void Response::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  status_ = status;
}

// An unset status of 0 also counts as having no body, so Write, Flush and Finish settle on 200
// before they ask.
bool Response::BodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void Response::CloseAfterReply() {
  if (transport_) transport_->CloseAfterReply();
}

// Runs once per response, as its callers check committed_ first. final_write says that the handler
// is done, so the buffer is the entire body and its length is known.
base::Status Response::Commit(bool final_write) {
  committed_ = true;
  if (auto cl = headers_.Get("Content-Length"); !cl.empty()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The text must be a number from start to end; "12x" does not count as a declared length.
    if (ec == std::errc() && p == cl.data() + cl.size()) declared_length_ = n;
  }
  if (BodyAllowed() && !headers_.Has("Content-Type") && !buffer_.empty()) {
    // Sniffing sees just what is buffered at this point, and it must come before the buffer is
    // handed over below.
    headers_.Set("Content-Type", SniffContentType(buffer_));
  }
  if (!BodyAllowed()) {
    headers_.Del("Content-Length");
    headers_.Del("Transfer-Encoding");
    buffer_.clear();
  } else if (final_write && !declared_length_) {
    // A handler that wrote "ok" and never flushed gets Content-Length: 2. For HEAD the buffer is
    // empty, so the length comes from written_, and a zero is left out because the handler may
    // simply not have produced the body.
    uint64_t length = head_request_ ? written_ : buffer_.size();
    if (!head_request_ || length > 0) headers_.Set("Content-Length", std::to_string(length));
    if (!head_request_) declared_length_ = length;
  } else if (!declared_length_ && !head_request_) {
    // The head leaves before the length is known, so chunks have to mark where the body ends.
    chunked_ = true;
  }
  std::string body;
  // Empties buffer_, so the Flush or Finish that called this does not send the same bytes again.
  body.swap(buffer_);
  if (!transport_) return base::Ok();
  auto status = transport_->WriteHead(status_, headers_, chunked_, body);
  // The first transport error is kept, and later calls return it instead of writing to a broken
  // connection.
  if (!status) failed_ = status.error();
  return status;
}

base::Status Response::Write(std::string_view data) {
  if (hijacked_) return base::Fail(base::ErrorKind::kOther, "http: response taken over by a WebSocket");
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(*failed_);
  if (!BodyAllowed()) return base::Ok();
  // An overlong write is refused as a whole, not cut: with 10 declared and 8 written, a write of 3
  // bytes adds nothing to the buffer.
  if (declared_length_ && written_ + data.size() > *declared_length_) {
    return base::Fail(base::ErrorKind::kOther, "http: wrote more than the declared Content-Length");
  }
  // Counted before the HEAD exit, since Commit needs the size of a body that is never sent.
  written_ += data.size();
  if (head_request_) return base::Ok();
  buffer_.append(data);
  // Reaching 64 KiB also commits the head, so a large reply without a Content-Length goes out
  // chunked even if the handler never calls Flush.
  if (buffer_.size() >= 64 * 1024) return Flush();
  return base::Ok();
}

base::Status Response::Flush() {
  if (hijacked_) return base::Ok();
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(*failed_);
  if (!committed_) {
    // Commit sends the buffered bytes along with the head, so after the first flush the check
    // below finds nothing left to write.
    if (auto s = Commit(false); !s) return s;
  }
  if (buffer_.empty() || !transport_) return base::Ok();
  std::string chunk;
  chunk.swap(buffer_);
  auto status = transport_->WriteBody(chunk);
  if (!status) failed_ = status.error();
  return status;
}

base::Status Response::Finish() {
  if (finished_ || hijacked_) return base::Ok();
  // Set before any work, so a second call does nothing even when the first one failed.
  finished_ = true;
  if (status_ == 0) WriteHeader(200);
  if (failed_) return base::Fail(*failed_);
  if (!committed_) {
    if (auto s = Commit(true); !s) return s;
  }
  // Bytes remain here when the head went out in an earlier flush and the handler wrote more
  // afterwards.
  if (!buffer_.empty() && transport_) {
    if (auto s = transport_->WriteBody(buffer_); !s) {
      failed_ = s.error();
      return s;
    }
    buffer_.clear();
  }
  if (!transport_) return base::Ok();
  // For example, 100 bytes declared and 60 written. HEAD replies and statuses without a body are
  // exempt, since no body is expected there.
  if (declared_length_ && !head_request_ && BodyAllowed() && written_ < *declared_length_) {
    // The client waits for bytes that will never come: end the connection.
    transport_->CloseAfterReply();
  }
  return transport_->Finish();
}

void WriteText(Response& response, int status, std::string_view text) {
  // A length set earlier by the handler belonged to another body and would misframe this one.
  response.headers().Del("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)response.Write(body);
}

void NotFound(Request&, Response& response) { WriteText(response, 404, "404 page not found"); }

void Redirect(Response& response, std::string_view location, int status) {
  response.SetHeader("Location", location);
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.WriteHeader(status);
  std::string body = "<a href=\"";
  // Escaped for the quoted href attribute, so "/a?x=1&y=2" appears as "/a?x=1&amp;y=2" in the
  // page. The Location field above carries the plain form.
  for (char c : location) {
    switch (c) {
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      case '&': body += "&amp;"; break;
      case '"': body += "&#34;"; break;
      default: body.push_back(c);
    }
  }
  body += "\">";
  body += StatusText(status);
  body += "</a>.\n\n";
  (void)response.Write(body);
}

std::string SniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
  std::string lower;
  // Sixteen characters are enough, as the longest tag below has 14. Leading blanks are skipped for
  // HTML alone; the binary signatures must start at the first byte.
  for (char c : head.substr(i, 16)) lower.push_back(Lower(c));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<p", "<h1", "<div"}) {
    if (lower.starts_with(tag)) return "text/html; charset=utf-8";
  }
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("GIF8")) return "image/gif";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  // Comes after the signatures because "GIF8" and "%PDF-" are printable and could pass as text.
  if (IsTextLike(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tarvio::httpserver
