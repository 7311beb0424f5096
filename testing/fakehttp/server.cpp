/*
 * Accepts loopback connections on one thread and gives each connection a worker thread of its own.
 * A worker reads requests one after another from the same socket, records each, and passes it to
 * the handler with a writer that sends straight to that socket. The mutex guards the request log,
 * the open descriptors and the worker list, which the accept thread, the workers and the test's
 * thread share. Stop ends accepting first, then wakes and joins the workers.
 */
#include "testing/fakehttp/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvio::fakehttp {
namespace {

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// send may take only part of the bytes, so the rest is retried. MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE, which would by default end the whole test process.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the client went away; the handler just keeps going
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Leaves out the blank line that ends the head, so that callers can still add their own framing
// header.
std::string Head(int status, const Headers& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  return head;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Reads one request from fd, keeping bytes past it in `pending`.
bool ReadRequest(int fd, std::string& pending, Request& out) {
  char buf[16384];
  size_t head_end;
  // pending may already hold a full head from an earlier recv, and then nothing is read here.
  // Otherwise a closed or failed socket returns false, which ends the connection.
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  std::string head = pending.substr(0, head_end);
  pending.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is substr(4, 2), "/a". With a
  // single space both searches find the same one and the request is rejected.
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out.method = first.substr(0, sp1);
  out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  size_t content_length = 0;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    pos = next + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    // Without this header the length stays 0 and the body is empty.
    if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
    out.headers.emplace_back(name, value);
  }
  while (pending.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
  out.body = pending.substr(0, content_length);
  // Bytes past the body belong to the next request on this connection.
  pending.erase(0, content_length);
  return true;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Sizes are compared first, so a name that is only a prefix of another does not match.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

void ResponseWriter::Reply(int status, std::string_view body, const Headers& headers) {
  std::string out = Head(status, headers);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  WriteAll(fd_, out);
}

void ResponseWriter::Begin(int status, const Headers& headers) {
  WriteAll(fd_, Head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

// The size goes out in hex: 16 bytes are announced as "10". Empty data is skipped because a
// zero-size chunk would end the body.
void ResponseWriter::Chunk(std::string_view data) {
  if (data.empty()) return;
  WriteAll(fd_, fmt::format("{:x}\r\n{}\r\n", data.size(), data));
}

void ResponseWriter::End() { WriteAll(fd_, "0\r\n\r\n"); }

void ResponseWriter::Raw(std::string_view bytes) { WriteAll(fd_, bytes); }

// The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
// starts before the thread does, so clients can connect as soon as the constructor returns.
Server::Server(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fakehttp: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fakehttp: bind");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

std::string Server::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::Stop() {
  // Makes a second call do nothing, such as the destructor's after an explicit Stop.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker needs mu_ to
    // finish.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void Server::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    // Checked again under the lock, so a connection accepted during shutdown gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void Server::Serve(int fd) {
  std::string pending;
  for (;;) {
    Request request;
    if (stopping_ || !ReadRequest(fd, pending, request)) break;
    {
      std::lock_guard lock(mu_);
      // Recorded before the handler runs, so a client that has its answer will find the request in
      // Requests().
      requests_.push_back(request);
    }
    ResponseWriter writer(fd);
    // Called without the lock, so a handler may call Requests(). Handlers for different
    // connections can run at the same time and must guard any state they share.
    handler_(request, writer);
    if (writer.closing() || strcasecmp(request.Header("Connection").c_str(), "close") == 0) break;
  }
  // The descriptor leaves the list and is closed under one lock, so Stop cannot shut down a number
  // the system has already reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tarvio::fakehttp
