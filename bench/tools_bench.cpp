// Tool calls: phone tools through the built server's MCP endpoint, on one
// kept-alive connection as the agent's client keeps it, each against the adb
// commands it ran (read from the fake phone's log) run directly, plus the
// tool's own image work.

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "bench/harness.h"
#include "server/internal/gateway/images.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"

namespace tarvio::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr char kSerial[] = "SER1";
constexpr int kPairsPerRound = 3;

// A screenshot-sized picture with a screen's kind of detail: bands, a
// gradient and text-like speckles, so that it compresses as a real one does.
std::string ScreenPng() {
  gateway::RgbaImage image{1080, 2400, {}};
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
  uint32_t noise = 12345;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
      noise = noise * 1103515245 + 12345;
      bool speckle = (y / 40) % 3 == 1 && (noise >> 16) % 7 == 0;
      uint8_t shade = static_cast<uint8_t>(y * 255 / image.height);
      p[0] = speckle ? 20 : static_cast<uint8_t>(200 - shade / 4);
      p[1] = speckle ? 20 : static_cast<uint8_t>((y / 200) % 2 ? 230 : 180);
      p[2] = speckle ? 20 : static_cast<uint8_t>(x * 255 / image.width);
      p[3] = 255;
    }
  }
  return gateway::EncodePng(image).value();
}

// The JSON-RPC answer of a reply: its JSON body, or the last event with an
// "id" when it came as an event stream.
base::Result<Json> Answer(const std::string& body) {
  if (auto direct = base::ParseJson(body)) return direct;
  base::Result<Json> answer = base::Fail(base::ErrorKind::kOther, "no answer in the reply");
  size_t at = 0;
  while ((at = body.find("data:", at)) != std::string::npos) {
    size_t end = body.find('\n', at);
    auto event = base::ParseJson(body.substr(at + 5, end == std::string::npos ? end : end - at - 5));
    if (event && event->contains("id")) answer = event;
    at = end;
  }
  return answer;
}

// The agent's side of the MCP endpoint, on one kept-alive connection.
class McpConnection {
 public:
  static base::Result<McpConnection> Open(const std::string& address, std::string path, std::string token) {
    auto client = httptest::Client::Connect(address);
    if (!client) return base::Fail(client.error());
    return McpConnection(std::move(*client), std::move(path), std::move(token));
  }

  // tools/call; fails on a transport failure or a tool error.
  base::Result<Json> Call(const std::string& tool, const Json& args) {
    Json request = {{"jsonrpc", "2.0"},
                    {"id", next_id_++},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", args}}}};
    if (auto sent = client_->SendRequest("POST", path_, request.dump(),
                                         {{"Content-Type", "application/json"},
                                          {"Accept", "application/json, text/event-stream"},
                                          {"Authorization", "Bearer " + token_}});
        !sent) {
      return base::Fail(sent.error());
    }
    auto reply = client_->ReadReply(false, 30s);
    if (!reply) return base::Fail(reply.error());
    auto answer = Answer(reply->body);
    if (reply->status != 200 || !answer || !answer->contains("result") ||
        (*answer)["result"].value("isError", false)) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("{}: {} {}", tool, reply->status, reply->body.substr(0, 300)));
    }
    return (*answer)["result"];
  }

 private:
  McpConnection(std::unique_ptr<httptest::Client> client, std::string path, std::string token)
      : client_(std::move(client)), path_(std::move(path)), token_(std::move(token)) {}
  std::unique_ptr<httptest::Client> client_;
  std::string path_, token_;
  int next_id_ = 1;
};

// The endpoint path and token the server gave the agent it started.
base::Result<std::pair<std::string, std::string>> AgentEndpoint(const fs::path& agent_dir) {
  std::string token;
  for (const Json& start : fakes::AgentStarts(agent_dir.string())) {
    for (const Json& entry : start.value("env", Json::array())) {
      std::string text = entry.get<std::string>();
      if (text.starts_with("PHONE_TOKEN=")) token = text.substr(12);
    }
  }
  std::ifstream in(agent_dir / "mcp.json");
  auto config = base::ParseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  if (token.empty() || !config) return base::Fail(base::ErrorKind::kOther, "the agent was given no endpoint");
  std::string url = (*config)["mcpServers"]["phone"].value("url", "");
  auto slash = url.find('/', url.find("//") + 2);
  if (slash == std::string::npos) return base::Fail(base::ErrorKind::kOther, "odd endpoint URL " + url);
  return std::pair{url.substr(slash), token};
}

// Runs the fake adb with each call's words, as the server would, one by one.
base::Result<double> RunDirectly(const fakeadb::FakeAdb& adb, const std::vector<Json>& calls) {
  auto start = std::chrono::steady_clock::now();
  for (const Json& call : calls) {
    base::Command command{.argv = {adb.path()}};
    for (const Json& word : call["argv"]) command.argv.push_back(word.get<std::string>());
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto ran = base::RunProcess(ctx, command);
    if (!ran) return base::Fail(ran.error());
  }
  return SecondsSince(start);
}

struct ToolCase {
  std::string tool;
  Json args;
  bool image_work = false;  // phone_get_screen decodes, scales and encodes
};

