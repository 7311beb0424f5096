/*
 * Tests HTTP handlers in memory and servers over real sockets. Serve hands a handler a Recorder in
 * place of a connection and returns what it gathered; TestServer runs a server on its own thread,
 * which the clients reach over TCP. Client keeps received bytes in pending_: Fill appends to it
 * and the read methods cut from its front, so bytes past one reply wait for the next read.
 * RawWsClient builds WebSocket frames on top of a Client, while WsClient drives a Beast stream on
 * its own io_context. EventLog moves a WsClient's reads to a thread and shares the messages under
 * a mutex.
 */
#include "testing/httptest/httptest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/internal/base/text.h"

namespace tarvio::httptest {

namespace {

// Stands in for a connection: the request body is read from a string, and head and body writes
// gather in one Reply.
class Recorder : public httpserver::detail::Transport {
 public:
  explicit Recorder(std::string body) : body_(std::move(body)) {}

  base::Result<size_t> ReadBody(char* buf, size_t n) override {
    // A 10-byte body read through a 4-byte buffer gives 4, 4, 2 and then 0, which marks its end.
    size_t k = std::min(n, body_.size() - offset_);
    std::memcpy(buf, body_.data() + offset_, k);
    offset_ += k;
    return k;
  }
  base::Status WriteHead(int status, const httpserver::Headers& headers, bool, std::string_view body) override {
    reply.status = status;
    reply.headers = headers;
    // Appended, so a body passed with the head and later WriteBody pieces join in the order
    // written.
    reply.body.append(body);
    return base::Ok();
  }
  base::Status WriteBody(std::string_view data) override {
    reply.body.append(data);
    return base::Ok();
  }
  base::Status Finish() override { return base::Ok(); }
  void CloseAfterReply() override { reply.closed = true; }
  // There is no socket to hand over, so the caller gets null.
  httpserver::detail::HijackedPtr Hijack() override { return nullptr; }

  Reply reply;

 private:
  std::string body_;
  size_t offset_ = 0;
};

// Cuts at the last colon, since an IPv6 host has colons of its own: "[::1]:8091" gives "::1" and
// 8091. The part after it must be a number, or std::stoi throws.
std::pair<std::string, int> SplitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  // inet_pton and make_address take an IPv6 address without its brackets.
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {host, std::stoi(address.substr(colon + 1))};
}

}  // namespace

Reply Serve(const httpserver::Handler& handler, std::string_view method, std::string_view target,
            std::string_view body, const HeaderList& headers) {
  httpserver::RequestHead head;
  head.method = std::string(method);
  head.target = std::string(target);
  for (const auto& [k, v] : headers) head.headers.Add(k, v);
  // An empty POST, PUT or PATCH still states a length of 0; other methods with no body leave
  // content_length at its default.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    head.content_length = body.size();
    head.headers.Set("Content-Length", std::to_string(body.size()));
  }
  Recorder recorder{std::string(body)};
  auto ctx = base::Context::WithCancel(base::Context::Background());
  {
    // This scope ends the request and the response, which were given a pointer to the recorder,
    // before the context is cancelled and the reply is copied out.
    httpserver::Request request(std::move(head), ctx, &recorder);
    httpserver::Response response(&recorder, method == "HEAD");
    handler(request, response);
    (void)response.Finish();
  }
  ctx->Cancel();
  return recorder.reply;
}

// ---- TestServer ----

TestServer::TestServer(httpserver::Handler handler, httpserver::ServerOptions options, std::string host) {
  // Port 0 lets the system pick a free one, so tests running side by side don't collide; the real
  // port is read back below.
  auto listener = httpserver::Listener::Listen(host, 0);
  if (!listener) {
    std::fprintf(stderr, "httptest: %s\n", listener.error().message().c_str());
    std::abort();
  }
  // Taken now because the listener is moved into the thread.
  address_ = listener->address();
  port_ = listener->port();
  server_ = std::make_unique<httpserver::Server>(std::move(handler), options);
  // The thread writes result_ without a lock, so it may be read only after a join, as WaitServe
  // does. It also holds this, so the object must stay where it is.
  thread_ = std::thread([this, l = std::move(*listener)]() mutable { result_ = server_->Serve(std::move(l)); });
}

