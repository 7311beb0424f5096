// Event delivery, CPU per delivered event: the built server sending a run's
// events to 10 and 50 WebSocket subscribers (its whole CPU time over the run
// divided by events x subscribers, and the same beyond a run with no
// subscriber), against a minimal server in this program that encodes each
// event once with snprintf, frames it and writes it to each subscriber's
// socket (its sending thread's CPU time). Both sides feed the same clients.

#include <netinet/in.h>
#include <openssl/sha.h>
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
#include "testing/httptest/httptest.h"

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

// A subscriber: reads until it has `want` tool updates or the socket ends.
struct Reader {
  std::unique_ptr<httptest::WsClient> ws;
  std::thread thread;
  std::atomic<int> got{0};
  std::string sample;  // one update as it came

  void Start(int want) {
    thread = std::thread([this, want] {
      while (got < want) {
        auto frame = ws->Read();
        if (!frame) break;
        if (frame->data.find("\"tool_call\"") == std::string::npos) continue;
        if (sample.empty()) sample = frame->data;
        ++got;
      }
    });
  }
  void Finish() {
    (void)ws->Close();
    thread.join();
  }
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
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < subscribers; ++i) {
    auto ws = httptest::WsClient::Connect(server.address(), "/api/conversations/" + id + "/ws");
    if (!ws) return base::Fail(ws.error());
    readers.push_back(std::make_unique<Reader>());
    readers.back()->ws = std::move(*ws);
    readers.back()->Start(kEvents);
  }
  double before = ProcessCpuSeconds(server.pid());
  auto sent = CallJson(server.address(), "POST", "/api/conversations/" + id + "/messages", R"({"text": "go"})");
  if (!sent) return base::Fail(sent.error());
  bool done = WaitUntil(
      [&] {
        auto snap = CallJson(server.address(), "GET", "/api/conversations/" + id);
        bool stored = snap && (*snap)["last_seq"].get<int64_t>() > kEvents;
        return stored && std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->got == kEvents; });
      },
      180s);
  ServerRun run{ProcessCpuSeconds(server.pid()) - before, ""};
  for (auto& r : readers) {
    r->Finish();
    if (run.sample.empty()) run.sample = r->sample;
  }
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
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < subscribers; ++i) {
    std::unique_ptr<httptest::WsClient> ws;
    std::thread acceptor([&] { (void)minimal.AcceptOne(); });
    auto connected = httptest::WsClient::Connect(minimal.address(), "/ws");
    acceptor.join();
    if (!connected) return base::Fail(connected.error());
    readers.push_back(std::make_unique<Reader>());
    readers.back()->ws = std::move(*connected);
    readers.back()->Start(kEvents);
  }
  double cpu = minimal.SendAll(sample);
  bool done = WaitUntil(
      [&] { return std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->got == kEvents; }); },
      60s);
  for (auto& r : readers) r->thread.join();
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
  int rounds = Rounds(3);
  for (int subscribers : {10, 50}) {
    std::vector<double> total_us, beyond_us, minimal_us, ratio, beyond_ratio;
    for (int r = 0; r < rounds; ++r) {
      auto alone = ThroughTheServer(**server, 0);
      if (!alone) return fail(alone.error());
      auto run = ThroughTheServer(**server, subscribers);
      if (!run) return fail(run.error());
      auto minimal = ThroughTheMinimalServer(run->sample, subscribers);
      if (!minimal) return fail(minimal.error());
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
