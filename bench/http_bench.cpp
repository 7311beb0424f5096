// HTTP: the built server's /api/health beside two yardsticks that answer the
// very bytes it answers (captured from it once): a synchronous Boost.Beast
// server and a plain socket server, each one thread per connection, in
// processes of their own so that /proc gives each server's CPU alone. Under
// the same load client: CPU per request with 50 kept-alive clients and with a
// new connection per request, and one client's p50 latency. Then 64 MiB
// uploads, chunked and with a Content-Length, to the APK route (which stores
// the body in a file) beside a raw socket copy of the same bytes into a file.
// GET /api/conversations is measured on the built server alone.
//
// `bench_http --yardstick beast|plain REPLY_FILE` runs a yardstick server.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bench/harness.h"
#include "testing/fake-adb/harness.h"
#include "testing/httptest/httptest.h"
#include "testing/serverproc/serverproc.h"

namespace tarvio::bench {
namespace {

using namespace std::chrono_literals;

// The connection count for the many-client phases. Load starts one thread per client, so this is
// also the number of load threads running beside the servers.
constexpr int kClients = 50;
constexpr size_t kUploadBytes = 64 << 20;
// The payload of one chunk. It has to divide kUploadBytes evenly for the chunked body to carry as
// much payload as the plain one: 64 MiB / 64 KiB = 1024 chunks.
constexpr size_t kUploadChunk = 64 << 10;

// ---- The yardstick servers ----

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a Content-Length field in a lowercased head; 0 without one.
size_t ContentLength(const std::string& lower_head) {
  auto at = lower_head.find("content-length:");
  // 15 is the length of "content-length:". strtoull skips the blanks after the colon and stops at
  // the line's end, so "content-length: 42\r\n" gives 42.
  return at == std::string::npos ? 0 : std::strtoull(lower_head.c_str() + at + 15, nullptr, 10);
}

// send may take only part of the bytes, so the view shrinks by what went out until it is empty.
// True means the kernel accepted everything, not that the peer has read it; an empty view succeeds
// at once.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE and end the whole
    // process instead of failing this one call.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads a request's body (framed by `head`) from the socket into a file, as
// bytes: a Content-Length's worth, or up to the last chunk. `rest` holds what
// was read past the head. The count of bytes written, nothing on a failure.
std::optional<size_t> CopyIntoFile(int fd, const std::string& head, std::string rest) {
  // Field names may come in any case, so both framing fields are looked up in a lowercased copy.
  std::string lower = Lower(head);
  bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  // 0 when the head names no length. A request that is not chunked then skips the receive loop,
  // and only what is already in `rest` is written.
  size_t want = ContentLength(lower);
  // mkstemp writes the chosen name over the X's, so this has to be a writable array, not a pointer
  // to a literal.
  char path[] = "/tmp/tarvio-bench-copy-XXXXXX";
  int file = ::mkstemp(path);
  if (file < 0) return std::nullopt;
  ::unlink(path);
  // By now the file has no name left, only its descriptor. Closing that frees the storage, so 64
  // MiB copies do not pile up in /tmp from round to round.
  std::vector<char> buf(64 << 10);
  size_t total = 0;
  std::string tail;  // the last bytes seen, for the chunked end
  // Stores one piece and keeps the two end tests up to date. A short write counts as a failure.
  // The bytes go in as they came, so for a chunked body `total` includes the chunk sizes and line
  // ends.
  auto take = [&](const char* data, size_t n) {
    if (::write(file, data, n) != static_cast<ssize_t>(n)) return false;
    total += n;
    // The end marker can be split between two reads, so the last five bytes are carried over. If
    // one read ends in "\r\n0\r\n" and the next brings "\r\n", the seven joined bytes are cut to
    // "0\r\n\r\n", which ends the loop.
    tail = (tail + std::string(data + (n > 5 ? n - 5 : 0), std::min<size_t>(n, 5)));
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    return true;
  };
  // Body bytes that arrived together with the head come first in the file and count towards
  // `want`; a small body may be complete here, without another recv.
  bool ok = rest.empty() || take(rest.data(), rest.size());
  while (ok && (chunked ? tail != "0\r\n\r\n" : total < want)) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A recv of 0 means the peer closed before the body was complete, which is a failure like any
    // other.
    ok = n > 0 && take(buf.data(), static_cast<size_t>(n));
  }
  // close stands first so that it runs even when the copy has already failed; an error from close
  // makes the copy fail too.
  ok = ::close(file) == 0 && ok;
  return ok ? std::optional(total) : std::nullopt;
}

// Headers by hand, replies from the captured bytes, POST bodies into a file.
void ServePlain(int fd, const std::string& reply) {
  // What has been received but not yet used. One recv may bring part of a head, or a head with the
  // start of its body, so leftovers have to survive from one turn to the next.
  std::string pending;
  char buf[16384];
  while (true) {
    auto end = pending.find("\r\n\r\n");
    // No complete head yet: read more and search again from the top of the loop.
    if (end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 is the client closing its connection, the usual end with kept-alive clients; an error
      // ends the connection the same way.
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    if (head.starts_with("POST")) {
      // All that followed the head is handed over as the body's start, and `pending` is left
      // empty. The next head is therefore looked for only in bytes received after this body.
      auto copied = CopyIntoFile(fd, head, std::exchange(pending, {}));
      if (!copied) break;
      std::string size = std::to_string(*copied);
      // The answer's body is the byte count in decimal and its Content-Length the number of
      // digits: a plain 64 MiB upload gives "67108864" with length 8.
      if (!SendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", size.size(), size))) break;
    } else if (!SendAll(fd, reply)) {
      break;
    }
  }
  ::close(fd);
}

// Answers each parsed request with the captured bytes, whatever its target or method. The socket
// object takes over `fd`, so closing the socket is what closes the descriptor.
void ServeBeast(int fd, const std::string& reply) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  // One context is shared by the threads of all connections. Nothing runs it, because the reads
  // and writes here are synchronous; the socket only needs one to be constructed.
  static net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.assign(net::ip::tcp::v4(), fd, ec);
  // Lives as long as the connection: a read can take in bytes beyond the current message, and the
  // next read must find them here.
  boost::beast::flat_buffer buffer;
  while (!ec) {
    http::request<http::string_body> request;
    // A client that closes between two requests also shows up as an error in `ec`, so this is the
    // normal way out of the loop.
    http::read(socket, buffer, request, ec);
    if (ec) break;
    net::write(socket, net::buffer(reply), ec);
    if (!request.keep_alive()) break;
  }
  socket.close(ec);
}

// Loads the reply, listens on loopback, announces the port and then accepts forever. It returns
// only when setup fails, with 1; an empty or unreadable reply file counts as such a failure.
int RunYardstick(std::string_view kind, const char* reply_file) {
  std::ifstream in(reply_file, std::ios::binary);
  std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; getsockname below then writes the
  // chosen port back into `addr`.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (reply.empty() || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "yardstick: cannot listen\n");
    return 1;
  }
  // Printed only once the socket listens, so whoever has read the line can connect. StartYardstick
  // waits for this very prefix and YardstickAddress cuts the address out after the "=", so the
  // three have to change together.
  std::fprintf(stderr, "yardstick addr=127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stderr);
  // Both functions share one signature, so the choice is made once, outside the accept loop. Any
  // kind other than "beast" gets the plain server.
  auto serve = kind == "beast" ? ServeBeast : ServePlain;
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, so a small reply is not held back for the acknowledgement of
    // earlier data, which would distort the latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread can hold a reference to `reply` although it is detached, because the accept loop
    // never returns and the string lives as long as the process. The serving function closes `fd`.
    std::thread([fd, serve, &reply] { serve(fd, reply); }).detach();
  }
}

// ---- The load client ----

struct Phase {
  // Successful requests only; kept as a double because it goes into divisions.
  double requests = 0;
  double requests_per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  double cpu_us_per_request = 0;  // of the server process
  int failures = 0;
};

// User and system CPU seconds of a process and its threads, ended ones too.
double CpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may itself hold spaces or parentheses, so fields are counted
  // from the last ')'. Skipping ") " puts the stream at field 3; eleven skips later come fields 14
  // and 15, user and system time.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both times are in clock ticks. At 100 ticks a second, 150 user and 50 system ticks make 2.0 s,
  // and anything under 10 ms is invisible, so a phase has to run long enough to gather many ticks.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// `clients` threads send GET `target` for `seconds` to the server `pid`.
Phase Load(const std::string& address, pid_t pid, const std::string& target, int clients, bool keep_alive,
           double seconds) {
  // One list per thread, all created before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<int> failures{0};
  // One request, start to end; true only for a reply with status 200. The caller times the whole
  // call, so without keep-alive the latency includes the connecting.
  auto one = [&](std::unique_ptr<httptest::Client>& client) {
    if (!keep_alive || !client) {
      auto connected = httptest::Client::Connect(address);
      if (!connected) return false;
      client = std::move(*connected);
    }
    if (!client->SendRequest("GET", target)) return false;
    auto reply = client->ReadReply();
    // Dropping the client forces the next call to connect anew.
    if (!keep_alive) client.reset();
    return reply && reply->status == 200;
  };
  // Read before the threads start, so the server's share of accepting their connections falls
  // inside the measured span.
  double cpu_before = CpuSeconds(pid);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<httptest::Client> client;
      // The deadline is checked only between requests, so one begun just before it still runs to
      // its end.
      while (std::chrono::steady_clock::now() < deadline) {
        auto begin = std::chrono::steady_clock::now();
        if (one(client)) {
          latencies[t].push_back(SecondsSince(begin) * 1000);
        } else {
          // A failure leaves no latency behind. The client is dropped because its connection may
          // be broken or stopped in the middle of a reply; the next turn starts on a new one.
          ++failures;
          client.reset();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Taken after the joins rather than assumed to be `seconds`, since the last requests may end
  // past the deadline and are counted in the rate.
  double elapsed = SecondsSince(start);
  // A closed connection's last CPU is counted once its thread has ended.
  std::this_thread::sleep_for(50ms);
  double cpu = CpuSeconds(pid) - cpu_before;
  // Percentiles are taken over the requests of all threads together, not averaged from one figure
  // per thread.
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  double n = static_cast<double>(all.size());
  // Server CPU is spread over the successful requests: 0.5 s over 25,000 of them is 20 µs each. A
  // phase in which none succeeded reports 0 instead of dividing by zero.
  return Phase{n,     n / elapsed, Percentile(all, 0.5), Percentile(all, 0.99), n > 0 ? cpu * 1e6 / n : 0,
               failures};
}

double Seconds() {
  const char* text = std::getenv("BENCH_SECONDS");
  // atof gives 0 for text that is no number, so an unset, malformed, zero or negative
  // BENCH_SECONDS ends in the default of 2 seconds.
  double s = text ? std::atof(text) : 0;
  return s > 0 ? s : 2.0;
}

// The bytes of the server's whole answer to one GET on a new connection.
base::Result<std::string> CaptureReply(const std::string& address, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only the port, after the last colon, is taken from the address; the connection always goes to
  // loopback.
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(address.rfind(':') + 1).c_str())));
  std::string reply;
  // Whole once the head, its four closing bytes and the announced body are there: a head ending at
  // 80 with a Content-Length of 15 needs 99 bytes. Without a Content-Length the head alone is
  // enough.
  auto complete = [&] {
    auto end = reply.find("\r\n\r\n");
    return end != std::string::npos && reply.size() >= end + 4 + ContentLength(Lower(reply.substr(0, end)));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      SendAll(fd, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, address))) {
    char buf[16384];
    // Stops as soon as the answer is whole. The server may keep the connection open, so reading
    // until it closes could wait without end.
    for (ssize_t n; !complete() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // A failed connect or send also arrives here, with an empty reply. Anything but a whole 200 is
  // refused, since the yardsticks would otherwise repeat it for every request.
  if (!complete() || !reply.starts_with("HTTP/1.1 200 ")) {
    return base::Fail(base::ErrorKind::kOther, "unexpected answer: " + reply);
  }
  return reply;
}

// ---- Sides ----

struct Side {
  std::string name;
  std::string address;
  // The process whose CPU Load reads from /proc, so it has to be the one serving `address`.
  pid_t pid = 0;
};

// The figures of one side, one entry per round. The same index means the same round on every side,
// which is what lets Ratio pair them.
struct HealthRounds {
  std::vector<double> kept_cpu, kept_rps, one_p50, one_cpu, fresh_cpu;
  int failures = 0;

  void Add(const Phase& kept, const Phase& one, const Phase& fresh) {
    kept_cpu.push_back(kept.cpu_us_per_request);
    kept_rps.push_back(kept.requests_per_second);
    one_p50.push_back(one.p50_ms);
    one_cpu.push_back(one.cpu_us_per_request);
    fresh_cpu.push_back(fresh.cpu_us_per_request);
    failures += kept.failures + one.failures + fresh.failures;
  }
};

// Divides round by round, so each ratio compares measurements taken close together: {30, 40} over
// {20, 20} gives {1.5, 2}. A zero divisor gives 0, and surplus entries of the longer list are
// ignored.
std::vector<double> Ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  return out;
}

