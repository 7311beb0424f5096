/*
 * Wraps a loopback TCP socket so that reads and writes end at a deadline. WaitReady polls the
 * descriptor until it is ready or time is up, and Dial, ReadFull and WriteAll are built on it.
 * Dial connects in non-blocking mode and then returns the socket to blocking mode, which ReadSome
 * relies on to wait. A Conn owns its descriptor: moving hands it over and Close gives it up.
 * Shutdown leaves the descriptor open, so another thread can still be inside a call on it.
 */
#include "server/internal/device/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarvio::device {

using base::Error;
using base::ErrorKind;
using base::Fail;

namespace {

Error SysError(std::string_view what, int err) {
  return Error(ErrorKind::kDeviceFailure, fmt::format("{}: {}", what, std::strerror(err)));
}

// Carries kErrTimeout as its code, so callers can tell a passed deadline from other failures
// without reading the message.
Error Timeout(std::string_view what) {
  return Error(ErrorKind::kDeadlineExceeded, fmt::format("{}: i/o timeout", what), std::string(kErrTimeout));
}

// Milliseconds left until the deadline for poll; -1 waits without limit.
int PollTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and report a timeout too
  // early.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  // The cap keeps the value within the int that poll takes.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until fd is ready for `events`; false with the error when not.
base::Status WaitReady(int fd, short events, std::optional<SteadyTime> deadline, std::string_view what) {
  while (true) {
    // A deadline that has passed fails even when the socket is ready.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(Timeout(what));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, PollTimeout(deadline));
    // A signal cut the wait short. The next round works out the remaining time anew, so
    // interruptions do not extend the deadline.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError(what, errno));
    if (r == 0) return Fail(Timeout(what));
    // Readiness includes errors and hang-ups, which the caller's own recv, send or SO_ERROR check
    // then reports.
    return base::Ok();
  }
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // Releases the descriptor held so far, which would otherwise leak when overwritten.
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

base::Result<Conn> Conn::Dial(int port, std::chrono::milliseconds timeout) {
  std::string what = fmt::format("dial tcp 127.0.0.1:{}", port);
  // Non-blocking, so that connect returns at once and the wait for it can be limited.
  Conn conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.Open()) return Fail(SysError(what, errno));
  sockaddr_in addr = Loopback(port);
  if (::connect(conn.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Fail(SysError(what, errno));
    auto ready = WaitReady(conn.fd_, POLLOUT, std::chrono::steady_clock::now() + timeout, what);
    if (!ready) return Fail(ready.error());
    // The socket turns writable when a connect fails as well, so the outcome has to be read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(conn.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(SysError(what, err));
  }
  // Back to blocking mode: ReadSome passes no flags to recv and would otherwise fail with EAGAIN
  // while no data is there.
  int flags = ::fcntl(conn.fd_, F_GETFL);
  ::fcntl(conn.fd_, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

base::Status Conn::ReadFull(char* buf, size_t n, std::optional<SteadyTime> deadline) const {
  size_t done = 0;
  while (done < n) {
    if (auto ready = WaitReady(fd_, POLLIN, deadline, "read tcp"); !ready) return ready;
    // MSG_DONTWAIT makes a false wake-up return EAGAIN and go back to WaitReady, instead of
    // blocking past the deadline.
    ssize_t r = ::recv(fd_, buf + done, n - done, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return Fail(SysError("read tcp", errno));
    // "EOF" means the stream ended before the first byte, "unexpected EOF" that it ended partway:
    // after 5 of 12 bytes, for example.
    if (r == 0) return Fail(ErrorKind::kDeviceFailure, done == 0 ? "EOF" : "unexpected EOF");
    done += static_cast<size_t>(r);
  }
  return base::Ok();
}

base::Result<size_t> Conn::ReadSome(char* buf, size_t n) const {
  while (true) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("read tcp", errno));
    return static_cast<size_t>(r);
  }
}

base::Status Conn::WriteAll(std::string_view data, std::optional<SteadyTime> deadline) const {
  size_t done = 0;
  while (done < data.size()) {
    if (auto ready = WaitReady(fd_, POLLOUT, deadline, "write tcp"); !ready) return ready;
    // send may take only part of the data, so done moves on by what was accepted. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) return Fail(SysError("write tcp", errno));
    done += static_cast<size_t>(r);
  }
  return base::Ok();
}

void Conn::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::Close() {
  // fd_ is set to -1 as it is handed to close, so a second Close or the destructor does not close
  // a reused number.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<int> FreeLoopbackPort() {
  constexpr std::string_view what = "listen tcp 127.0.0.1:0";
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(SysError(what, errno));
  // Closes the socket on every return below, the successful one included, which frees the port for
  // the caller to bind.
  Conn owned(s);
  // Port 0 asks the system to choose, and getsockname then tells which port it was.
  sockaddr_in addr = Loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
    return Fail(SysError(what, errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return Fail(SysError(what, errno));
  if (bound.sin_family != AF_INET || ntohs(bound.sin_port) == 0) {
    return Fail(ErrorKind::kOther, "invalid local address");
  }
  return static_cast<int>(ntohs(bound.sin_port));
}

}  // namespace tarvio::device
