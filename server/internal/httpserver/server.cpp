#include "server/internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "server/internal/base/log.h"
#include "server/internal/base/text.h"
#include "server/internal/httpserver/internal_io.h"

namespace tarvio::httpserver {

namespace {
// The context and the guard that keeps it running with no work, together so
// that both stay reachable for a leak check.
struct IoPool {
  net::io_context context;
  net::executor_work_guard<net::io_context::executor_type> guard{context.get_executor()};
};
}  // namespace

net::io_context& IoContext() {
  static IoPool* pool = [] {
    // Never destroyed: the pool serves until the process ends.
    auto* pool = new IoPool();
    auto* ioc = &pool->context;
    // A socket object starts the reactor: its descriptors open with the
    // pool, not with whichever connection first needs them.
    { tcp::socket start_reactor(*ioc); }
    unsigned threads = std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u);
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([ioc] {
        while (true) {
          try {
            ioc->run();
            return;
          } catch (const std::exception& e) {
            base::Logf("http: I/O handler failed: {}", e.what());
          }
        }
      }).detach();
    }
    return pool;
  }();
  return pool->context;
}

void RunOn(const Strand& strand, std::function<void()> fn) {
  Await(strand, [fn = std::move(fn)](auto done) {
    fn();
    done({}, 0);
  });
}

// ---- Listener ----

namespace {

base::Error SysError(std::string what, int err) {
  return base::Error(base::ErrorKind::kOther, fmt::format("{}: {}", what, std::strerror(err)));
}

std::string FormatAddress(const sockaddr_storage& ss, int* port, bool* loopback) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    *port = ntohs(in->sin_port);
    *loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    return fmt::format("{}:{}", host, *port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  *port = ntohs(in6->sin6_port);
  *loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
              (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127);
  return fmt::format("[{}]:{}", host, *port);
}

}  // namespace

Listener::Listener(Listener&& other) noexcept { *this = std::move(other); }

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
    loopback_ = other.loopback_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<Listener> Listener::Describe(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Fail(SysError("getsockname", errno));
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    return base::Fail(base::ErrorKind::kInvalidInput, "listener is not a TCP socket");
  }
  Listener l;
  l.fd_ = fd;
  l.address_ = FormatAddress(ss, &l.port_, &l.loopback_);
  return l;
}

base::Result<Listener> Listener::Listen(std::string_view host_in, int port) {
  std::string host(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string display = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string what = fmt::format("listen tcp {}:{}", display, port);
  // Go's words: "listen tcp 127.0.0.1:8091: bind: Address already in use".
  auto fail = [&](const std::string& why) { return base::Fail(base::ErrorKind::kOther, what + ": " + why); };
  if (port < 0 || port > 65535) return base::Fail(base::ErrorKind::kInvalidInput, what + ": invalid port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail("lookup " + host + ": " + gai_strerror(rc));
  }
  // IPv4 first, as "localhost" should mean 127.0.0.1.
  std::vector<addrinfo*> order;
  for (auto* a = found; a; a = a->ai_next) if (a->ai_family == AF_INET) order.push_back(a);
  for (auto* a = found; a; a = a->ai_next) if (a->ai_family == AF_INET6) order.push_back(a);
  std::string last = "no address";
  for (auto* a : order) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const char* step = nullptr;
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      step = "bind";
    } else if (::listen(fd, SOMAXCONN) != 0) {
      step = "listen";
    }
    if (step) {
      last = std::string(step) + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(found);
    auto l = Describe(fd);
    if (!l) ::close(fd);
    return l;
  }
  freeaddrinfo(found);
  return fail(last);
}