int Run() {
  PrintHeader("tools (MCP endpoint against the same adb commands run directly)");
  ScratchDir scratch("tarvio-bench-tools");
  fakeadb::FakeAdb adb;
  adb.AddPhone(kSerial, {{"size", {1080, 2400}}});
  std::string png = ScreenPng();
  adb.SetScreen(kSerial, 0, png);
  auto server =
      RunningServer::Start(scratch.path(), {"ADB_PATH=" + adb.path(), "FAKE_ADB_HOME=" + adb.home().string()});
  if (!server) {
    std::fprintf(stderr, "tools: %s\n", server.error().message().c_str());
    return 1;
  }
  const std::string& address = (*server)->address();
  auto created = CallJson(address, "POST", "/api/conversations",
                          fmt::format(R"({{"serial": "{}", "provider": "fake", "model": "slow"}})", kSerial));
  if (!created) {
    std::fprintf(stderr, "tools: %s\n", created.error().message().c_str());
    return 1;
  }
  std::string id = (*created)["id"];
  if (auto sent = CallJson(address, "POST", "/api/conversations/" + id + "/messages", R"({"text": "go"})"); !sent) {
    std::fprintf(stderr, "tools: %s\n", sent.error().message().c_str());
    return 1;
  }
  base::Result<std::pair<std::string, std::string>> endpoint = base::Fail(base::ErrorKind::kOther, "not yet");
  WaitUntil([&] { return (endpoint = AgentEndpoint((*server)->agent_dir())).has_value(); }, 20s);
  if (!endpoint) {
    std::fprintf(stderr, "tools: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  auto mcp = McpConnection::Open(address, endpoint->first, endpoint->second);
  if (!mcp) {
    std::fprintf(stderr, "tools: %s\n", mcp.error().message().c_str());
    return 1;
  }
  // The run is under way once the agent's own client has been seen; the
  // first screenshot also gives phone_tap its coordinates.
  base::Result<Json> first = base::Fail(base::ErrorKind::kOther, "not yet");
  WaitUntil([&] { return (first = mcp->Call("phone_get_screen", Json::object())).has_value(); }, 20s);
  if (!first) {
    std::fprintf(stderr, "tools: %s\n", first.error().message().c_str());
    return 1;
  }

  const std::vector<ToolCase> cases = {
      {"phone_get_screen", Json::object(), true},
      {"phone_tap", {{"x", 200}, {"y", 300}, {"screenshot", false}}},
      {"phone_type", {{"text", "hello world"}, {"screenshot", false}}},
      {"phone_get_ui_hierarchy", Json::object()},
  };
  int rounds = Rounds(7);
  for (const ToolCase& c : cases) {
    std::vector<double> tool_ms, adb_ms, image_ms, ratio, input_ratio;
    size_t commands = 0;
    for (int r = 0; r < rounds; ++r) {
      // A few calls and their direct runs in turn make one round, so that a
      // moment of load elsewhere falls on both sides alike.
      double tool_s = 0, direct_s = 0, image_s = 0, input_s = 0;
      for (int pair = 0; pair < kPairsPerRound; ++pair) {
        size_t before = adb.Log().size();
        auto start = std::chrono::steady_clock::now();
        if (auto called = mcp->Call(c.tool, c.args); !called) {
          std::fprintf(stderr, "tools: %s\n", called.error().message().c_str());
          return 1;
        }
        tool_s += SecondsSince(start);
        auto log = adb.Log();
        std::vector<Json> calls(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
        commands = calls.size();
        auto direct = RunDirectly(adb, calls);
        if (!direct) {
          std::fprintf(stderr, "tools: %s\n", direct.error().message().c_str());
          return 1;
        }
        direct_s += *direct;
        // The action's own adb command alone: what a tap costs at the least.
        auto input = std::find_if(calls.begin(), calls.end(), [](const Json& call) {
          return call["cmd"].size() > 1 && call["cmd"][0] == "shell" && call["cmd"][1] == "input";
        });
        if (input != calls.end()) {
          auto alone = RunDirectly(adb, {*input});
          if (!alone) {
            std::fprintf(stderr, "tools: %s\n", alone.error().message().c_str());
            return 1;
          }
          input_s += *alone;
        }
        if (c.image_work) {
          start = std::chrono::steady_clock::now();
          if (!gateway::MakePreview(png, 1024)) return 1;
          image_s += SecondsSince(start);
        }
      }
      tool_ms.push_back(tool_s * 1000 / kPairsPerRound);
      adb_ms.push_back(direct_s * 1000 / kPairsPerRound);
      image_ms.push_back(image_s * 1000 / kPairsPerRound);
      ratio.push_back(tool_s / (direct_s + image_s));
      if (input_s > 0) input_ratio.push_back(tool_s / input_s);
    }
    PrintFigure(fmt::format("tools {} through MCP", c.tool), tool_ms, "ms");
    PrintFigure(fmt::format("tools {} its {} adb commands run directly", c.tool, commands), adb_ms, "ms");
    if (c.image_work) PrintFigure(fmt::format("tools {} its image work", c.tool), image_ms, "ms");
    PrintFigure(fmt::format("tools {} ratio to adb{} (target <= 1.10)", c.tool, c.image_work ? " + image work" : ""),
                ratio, "x");
    if (!input_ratio.empty()) {
      PrintFigure(fmt::format("tools {} ratio to one input command ({} adb round trips, target <= 3)", c.tool,
                              commands),
                  input_ratio, "x");
    }
  }
  (void)CallJson(address, "POST", "/api/conversations/" + id + "/abort");
  return 0;
}

}  // namespace
}  // namespace tarvio::bench

int main() { return tarvio::bench::Run(); }
