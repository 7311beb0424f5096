// Event delivery, CPU per delivered event: the built server sending a run's
// events to 10 and 50 WebSocket subscribers (its whole CPU time over the run
// divided by events x subscribers, and the same beyond a run with no
// subscriber), against a minimal server in this program that encodes each
// event once with snprintf, frames it and writes it to each subscriber's
// socket (its sending thread's CPU time). Both sides feed the same
// subscribers: plain sockets read through epoll by four threads of this
// program, so that neither side's readers slow its writes more than the
// other's. Each round runs both sides.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/harness.h"
#include "server/internal/base/random.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"

namespace tarvio::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr int kEvents = 5000;


// CPU seconds (user and system) a process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The subscribers, the same for both servers: plain sockets upgraded with a
// fixed key and read through epoll by a few threads, which only find the
// frames and count the tool updates in them.
class Subscribers {
 public:
  ~Subscribers() { Finish(); }

  // One more subscriber on `address` (host:port) for `target`.
  base::Status Connect(const std::string& address, const std::string& target) {
    auto colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    auto conn = std::make_unique<Conn>();
    conn->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 10, .tv_usec = 0};  // a server that never answers the upgrade
    setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(conn->fd);
      return base::Fail(base::ErrorKind::kOther, "subscriber: cannot connect");
    }
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        target, address);
    bool sent = write(conn->fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    size_t end = std::string::npos;
    char buffer[4096];
    while (sent && (end = conn->buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(conn->fd, buffer, sizeof buffer);
      if (n <= 0) break;
      conn->buffer.append(buffer, static_cast<size_t>(n));
    }
    bool upgraded = end != std::string::npos && conn->buffer.starts_with("HTTP/1.1 101");
    int fd = conn->fd;
    conns_.push_back(std::move(conn));
    if (!upgraded) return base::Fail(base::ErrorKind::kOther, "subscriber: no upgrade: " + conns_.back()->buffer);
    conns_.back()->buffer.erase(0, end + 4);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return base::Ok();
  }

  // Starts the readers; each subscriber reads until it has `want` updates.
  void Start(int want) {
    int threads = std::min<int>(kReaderThreads, static_cast<int>(conns_.size()));
    for (int t = 0; t < threads; ++t) {
      std::vector<Conn*> mine;
      for (size_t i = t; i < conns_.size(); i += threads) mine.push_back(conns_[i].get());
      readers_.emplace_back([this, mine, want] { Read(mine, want); });
    }
  }

  bool AllGot(int want) const {
    return std::all_of(conns_.begin(), conns_.end(), [want](const auto& c) { return c->got >= want; });
  }
  // The first update as it came.
  std::string Sample() const { return conns_.empty() ? "" : conns_.front()->sample; }

  void Finish() {
    stop_ = true;
    for (auto& t : readers_) t.join();
    readers_.clear();
    for (auto& c : conns_) close(c->fd);
    conns_.clear();
  }

 private:
  static constexpr int kReaderThreads = 4;

  struct Conn {
    int fd = -1;
    std::string buffer;  // bytes not yet read as a whole frame
    std::atomic<int> got{0};
    std::string sample;
  };

  void Read(const std::vector<Conn*>& mine, int want) {
    int poller = epoll_create1(EPOLL_CLOEXEC);
    for (Conn* c : mine) {
      epoll_event ev{.events = EPOLLIN, .data = {.ptr = c}};
      epoll_ctl(poller, EPOLL_CTL_ADD, c->fd, &ev);
      Frames(*c);  // what came with the upgrade's answer
    }
    size_t open = mine.size();
    std::vector<char> chunk(1 << 16);
    epoll_event events[64];
    while (!stop_ && open > 0) {
      // Drained every millisecond rather than woken by each frame: a writer
      // on loopback pays for waking its reader, which would make a side's
      // figure depend on how often its readers happen to sleep.
      int n = epoll_wait(poller, events, 64, 0);
      if (n == 0) std::this_thread::sleep_for(1ms);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data.ptr);
        ssize_t got = read(c->fd, chunk.data(), chunk.size());
        if (got > 0) {
          c->buffer.append(chunk.data(), static_cast<size_t>(got));
          Frames(*c);
        }
        if (got == 0 || (got < 0 && errno != EAGAIN) || c->got >= want) {
          epoll_ctl(poller, EPOLL_CTL_DEL, c->fd, nullptr);
          --open;
        }
      }
    }
    close(poller);
  }

  // Counts the whole frames at the front of the buffer and drops them.
  static void Frames(Conn& c) {
    size_t at = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(c.buffer.data());
    while (c.buffer.size() - at >= 2) {
      size_t head = 2;
      uint64_t length = bytes[at + 1] & 0x7f;
      if (length >= 126) {
        size_t extra = length == 126 ? 2 : 8;
        if (c.buffer.size() - at < 2 + extra) break;
        length = 0;
        for (size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[at + 2 + i];
        head += extra;
      }
      if (c.buffer.size() - at < head + length) break;
      std::string_view payload(c.buffer.data() + at + head, length);
      if ((bytes[at] & 0x0f) == 1 && payload.find("\"tool_call\"") != std::string_view::npos) {
        if (c.sample.empty()) c.sample = payload;
        ++c.got;
      }
      at += head + length;
    }
    c.buffer.erase(0, at);
  }

  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stop_{false};
};

