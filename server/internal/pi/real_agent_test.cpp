// Runs the real agent package in RPC mode through Start, against a fake
// OpenAI-compatible endpoint on 127.0.0.1. Skipped when the runtime is not
// installed (scripts/setup-pi.sh; scripts/test installs it).

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/pi/ask.h"
#include "server/internal/pi/process.h"
#include "testing/fake-openai/fake_openai.h"

namespace tarvio::pi {
namespace {
namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

// An unset and an empty SELVANE_ROOT are treated alike: both fall back to "runtime" under the
// build folder fixed at compile time.
fs::path RuntimeRoot() {
  const char* root = std::getenv("SELVANE_ROOT");
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path(TARVIO_BUILD_DIR) / "runtime";
}

// Content is either a bare string or a list of typed parts. Parts of another type are skipped and
// the texts are joined without a separator, so text "hel", an image and text "lo" give "hello".
std::string ContentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  for (const auto& part : content) {
    if (part.value("type", "") == "text") text += part.value("text", "");
  }
  return text;
}

// GoogleTest builds a new fixture object for each test, so each test has its own state folder, and
// one test's session files and mcp.json are not seen by the next.
class RealAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path root = RuntimeRoot();
    // mkdtemp writes the chosen name over the six X characters, so it needs this writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "pi-real-XXXXXX").string();
    state_ = ::mkdtemp(pattern.data());
    // The empty environment and the fixed current folder keep the caller's shell settings out of
    // path resolution.
    paths::Environment sys{.env = base::MapEnv({}), .current_dir = [] { return base::Result<std::string>("/"); }};
    auto resolved = paths::Resolve(root.string(), state_.string(), "", sys);
    ASSERT_TRUE(resolved) << resolved.error().message();
    paths_ = *resolved;
    // A skip here, like a failed ASSERT above, keeps the test body from running, but TearDown
    // still runs and removes the state folder.
    if (!fs::exists(paths_.PiCLIPath) || !fs::exists(paths_.PiNodePath)) {
      GTEST_SKIP() << "the agent runtime is not installed in " << root << "; run scripts/setup-pi.sh";
    }
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed clean-up without throwing out of TearDown.
    std::error_code ec;
    if (!state_.empty()) fs::remove_all(state_, ec);
  }

  // The runtime of the installed package, its models file holding one
  // OpenAI-compatible provider "fake" on the fake endpoint, with `model`.
  Runtime PreparedRuntime(const fakes::FakeOpenAI& endpoint, const Json& model) {
    const char* path_env = std::getenv("PATH");
    // Only PATH is handed on, so a SELVANE_NODE or SELVANE_PI_OFFLINE set in the shell cannot
    // change which Node is chosen or switch the agent to offline.
    Runtime rt = Discover(paths_, {std::string("PATH=") + (path_env ? path_env : "")});
    // Json::array makes the one-element list explicit, as a plain {model} can be read as the model
    // object itself.
    Json models = {{"providers",
                    {{"fake",
                      {{"baseUrl", endpoint.BaseURL()},
                       {"api", "openai-completions"},
                       {"apiKey", "test-key"},
                       {"models", Json::array({model})}}}}}};
    // EXPECT is needed here because ASSERT returns without a value, which a method returning a
    // Runtime cannot do. The MCP address leads to the same fake server, so it records the agent's
    // tool requests next to its chat requests.
    EXPECT_TRUE(rt.Prepare("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/gw/mcp", models));
    return rt;
  }

  paths::Paths paths_;
  fs::path state_;
};