base::Result<Listener> Listener::FromFd(int fd) {
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return base::Fail(SysError("inherited listener", errno));
  len = sizeof accepting;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || type != SOCK_STREAM || !accepting) {
    return base::Fail(base::ErrorKind::kInvalidInput, "inherited descriptor is not a listening stream socket");
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Serve's accept blocks: on a listener handed over non-blocking it would
  // fail at once whenever no client waits, and back off instead.
  if (int flags = fcntl(fd, F_GETFL); flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Describe(fd);
}

// ---- Loopback guard ----

namespace {

struct Authority {
  std::string name;  // "[::1]" keeps its brackets
  std::optional<int> port;
};

// A Host value or the authority of an absolute target, read strictly: a
// name (or a bracketed address) and an optional port of digits, nothing
// else, so that "127.0.0.1:80@evil.example" is no loopback name.
std::optional<Authority> ParseAuthority(std::string_view text) {
  bool bracketed = text.starts_with('[');
  size_t end = bracketed ? text.find(']') : text.find(':');
  if (bracketed && end != std::string_view::npos) ++end;
  if (end == std::string_view::npos) end = text.size();
  Authority out{std::string(text.substr(0, end)), std::nullopt};
  std::string_view rest = text.substr(end);
  if (out.name.empty()) return std::nullopt;
  if (rest.empty()) return out;
  rest.remove_prefix(1);
  if (text[end] != ':' || rest.empty() || rest.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  out.port = port;
  return out;
}

bool LoopbackName(const std::string& name) {
  return base::EqualFold(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

// An absolute target ("http://host:port/path") must name this server: the
// plain scheme, a loopback name and the port the request came in on.
bool ForThisServer(std::string_view target, std::string_view local_address) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.starts_with('/')) return true;  // origin form
  if (!base::EqualFold(target.substr(0, scheme_end), "http")) return false;
  std::string_view rest = target.substr(scheme_end + 3);
  auto authority = ParseAuthority(rest.substr(0, rest.find_first_of("/?#")));
  auto local = ParseAuthority(local_address);
  return authority && local && LoopbackName(authority->name) && authority->port.value_or(80) == local->port;
}

}  // namespace

bool CheckLoopbackRequest(Request& request, Response& response) {
  auto refuse = [&](std::string_view detail, int status = 403) {
    response.SetHeader("Content-Type", "application/json");
    response.WriteHeader(status);
    (void)response.Write(fmt::format("{{\"detail\":\"{}\"}}\n", detail));
    return false;
  };
  // Only the first Host is checked below; a foreign second one must not
  // reach a handler or a proxy that reads the other.
  if (request.headers().Values("Host").size() > 1) return refuse("more than one Host header", 400);
  std::string host = request.host();
  auto authority = ParseAuthority(host);
  if (!authority || !LoopbackName(authority->name)) {
    return refuse("forbidden: the request's host is not a loopback name");
  }
  if (!ForThisServer(request.target(), request.local_address())) {
    return refuse("forbidden: the request is for another server");
  }
  const std::string& method = request.method();
  if (method != "GET" && method != "HEAD" && request.headers().Has("Origin")) {
    if (!base::EqualFold(request.Header("Origin"), "http://" + host)) return refuse("forbidden: cross-origin request");
  }
  return true;
}

// ---- Connections ----

struct Conn;

namespace {

bool IsTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EINTR ||
         err == EAGAIN || err == EPROTO || err == EPERM;
}

constexpr size_t kMaxDrain = 256 * 1024;
// Beast reads a socket no further than the free room of the read buffer, and
// the header read leaves that at a few hundred bytes: a body read into it
// would cost a system call per half KiB. 64 KiB is the most Beast asks of a
// socket at once.
constexpr size_t kBodyReadBuffer = 64 * 1024;

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

// The connection's socket as Beast's synchronous stream, used by the
// connection's own thread alone: reads end at `deadline`, writes wait as long
// as the socket takes (a Close shuts the socket down, which ends both).
struct SocketStream {
  int fd = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The next read blocks in the system, limited by the socket's receive
  // timeout (set to the header limit), instead of a poll and a read: a
  // kept-alive connection's next request has seldom arrived yet.
  bool block_first = false;

  // False when the deadline passed first.
  bool WaitFor(short events, boost::system::error_code& ec) const {
    while (true) {
      int limit = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        limit = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, limit);
      if (n > 0) return true;
      if (n == 0) {
        ec = beast::error::timeout;
        return false;
      }
      if (errno != EINTR) {
        ec = LastError();
        return false;
      }
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    net::mutable_buffer into;  // Beast reads into one buffer at a time
    for (auto it = net::buffer_sequence_begin(buffers); into.size() == 0 && it != net::buffer_sequence_end(buffers); ++it) {
      into = *it;
    }
    if (into.size() == 0) return 0;
    for (bool wait = false;; wait = true) {
      if (wait && !WaitFor(POLLIN, ec)) return 0;
      ssize_t n = ::recv(fd, into.data(), into.size(), std::exchange(block_first, false) ? 0 : MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = LastError();
        return 0;
      }
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::array<iovec, 16> pieces{};
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      net::const_buffer b = *it;
      if (b.size() > 0) pieces[count++] = {const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    while (true) {
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto no_deadline = SocketStream{fd, std::nullopt, false};
        if (!no_deadline.WaitFor(POLLOUT, ec)) return 0;
      } else if (errno != EINTR) {
        ec = LastError();
        return 0;
      }
    }
  }

  // The throwing forms Beast's stream concepts ask for.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// Watches every connection's socket for its client's hang-up, so that a
// request's context ends when the client leaves while the handler runs,
// without a read in flight on each request. One thread for the process.
class HangupWatcher {
 public:
  static HangupWatcher& Get() {
    static auto* watcher = new HangupWatcher();  // never destroyed, as the I/O pool
    return *watcher;
  }
  // A number for Unwatch; 0 when the socket cannot be watched.
  uint64_t Watch(int fd, const std::shared_ptr<Conn>& conn);
  // Before the socket is closed or handed over.
  void Unwatch(int fd, uint64_t id);

 private:
  HangupWatcher();
  void Loop();

  int epoll_ = -1;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> watched_;
  uint64_t next_id_ = 1;
};

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  bool closed = false;
  std::set<std::shared_ptr<Conn>> conns;
  int listen_fd = -1;  // while Serve accepts on it
  bool serving = false;
  bool loopback = false;

  void CloseAcceptor();
};

struct Conn : detail::Transport, std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server::State> s, int fd) : server(std::move(s)) {
    io.fd = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int port = 0;
    bool loopback = false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote = FormatAddress(ss, &port, &loopback);
    len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local = FormatAddress(ss, &port, &loopback);
      v6 = ss.ss_family == AF_INET6;
    }
    // Without it a reply written in more than one piece (a stream's chunks,
    // a body after its head) waits for the client's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(server->options.read_header_timeout).count();
    timeval header_limit{static_cast<time_t>(limit / 1000000), static_cast<suseconds_t>(limit % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &header_limit, sizeof header_limit);
  }

  std::shared_ptr<Server::State> server;
  SocketStream io;  // the connection thread's; io.fd changes under fd_mu only
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::string remote, local;
  bool v6 = false;
  uint64_t watch_id = 0;

  // io.fd against ForceClose; it is -1 once the socket is closed or handed
  // to a WebSocket.
  std::mutex fd_mu;

  // Guarded by server->mu.
  bool idle = true;
  bool closed_by_server = false;

  // The current exchange (connection thread).
  bool head = false;
  int version = 11;
  bool keep_alive = true;
  bool close_after = false;
  bool expect_continue = false;
  bool body_done = false;
  bool wrote_head = false;
  bool chunked_out = false;
  // The client hung up (or a write failed): for good, so not reset per request.
  std::atomic<bool> peer_gone{false};
  // The request's body has been read: a hang-up now ends the request.
  std::atomic<bool> body_read{false};
  std::mutex ctx_mu;  // req_ctx is replaced by the connection thread only
  base::ContextPtr req_ctx;

  void Run();
  bool ServeOne();
  bool ReadHeader();
  void WriteSimple(int status, std::string_view text);
  void MarkBodyRead();
  void OnHangup();  // the watcher's thread
  void CancelRequest();
  void Unwatch();
  void Drain();
  void CloseSocket(bool linger);
  void ForceClose();
  base::Status Send(std::vector<net::const_buffer> buffers);
  // Appends body bytes to a write, framed as a chunk when the reply is chunked.
  void AppendBody(std::vector<net::const_buffer>& buffers, std::string& chunk_size, std::string_view data) const;

  base::Result<size_t> ReadBody(char* buf, size_t n) override;
  base::Status WriteHead(int status, const Headers& headers, bool chunked, std::string_view body) override;
  base::Status WriteBody(std::string_view data) override;
  base::Status Finish() override;
  void CloseAfterReply() override { close_after = true; }
  detail::HijackedPtr Hijack() override;
};

HangupWatcher::HangupWatcher() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) {
    base::Logf("http: no hang-up watcher: {}", std::strerror(errno));
    return;
  }
  std::thread([this] { Loop(); }).detach();
}

