// A gateway saved through the store, read by the real agent package from
// its models file (scripts/setup-pi.sh installs it; skipped without it).

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/pi/process.h"
#include "server/internal/providers/gateways.h"
#include "testing/fake-openai/fake_openai.h"

namespace tarvio::providers {
namespace {
namespace fs = std::filesystem;
using base::Json;

// Drives one gateway through the whole chain: the store saves it, an agent process started with
// the same resolved paths answers a prompt through it, and the request recorded by the fake server
// shows which form really went out.
TEST(GatewayRealAgentTest, TheAgentTalksToASavedBasicGatewayInTheBasicForm) {
  const char* root_env = std::getenv("SELVANE_ROOT");
  fs::path root = root_env != nullptr && *root_env != '\0' ? fs::path(root_env) : fs::path(TARVIO_BUILD_DIR) / "runtime";
  std::string pattern = (fs::temp_directory_path() / "gw-real-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the mutable buffer of pattern
  // rather than a constant string.
  fs::path state = ::mkdtemp(pattern.data());
  paths::Environment sys{.env = base::MapEnv({}), .current_dir = [] { return base::Result<std::string>("/"); }};
  auto resolved = paths::Resolve(root.string(), state.string(), "", sys);
  ASSERT_TRUE(resolved) << resolved.error().message();
  // The temporary directory goes first because GTEST_SKIP returns from the test at once, before
  // the removal at its end.
  if (!fs::exists(resolved->PiCLIPath) || !fs::exists(resolved->PiNodePath)) {
    fs::remove_all(state);
    GTEST_SKIP() << "the agent runtime is not installed in " << root << "; run scripts/setup-pi.sh";
  }
  auto server = fakes::FakeOpenAI::Start({.models = {"gw-model"}, .default_reply = {.text = "网关回复"}});
  ASSERT_TRUE(server);
  const char* path_env = std::getenv("PATH");
  pi::Runtime rt = pi::Discover(*resolved, {std::string("PATH=") + (path_env ? path_env : "")});
  ASSERT_TRUE(rt.Prepare("http://127.0.0.1:" + std::to_string((*server)->port()) + "/gw/mcp"));

  Store store(resolved->GatewayConfigPath, resolved->PiModelsPath, rt.CLI);
  EXPECT_TRUE(store.reserved().contains("amazon-bedrock"));
  auto saved = store.Upsert(Json{{"id", "my-gw"},
                                 {"base_url", (*server)->BaseURL()},
                                 {"api_key", "sk-gateway"},
                                 {"basic_compat", true},
                                 {"models", Json::array({Json{{"id", "gw-model"}, {"images", false}}})}},
                            "");
  ASSERT_TRUE(saved) << saved.error().message();

  pi::Launch launch;
  launch.Runtime = rt;
  launch.SessionID = "conv-00000000gw01";
  launch.Provider = "my-gw";
  launch.Model = "gw-model";
  // The record callback writes answer and settled while the test body waits on settled, so both
  // are changed under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::string answer;
  bool settled = false;
  auto agent = pi::Process::Start(launch, [&](const pi::Record& r) {
    std::lock_guard lock(mu);
    // Filtering on the assistant role keeps the prompt itself out of answer; text parts are joined
    // in order, and parts without text add nothing.
    if (r.value("type", "") == "message_end" && r["message"].value("role", "") == "assistant") {
      for (const auto& part : r["message"]["content"]) answer += part.value("text", "");
    }
    settled = settled || r.value("type", "") == "agent_settled";
    cv.notify_all();
  });
  ASSERT_TRUE(agent) << agent.error().message();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto started = (*agent)->Call(ctx, Json{{"type", "prompt"}, {"message", "hello"}});
  ASSERT_TRUE(started) << started.error().message() << "\n" << (*agent)->StderrTail();
  {
    std::unique_lock lock(mu);
    // The predicate covers an agent that settles before the wait begins, as well as spurious
    // wakeups. After 60 seconds the wait gives up and the comparison of answer decides the test.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return settled; });
  }
  (*agent)->Stop(std::chrono::seconds(5));
  EXPECT_EQ(answer, "网关回复");

  auto chats = (*server)->RequestsTo("/v1/chat/completions");
  // This has to be an ASSERT: the lines below index chats[0], and a second request would mean the
  // first form was retried.
  ASSERT_EQ(chats.size(), 1u);
  Json body = *base::ParseJson(chats[0].body);
  EXPECT_EQ(body["model"], "gw-model");
  // These two fields are the ones Body in remote.cpp also leaves out of its basic form.
  EXPECT_FALSE(body.contains("store")) << chats[0].body;
  EXPECT_FALSE(body.contains("max_completion_tokens")) << chats[0].body;
  EXPECT_EQ(chats[0].headers["authorization"], "Bearer sk-gateway");
  for (const auto& message : body["messages"]) EXPECT_NE(message.value("role", ""), "developer");
  fs::remove_all(state);
}

}  // namespace
}  // namespace tarvio::providers