TEST_F(RealAgentTest, AnswersAPromptFromACustomProviderAndStopsOnEndOfInput) {
  auto server = fakes::FakeOpenAI::Start();
  ASSERT_TRUE(server);
  fakes::FakeOpenAI& model = **server;

  Runtime rt = PreparedRuntime(model, Json{{"id", "fake-model"}});
  EXPECT_EQ(rt.Node, paths_.PiNodePath);
  ASSERT_TRUE(rt.Available());

  Launch launch;
  launch.Runtime = rt;
  launch.SessionID = "conv-0000000real1";
  launch.Provider = "fake";
  launch.Model = "fake-model";
  launch.Token = "tok-real-agent";

  // mu guards events, which the record callback fills while the test waits on cv. These variables
  // are declared before p and so are destroyed after it, as the callbacks hold references to them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Record> events;
  std::vector<int> exits;
  auto p = Process::Start(
      launch,
      [&](const Record& r) {
        std::lock_guard lock(mu);
        events.push_back(r);
        cv.notify_all();
      },
      [&](int code) {
        std::lock_guard lock(mu);
        exits.push_back(code);
      });
  ASSERT_TRUE(p) << p.error().message();
  Process& agent = **p;

  // One deadline of 60 seconds covers both calls below together, not each by itself.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto listed = agent.Call(ctx, Json{{"type", "get_available_models"}});
  ASSERT_TRUE(listed) << listed.error().message() << "\nstderr: " << agent.StderrTail();
  // The list may hold models of other providers, so the match is on provider and id together.
  bool found = false;
  for (const auto& m : (*listed)["models"]) found = found || (m.value("id", "") == "fake-model" && m.value("provider", "") == "fake");
  EXPECT_TRUE(found) << listed->dump();

  // The reply to a prompt says only that the run has started. The answer itself arrives later
  // through the record callback, which is why the test goes on to wait for agent_settled.
  auto started = agent.Call(ctx, Json{{"type", "prompt"}, {"message", "hello"}});
  ASSERT_TRUE(started) << started.error().message() << "\nstderr: " << agent.StderrTail();
  EXPECT_EQ(started->value("disposition", ""), "started");

  {
    std::unique_lock lock(mu);
    // The condition scans all events so far, so an agent_settled that came before the wait began
    // is found too. The wait releases mu in between, which lets the callback add records.
    bool settled = cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& e : events) {
        if (e.value("type", "") == "agent_settled") return true;
      }
      return false;
    });
    ASSERT_TRUE(settled) << "no agent_settled; stderr: " << agent.StderrTail();
  }

  std::string answer;
  std::vector<std::string> types;
  {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      types.push_back(e.value("type", ""));
      // Messages of other roles also end with message_end, so the role is checked. With several
      // assistant messages the last one wins.
      if (e.value("type", "") == "message_end" && e["message"].value("role", "") == "assistant") {
        answer = ContentText(e["message"]["content"]);
      }
      if (e.value("type", "") == "agent_settled") {
        // The default is true, so a record without the "aborted" member fails the check as well.
        EXPECT_EQ(e.value("aborted", true), false);
      }
    }
  }
  // This test enqueues no reply, so this is the text the fake endpoint gives by itself.
  EXPECT_EQ(answer, "你好，这是测试回复。");
  EXPECT_THAT(types, ::testing::IsSupersetOf({"agent_start", "message_start", "message_update", "message_end",
                                               "turn_end", "agent_end", "agent_settled"}));

  // What the agent asked the model.
  auto chats = model.RequestsTo("/v1/chat/completions");
  // Exactly one request means that the prompt took one model turn, without a retry or a follow-up.
  ASSERT_EQ(chats.size(), 1u);
  auto body = base::ParseJson(chats[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "fake-model");
  EXPECT_EQ((*body)["stream"], true);
  EXPECT_EQ(ContentText((*body)["messages"].back()["content"]), "hello");
  EXPECT_EQ(chats[0].headers["authorization"], "Bearer test-key");

  // The agent filled the MCP header template from PHONE_TOKEN.
  auto mcp = model.RequestsTo("/gw/mcp");
  ASSERT_FALSE(mcp.empty());
  // mcp.json holds only the placeholder, so the launch's token must reach the agent apart from
  // that file. It differs from the provider's "test-key", so a mix-up of the two would show.
  EXPECT_EQ(mcp[0].headers["authorization"], "Bearer tok-real-agent");

  // Closing the input ends the agent well within the grace.
  auto begin = std::chrono::steady_clock::now();
  agent.Stop(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  EXPECT_FALSE(agent.Alive());
  EXPECT_EQ(agent.ExitCode().first, 0) << agent.StderrTail();
  // An end asked for through Stop is expected not to be reported to the exit callback.
  EXPECT_TRUE(exits.empty());

  // The conversation file is named "<prefix>_<session id>.jsonl".
  bool session_file = false;
  for (const auto& entry : fs::directory_iterator(rt.SessionsDir)) {
    std::string name = entry.path().filename().string();
    session_file = session_file || name.ends_with("_conv-0000000real1.jsonl");
  }
  EXPECT_TRUE(session_file);
}

// The calls must come in this order within one run: the first prompt starts it, the second is
// refused, the third is queued as steering, and the abort ends it.
TEST_F(RealAgentTest, SteersAndAbortsARunUnderWay) {
  auto server = fakes::FakeOpenAI::Start();
  ASSERT_TRUE(server);
  fakes::FakeOpenAI& model = **server;
  // The delay of one second holds the first run open, so the next three calls meet an agent that
  // is still busy.
  model.Enqueue({.text = "slow reply", .delay_ms = 1000});

  Runtime rt = PreparedRuntime(model, Json{{"id", "fake-model"}});
  Launch launch;
  launch.Runtime = rt;
  launch.SessionID = "conv-0000000real2";
  launch.Provider = "fake";
  launch.Model = "fake-model";

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Record> events;
  auto p = Process::Start(launch, [&](const Record& r) {
    std::lock_guard lock(mu);
    events.push_back(r);
    cv.notify_all();
  });
  ASSERT_TRUE(p) << p.error().message();
  Process& agent = **p;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));

  ASSERT_TRUE(agent.Call(ctx, Json{{"type", "prompt"}, {"message", "first"}}));
  // These results are stored now and checked after Stop, since a failed ASSERT in between would
  // return before the abort was sent.
  auto again = agent.Call(ctx, Json{{"type", "prompt"}, {"message", "second"}});
  auto steered = agent.Call(ctx, Json{{"type", "prompt"}, {"message", "third"}, {"streamingBehavior", "steer"}});
  auto aborted = agent.Call(ctx, Json{{"type", "abort"}});
  {
    std::unique_lock lock(mu);
    // The result of the wait is not needed: if no agent_settled arrives in 30 seconds,
    // settled_aborted stays false and the test fails below.
    cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : events) {
        if (e.value("type", "") == "agent_settled") return true;
      }
      return false;
    });
  }
  agent.Stop(std::chrono::seconds(5));

  // A second prompt needs a streaming behaviour while a run is under way.
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::StartsWith("Pi prompt rejected command: Agent is already processing"));
  ASSERT_TRUE(steered) << steered.error().message();
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces. The whole object is compared, so a further member would fail.
  EXPECT_EQ(*steered, (Json{{"disposition", "queued"}}));
  ASSERT_TRUE(aborted) << aborted.error().message();
  // A command that succeeds without data gives an empty object, not null.
  EXPECT_EQ(*aborted, Json::object());

  std::lock_guard lock(mu);
  // Both flags follow the last matching record, and a missing member counts as not aborted.
  bool settled_aborted = false, reply_aborted = false;
  for (const auto& e : events) {
    std::string type = e.value("type", "");
    if (type == "agent_settled") settled_aborted = e.value("aborted", false);
    if (type == "message_end" && e["message"].value("role", "") == "assistant") {
      reply_aborted = e["message"].value("stopReason", "") == "aborted";
    }
  }
  EXPECT_TRUE(settled_aborted);
  EXPECT_TRUE(reply_aborted);
}

