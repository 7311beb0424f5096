/*
 * Opens the server's listening socket and derives the hosts that other parts use from its address.
 * OpenListener picks between binding the configured host and port and taking over a parent's
 * descriptor. Both ways end in Describe, which asks the kernel for the bound address, so a request
 * for port 0 yields the real port. WebRTCAddresses and ToolEndpointURL test that address text by
 * prefix, so they depend on the bracket form JoinHostPort writes.
 */
#include "server/internal/app/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "server/internal/httpserver/server.h"

namespace tarvio::app {
namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Error(base::ErrorKind::kOther, std::string(what) + ": " + std::strerror(err));
}

}  // namespace

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::vector<std::string> WebRTCAddresses(std::string_view address) {
  if (address.starts_with("127.")) return {std::string(address.substr(0, address.rfind(':')))};
  if (address.starts_with("[::1]:")) return {"::1"};
  return {};
}

std::string ToolEndpointURL(std::string_view address, int port) {
  std::string host = "127.0.0.1";
  if (address.starts_with("127.")) {
    host = address.substr(0, address.rfind(':'));
  } else if (address.starts_with('[')) {
    host = "[::1]";
  }
  return fmt::format("http://{}:{}/gw/mcp", host, port);
}

ListenSocket::ListenSocket(ListenSocket&& other) noexcept { *this = std::move(other); }

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    Close();
    // Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
    tcp_ = other.tcp_;
    port_ = other.port_;
    address_ = std::move(other.address_);
  }
  return *this;
}

ListenSocket::~ListenSocket() { Close(); }

int ListenSocket::Release() { return std::exchange(fd_, -1); }

void ListenSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<ListenSocket> ListenSocket::Describe(int fd) {
  ListenSocket out;
  // Owned before the first check, so a failing getsockname closes it through the destructor;
  // callers must not close it again.
  out.fd_ = fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Fail(SysError("getsockname", errno));
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    out.tcp_ = true;
    out.port_ = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    out.tcp_ = true;
    out.port_ = ntohs(a->sin6_port);
  } else if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    // The kernel's length bounds the path, which need not end in a NUL; an unnamed socket has no
    // path bytes and gives an empty address.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    out.address_ = std::string(a->sun_path, strnlen(a->sun_path, n));
    return out;
  } else {
    out.address_ = fmt::format("address family {}", ss.ss_family);
    return out;
  }
  out.address_ = JoinHostPort(text, out.port_);
  return out;
}

base::Result<ListenSocket> ListenSocket::Listen(std::string_view host, int64_t port) {
  // The range is checked before narrowing, otherwise 4294967376 would wrap to port 80.
  int checked = port < 0 || port > 65535 ? -1 : static_cast<int>(port);
  auto listener = httpserver::Listener::Listen(host, checked);
  if (!listener) return base::Fail(listener.error());
  return Describe(listener->Release());
}

base::Result<ListenSocket> ListenSocket::Inherit(int64_t inherited) {
  int fd = static_cast<int>(inherited);
  if (inherited != fd || ::fcntl(fd, F_GETFD) < 0) {
    return base::Fail(base::ErrorKind::kOther, fmt::format("读取父进程监听文件描述符 {} 失败", inherited));
  }
  // The checks run in a lambda so that each of their early returns still reaches the close of the
  // inherited descriptor below.
  auto own = [&]() -> base::Result<ListenSocket> {
    // The copy refers to the same open socket, so closing the original does not stop the
    // listening. Starting at 3 keeps it off the standard streams.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return base::Fail(SysError("dup", errno));
    int type = 0, accepting = 0;
    socklen_t len = sizeof type;
    bool stream = ::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
    len = sizeof accepting;
    bool listening = ::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting;
    if (!stream || !listening) {
      ::close(copy);
      return base::Fail(base::ErrorKind::kInvalidInput, "not a listening stream socket");
    }
    return Describe(copy);
  }();
  int closed = ::close(fd);
  // Saved at once, since building the messages below may change errno.
  int close_err = errno;
  if (!own) return base::FailWrap(own.error(), "接收父进程监听 socket：" + own.error().message());
  if (closed != 0) {
    own->Close();
    auto cause = SysError("close", close_err);
    return base::FailWrap(cause, "关闭继承的监听描述符：" + cause.message());
  }
  return own;
}

base::Result<ListenSocket> OpenListener(const config::ServerConfig& cfg) {
  if (cfg.Mode == config::Mode::kEmbedded && cfg.ListenerFD >= 0) return ListenSocket::Inherit(cfg.ListenerFD);
  auto socket = ListenSocket::Listen(cfg.Host, cfg.Port);
  if (!socket) {
    return base::FailWrap(socket.error(),
                          fmt::format("监听 {}：{}", JoinHostPort(cfg.Host, cfg.Port), socket.error().message()));
  }
  return socket;
}

}  // namespace tarvio::app