// Runs the three phases on each side in turn within every round, so that a slow spell of the
// machine does not fall on one side alone. sides[0] must be the product: it is the numerator of
// every ratio. Returns the number of failed requests.
int CompareHealth(const std::vector<Side>& sides) {
  std::vector<HealthRounds> rounds(sides.size());
  for (int r = 0; r < Rounds(5); ++r) {
    for (size_t s = 0; s < sides.size(); ++s) {
      const auto& side = sides[s];
      Phase kept = Load(side.address, side.pid, "/api/health", kClients, true, Seconds());
      Phase one = Load(side.address, side.pid, "/api/health", 1, true, Seconds() / 2);
      Phase fresh = Load(side.address, side.pid, "/api/health", kClients, false, Seconds());
      rounds[s].Add(kept, one, fresh);
    }
  }
  int failures = 0;
  for (size_t s = 0; s < sides.size(); ++s) {
    const auto& name = sides[s].name;
    PrintFigure(fmt::format("http GET /api/health {}: {} kept-alive clients, server CPU", name, kClients),
                rounds[s].kept_cpu, "µs/request");
    PrintFigure(fmt::format("http GET /api/health {}: {} kept-alive clients", name, kClients), rounds[s].kept_rps,
                "requests/s");
    PrintFigure(fmt::format("http GET /api/health {}: one client p50", name), rounds[s].one_p50, "ms");
    PrintFigure(fmt::format("http GET /api/health {}: one client, server CPU", name), rounds[s].one_cpu, "µs/request");
    PrintFigure(fmt::format("http GET /api/health {}: new connection each, server CPU", name), rounds[s].fresh_cpu,
                "µs/request");
    failures += rounds[s].failures;
  }
  for (size_t s = 1; s < sides.size(); ++s) {
    const auto& name = sides[s].name;
    // The target is only part of the printed label; missing it changes neither the failure count
    // nor the exit status.
    std::string target = name == "beast" ? " (target <= 2)" : "";
    PrintFigure(fmt::format("http GET /api/health kept-alive CPU, tarvio-server/{}{}", name, target),
                Ratio(rounds[0].kept_cpu, rounds[s].kept_cpu), "x");
    PrintFigure(fmt::format("http GET /api/health one client p50, tarvio-server/{}{}", name, target),
                Ratio(rounds[0].one_p50, rounds[s].one_p50), "x");
    PrintFigure(fmt::format("http GET /api/health new connection CPU, tarvio-server/{}", name),
                Ratio(rounds[0].fresh_cpu, rounds[s].fresh_cpu), "x");
  }
  if (failures > 0) std::printf("http: %d /api/health requests failed\n", failures);
  return failures;
}