TestServer::~TestServer() {
  // The join waits for Serve to return, so Close has to come first. The thread is no longer
  // joinable if WaitServe has already joined it.
  server_->Close();
  if (thread_.joinable()) thread_.join();
  // Close does not wait for handlers still at work, and they may use what the
  // test tears down next.
  auto deadline = std::chrono::steady_clock::now() + kHandlersLimit;
  // Polling with a deadline lets a stuck handler end in a message instead of a test that hangs.
  while (server_->ConnectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (server_->ConnectionCount() > 0) std::fprintf(stderr, "httptest: a handler outlived its test server\n");
}

// Blocks until Serve returns, so something else has to end the server. A second call skips the
// join and returns the stored result.
base::Status TestServer::WaitServe() {
  if (thread_.joinable()) thread_.join();
  return result_.value_or(base::Ok());
}

// ---- Client ----

base::Result<std::unique_ptr<Client>> Client::Connect(const std::string& address) {
  auto [host, port] = SplitAddress(address);
  // With the port cut off, a colon left in the host means IPv6. The host must be a numeric
  // address, as inet_pton resolves no names.
  bool v6 = host.find(':') != std::string::npos;
  // SOCK_CLOEXEC keeps the descriptor out of programs a test executes, where a copy would hold the
  // connection open after this client closed its own.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrorKind::kOther, "socket failed");
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return base::Fail(base::ErrorKind::kOther, std::string("connect: ") + std::strerror(errno));
  }
  auto c = std::unique_ptr<Client>(new Client());
  // From here the Client owns the descriptor and its destructor closes it.
  c->fd_ = fd;
  // Kept with the port, for the Host header that SendRequest adds.
  c->host_ = address;
  return c;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error; otherwise SIGPIPE would by default kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return base::Fail(base::ErrorKind::kOther, std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(size_t(n));
  }
  return base::Ok();
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Writes the caller's headers as given, in order and with duplicates, and adds Host or
// Content-Length only where they are missing.
base::Status Client::SendRequest(std::string_view method, std::string_view target, std::string_view body,
                                 const HeaderList& headers) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    has_host |= base::EqualFold(k, "Host");
    // Transfer-Encoding counts too, because a chunked body must not also carry a Content-Length.
    // The caller then passes the body already in chunks.
    has_length |= base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding");
    text += k + ": " + v + "\r\n";
  }
  if (!has_host) text += "Host: " + host_ + "\r\n";
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n";
  text += body;
  return Send(text);
}

// Does one poll and one recv; callers loop until pending_ holds enough. The two ways to fail
// differ in eof_: a timeout leaves it false and a closed connection sets it, which WaitClosed
// relies on.
base::Status Client::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return base::Fail(base::ErrorKind::kOther, "connection closed");
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Less than a millisecond left rounds to 0 and counts as timed out. A negative value must not
  // reach poll, which would wait without limit.
  if (left.count() <= 0) return base::Fail(base::ErrorKind::kDeadlineExceeded, "timed out");
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, int(left.count())) <= 0) return base::Fail(base::ErrorKind::kDeadlineExceeded, "timed out");
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // A receive error such as a reset counts as the end as well, and every later Fill then fails
    // at once.
    eof_ = true;
    return base::Fail(base::ErrorKind::kOther, "connection closed");
  }
  pending_.append(buf, size_t(n));
  return base::Ok();
}

base::Result<std::string> Client::ReadLine(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Buffered bytes are searched before Fill is called, so a line that has already arrived is
    // returned even after the deadline or the end of the connection.
    if (auto pos = pending_.find("\r\n"); pos != std::string::npos) {
      std::string line = pending_.substr(0, pos);
      pending_.erase(0, pos + 2);
      return line;
    }
    if (auto s = Fill(deadline); !s) return base::Fail(s.error());
  }
}

