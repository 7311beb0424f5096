// HTTP: /api/health and GET /api/conversations on the built server with 50
// concurrent clients, each either keeping its connection alive or opening a
// new one per request, the two measured in turn in every round. Then the
// time the HTTP server takes to read a 64 MiB upload sent in chunks and
// with its Content-Length, side by side.

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/harness.h"
#include "testing/fake-adb/harness.h"
#include "testing/httptest/httptest.h"

namespace tarvio::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 50;

struct Phase {
  double requests_per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  int failures = 0;
};

// kClients threads send GET `target` for `seconds`.
Phase Load(const std::string& address, const std::string& target, bool keep_alive, double seconds) {
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<int> failures{0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto one = [&](std::unique_ptr<httptest::Client>& client) {
    if (!keep_alive || !client) {
      auto connected = httptest::Client::Connect(address);
      if (!connected) return false;
      client = std::move(*connected);
    }
    if (!client->SendRequest("GET", target)) return false;
    auto reply = client->ReadReply();
    if (!keep_alive) client.reset();
    return reply && reply->status == 200;
  };
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<httptest::Client> client;
      while (std::chrono::steady_clock::now() < deadline) {
        auto begin = std::chrono::steady_clock::now();
        if (one(client)) {
          latencies[t].push_back(SecondsSince(begin) * 1000);
        } else {
          ++failures;
          client.reset();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = SecondsSince(start);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return Phase{static_cast<double>(all.size()) / elapsed, Percentile(all, 0.5), Percentile(all, 0.99), failures};
}

constexpr size_t kUploadBytes = 64 << 20;
constexpr size_t kUploadChunk = 64 << 10;

std::string ChunkedUpload() {
  std::string chunk(kUploadChunk, 'u');
  std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  std::string body;
  body.reserve(kUploadBytes / kUploadChunk * framed.size() + 5);
  for (size_t sent = 0; sent < kUploadBytes; sent += kUploadChunk) body += framed;
  return body + "0\r\n\r\n";
}

// Seconds from the request's first byte to its reply; nothing on a failure.
std::optional<double> Upload(const std::string& address, const std::string& body, const httptest::HeaderList& headers) {
  auto client = httptest::Client::Connect(address);
  if (!client) return std::nullopt;
  auto begin = std::chrono::steady_clock::now();
  if (!(*client)->SendRequest("POST", "/upload", body, headers)) return std::nullopt;
  auto reply = (*client)->ReadReply(false, 60s);
  if (!reply || reply->status != 200 || reply->body != std::to_string(kUploadBytes)) return std::nullopt;
  return SecondsSince(begin);
}

// A route that reads the body as the upload routes do, 64 KiB at a time.
void CountBody(httpserver::Request& request, httpserver::Response& response) {
  std::vector<char> buf(64 << 10);
  size_t total = 0;
  while (true) {
    auto n = request.ReadBodySome(buf.data(), buf.size());
    if (!n) return httpserver::WriteText(response, 400, n.error().message());
    if (*n == 0) break;
    total += *n;
  }
  (void)response.Write(std::to_string(total));
}

int RunUploads() {
  httptest::TestServer server(CountBody);
  std::string chunked = ChunkedUpload();
  std::string plain(kUploadBytes, 'u');
  std::vector<double> chunked_s, plain_s, ratio;
  for (int r = 0; r < Rounds(3); ++r) {
    auto c = Upload(server.address(), chunked, {{"Transfer-Encoding", "chunked"}});
    auto p = Upload(server.address(), plain, {});
    if (!c || !p) {
      std::fprintf(stderr, "http: an upload failed\n");
      return 1;
    }
    chunked_s.push_back(*c * 1000);
    plain_s.push_back(*p * 1000);
    ratio.push_back(*c / *p);
  }
  PrintFigure("http upload 64 MiB in 64 KiB chunks", chunked_s, "ms");
  PrintFigure("http upload 64 MiB with Content-Length", plain_s, "ms");
  PrintFigure("http upload chunked/with-length time ratio (target <= 1.5)", ratio, "x");
  return 0;
}

double Seconds() {
  const char* text = std::getenv("BENCH_SECONDS");
  double s = text ? std::atof(text) : 0;
  return s > 0 ? s : 2.0;
}

int Run() {
  PrintHeader(fmt::format("http ({} concurrent clients)", kClients));
  ScratchDir scratch("tarvio-bench-http");
  fakeadb::FakeAdb adb;
  adb.AddPhone("SER1");
  auto server =
      RunningServer::Start(scratch.path(), {"ADB_PATH=" + adb.path(), "FAKE_ADB_HOME=" + adb.home().string()});
  if (!server) {
    std::fprintf(stderr, "http: %s\n", server.error().message().c_str());
    return 1;
  }
  const std::string& address = (*server)->address();
  // A listing with something in it, as a user's would have.
  for (int i = 0; i < 20; ++i) {
    auto created = CallJson(address, "POST", "/api/conversations",
                            fmt::format(R"({{"serial": "SER1", "provider": "fake", "model": "m", "title": "c{}"}})", i));
    if (!created) {
      std::fprintf(stderr, "http: %s\n", created.error().message().c_str());
      return 1;
    }
  }
  int failures = 0;
  for (std::string target : {"/api/health", "/api/conversations"}) {
    std::vector<double> kept_rps, new_rps, kept_p50, kept_p99, new_p50, new_p99, ratio;
    for (int r = 0; r < Rounds(3); ++r) {
      Phase kept = Load(address, target, true, Seconds());
      Phase fresh = Load(address, target, false, Seconds());
      failures += kept.failures + fresh.failures;
      kept_rps.push_back(kept.requests_per_second);
      new_rps.push_back(fresh.requests_per_second);
      kept_p50.push_back(kept.p50_ms);
      kept_p99.push_back(kept.p99_ms);
      new_p50.push_back(fresh.p50_ms);
      new_p99.push_back(fresh.p99_ms);
      ratio.push_back(kept.requests_per_second / fresh.requests_per_second);
    }
    PrintFigure(fmt::format("http GET {} kept alive", target), kept_rps, "requests/s");
    PrintFigure(fmt::format("http GET {} kept alive p50", target), kept_p50, "ms");
    PrintFigure(fmt::format("http GET {} kept alive p99", target), kept_p99, "ms");
    PrintFigure(fmt::format("http GET {} new connection each", target), new_rps, "requests/s");
    PrintFigure(fmt::format("http GET {} new connection each p50", target), new_p50, "ms");
    PrintFigure(fmt::format("http GET {} new connection each p99", target), new_p99, "ms");
    PrintFigure(fmt::format("http GET {} kept-alive/new-connection ratio (target >= 1)", target), ratio, "x");
  }
  if (failures > 0) std::printf("http: %d requests failed\n", failures);
  int uploads = RunUploads();
  return failures > 0 || uploads != 0 ? 1 : 0;
}

}  // namespace
}  // namespace tarvio::bench

int main() { return tarvio::bench::Run(); }