// The same kept-alive and new-connection phases as for the health route, but with no yardstick:
// the two ways of connecting are compared with each other. Returns the failed requests of both.
int ConversationsAlone(const Side& product) {
  int failures = 0;
  const std::string target = "/api/conversations";
  std::vector<double> kept_rps, new_rps, kept_p50, new_p50, ratio;
  for (int r = 0; r < Rounds(3); ++r) {
    Phase kept = Load(product.address, product.pid, target, kClients, true, Seconds());
    Phase fresh = Load(product.address, product.pid, target, kClients, false, Seconds());
    failures += kept.failures + fresh.failures;
    kept_rps.push_back(kept.requests_per_second);
    new_rps.push_back(fresh.requests_per_second);
    kept_p50.push_back(kept.p50_ms);
    new_p50.push_back(fresh.p50_ms);
    // Above 1, keeping connections open serves more: 3000 against 2000 requests/s is 1.5.
    ratio.push_back(kept.requests_per_second / fresh.requests_per_second);
  }
  PrintFigure(fmt::format("http GET {} kept alive", target), kept_rps, "requests/s");
  PrintFigure(fmt::format("http GET {} kept alive p50", target), kept_p50, "ms");
  PrintFigure(fmt::format("http GET {} new connection each", target), new_rps, "requests/s");
  PrintFigure(fmt::format("http GET {} new connection each p50", target), new_p50, "ms");
  PrintFigure(fmt::format("http GET {} kept-alive/new-connection ratio (target >= 1)", target), ratio, "x");
  if (failures > 0) std::printf("http: %d %s requests failed\n", failures, target.c_str());
  return failures;
}