// Bytes past n stay in pending_, and a failure leaves there whatever had arrived.
base::Result<std::string> Client::ReadExactly(size_t n, std::chrono::steady_clock::time_point deadline) {
  while (pending_.size() < n) {
    if (auto s = Fill(deadline); !s) return base::Fail(s.error());
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// One deadline covers the whole reply, not each read. The body's end is found in a fixed order:
// replies that have none, then chunks, then Content-Length, then the end of the connection.
base::Result<Reply> Client::ReadReply(bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Reply reply;
  while (true) {
    auto status_line = ReadLine(deadline);
    if (!status_line) return base::Fail(status_line.error());
    // "HTTP/1.1 200 OK"
    if (status_line->size() < 12) return base::Fail(base::ErrorKind::kOther, "bad status line: " + *status_line);
    // In "HTTP/1.1 200 OK" the version and a space fill positions 0 to 8, so the code is the three
    // characters from 9.
    reply.status = std::stoi(status_line->substr(9, 3));
    // Drops the headers of an interim 1xx response, which would otherwise mix with the final ones.
    reply.headers = {};
    while (true) {
      auto line = ReadLine(deadline);
      if (!line) return base::Fail(line.error());
      if (line->empty()) break;
      auto colon = line->find(':');
      std::string value = line->substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.Add(line->substr(0, colon), value);
    }
    if (reply.status >= 200) break;  // skip 100 Continue
  }
  reply.closed = base::EqualFold(reply.headers.Get("Connection"), "close");
  // A HEAD reply may state a Content-Length with no bytes behind it; reading them would wait out
  // the timeout.
  if (head || reply.status == 204 || reply.status == 304) return reply;
  if (base::EqualFold(reply.headers.Get("Transfer-Encoding"), "chunked")) {
    while (true) {
      auto size_line = ReadLine(deadline);
      if (!size_line) return base::Fail(size_line.error());
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1" gives
      // 26.
      size_t size = std::stoul(*size_line, nullptr, 16);
      // An empty line follows the zero chunk; left in pending_, it would be taken for the next
      // reply's status line.
      if (size == 0) {
        (void)ReadLine(deadline);
        break;
      }
      // The two extra bytes are the line end after the data: for "5\r\nhello\r\n" this reads 7 and
      // keeps 5.
      auto chunk = ReadExactly(size + 2, deadline);
      if (!chunk) return base::Fail(chunk.error());
      reply.body += chunk->substr(0, size);
    }
  } else if (reply.headers.Has("Content-Length")) {
    auto body = ReadExactly(std::stoul(reply.headers.Get("Content-Length")), deadline);
    if (!body) return base::Fail(body.error());
    reply.body = *body;
  } else {
    // With no length given, the loop runs until Fill fails, at the end of the connection or at the
    // deadline, and what has arrived becomes the body.
    while (Fill(deadline)) {
    }
    reply.body = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
  }
  return reply;
}

base::Result<std::string> Client::ReadUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The whole buffer is searched after each Fill, so a needle split across two receives is still
    // found.
    if (auto pos = pending_.find(needle); pos != std::string::npos) {
      std::string out = pending_.substr(0, pos + needle.size());
      pending_.erase(0, pos + needle.size());
      return out;
    }
    if (auto s = Fill(deadline); !s) return base::Fail(s.error());
  }
}

base::Result<std::string> Client::Read(size_t n, std::chrono::milliseconds timeout) {
  return ReadExactly(n, std::chrono::steady_clock::now() + timeout);
}

// Data that arrives meanwhile goes to pending_ and doesn't count as a close.
bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto s = Fill(deadline);
    // Fill failed with eof_ still false, so time ran out while the connection was open.
    if (!s && !eof_) return false;
  }
  return true;
}

base::Result<Reply> Do(const std::string& address, std::string_view method, std::string_view target,
                       std::string_view body, const HeaderList& headers) {
  auto client = Client::Connect(address);
  if (!client) return base::Fail(client.error());
  if (auto s = (*client)->SendRequest(method, target, body, headers); !s) return base::Fail(s.error());
  return (*client)->ReadReply(method == "HEAD", kDoLimit);
}

