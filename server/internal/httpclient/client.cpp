/*
 * Runs HTTP requests over libcurl's multi interface on the caller's own thread. Do checks the URL
 * and sets up a Transfer through Start, pumps it until the headers are in, and follows redirects
 * by starting a new Transfer per hop. The final Transfer moves into a Response, whose reads pump
 * it further whenever the buffer lacks what they need. Callbacks fill that buffer and pause the
 * transfer when the reader falls behind. Multi handles come from a pool and go back when a
 * Transfer is released, which keeps connections open between requests.
 */
#include "server/internal/httpclient/client.h"


#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/netproxy/url.h"

namespace tarvio::httpclient {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using base::Error;
using base::ErrorKind;

// The starting bound on unread body bytes, and the room Fill adds each time a reader asks for
// more.
constexpr size_t kReadAhead = 256 * 1024;

// A static local is initialised once even when several threads construct clients together, and
// latecomers wait until it is done.
void GlobalInit() {
  static const bool done = [] {
    base::InitCrypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return base::EqualFold(h.first, name); });
}

// Header lines arrive with their line end, so the tail loses "\r" and "\n" too: " text/html\r\n"
// becomes "text/html".
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// `Get "http://host/x"`, as Go names a request in its errors.
std::string Name(std::string_view method, std::string_view url) {
  // Keeps the first letter and lowers the rest, so "DELETE" reads "Delete".
  std::string m(method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return fmt::format("{} {}", m, base::Quote(url));
}

std::string_view CodeFor(CURLcode code) {
  switch (code) {
    // libcurl gives this code both for the whole-request limit and for a connect that takes longer
    // than connect_timeout.
    case CURLE_OPERATION_TIMEDOUT: return kErrTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kErrResolve;
    case CURLE_COULDNT_CONNECT: return kErrConnect;
    case CURLE_PROXY: return kErrProxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return kErrTLS;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return kErrBadRequest;
    // Whatever has no code of its own, such as a connection dropped halfway, counts as a transfer
    // failure.
    default: return kErrTransfer;
  }
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Credentials go only to the host they were meant for, and never from TLS
// into the clear.
bool CredentialsMayFollow(std::string_view from, std::string_view to) {
  auto source = netproxy::ParseURL(from);
  auto target = netproxy::ParseURL(to);
  // A URL that does not parse counts as a different host. On the same host, http to https still
  // passes.
  if (!source || !target || source->Hostname() != target->Hostname()) return false;
  return !(source->scheme == "https" && target->scheme != "https");
}

namespace {

// Lets an ending Context interrupt curl_multi_poll; detached before the
// multi handle goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  // May run on another thread than the transfer; curl_multi_wakeup is the multi call libcurl
  // allows for that. Holding the lock keeps Release from giving the handle away in the middle of
  // the call.
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

}  // namespace

// Idle multi handles: each keeps its connection cache, so later requests
// reuse open connections.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURLM*> idle;
  size_t max_idle = 8;

  // Takes the handle returned last, whose connections are the likeliest to be still open. The pool
  // bounds idle handles only: with none idle, a new one is made however many are in use.
  CURLM* Take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return curl_multi_init();
    CURLM* m = idle.back();
    idle.pop_back();
    return m;
  }
  void Give(CURLM* m) {
    std::lock_guard lock(mu);
    if (idle.size() < max_idle) {
      idle.push_back(m);
      return;
    }
    // Closes the handle's cached connections along with it.
    curl_multi_cleanup(m);
  }
  ~Pool() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
  }
};

struct Response::Transfer {
  // Shared with the client, so a Response may outlive the Client that made it and still return its
  // handle.
  std::shared_ptr<Client::Pool> pool;
  base::ContextPtr ctx;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  uint64_t hook = 0;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string url;
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers headers;
  bool headers_done = false;

  std::string buffer;
  size_t pos = 0;
  // Tells whether new bytes came. The buffer's size cannot, because compaction may shrink it while
  // data arrives.
  uint64_t received = 0;  // body bytes so far; the buffer itself is compacted
  size_t accept_until = kReadAhead;  // pause the transfer beyond this many unread bytes
  bool paused = false;
  bool finished = false;
  bool closed = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;  // a failure already reported, repeated on later reads

  ~Transfer() { Release(); }