// ---- Uploads ----

std::string ChunkedUpload() {
  std::string chunk(kUploadChunk, 'u');
  // A chunk is its size in hex, a line end, the data and another line end. For 65536 bytes the
  // size reads "10000", which makes 5 + 2 + 65536 + 2 = 65545 bytes.
  std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  std::string body;
  // Room for the 1024 framed chunks and the five bytes of the closing empty chunk, 67,118,085 in
  // all, so the loop does not reallocate.
  body.reserve(kUploadBytes / kUploadChunk * framed.size() + 5);
  for (size_t sent = 0; sent < kUploadBytes; sent += kUploadChunk) body += framed;
  return body + "0\r\n\r\n";
}

// Seconds from the request's first byte to its reply, when `accepted` takes
// the reply; nothing on a failure.
std::optional<double> Upload(const std::string& address, const std::string& target, const std::string& body,
                             const httptest::HeaderList& headers,
                             const std::function<bool(const httptest::Reply&)>& accepted) {
  auto client = httptest::Client::Connect(address);
  if (!client) return std::nullopt;
  // The clock starts after connecting, so the figure covers sending the body, storing it and the
  // reply, not the connection setup.
  auto begin = std::chrono::steady_clock::now();
  if (!(*client)->SendRequest("POST", target, body, headers)) return std::nullopt;
  auto reply = (*client)->ReadReply(false, 60s);
  // The caller decides what counts as success, because the APK route's expected answer is a 400. A
  // refused reply is printed with its status and body, a missing one with its error.
  if (!reply || !accepted(*reply)) {
    std::fprintf(stderr, "http: upload to %s: %s\n", target.c_str(),
                 reply ? fmt::format("{} {}", reply->status, reply->body).c_str() : reply.error().message().c_str());
    return std::nullopt;
  }
  return SecondsSince(begin);
}