// ---- WsClient ----

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// ws is built on ioc, so ioc must stay declared before it: members are destroyed in reverse order.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws{ioc};
  int fd = -1;  // for Shutdown, which must not touch the stream's state
  int code = 0;
  std::string reason;
  std::vector<std::string> pongs;
  std::optional<std::chrono::milliseconds> read_limit;

  // Beast fills reason() from the peer's close frame. When the stream failed without one, the code
  // is 0 and the text empty.
  void NoteClose() {
    code = static_cast<int>(ws.reason().code);
    reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its full definition, which the header doesn't have.
WsClient::~WsClient() = default;

base::Result<std::unique_ptr<WsClient>> WsClient::Connect(const std::string& address, std::string_view target,
                                                          const HeaderList& headers) {
  auto impl = std::make_unique<Impl>();
  auto [host, port] = SplitAddress(address);
  boost::system::error_code ec;
  impl->ws.next_layer().connect({net::ip::make_address(host), static_cast<unsigned short>(port)}, ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "connect: " + ec.message());
  // Runs as Beast builds the upgrade request; set replaces a field that is already there, so the
  // caller's headers win.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type response;
  std::string host_header = address;
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, "Host")) host_header = v;
  }
  // Asynchronous only to bound it: a server that never answers fails the
  // test instead of hanging it.
  bool answered = false;
  // The callback writes to locals of this function, so it must have run before the function
  // returns, on the timeout path too.
  impl->ws.async_handshake(response, host_header, std::string(target), [&](boost::system::error_code e) {
    ec = e;
    answered = true;
  });
  // Returns as soon as the handshake completes, since the context then has no work left.
  impl->ioc.run_for(kDoLimit);
  if (!answered) {
    // Cancelling makes the pending handshake complete with an error, and the run below lets its
    // callback fire while the locals still exist.
    impl->ws.next_layer().cancel(ec);
    impl->ioc.restart();
    impl->ioc.run();
    return base::Fail(base::ErrorKind::kDeadlineExceeded, "handshake: no answer within " +
                                                              std::to_string(kDoLimit.count()) + " s");
  }
  if (ec) {
    // Beast fills response even when the server refuses the upgrade, so a refusal shows its HTTP
    // status.
    return base::Fail(base::ErrorKind::kOther,
                      "handshake: status " + std::to_string(response.result_int()) + ": " + ec.message());
  }
  // Accepts messages of up to 64 MiB; a longer one fails the read.
  impl->ws.read_message_max(64 << 20);
  impl->fd = impl->ws.next_layer().native_handle();
  // Moving the unique_ptr doesn't move the Impl, so this raw pointer stays valid in the callback
  // for as long as the stream lives.
  auto* seen = impl.get();
  impl->ws.control_callback([seen](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) seen->pongs.emplace_back(payload.data(), payload.size());
  });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

base::Result<WsClient::Frame> WsClient::Read() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  if (!impl_->read_limit) {
    impl_->ws.read(buffer, ec);
  } else {
    // Asio's blocking read waits out a socket's own receive limit, so the
    // limit is kept here: the read runs on the client's own context for as
    // long as it may.
    bool done = false;
    // Like the handshake, this callback refers to locals, so the timeout path cancels the read and
    // runs the context until it has fired.
    impl_->ws.async_read(buffer, [&](boost::system::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    impl_->ioc.restart();
    impl_->ioc.run_for(*impl_->read_limit);
    if (!done) {
      boost::system::error_code ignored;
      impl_->ws.next_layer().cancel(ignored);
      impl_->ioc.restart();
      impl_->ioc.run();
      return base::Fail(base::ErrorKind::kDeadlineExceeded,
                        "read: nothing came within " + std::to_string(impl_->read_limit->count()) + " ms");
    }
  }
  // The peer's close frame also arrives as an error, so this is where close_code and close_reason
  // get their values.
  if (ec) {
    impl_->NoteClose();
    return base::Fail(base::ErrorKind::kOther, "read: " + ec.message());
  }
  return Frame{impl_->ws.got_text(), beast::buffers_to_string(buffer.data())};
}

base::Status WsClient::WriteText(std::string_view data) {
  boost::system::error_code ec;
  // The message type is a lasting setting of the stream, so both write methods set it each time.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(data.data(), data.size()), ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "write: " + ec.message());
  return base::Ok();
}

base::Status WsClient::WriteBinary(std::string_view data) {
  boost::system::error_code ec;
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data.data(), data.size()), ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "write: " + ec.message());
  return base::Ok();
}

// A ping payload holds at most 125 bytes. The pong is recorded when a later Read comes across it.
base::Status WsClient::Ping(std::string_view payload) {
  boost::system::error_code ec;
  impl_->ws.ping(websocket::ping_data(payload.data(), payload.size()), ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "ping: " + ec.message());
  return base::Ok();
}

std::vector<std::string> WsClient::pongs() const { return impl_->pongs; }

// Beast sends the close frame and then reads until the peer's arrives, dropping messages on the
// way, so this must not overlap a Read on another thread.
base::Status WsClient::Close(int code, std::string_view reason) {
  boost::system::error_code ec;
  impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                          beast::string_view(reason.data(), reason.size())),
                  ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, "close: " + ec.message());
  return base::Ok();
}

void WsClient::Shutdown() { ::shutdown(impl_->fd, SHUT_RDWR); }

void WsClient::SetReadTimeout(std::chrono::milliseconds timeout) {
  impl_->read_limit = timeout;
}

int WsClient::close_code() const { return impl_->code; }
std::string WsClient::close_reason() const { return impl_->reason; }

// ---- RawWsClient ----