uint64_t HangupWatcher::Watch(int fd, const std::shared_ptr<Conn>& conn) {
  if (epoll_ < 0) return 0;
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  // Edge-triggered: a hang-up is reported once, and pending request bytes
  // are no event at all.
  epoll_event event{};
  event.events = EPOLLRDHUP | EPOLLET;
  event.data.u64 = id;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watched_.emplace(id, conn);
  return id;
}

void HangupWatcher::Unwatch(int fd, uint64_t id) {
  if (id == 0) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::lock_guard lock(mu_);
  watched_.erase(id);
}

void HangupWatcher::Loop() {
  std::array<epoll_event, 64> events{};
  while (true) {
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) {
      base::Logf("http: the hang-up watcher stopped: {}", std::strerror(errno));
      return;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Conn> conn;
      {
        std::lock_guard lock(mu_);
        if (auto it = watched_.find(events[i].data.u64); it != watched_.end()) conn = it->second.lock();
      }
      if (conn) conn->OnHangup();
    }
  }
}

void Server::State::CloseAcceptor() {
  std::lock_guard lock(mu);
  // Ends a blocked accept (it fails with EINVAL); Serve closes the socket.
  if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
}

void Conn::CancelRequest() {
  base::ContextPtr ctx;
  {
    std::lock_guard lock(ctx_mu);
    ctx = req_ctx;
  }
  if (ctx) ctx->Cancel();
}