struct ServerRun {
  double cpu_s = 0;
  std::string sample;
};

// One run of kEvents updates through the server to `subscribers` sockets.
base::Result<ServerRun> ThroughTheServer(const RunningServer& server, int subscribers) {
  auto created = CallJson(server.address(), "POST", "/api/conversations",
                          R"({"serial": "SER1", "provider": "fake", "model": "many-updates"})");
  if (!created) return base::Fail(created.error());
  std::string id = (*created)["id"];
  Subscribers readers;
  for (int i = 0; i < subscribers; ++i) {
    if (auto connected = readers.Connect(server.address(), "/api/conversations/" + id + "/ws"); !connected) {
      return base::Fail(connected.error());
    }
  }
  readers.Start(kEvents);
  double before = ProcessCpuSeconds(server.pid());
  auto sent = CallJson(server.address(), "POST", "/api/conversations/" + id + "/messages", R"({"text": "go"})");
  if (!sent) return base::Fail(sent.error());
  // The subscribers first, so that the server's CPU is spent on them and
  // not on answering the check of what it stored.
  bool done = WaitUntil([&] { return readers.AllGot(kEvents); }, 180s);
  auto stored = [&] {
    auto snap = CallJson(server.address(), "GET", "/api/conversations/" + id);
    return snap && (*snap)["last_seq"].get<int64_t>() > kEvents;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 180s; done && !stored();) {
    if (std::chrono::steady_clock::now() > deadline) done = false;
    std::this_thread::sleep_for(50ms);
  }
  ServerRun run{ProcessCpuSeconds(server.pid()) - before, readers.Sample()};
  readers.Finish();
  (void)CallJson(server.address(), "DELETE", "/api/conversations/" + id);
  if (!done) return base::Fail(base::ErrorKind::kOther, "a subscriber missed events");
  return run;
}

std::string AcceptKey(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The minimal side: a blocking loopback server with a WebSocket handshake
// and nothing else.
class MinimalServer {
 public:
  MinimalServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)listen(listener_, 64);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  }
  ~MinimalServer() {
    for (int fd : clients_) close(fd);
    close(listener_);
  }
  const std::string& address() const { return address_; }

  // Accepts one client and answers its upgrade request.
  bool AcceptOne() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return false;
    // As the product's sockets: each write is sent at once, never held back
    // to be merged with the next.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string key;
    for (const char* header : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
      auto at = request.find(header);
      if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
    }
    std::string answer = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        AcceptKey(key));
    if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return false;
    clients_.push_back(fd);
    return true;
  }

  // Each event encoded once, after the product's sample, framed once and
  // written to every client; the thread's CPU seconds.
  double SendAll(const std::string& sample) {
    auto seq_at = sample.find("\"seq\":");
    std::string head = sample.substr(0, seq_at + 6);
    std::string tail = sample.substr(sample.find_first_of(",}", seq_at + 6));
    double start = ThreadCpuSeconds();
    std::string frame;
    char body[4096];
    for (int i = 0; i < kEvents; ++i) {
      int n = std::snprintf(body, sizeof body, "%s%d%s", head.c_str(), 1000 + i, tail.c_str());
      frame.clear();
      frame.push_back(static_cast<char>(0x81));
      if (n < 126) {
        frame.push_back(static_cast<char>(n));
      } else {
        frame.push_back(126);
        frame.push_back(static_cast<char>((n >> 8) & 0xff));
        frame.push_back(static_cast<char>(n & 0xff));
      }
      frame.append(body, static_cast<size_t>(n));
      for (int fd : clients_) {
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
      }
    }
    return ThreadCpuSeconds() - start;
  }

 private:
  int listener_ = -1;
  std::string address_;
  std::vector<int> clients_;
};