base::Result<std::unique_ptr<RawWsClient>> RawWsClient::Connect(const std::string& address, std::string_view target,
                                                                const HeaderList& headers) {
  auto conn = Client::Connect(address);
  if (!conn) return base::Fail(conn.error());
  HeaderList upgrade = {{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Sec-WebSocket-Version", "13"}};
  // Appended after the fixed ones, so a caller's header with the same name is sent as a second
  // line, not as a replacement.
  upgrade.insert(upgrade.end(), headers.begin(), headers.end());
  if (auto s = (*conn)->SendRequest("GET", target, {}, upgrade); !s) return base::Fail(s.error());
  // ReadReply would skip a 101 as interim and wait for another status. ReadUntil also leaves
  // frames that came right behind the head in pending_ for ReadFrame.
  auto head = (*conn)->ReadUntil("\r\n\r\n");
  if (!head) return base::Fail(head.error());
  if (!head->starts_with("HTTP/1.1 101 ")) {
    return base::Fail(base::ErrorKind::kOther, "handshake: " + head->substr(0, head->find("\r\n")));
  }
  return std::unique_ptr<RawWsClient>(new RawWsClient(std::move(*conn)));
}

base::Result<RawWsClient::Frame> RawWsClient::ReadFrame(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A frame takes up to three reads under one deadline, so each gets only the time left.
  auto read = [&](size_t n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return conn_->Read(n, std::max(left, std::chrono::milliseconds(1)));
  };
  auto head = read(2);
  if (!head) return base::Fail(head.error());
  Frame frame;
  // The low four bits are the opcode, so 0x81 gives 1. The final-fragment bit is dropped, and the
  // fragments of a message come back as separate frames.
  frame.opcode = (*head)[0] & 0x0f;
  uint64_t size = static_cast<uint8_t>((*head)[1]) & 0x7f;
  // Up to 125 is the length itself; 126 announces two more length bytes and 127 eight, high byte
  // first. The bytes 0x01 0x00 after a 126 mean 256.
  if (size >= 126) {
    auto extended = read(size == 126 ? 2 : 8);
    if (!extended) return base::Fail(extended.error());
    size = 0;
    // char may be signed; without the cast a byte above 0x7f would set all the higher bits.
    for (char c : *extended) size = size << 8 | static_cast<uint8_t>(c);
  }
  // A masked frame has a four-byte key before its payload, which the read below doesn't expect.
  if (static_cast<uint8_t>((*head)[1]) & 0x80) return base::Fail(base::ErrorKind::kOther, "a server frame is masked");
  auto payload = read(size);
  if (!payload) return base::Fail(payload.error());
  frame.payload = std::move(*payload);
  return frame;
}

base::Status RawWsClient::SendFrame(int opcode, std::string_view payload) {
  std::string frame;
  // 0x80 marks the frame as final, so opcode 1 is sent as 0x81.
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    // Here 0x80 says that the payload is masked: 5 bytes give 0x85.
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    // The length follows in two bytes, high byte first: 300 is sent as 0x01 0x2c.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  // The receiver takes the key from the frame, so a fixed one works.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  // The key repeats every four bytes: "Hi", 0x48 0x69, is sent as 0x5a 0x5d.
  for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return conn_->Send(frame);
}

base::Status RawWsClient::SendClose(int code, std::string_view reason) {
  // The code goes first, high byte first: 1000 becomes 0x03 0xe8. The reason follows as plain
  // text.
  std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  payload += reason;
  return SendFrame(8, payload);
}

EventLog::EventLog(std::unique_ptr<WsClient> ws) : ws_(std::move(ws)) {
  reader_ = std::thread([this] {
    // Read runs outside the lock, so WaitFor and Events aren't held up while the socket is quiet.
    // The first failed Read ends the thread.
    while (auto frame = ws_->Read()) {
      auto value = base::ParseJson(frame->data);
      std::lock_guard lock(mu_);
      // A message that isn't valid JSON is kept as a JSON string, so it still shows in the log in
      // its place.
      events_.push_back(value ? *value : base::Json(frame->data));
      cv_.notify_all();
    }
  });
}

EventLog::~EventLog() {
  // The reader is inside a blocking read of the same stream, which a close
  // handshake from this thread would race with.
  ws_->Shutdown();
  // ws_ and the lock must outlive the reader, so the join comes before the members are destroyed.
  reader_.join();
}

bool EventLog::WaitFor(const std::function<bool(const base::Json&)>& want, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Messages already logged count as well, since the check runs before the first wait. want runs
  // with mu_ held, so it must not call back into this log.
  return cv_.wait_for(lock, limit, [&] { return std::any_of(events_.begin(), events_.end(), want); });
}

std::vector<base::Json> EventLog::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace tarvio::httptest