void Conn::OnHangup() {
  peer_gone = true;
  if (body_read) CancelRequest();
}

void Conn::MarkBodyRead() {
  // A client that sent more requests behind this one hung up after them,
  // and still wants this answer.
  if (buffer.size() > 0) return;
  // Paired with OnHangup: whichever comes second cancels.
  body_read = true;
  if (peer_gone) CancelRequest();
}

void Conn::Unwatch() {
  std::lock_guard lock(fd_mu);
  if (io.fd >= 0) HangupWatcher::Get().Unwatch(io.fd, std::exchange(watch_id, 0));
}

void Conn::ForceClose() {
  CancelRequest();
  // Wakes the connection thread from any read or write; it closes the socket.
  std::lock_guard lock(fd_mu);
  if (io.fd >= 0) ::shutdown(io.fd, SHUT_RDWR);
}

base::Status Conn::Send(std::vector<net::const_buffer> buffers) {
  boost::system::error_code ec;
  net::write(io, buffers, ec);
  if (ec) {
    close_after = true;
    peer_gone = true;
    if (req_ctx) req_ctx->Cancel();
    return base::Fail(base::ErrorKind::kOther, "http: write failed: " + ec.message());
  }
  return base::Ok();
}

void Conn::WriteSimple(int status, std::string_view text) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
  (void)Send({net::buffer(reply)});
}

bool Conn::ReadHeader() {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(server->options.max_header_bytes));
  parser->body_limit(boost::none);
  io.deadline = std::chrono::steady_clock::now() + server->options.read_header_timeout;
  io.block_first = buffer.size() == 0 && server->options.read_header_timeout.count() > 0;
  boost::system::error_code ec;
  bool thrown = false;
  try {
    http::read_header(io, buffer, *parser, ec);
  } catch (const std::exception&) {
    // The parser's only failure that throws is a header line longer than
    // its 64 KiB field limit.
    thrown = true;
  }
  io.deadline.reset();
  io.block_first = false;
  if (!ec && !thrown) return true;
  if (ec == http::error::header_limit || thrown) {
    WriteSimple(431, "431 Request Header Fields Too Large");
  } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    WriteSimple(400, "400 Bad Request");
  }
  return false;
}