int CompareUploads(const Side& product, const Side& copy) {
  // Both bodies are built once, before the first round, so that no timing includes making them.
  std::string chunked = ChunkedUpload();
  std::string plain(kUploadBytes, 'u');
  // The route stores the body, then finds it is no package: a refusal that
  // costs a glance at the file's end.
  const std::string route = "/api/devices/SER1/install-apk?name=bench.apk";
  // The text says "not an installation package". A 400 for another reason does not match and ends
  // the comparison, so a refusal with a different cause is not timed as an upload.
  auto stored = [](const httptest::Reply& r) { return r.status == 400 && r.body.find("不是安装包") != std::string::npos; };
  auto copied = [](const httptest::Reply& r) { return r.status == 200; };
  std::vector<double> product_chunked, product_plain, copy_chunked, copy_plain;
  const httptest::HeaderList as_chunks{{"Transfer-Encoding", "chunked"}};
  for (int r = 0; r < Rounds(3); ++r) {
    auto pc = Upload(product.address, route, chunked, as_chunks, stored);
    auto cc = Upload(copy.address, "/copy", chunked, as_chunks, copied);
    auto pp = Upload(product.address, route, plain, {}, stored);
    auto cp = Upload(copy.address, "/copy", plain, {}, copied);
    // Checked before anything is recorded, so the four lists stay equally long and their entries
    // belong to the same round. One failed upload ends the comparison without printing figures.
    if (!pc || !pp || !cc || !cp) return 1;
    product_chunked.push_back(*pc * 1000);
    product_plain.push_back(*pp * 1000);
    copy_chunked.push_back(*cc * 1000);
    copy_plain.push_back(*cp * 1000);
  }
  PrintFigure("http upload 64 MiB in 64 KiB chunks, stored by the APK route", product_chunked, "ms");
  PrintFigure("http upload 64 MiB in 64 KiB chunks, raw socket copy into a file", copy_chunked, "ms");
  PrintFigure("http upload 64 MiB with Content-Length, stored by the APK route", product_plain, "ms");
  PrintFigure("http upload 64 MiB with Content-Length, raw socket copy into a file", copy_plain, "ms");
  PrintFigure("http upload chunked, route/raw copy (target <= 2)", Ratio(product_chunked, copy_chunked), "x");
  PrintFigure("http upload with Content-Length, route/raw copy (target <= 2)", Ratio(product_plain, copy_plain), "x");
  return 0;
}

