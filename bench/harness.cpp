/*
 * Turns rounds of measurements into printed lines and runs the built server for the benchmarks. A
 * benchmark makes a ScratchDir, starts a RunningServer inside it and sends requests to its address
 * with CallJson. The folder has to outlive the server, whose state lies in it, so it is declared
 * first. The figures of each round end in PrintFigure, which takes all three of its numbers from
 * Percentile.
 */
#include "bench/harness.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "server/internal/base/random.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/serverproc/serverproc.h"
#include "testing/waits/waits.h"

namespace tarvio::bench {
namespace fs = std::filesystem;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its own copy to sort, so the caller's rounds keep their order.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest index and never averages two values: for 5 values p = 0.5 gives 2.5, cut
  // to index 2; for 10 it gives 5.0, so the upper of the middle two is the median.
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void PrintFigure(std::string_view name, const std::vector<double>& rounds, std::string_view unit) {
  auto number = [](double v) {
    // Keeps about three digits at any size: 1234.5 prints without decimals, 12.34 as 12.3 and
    // 0.01234 as 0.0123.
    return v >= 100 ? fmt::format("{:.0f}", v) : v >= 10 ? fmt::format("{:.1f}", v) : fmt::format("{:.3g}", v);
  };
  std::string line = fmt::format("{}: min {}  median {}  max {}", name, number(Percentile(rounds, 0)),
                                 number(Percentile(rounds, 0.5)), number(Percentile(rounds, 1)));
  if (!unit.empty()) line += fmt::format(" {}", unit);
  std::printf("%s  (%zu rounds)\n", line.c_str(), rounds.size());
  // Redirected output is buffered in blocks, so without the flush a figure could stay unseen until
  // much later.
  std::fflush(stdout);
}

void PrintHeader(std::string_view benchmark) {
  // The zeros stay and are printed where /proc/loadavg cannot be read.
  double load[3] = {0, 0, 0};
  std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
  std::printf("== %.*s  (machine: %ld cores, load %.2f %.2f %.2f)\n", static_cast<int>(benchmark.size()),
              benchmark.data(), sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  std::fflush(stdout);
}

int Rounds(int fallback) {
  const char* text = std::getenv("BENCH_ROUNDS");
  // atoi gives 0 for text that is no number, so that, zero and negative values all fall back, and
  // callers may divide by the result if fallback is positive.
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

ScratchDir::ScratchDir(std::string_view prefix)
    : path_(fs::temp_directory_path() / fmt::format("{}-{}", prefix, base::HexEncode(*base::RandomBytes(6)))) {
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form does not throw on a failed removal, which in a destructor would end the
  // program.
  fs::remove_all(path_, ec);
}

base::Result<std::unique_ptr<RunningServer>> RunningServer::Start(const fs::path& root, std::vector<std::string> env,
                                                                 std::vector<std::string> args) {
  auto server = std::unique_ptr<RunningServer>(new RunningServer());
  server->state_ = root / "state";
  fs::create_directories(server->state_);
  fs::path cli = root / "agent-cli.js";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(cli) << "// the fake agent stands in for the script\n";
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("SELVANE_NODE=" + fakes::FakeAgentPath());
  env.push_back("SELVANE_PI_CLI=" + cli.string());
  // Port 0 lets the system choose a free port, so callers must take the real one from address().
  base::Command command{.argv = {TARVIO_SERVER_BINARY, "--port=0", "--root-dir=" + root.string(),
                                 "--state-dir=" + server->state_.string()},
                        .env = std::move(env)};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto child = serverproc::Process::StartServer(command);
  if (!child) return base::Fail(child.error());
  server->child_ = std::move(*child);
  return server;
}

base::Result<base::Json> CallJson(const std::string& address, std::string_view method, std::string_view target,
                                  std::string_view body) {
  auto reply = httptest::Do(address, method, target, body);
  if (!reply) return base::Fail(reply.error());
  // Redirects count as failures too. The reply's body goes into the message, so the server's own
  // explanation reaches the benchmark's output.
  if (reply->status >= 300) {
    return base::Fail(base::ErrorKind::kOther,
                      fmt::format("{} {}: {} {}", method, target, reply->status, reply->body));
  }
  return base::ParseJson(reply->body);
}

// Doubled braces are fmt's escape for single ones: n = 7 gives {"text":"event 7","n":7}.
std::string UpdateText(int n) { return fmt::format(R"({{"text":"event {}","n":{}}})", n, n); }

// The prompt is answered first, then the run starts and sends its updates, all under one tool
// call. No closing event follows, so a benchmark has to abort or delete the conversation itself.
std::string ManyUpdatesScenario(int updates) {
  base::Json emits = base::Json::array();
  emits.push_back({{"respond", {{"success", true}, {"data", {{"disposition", "started"}}}}}});
  emits.push_back({{"emit", {{"type", "agent_start"}}}});
  for (int i = 0; i < updates; ++i) {
    // The update's text is itself JSON but travels as a string, so dump() escapes its quotes.
    base::Json content = base::Json::array({{{"type", "text"}, {"text", UpdateText(i)}}});
    emits.push_back({{"emit",
                      {{"type", "tool_execution_update"},
                       {"toolCallId", "c1"},
                       {"toolName", "phone_wait"},
                       {"partialResult", {{"content", content}}}}}});
  }
  return base::Json{{"keeps_running", true}, {"commands", {{"prompt", emits}}}}.dump();
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  return waits::Eventually(ready, limit);
}

}  // namespace tarvio::bench