base::Result<size_t> Conn::ReadBody(char* buf, size_t n) {
  if (body_done || n == 0) return size_t{0};
  if (expect_continue) {
    expect_continue = false;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto s = Send({net::buffer(kContinue)}); !s) return base::Fail(s.error());
  }
  if (buffer.capacity() < kBodyReadBuffer) buffer.reserve(kBodyReadBuffer);
  // Parses on through chunk headers until the handler's buffer is full or
  // the bytes read are used up; otherwise each read would end at a chunk
  // boundary, one byte a read for one-byte chunks.
  parser->eager(true);
  while (true) {
    parser->get().body().data = buf;
    parser->get().body().size = n;
    parser->get().body().more = true;
    io.deadline = std::chrono::steady_clock::now() + server->options.body_idle_timeout;
    boost::system::error_code ec;
    try {
      http::read_some(io, buffer, *parser, ec);
    } catch (const std::exception&) {
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);  // a trailer line too long
    }
    io.deadline.reset();
    size_t got = n - parser->get().body().size;
    if (ec && ec != http::error::need_buffer) {
      close_after = true;
      return base::Fail(base::ErrorKind::kOther, "http: reading the request body failed: " + ec.message());
    }
    if (parser->is_done()) {
      body_done = true;
      MarkBodyRead();
    }
    if (got > 0 || body_done) return got;
  }
}

base::Status Conn::WriteHead(int status, const Headers& headers, bool chunked, std::string_view body) {
  wrote_head = true;
  bool body_allowed = !(status < 200 || status == 204 || status == 304);
  if (chunked && version < 11) {
    chunked = false;
    close_after = true;
  }
  if (!chunked && body_allowed && !head && !headers.Has("Content-Length")) close_after = true;
  if (base::EqualFold(headers.Get("Connection"), "close")) close_after = true;
  // The client waits for a 100 Continue before it sends the body: the
  // connection cannot be reused, and the client must hear so.
  if (expect_continue && !body_done) close_after = true;
  // Nor can it when Drain will cut off the rest of the body.
  if (!body_done && parser->content_length_remaining().value_or(0) > kMaxDrain) close_after = true;
  chunked_out = chunked && !head;
  bool keep = keep_alive && !close_after;
  if (keep) {
    std::lock_guard lock(server->mu);
    keep = !server->shutting_down;
  }
  if (!keep) close_after = true;
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const auto& [k, v] : headers.entries()) {
    if (base::EqualFold(k, "Connection") || base::EqualFold(k, "Transfer-Encoding")) continue;
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    text.append(k).append(": ").append(v).append("\r\n");
  }
  if (!headers.Has("Date")) text.append("Date: ").append(HttpDate(std::time(nullptr))).append("\r\n");
  if (chunked_out) text += "Transfer-Encoding: chunked\r\n";
  if (!keep) {
    text += "Connection: close\r\n";
  } else if (version < 11) {
    text += "Connection: keep-alive\r\n";
  }
  text += "\r\n";
  std::vector<net::const_buffer> buffers{net::buffer(text)};
  std::string chunk_size;
  AppendBody(buffers, chunk_size, body);
  return Send(std::move(buffers));
}

void Conn::AppendBody(std::vector<net::const_buffer>& buffers, std::string& chunk_size,
                      std::string_view data) const {
  if (head || data.empty()) return;
  if (!chunked_out) {
    buffers.push_back(net::buffer(data.data(), data.size()));
    return;
  }
  static const char kCrLf[] = "\r\n";
  chunk_size = fmt::format("{:x}\r\n", data.size());
  buffers.insert(buffers.end(), {net::buffer(chunk_size), net::buffer(data.data(), data.size()), net::buffer(kCrLf, 2)});
}

base::Status Conn::WriteBody(std::string_view data) {
  std::vector<net::const_buffer> buffers;
  std::string chunk_size;
  AppendBody(buffers, chunk_size, data);
  if (buffers.empty()) return base::Ok();
  return Send(std::move(buffers));
}

base::Status Conn::Finish() {
  if (!chunked_out) return base::Ok();
  static const std::string kLast = "0\r\n\r\n";
  return Send({net::buffer(kLast)});
}

void detail::HijackedDeleter::operator()(Hijacked* h) const { delete h; }

