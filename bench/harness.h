#pragma once
// What the benchmarks share: figures printed as min/median/max over repeated
// rounds, how loaded the machine was, a scratch folder, and the built server
// run with the fake phone as its adb and the fake agent as its Node.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "testing/serverproc/serverproc.h"

namespace tarvio::bench {

// Seconds since `start`.
double SecondsSince(std::chrono::steady_clock::time_point start);

// The value below which a share p (0..1) of the values lie.
double Percentile(std::vector<double> values, double p);

// "name: min A  median B  max C unit", one line on standard output.
void PrintFigure(std::string_view name, const std::vector<double>& rounds, std::string_view unit);
// The first line of every benchmark: what it measures and how busy the
// machine is (other builds share it), so the figures can be judged.
void PrintHeader(std::string_view benchmark);

// Rounds of a benchmark from BENCH_ROUNDS (default `fallback`).
int Rounds(int fallback);

// A fresh folder under the system's temporary folder, removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The built tarvio-server on a free loopback port, in a state folder of its
// own, with the fake adb and the fake agent; stopped with SIGTERM at the end.
class RunningServer {
 public:
  // env: more "KEY=value" entries (ADB_PATH, FAKE_ADB_HOME, ...).
  // args: more command-line flags.
  static base::Result<std::unique_ptr<RunningServer>> Start(const std::filesystem::path& root,
                                                           std::vector<std::string> env,
                                                           std::vector<std::string> args = {});

  const std::string& address() const { return child_->address(); }
  pid_t pid() const { return child_->child().pid(); }
  const std::filesystem::path& state_dir() const { return state_; }
  // Where the agent is configured: mcp.json and the fake agent's records.
  std::filesystem::path agent_dir() const { return state_ / "pi-agent"; }

 private:
  std::unique_ptr<serverproc::Process> child_;
  std::filesystem::path state_;
};

// The server's JSON answer to one request on a new connection.
base::Result<base::Json> CallJson(const std::string& address, std::string_view method, std::string_view target,
                                  std::string_view body = {});

// The text of update n of ManyUpdatesScenario.
std::string UpdateText(int n);
// A fake agent scenario whose run reports `updates` tool updates and then
// keeps running.
std::string ManyUpdatesScenario(int updates);

// Waits up to `limit` for `ready`, checking every few milliseconds.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace tarvio::bench