base::Result<double> ThroughTheMinimalServer(const std::string& sample, int subscribers) {
  MinimalServer minimal;
  Subscribers readers;
  std::thread acceptor([&] {
    for (int i = 0; i < subscribers && minimal.AcceptOne(); ++i) {
    }
  });
  base::Status connected = base::Ok();
  for (int i = 0; i < subscribers && connected; ++i) connected = readers.Connect(minimal.address(), "/ws");
  acceptor.join();
  if (!connected) return base::Fail(connected.error());
  readers.Start(kEvents);
  double cpu = minimal.SendAll(sample);
  bool done = WaitUntil([&] { return readers.AllGot(kEvents); }, 60s);
  readers.Finish();
  if (!done || cpu < 0) return base::Fail(base::ErrorKind::kOther, "the minimal server lost events");
  return cpu;
}

int Run() {
  PrintHeader("delivery (events to WebSocket subscribers: CPU per delivery against a minimal encoder)");
  ScratchDir scratch("tarvio-bench-delivery");
  fakeadb::FakeAdb adb;
  adb.AddPhone("SER1");
  auto server =
      RunningServer::Start(scratch.path(), {"ADB_PATH=" + adb.path(), "FAKE_ADB_HOME=" + adb.home().string()});
  if (!server) {
    std::fprintf(stderr, "delivery: %s\n", server.error().message().c_str());
    return 1;
  }
  fakes::WriteAgentScenario((*server)->agent_dir().string(), "many-updates", ManyUpdatesScenario(kEvents));
  auto fail = [](const base::Error& e) {
    std::fprintf(stderr, "delivery: %s\n", e.message().c_str());
    return 1;
  };
  int rounds = Rounds(5);
  for (int subscribers : {10, 50}) {
    std::vector<double> total_us, beyond_us, minimal_us, ratio, beyond_ratio;
    // Round 0 warms both sides up (the server's first conversation, the
    // allocators' first large buffers) and is not counted.
    for (int r = 0; r <= rounds; ++r) {
      auto alone = ThroughTheServer(**server, 0);
      if (!alone) return fail(alone.error());
      auto run = ThroughTheServer(**server, subscribers);
      if (!run) return fail(run.error());
      auto minimal = ThroughTheMinimalServer(run->sample, subscribers);
      if (!minimal) return fail(minimal.error());
      if (r == 0) continue;
      double deliveries = static_cast<double>(kEvents) * subscribers;
      total_us.push_back(run->cpu_s * 1e6 / deliveries);
      beyond_us.push_back((run->cpu_s - alone->cpu_s) * 1e6 / deliveries);
      minimal_us.push_back(*minimal * 1e6 / deliveries);
      ratio.push_back(total_us.back() / minimal_us.back());
      beyond_ratio.push_back(beyond_us.back() / minimal_us.back());
    }
    PrintFigure(fmt::format("delivery {} subscribers: server CPU per delivery, all of the run", subscribers),
                total_us, "µs");
    PrintFigure(fmt::format("delivery {} subscribers: server CPU per delivery beyond a run with none", subscribers),
                beyond_us, "µs");
    PrintFigure(fmt::format("delivery {} subscribers: minimal encoder, each event encoded once", subscribers),
                minimal_us, "µs");
    PrintFigure(fmt::format("delivery {} subscribers: ratio, all of the run (target <= 3)", subscribers), ratio, "x");
    PrintFigure(fmt::format("delivery {} subscribers: ratio, beyond a run with none", subscribers), beyond_ratio, "x");
  }
  return 0;
}

}  // namespace
}  // namespace tarvio::bench

int main() { return tarvio::bench::Run(); }