detail::HijackedPtr Conn::Hijack() {
  if (wrote_head || io.fd < 0) return nullptr;
  // From here the socket is the WebSocket's, served asynchronously on a
  // strand of its own: it is written by many threads and read for as long
  // as it lives, which no connection thread waits for.
  Unwatch();
  Strand strand = net::make_strand(IoContext());
  tcp::socket socket(strand);
  {
    std::lock_guard lock(fd_mu);
    boost::system::error_code ec;
    socket.assign(v6 ? tcp::v6() : tcp::v4(), io.fd, ec);
    if (ec) return nullptr;
    io.fd = -1;
  }
  {
    std::lock_guard lock(server->mu);
    server->conns.erase(shared_from_this());
    server->cv.notify_all();
  }
  detail::HijackedPtr taken(new detail::Hijacked(strand, beast::tcp_stream(std::move(socket))));
  taken->buffer = std::move(buffer);
  taken->request.base() = parser->get().base();
  taken->context = req_ctx;
  return taken;
}

void Conn::Drain() {
  // Read what the handler left unread, so the connection can be reused;
  // a large remainder is cheaper to cut off.
  if (expect_continue && !body_done) {
    close_after = true;  // the client has not sent the body yet
    return;
  }
  size_t drained = 0;
  char scratch[16384];
  while (!body_done && drained <= kMaxDrain) {
    auto n = ReadBody(scratch, sizeof scratch);
    if (!n) {
      close_after = true;
      return;
    }
    drained += *n;
  }
  if (!body_done) close_after = true;
}

void Conn::CloseSocket(bool linger) {
  if (io.fd < 0) return;  // handed over
  if (linger) {
    // Let the client read the reply before a reset could destroy it: stop
    // sending, then discard what it still sends for a short while.
    {
      std::lock_guard lock(fd_mu);
      if (io.fd >= 0) ::shutdown(io.fd, SHUT_WR);
    }
    io.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::array<char, 16384> scratch{};
    boost::system::error_code ec;
    while (!ec) io.read_some(net::buffer(scratch), ec);
    io.deadline.reset();
  }
  std::lock_guard lock(fd_mu);
  if (io.fd < 0) return;
  ::close(io.fd);
  io.fd = -1;
}