// All three queries share one fake server, whose request list keeps growing, so the counts below
// are running totals.
TEST_F(RealAgentTest, OneShotQueriesListCheckAndAskAModelOfTheModelsFile) {
  auto server = fakes::FakeOpenAI::Start();
  ASSERT_TRUE(server);
  fakes::FakeOpenAI& model = **server;

  // The listing is expected to turn these members into its own form: "image" among the inputs
  // becomes images true, and contextWindow becomes context_window.
  Runtime rt = PreparedRuntime(model, Json{{"id", "fake-vision"},
                                            {"name", "Fake Vision"},
                                            {"input", {"text", "image"}},
                                            {"reasoning", true},
                                            {"contextWindow", 64000}});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));

  auto listed = rt.ListModels(ctx);
  ASSERT_TRUE(listed) << listed.error().message();
  // It stays null when no model matches, which the is_object check below turns into a failure.
  Json found;
  for (const auto& m : *listed) {
    if (m["provider"] == "fake" && m["id"] == "fake-vision") found = m;
  }
  ASSERT_TRUE(found.is_object()) << listed->dump();
  EXPECT_EQ(found["name"], "Fake Vision");
  EXPECT_EQ(found["images"], true);
  EXPECT_EQ(found["reasoning"], true);
  EXPECT_EQ(found["context_window"], 64000);
  EXPECT_THAT(found["thinking_levels"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"off", "minimal", "low", "medium", "high"}));

  // With this one-word reply the check is expected to report both ok and sees_images.
  model.Enqueue({.text = "Red"});
  auto check = rt.CheckModel(ctx, "fake", "fake-vision", true);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ((*check)["ok"], true) << check->dump();
  EXPECT_EQ((*check)["sees_images"], true);
  auto chats = model.RequestsTo("/v1/chat/completions");
  // One request serves both the answer check and the picture check. As the count is a total, it
  // also shows that ListModels asked the model nothing.
  ASSERT_EQ(chats.size(), 1u);
  auto body = base::ParseJson(chats[0].body);
  ASSERT_TRUE(body);
  bool image_part = false;
  // The picture travels inside the request as a base64 data URL, in one part of the last message's
  // content list.
  for (const auto& part : (*body)["messages"].back()["content"]) {
    image_part = image_part || (part.value("type", "") == "image_url" &&
                                part["image_url"].value("url", "").starts_with("data:image/png;base64,"));
  }
  EXPECT_TRUE(image_part) << chats[0].body;

  model.Enqueue({.text = "  提炼结果  "});
  auto answer = rt.Ask(ctx, "fake", "fake-vision", "", "draft a flow");
  ASSERT_TRUE(answer) << answer.error().message();
  // Ask removes the two spaces on either side of the reply.
  EXPECT_EQ(*answer, "提炼结果");
  // One request came from CheckModel and one from Ask.
  EXPECT_EQ(model.RequestsTo("/v1/chat/completions").size(), 2u);
}

}  // namespace
}  // namespace tarvio::pi
