// Idle agents: 200 conversations each get one message through the built
// server (20 phones, so runs overlap), then the agent processes still alive
// are counted right after the runs and once the idle limit (10 s here, 30 min
// by default) has passed.

#include <cstdio>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "bench/harness.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"

namespace tarvio::bench {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Spread evenly over the phones, this makes ten conversations for each.
constexpr int kConversations = 200;
constexpr int kPhones = 20;
constexpr auto kIdleLimit = 10s;

// A process that exists and has not ended (a zombie has ended).
bool Running(int pid) {
  // For a process that is gone the file does not open and the text stays empty, so no ')' is found
  // and the answer is false.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  // The state letter stands two places after the last ')', as in "1234 (agent) S 1"; searching
  // from the end copes with a ')' in the name. Z is a zombie and X a dead process. The length
  // check covers a text cut off before the letter.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Goes through the starts recorded in the agent directory and asks /proc about each. The set
// counts a pid once even if it was recorded more than once.
int AliveAgents(const RunningServer& server) {
  std::set<int> alive;
  for (const Json& start : fakes::AgentStarts(server.agent_dir().string())) {
    if (!start.is_object()) continue;  // a line still being written
    // A record without a pid yields 0, which the next line rejects.
    int pid = start.value("pid", 0);
    if (pid > 0 && Running(pid)) alive.insert(pid);
  }
  return static_cast<int>(alive.size());
}

int Run() {
  PrintHeader("idle agents (processes alive after 200 conversations were used)");
  ScratchDir scratch("tarvio-bench-idle");
  fakeadb::FakeAdb adb;
  // Zero-padded names, SER00 to SER19; the request bodies below have to format them the same way.
  for (int p = 0; p < kPhones; ++p) adb.AddPhone(fmt::format("SER{:02}", p));
  auto server = RunningServer::Start(scratch.path(),
                                     {"ADB_PATH=" + adb.path(), "FAKE_ADB_HOME=" + adb.home().string()},
                                     {fmt::format("--agent-idle-limit={}s", kIdleLimit.count())});
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "idle: %s\n", message.c_str());
    return 1;
  };
  if (!server) return fail(server.error().message());
  const std::string& address = (*server)->address();
  std::vector<std::string> ids;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConversations; ++i) {
    auto created = CallJson(address, "POST", "/api/conversations",
                            fmt::format(R"({{"serial": "SER{:02}", "provider": "fake", "model": "m"}})", i % kPhones));
    if (!created) return fail(created.error().message());
    ids.push_back((*created)["id"]);
    // The loop goes on without waiting for the agent's run to end, so runs on different phones can
    // overlap.
    auto sent = CallJson(address, "POST", "/api/conversations/" + ids.back() + "/messages", R"({"text": "hi"})");
    if (!sent) return fail(sent.error().message());
  }
  // True only when the listing holds as many conversations as were created and each is at rest,
  // both in its live state and in its status. A failed or shorter listing counts as not yet idle,
  // so it is simply asked for again.
  auto all_idle = [&] {
    auto listed = CallJson(address, "GET", "/api/conversations");
    if (!listed || listed->size() != ids.size()) return false;
    for (const Json& c : *listed) {
      if (c["live"]["running"] != false || c["status"] != "idle") return false;
    }
    return true;
  };
  if (!WaitUntil(all_idle, 180s)) return fail("the runs did not end");
  std::printf("idle agents: %d conversations used in %.1f s, %zu agent processes started\n", kConversations,
              SecondsSince(start), fakes::AgentStarts((*server)->agent_dir().string()).size());
  std::printf("idle agents: alive right after the last run: %d\n", AliveAgents(**server));
  // The time reported below counts from here, after the first tally, not from the end of each
  // agent's own run.
  auto ended = std::chrono::steady_clock::now();
  // Ends as soon as no agent is left and gives up after 10 + 20 = 30 s; the extra 20 s leave room
  // for the server to notice the limit and for the processes to end.
  bool released = WaitUntil([&] { return AliveAgents(**server) == 0; }, kIdleLimit + 20s);
  std::printf("idle agents: alive %.1f s after the runs (idle limit %lld s): %d (target 0 once the limit passed)\n",
              SecondsSince(ended), static_cast<long long>(kIdleLimit.count()), AliveAgents(**server));
  std::fflush(stdout);
  // The exit status follows the wait above, so agents that outlive it make the benchmark fail.
  return released ? 0 : 1;
}

}  // namespace
}  // namespace tarvio::bench

int main() { return tarvio::bench::Run(); }