bool Conn::ServeOne() {
  if (!ReadHeader()) return false;
  {
    std::lock_guard lock(server->mu);
    if (closed_by_server || server->closed) return false;
    idle = false;
  }
  auto& msg = parser->get();
  RequestHead rh;
  rh.method = std::string(msg.method_string());
  rh.target = std::string(msg.target());
  rh.version = msg.version() == 10 ? 10 : 11;
  for (const auto& field : msg) rh.headers.Add(std::string(field.name_string()), std::string(field.value()));
  rh.remote_address = remote;
  rh.local_address = local;
  if (auto cl = parser->content_length()) rh.content_length = *cl;
  rh.chunked = parser->chunked();

  head = rh.method == "HEAD";
  version = rh.version;
  keep_alive = parser->keep_alive();
  close_after = false;
  wrote_head = false;
  chunked_out = false;
  body_done = parser->is_done();
  body_read = false;
  expect_continue = version >= 11 && base::EqualFold(rh.headers.Get("Expect"), "100-continue");

  std::string raw_path = rh.target.substr(0, rh.target.find('?'));
  if (version >= 11 && !rh.headers.Has("Host")) {
    WriteSimple(400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (!PathUnescape(raw_path)) {
    WriteSimple(400, "400 Bad Request: invalid URL escape");
    return false;
  }

  {
    std::lock_guard lock(ctx_mu);
    req_ctx = base::Context::WithCancel(base::Context::Background());
  }
  {
    Request request(std::move(rh), req_ctx, this);
    Response response(this, head);
    if (body_done) MarkBodyRead();
    bool pass = !(server->options.guard_loopback && server->loopback) || CheckLoopbackRequest(request, response);
    if (pass) {
      try {
        server->handler(request, response);
      } catch (const std::exception& e) {
        base::Logf("http: handler for {} {} failed: {}", request.method(), request.target(), e.what());
        if (!response.committed() && !response.hijacked()) {
          response.headers() = Headers();
          WriteText(response, 500, "500 Internal Server Error");
        }
        close_after = true;
      }
    }
    if (response.hijacked() || io.fd < 0) {
      req_ctx->Cancel();
      return false;
    }
    if (!response.Finish()) close_after = true;
  }
  // Requests a client sent before it hung up are still served.
  bool more = !peer_gone || buffer.size() > 0;
  if (!close_after && more) Drain();
  req_ctx->Cancel();
  bool again = keep_alive && !close_after && more;
  std::lock_guard lock(server->mu);
  idle = true;
  server->cv.notify_all();
  return again && !server->shutting_down;
}

void Conn::Run() {
  watch_id = HangupWatcher::Get().Watch(io.fd, shared_from_this());
  while (ServeOne()) {
  }
  Unwatch();
  CloseSocket(close_after && !peer_gone);
  std::lock_guard lock(server->mu);
  server->conns.erase(shared_from_this());
  server->cv.notify_all();
}

// ---- Server ----

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  // What serves every connection of the process is up before the first
  // one, so that it is no connection's to give back.
  (void)IoContext();
  (void)HangupWatcher::Get();
}

Server::~Server() { Close(); }

base::Status Server::Serve(Listener listener) {
  auto closed_error = [] {
    return base::Fail(base::Error(base::ErrorKind::kCancelled, "http: Server closed", std::string(kErrServerClosed)));
  };
  if (!listener.valid()) return base::Fail(base::ErrorKind::kInvalidInput, "http: no listener");
  auto& state = *state_;
  int listen_fd = -1;
  {
    std::lock_guard lock(state.mu);
    if (state.shutting_down) return closed_error();
    if (state.serving) return base::Fail(base::ErrorKind::kInvalidInput, "http: Serve called twice");
    state.serving = true;
    state.loopback = listener.loopback();
    listen_fd = state.listen_fd = listener.Release();
  }
  auto stop = [&](base::Status result) {
    std::lock_guard lock(state.mu);
    ::close(std::exchange(state.listen_fd, -1));
    return result;
  };
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(state.mu);
        if (state.shutting_down) {
          ::close(std::exchange(state.listen_fd, -1));
          return closed_error();
        }
      }
      if (IsTemporaryAcceptError(err)) {
        if (err != EINTR) std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return stop(base::Fail(SysError("http: accept", err)));
    }
    backoff = std::chrono::milliseconds(5);
    auto conn = std::make_shared<Conn>(state_, fd);
    {
      std::lock_guard lock(state.mu);
      if (state.shutting_down) {
        conn->CloseSocket(false);
        continue;
      }
      state.conns.insert(conn);
    }
    try {
      std::thread([conn] { conn->Run(); }).detach();
    } catch (const std::exception& e) {
      base::Logf("http: cannot start a connection thread: {}", e.what());
      std::lock_guard lock(state.mu);
      state.conns.erase(conn);
      conn->CloseSocket(false);
    }
  }
}

base::Status Server::Shutdown(const base::ContextPtr& ctx) {
  auto& state = *state_;
  {
    std::lock_guard lock(state.mu);
    state.shutting_down = true;
  }
  state.CloseAcceptor();
  uint64_t hook = ctx->OnDone([st = state_] {
    std::lock_guard lock(st->mu);
    st->cv.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock lock(state.mu);
    while (true) {
      for (const auto& conn : state.conns) {
        if (conn->idle && !conn->closed_by_server) {
          conn->closed_by_server = true;
          conn->ForceClose();
        }
      }
      if (state.conns.empty()) {
        drained = true;
        break;
      }
      if (ctx->Done()) break;
      state.cv.wait(lock);
    }
  }
  if (hook) ctx->RemoveOnDone(hook);
  if (drained) return base::Ok();
  Close();
  return base::Fail(ctx->Err().value_or(base::DeadlineExceededError()));
}

void Server::Close() {
  auto& state = *state_;
  std::set<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state.mu);
    state.shutting_down = true;
    state.closed = true;
    conns = state.conns;
  }
  state.CloseAcceptor();
  for (const auto& conn : conns) conn->ForceClose();
  std::lock_guard lock(state.mu);
  state.cv.notify_all();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

}  // namespace tarvio::httpserver