// Starts this same program again in its yardstick role, which main recognises by the first
// argument, and returns only once the child has announced that it listens. If that takes more than
// 10 s, the error carries the child's log.
base::Result<std::unique_ptr<serverproc::Process>> StartYardstick(const std::string& kind,
                                                                  const std::filesystem::path& reply_file) {
  base::Command command{.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--yardstick", kind, reply_file.string()}};
  auto child = serverproc::Process::Start(command);
  if (!child) return base::Fail(child.error());
  if (!(*child)->WaitForLine("yardstick addr=", 10s)) {
    return base::Fail(base::ErrorKind::kOther, "the " + kind + " yardstick did not start: " + (*child)->Log());
  }
  return child;
}

std::string YardstickAddress(serverproc::Process& p) {
  // StartYardstick has already seen this line, so no waiting time is allowed for it.
  auto line = p.WaitForLine("yardstick addr=", 0ms).value_or("");
  std::string address = line.substr(line.find('=') + 1);
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  return address;
}

// Sets up in an order the later steps rely on: the product first, then its captured reply in a
// file, then the yardsticks that read that file at their start. Returns 1 when setup, any request
// or an upload fails.
int Run() {
  PrintHeader(fmt::format("http ({} concurrent clients)", kClients));
  ScratchDir scratch("tarvio-bench-http");
  fakeadb::FakeAdb adb;
  // The serial has to match the one in the conversations created below and in the upload route.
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
  auto reply = CaptureReply(address, "/api/health");
  if (!reply) {
    std::fprintf(stderr, "http: capturing /api/health: %s\n", reply.error().message().c_str());
    return 1;
  }
  auto reply_file = scratch.path() / "health-reply";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // a yardstick opens it.
  std::ofstream(reply_file, std::ios::binary) << *reply;
  auto beast = StartYardstick("beast", reply_file);
  auto plain = StartYardstick("plain", reply_file);
  if (!beast || !plain) {
    // Reports the first of the two that failed; when both did, that is the beast one.
    std::fprintf(stderr, "http: %s\n", (!beast ? beast : plain).error().message().c_str());
    return 1;
  }
  Side product{"tarvio-server", address, (*server)->pid()};
  // The order counts: CompareHealth takes entry 0 as the product, and the uploads below use entry
  // 2.
  std::vector<Side> sides{product, {"beast", YardstickAddress(**beast), (*beast)->child().pid()},
                          {"plain", YardstickAddress(**plain), (*plain)->child().pid()}};
  int failures = CompareHealth(sides);
  failures += ConversationsAlone(product);
  // The plain server is the one that copies POST bodies into a file; the Beast one would answer an
  // upload with the health reply.
  int uploads = CompareUploads(product, sides[2]);
  return failures > 0 || uploads != 0 ? 1 : 0;
}

}  // namespace
}  // namespace tarvio::bench

int main(int argc, char** argv) {
  // The yardstick role needs exactly a kind and a reply file; any other command line runs the
  // benchmark.
  if (argc == 4 && std::string_view(argv[1]) == "--yardstick") return tarvio::bench::RunYardstick(argv[2], argv[3]);
  return tarvio::bench::Run();
}