  size_t Pending() const { return buffer.size() - pos; }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim answer or a redirect hop starts over.
      t->headers.clear();
      auto sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // An interim answer such as 100 also ends in a blank line but must not count as the answer.
      // Its headers are cleared when the next status line comes.
      if (t->status >= 200) t->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // The check precedes the append, so the last accepted piece may overshoot the bound. A paused
    // piece is not lost: libcurl delivers it again after the transfer resumes, so nothing of it
    // may be stored here.
    if (t->Pending() >= t->accept_until) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Drops the consumed front once it is more than half of the buffer. With 100 bytes held, pos
    // 50 leaves it alone and pos 51 moves the remaining 49, so no byte is moved for less than one
    // already read.
    if (t->pos > 0 && t->pos * 2 > t->buffer.size()) {
      t->buffer.erase(0, t->pos);
      t->pos = 0;
    }
    t->buffer.append(data, size * n);
    t->received += size * n;
    return size * n;
  }

  Error Failure(CURLcode code) const {
    // The error buffer holds details such as the host name; libcurl may leave it empty, and then
    // the general text for the code serves.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (code == CURLE_OPERATION_TIMEDOUT) detail = "Client.Timeout exceeded: " + detail;
    std::string_view kind_code = CodeFor(code);
    ErrorKind kind = kind_code == kErrTimeout      ? ErrorKind::kDeadlineExceeded
                     : kind_code == kErrBadRequest ? ErrorKind::kInvalidInput
                                                   : ErrorKind::kDeviceFailure;
    return Error(kind, fmt::format("{}: {}", Name(method, url), detail), std::string(kind_code));
  }

  // Drives the transfer until done() holds or it ends; an ended Context aborts it.
  base::Status Pump(const std::function<bool()>& done) {
    // Ok means only that done() holds or the transfer ended, even if it ended badly; callers look
    // at result themselves. An ended Context goes unnoticed when done() already holds on entry.
    while (!done() && !finished) {
      if (ctx && ctx->Done()) {
        Error cause = ctx->Err().value_or(base::CancelledError());
        failure = Error::Wrap(cause, fmt::format("{}: {}", Name(method, url), cause.message()));
        // The failure is stored before the handles go, because later reads must stop at it and
        // never reach the null multi handle.
        Release();
        return base::Fail(*failure);
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = Error(ErrorKind::kOther, fmt::format("{}: {}", Name(method, url), curl_multi_strerror(mc)),
                        std::string(kErrTransfer));
        Release();
        return base::Fail(*failure);
      }
      int queued = 0;
      // Empties the message queue, as the end of a transfer is announced only here.
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (done() || finished) break;
      // Sleeps until there is socket activity, a wakeup or one second. A wakeup sent between the
      // Context check and this call is remembered by libcurl and makes the poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    return base::Ok();
  }

  // Waits for more body bytes; Ok with nothing new means the end.
  base::Status Fill() {
    if (failure) return base::Fail(*failure);
    // After the end or a Close there is nothing left to drive, so this must come before anything
    // that touches the handles.
    if (closed || finished) return ResultStatus();
    uint64_t before = received;
    // The bound grows with what is already unread. A ReadLine holding 300 KB without a line end
    // gets room up to 556 KB; with a fixed bound the transfer would stay paused and the wait would
    // never end.
    accept_until = Pending() + kReadAhead;
    if (paused) {
      // Cleared before resuming, because curl_easy_pause may call OnData right away and OnData may
      // pause again. The byte count was taken earlier for the same reason: data delivered inside
      // that call counts as progress.
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (auto st = Pump([&] { return received > before; }); !st) return st;
    if (received > before) return base::Ok();
    return ResultStatus();
  }

  base::Status ResultStatus() {
    if (failure) return base::Fail(*failure);
    // A transfer the caller closed ends quietly; one that broke off by itself reports its error,
    // and stores it so that later reads repeat it.
    if (!closed && finished && result != CURLE_OK) {
      failure = Failure(result);
      return base::Fail(*failure);
    }
    return base::Ok();
  }

  void Release() {
    // Makes repeated calls harmless: Pump, Close and the destructor may each get here. It also
    // covers a Transfer that Start gave up before taking a handle.
    if (multi == nullptr) return;
    {
      std::lock_guard lock(waker->mu);
      // Detached before the handle returns to the pool; otherwise a late wakeup could hit the next
      // request using it, or a handle already freed.
      waker->multi = nullptr;
    }
    if (ctx && hook != 0) ctx->RemoveOnDone(hook);
    // libcurl wants the easy handle removed from the multi handle before cleanup, and the header
    // list kept until the easy handle is done with it.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    pool->Give(multi);
    multi = nullptr;
    easy = nullptr;
    header_list = nullptr;
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
Response::~Response() { Close(); }

int Response::status() const { return t_->status; }
const std::string& Response::url() const { return t_->url; }
const Headers& Response::headers() const { return t_->headers; }

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : t_->headers) {
    if (base::EqualFold(n, name)) return v;
  }
  return {};
}

base::Result<std::string> Response::Read() {
  if (t_->Pending() == 0) {
    // Bytes already buffered are handed out first, so a broken transfer shows its error only after
    // the data that did arrive.
    if (auto st = t_->Fill(); !st) return base::Fail(st.error());
  }
  std::string out = t_->buffer.substr(t_->pos);
  t_->pos = t_->buffer.size();
  return out;
}

base::Status Response::ReadAll(std::string& out, size_t limit) {
  size_t taken = 0;
  // Ok covers both reaching the limit and reaching the end. Bytes past the limit stay buffered for
  // the next read.
  while (taken < limit) {
    if (t_->Pending() == 0) {
      if (auto st = t_->Fill(); !st) return st;
      if (t_->Pending() == 0) break;
    }
    size_t n = std::min(t_->Pending(), limit - taken);
    out.append(t_->buffer, t_->pos, n);
    t_->pos += n;
    taken += n;
  }
  return base::Ok();
}

base::Result<std::optional<std::string>> Response::ReadLine(size_t max_line) {
  // Counted from pos, so it stays right when the buffer is compacted, and bytes searched once are
  // not searched again.
  size_t scanned = 0;
  for (;;) {
    std::string_view pending = std::string_view(t_->buffer).substr(t_->pos);
    auto nl = pending.find('\n', scanned);
    // Without a line end yet, one more byte than the limit may still be a "\r".
    bool too_long = nl == std::string_view::npos
                        ? pending.size() > max_line + 1 || (pending.size() == max_line + 1 && pending.back() != '\r')
                        : nl - (nl > 0 && pending[nl - 1] == '\r' ? 1 : 0) > max_line;
    // With max_line 5, "hello\r" may wait for its "\n", while "hello!" fails at once. Nothing is
    // consumed on failure, so a second call with the same limit fails again.
    if (too_long) {
      return base::Fail(Error(ErrorKind::kOther,
                              fmt::format("{}: line longer than {} bytes", Name(t_->method, t_->url), max_line),
                              std::string(kErrLineTooLong)));
    }
    if (nl != std::string_view::npos) {
      size_t content = nl > 0 && pending[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line(pending.substr(0, content));
      t_->pos += nl + 1;
      return std::optional<std::string>(std::move(line));
    }
    scanned = pending.size();
    uint64_t before = t_->received;
    if (auto st = t_->Fill(); !st) return base::Fail(st.error());
    // The body ended without a final line end. What is left counts as a last line; the call after
    // it finds nothing and returns nullopt.
    if (t_->received == before) {  // the end
      if (t_->Pending() == 0) return std::optional<std::string>();
      std::string line(std::string_view(t_->buffer).substr(t_->pos));
      t_->pos = t_->buffer.size();
      if (line.ends_with('\r')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
  }
}

void Response::Close() {
  if (!t_) return;
  t_->closed = true;
  t_->Release();
}

Client::Client(netproxy::Transport transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  GlobalInit();
  pool_->max_idle = options_.idle_pool;
}

Client::~Client() = default;

base::Result<std::unique_ptr<Response::Transfer>> Client::Start(const base::ContextPtr& ctx, const Request& request,
                                                                 std::optional<SteadyTime> deadline) const {
  auto t = std::make_unique<Response::Transfer>();
  t->pool = pool_;
  t->ctx = ctx;
  t->method = request.method.empty() ? "GET" : request.method;
  t->url = request.url;
  t->body = request.body;
  // Both this check and the deadline check come before any handle is taken, so their early returns
  // have nothing to give back.
  auto parsed = netproxy::ParseURL(request.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
    return base::Fail(Error(ErrorKind::kInvalidInput,
                            fmt::format("{}: unsupported or malformed URL", Name(t->method, request.url)),
                            std::string(kErrBadRequest)));
  }
  long timeout_ms = 0;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Must fail here, since libcurl reads a timeout of 0 as no limit. Less than a full millisecond
    // rounds down to 0 and counts as expired.
    if (left.count() <= 0) {
      return base::Fail(Error(ErrorKind::kDeadlineExceeded,
                              fmt::format("{}: Client.Timeout exceeded", Name(t->method, request.url)),
                              std::string(kErrTimeout)));
    }
    // Each hop gets only what is left: of a 10 s limit, a first hop of 3 s leaves about 7000 ms.
    timeout_ms = static_cast<long>(left.count());
  }

  t->multi = pool_->Take();
  t->easy = curl_easy_init();
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer and the callback pointers below without copying, so the Transfer
  // has to stay at one address; it lives behind a unique_ptr for its whole life.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Otherwise a proxy's own 200 answer to CONNECT would reach OnHeader and pass for the server's
  // headers.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed in Do, each with its own proxy
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Read for each request; when set, these replace libcurl's built-in certificate locations.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  transport_.ConfigureProxy(e, t->url);

  if (t->method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    if (t->method == "POST" || !t->body.empty()) {
      // Not copied by libcurl, so it points into the Transfer's own body. The explicit size lets
      // the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }
  for (const auto& [name, value] : request.headers) {
    // In libcurl's list "X-Tag;" sends the header with an empty value, whereas "X-Tag:" would
    // remove it. The loop below uses that second form to suppress defaults.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // Only what the caller asked for: no form content type, no Expect, no Accept of curl's own.
  for (const char* name : {"Content-Type", "Expect", "Accept"}) {
    if (!HasHeader(request.headers, name)) t->header_list = curl_slist_append(t->header_list, (std::string(name) + ":").c_str());
  }
  if (!HasHeader(request.headers, "User-Agent") && !options_.user_agent.empty()) {
    curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  curl_multi_add_handle(t->multi, e);
  // Set before the hook is registered, so a wakeup finds the handle. The hook holds the waker and
  // not the Transfer, so it can still run after the Transfer is gone.
  t->waker->multi = t->multi;
  if (ctx) {
    auto waker = t->waker;
    t->hook = ctx->OnDone([waker] { waker->Wake(); });
  }
  return t;
}

base::Result<std::unique_ptr<Response>> Client::Do(const base::ContextPtr& ctx, const Request& request) const {
  std::optional<SteadyTime> deadline;
  // Fixed once as a point in time, so that redirects share one limit and do not restart it.
  if (request.timeout > base::Duration::zero()) deadline = std::chrono::steady_clock::now() + request.timeout;
  Request current = request;
  for (int hops = 0;; ++hops) {
    auto started = Start(ctx, current, deadline);
    if (!started) return base::Fail(started.error());
    std::unique_ptr<Response::Transfer> t = std::move(*started);
    if (auto st = t->Pump([&] { return t->headers_done; }); !st) return base::Fail(st.error());
    if (!t->headers_done) {
      // Checked only when no headers came. If the transfer breaks after them, the caller still
      // gets a Response and meets the error while reading.
      if (t->result != CURLE_OK) return base::Fail(t->Failure(t->result));
      return base::Fail(Error(ErrorKind::kDeviceFailure, fmt::format("{}: no answer", Name(t->method, t->url)),
                              std::string(kErrTransfer)));
    }
    char* location = nullptr;
    // A redirect status without a target is returned as an ordinary answer.
    if (options_.max_redirects <= 0 || !IsRedirect(t->status) ||
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return std::unique_ptr<Response>(new Response(std::move(t)));
    }
    // With a limit of 10, ten redirects are followed and the eleventh fails, so at most 11
    // requests go out.
    if (hops + 1 > options_.max_redirects) {
      return base::Fail(Error(ErrorKind::kDeviceFailure,
                              fmt::format("{}: stopped after {} redirects", Name(t->method, t->url), options_.max_redirects),
                              std::string(kErrRedirects)));
    }
    // Copied because libcurl owns the text, and it goes away with this hop's Transfer at the end
    // of the loop body.
    std::string next = location;
    // As browsers do: 301, 302 and 303 turn into a GET without body; 307 and 308 repeat the request.
    if (t->status != 307 && t->status != 308 && current.method != "GET" && current.method != "HEAD") {
      current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const auto& h) { return base::EqualFold(h.first, "Content-Type"); });
    }
    // Compares neighbouring hops. Headers dropped here are gone from the working copy for good:
    // going from host A to B and back to A, the last request carries no credentials.
    if (!CredentialsMayFollow(current.url, next)) {
      std::erase_if(current.headers, [](const auto& h) {
        return base::EqualFold(h.first, "Authorization") || base::EqualFold(h.first, "Cookie") ||
               base::EqualFold(h.first, "Proxy-Authorization");
      });
    }
    current.url = next;
  }
}

}  // namespace tarvio::httpclient
