/*
 * Runs a small HTTP server on the loopback address that answers model lists and chat completions
 * with replies a test has set up. Start opens the socket and an accept thread, and AcceptLoop
 * gives each connection its own thread in Serve, which reads, records and answers requests in
 * turn. The mutex mu_ guards what these threads share with the test: queued replies, recorded
 * requests, open connections and the worker list. Stop ends the accept thread first, then wakes
 * and joins the workers.
 */
#include "testing/fake-openai/fake_openai.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "server/internal/base/json.h"
#include "server/internal/base/utf8.h"

namespace tarvio::fakes {
using base::ErrorKind;
using base::Fail;
using base::Json;

namespace {

// One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
// gone away into a false result instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reads one request from the connection; false at its end.
bool ReadRequest(int fd, std::string& buffer, RecordedRequest& out) {
  // A recv can bring in more than one request. The surplus stays in buffer, so the caller must
  // pass the same buffer for the whole life of a connection.
  size_t header_end;
  while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buffer.substr(0, header_end);
  buffer.erase(0, header_end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, which gives a path of 10 characters
  // from position 4. With no space at all, sp1 + 1 wraps to 0 and the second search fails as well.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  out.method = request_line.substr(0, sp1);
  out.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Serve reuses one request object, so headers of the previous request must go.
  out.headers.clear();
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // Lower-case names let the lookups below work however the client spells them. A repeated
      // header keeps its last value.
      out.headers[Lower(line.substr(0, colon))] = value;
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = out.headers.find("content-length"); it != out.headers.end()) length = std::stoul(it->second);
  bool chunked = Lower(out.headers["transfer-encoding"]) == "chunked";
  // Reads until buffer holds at least the wanted number of bytes; it may hold more, and callers
  // take only their share.
  auto fill = [&](size_t want) {
    while (buffer.size() < want) {
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  out.body.clear();
  if (chunked) {
    for (;;) {
      size_t nl;
      while ((nl = buffer.find("\r\n")) == std::string::npos) {
        if (!fill(buffer.size() + 1)) return false;
      }
      // The size is hexadecimal: "1a" means 26 bytes, so 28 must be there with the line end that
      // follows the data. A chunk of size 0 ends the body.
      size_t size = std::stoul(buffer.substr(0, nl), nullptr, 16);
      buffer.erase(0, nl + 2);
      if (!fill(size + 2)) return false;
      out.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  } else {
    if (!fill(length)) return false;
    out.body = buffer.substr(0, length);
    buffer.erase(0, length);
  }
  return true;
}

// The Content-Length tells the client where the answer ends, so the connection can stay open for
// its next request.
bool SendWhole(int fd, int status, const std::string& content_type, const std::string& body) {
  return SendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", status,
                                 status == 200 ? "OK" : "Error", content_type, body.size()) +
                         body);
}

// Pieces of at most n bytes, never cutting a character.
std::vector<std::string> Pieces(const std::string& text, size_t n) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t take = 0;
    while (take < rest.size()) {
      // Counting at least one byte per character keeps the loop moving even if the decoder reports
      // size 0.
      size_t size = std::max<size_t>(1, base::DecodeRune(rest.substr(take)).size);
      // With n = 12, five characters of three bytes give pieces of 12 and 3 bytes. The first
      // character is taken whatever its size, or a piece could stay empty and the outer loop would
      // not end.
      if (take > 0 && take + size > n) break;
      take += size;
    }
    out.emplace_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  return out;
}

Json Usage() { return Json{{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}; }

Json ToolCallsJson(const std::vector<ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& c : calls) {
    out.push_back(Json{{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<FakeOpenAI>> FakeOpenAI::Start(FakeOpenAIOptions options) {
  std::unique_ptr<FakeOpenAI> server(new FakeOpenAI(std::move(options)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrorKind::kOther, fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide;
  // getsockname then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(ErrorKind::kOther, fmt::format("listen on 127.0.0.1: {}", std::strerror(err)));
  }
  server->listen_fd_ = fd;
  server->port_ = ntohs(addr.sin_port);
  // The thread reads listen_fd_, so it starts only after the members are set. Its plain pointer
  // stays good when the unique_ptr is moved, and Stop joins the thread before the object goes.
  server->accept_thread_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

FakeOpenAI::~FakeOpenAI() { Stop(); }

std::string FakeOpenAI::BaseURL() const { return fmt::format("http://127.0.0.1:{}{}", port_, options_.prefix); }

void FakeOpenAI::Enqueue(ChatReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeOpenAI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeOpenAI::RequestsTo(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // Requests returns a copy, so the loop runs without the lock. The recorded path includes any
  // query: "/v1/models?a=1" does not match "/v1/models".
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

ChatReply FakeOpenAI::NextReply(const RecordedRequest& request) {
  if (options_.choose) {
    // The callback goes first and runs without the lock, so it may call Requests or Enqueue; with
    // several connections it can run on several threads at once. If it gives nothing, the oldest
    // queued reply is used up, and after those the default reply serves any number of times.
    if (auto chosen = options_.choose(request)) return std::move(*chosen);
  }
  std::lock_guard lock(mu_);
  if (replies_.empty()) return options_.default_reply;
  ChatReply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

void FakeOpenAI::Stop() {
  // Makes a second call harmless, as when a test calls Stop and the destructor does so again.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread has ended no worker can be added, so the swap below catches them all.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Wakes workers blocked in recv. Each worker closes its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, because Serve needs mu_ to finish and would otherwise wait forever.
  for (auto& t : workers) t.join();
}

void FakeOpenAI::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ again even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeOpenAI::Serve(int fd) {
  std::string buffer;
  RecordedRequest req;
  while (!stopping_ && ReadRequest(fd, buffer, req)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a client that has its answer can already find the
      // request in Requests.
      requests_.push_back(req);
    }
    std::string path = req.path.substr(0, req.path.find('?'));
    if (req.method == "GET" && path == options_.prefix + "/models" && options_.models_body) {
      if (!SendWhole(fd, options_.models_status, "application/json", *options_.models_body)) break;
      continue;
    }
    if (req.method == "GET" && path == options_.prefix + "/models") {
      Json data = Json::array();
      for (const auto& m : options_.models) data.push_back(Json{{"id", m}, {"object", "model"}, {"owned_by", "fake"}});
      if (!SendWhole(fd, 200, "application/json", base::DumpJson(Json{{"object", "list"}, {"data", data}}))) break;
      continue;
    }
    if (req.method != "POST" || path != options_.prefix + "/chat/completions") {
      if (!SendWhole(fd, 404, "application/json", R"({"error":{"message":"not found"}})")) break;
      continue;
    }
    ChatReply reply = NextReply(req);
    // Stop does not cut this sleep short; it waits for it when joining the worker.
    if (reply.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    if (reply.status != 200) {
      if (!SendWhole(fd, reply.status, "application/json", reply.error_body)) break;
      continue;
    }
    auto body = base::ParseJson(req.body);
    // A body that is not a JSON object counts as an empty model name and no streaming.
    std::string model = body && body->is_object() ? body->value("model", "") : "";
    bool stream = body && body->is_object() && body->value("stream", false);
    std::string finish = reply.tool_calls.empty() ? "stop" : "tool_calls";
    if (!stream || reply.whole) {
      Json message = {{"role", "assistant"}, {"content", reply.text}};
      if (!reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
      if (!reply.tool_calls.empty()) message["tool_calls"] = ToolCallsJson(reply.tool_calls);
      Json answer = {{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 1700000000},
                     {"model", model},        {"choices", Json::array({Json{{"index", 0}, {"message", message},
                                                                           {"finish_reason", finish}}})},
                     {"usage", Usage()}};
      if (!SendWhole(fd, 200, "application/json", base::DumpJson(answer))) break;
      continue;
    }
    // Streamed: one server-sent event per chunk, then [DONE]; the
    // connection closes after it.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Connection: close\r\n\r\n";
    // Events are only collected in out here and go to the client in one SendAll at the end.
    auto chunk = [&](Json choices, bool with_usage = false) {
      Json c = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1700000000},
                {"model", model},        {"choices", std::move(choices)}};
      if (with_usage) c["usage"] = Usage();
      out += "data: " + base::DumpJson(c) + "\n\n";
    };
    auto delta = [&](Json d, Json finish_reason = nullptr) {
      chunk(Json::array({Json{{"index", 0}, {"delta", std::move(d)}, {"finish_reason", std::move(finish_reason)}}}));
    };
    delta(Json{{"role", "assistant"}, {"content", ""}});
    for (const auto& piece : Pieces(reply.reasoning, 12)) delta(Json{{"reasoning_content", piece}});
    for (const auto& piece : Pieces(reply.text, 12)) delta(Json{{"content", piece}});
    for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const auto& call = reply.tool_calls[i];
      // Each call takes two events: the first has id and name with empty arguments, the second has
      // the arguments alone. The client joins them by index.
      delta(Json{{"tool_calls", Json::array({Json{{"index", i}, {"id", call.id}, {"type", "function"},
                                                  {"function", {{"name", call.name}, {"arguments", ""}}}}})}});
      delta(Json{{"tool_calls", Json::array({Json{{"index", i}, {"function", {{"arguments", call.arguments}}}}})}});
    }
    delta(Json::object(), finish);
    // The usage comes after the finish reason, in a chunk of its own with no choices.
    chunk(Json::array(), true);
    out += "data: [DONE]\n\n";
    SendAll(fd, out);
    // The streamed answer has no Content-Length, so closing the connection marks its end.
    break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  // Removing and closing under one lock keeps Stop from shutting down a descriptor number that has
  // since been given to something else.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace tarvio::fakes
