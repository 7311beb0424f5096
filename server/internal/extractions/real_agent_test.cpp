// An extraction whose model question goes through the real agent package to
// a fake OpenAI-compatible endpoint on loopback. Skipped when the runtime is
// not installed (scripts/setup-pi.sh; scripts/test installs it).

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/extractions/service.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "server/internal/paths/paths.h"
#include "testing/fake-openai/fake_openai.h"
#include "testing/runevents/run_events.h"

namespace tarvio::extractions {
namespace {

using base::Json;
namespace fs = std::filesystem;

// An unset or an empty SELVANE_ROOT both fall back to the runtime directory under the build tree,
// so exporting it as "" does not turn into an empty path.
fs::path RuntimeRoot() {
  const char* root = std::getenv("SELVANE_ROOT");
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path(TARVIO_BUILD_DIR) / "runtime";
}

TEST(RealAgentExtractionTest, AModelAnswerBecomesASavedDraft) {
  // Six random bytes give a twelve-digit hex suffix, so test processes running side by side do not
  // share state.
  fs::path state = fs::temp_directory_path() / ("tarvio-fx-real-" + base::HexEncode(*base::RandomBytes(6)));
  fs::create_directories(state);
  // Path resolution gets an empty variable map and a fixed current directory, which keeps the
  // machine's own settings out of the result.
  paths::Environment sys{.env = base::MapEnv({}), .current_dir = [] { return base::Result<std::string>("/"); }};
  auto resolved = paths::Resolve(RuntimeRoot().string(), state.string(), "", sys);
  ASSERT_TRUE(resolved) << resolved.error().message();
  // Both the CLI script and the Node binary must exist. The state directory is removed first
  // because GTEST_SKIP returns from the test at once.
  if (!fs::exists(resolved->PiCLIPath) || !fs::exists(resolved->PiNodePath)) {
    fs::remove_all(state);
    GTEST_SKIP() << "the agent runtime is not installed; run scripts/setup-pi.sh";
  }
  auto server = fakes::FakeOpenAI::Start();
  ASSERT_TRUE(server);
  const char* path_env = std::getenv("PATH");
  // A null PATH is replaced by an empty string, since building a std::string from a null pointer
  // is undefined.
  pi::Runtime rt = pi::Discover(*resolved, {std::string("PATH=") + (path_env ? path_env : "")});
  Json models = {{"providers",
                  {{"fake",
                    {{"baseUrl", (*server)->BaseURL()},
                     {"api", "openai-completions"},
                     {"apiKey", "test-key"},
                     {"models", Json::array({Json{{"id", "fake-model"}}})}}}}}};
  // Prepare runs before NewService, which takes the runtime by value.
  ASSERT_TRUE(rt.Prepare("http://127.0.0.1:" + std::to_string((*server)->port()) + "/gw/mcp", models));
  (*server)->Enqueue({.text = R"({"flows": [{"from_step": 1, "to_step": 3, "name": "notes-new",
                                             "description": "新建笔记", "reason": "固定操作"}]})"});

  auto store = *persistence::Open(state / "db.sqlite3", (state / "artifacts").string());
  ASSERT_TRUE(store->CreateConversation(
      {.id = "conv-1", .serial = "S1", .display = "main", .provider = "fake", .model = "fake-model", .title = "笔记"}));
  runevents::RunBuilder run(*store, "conv-1");
  run.Screen(461, 1024, "com.example.notes");
  // Three numbered steps are the fewest that pass as a clean draft, and they match the 1 to 3
  // range in the queued answer.
  run.Step("phone_launch", Json::object(), {{"launched", "com.example.notes"}});
  run.Step("phone_tap", {{"x", 1}, {"y", 1}},
           {{"target", {{"selector", {{"kind", "desc"}, {"value", "新建"}, {"unique", true}}}}}});
  run.Step("phone_press_key", {{"key", "back"}});
  run.Finish();

  auto repo = std::make_shared<flows::Repository>(state / "flows", store);
  std::shared_ptr<flows::Settings> settings = flows::Settings::NewSettings(state / "flow-settings.json");
  auto service = Service::NewService(store, repo, settings, rt);
  auto started = service->Start(run.id());
  ASSERT_TRUE(started) << started.error().message();
  Json record;
  // Polls for at most 1200 times 50 ms, about 60 seconds, and leaves early on any final status.
  for (int i = 0; i < 1200; ++i) {
    record = *service->Get((*started)["id"], 0);
    if (record["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(record["status"], "done") << record.dump();
  EXPECT_EQ(record["result"]["saved"].size(), 1u) << record.dump();
  EXPECT_TRUE(repo->Get("notes-new"));
  // A job stores its final record before it leaves the service, so "done" does not mean its thread
  // has let go of the store. Shutdown waits for that before the store is closed and the directory
  // removed.
  ASSERT_TRUE(service->Shutdown(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(15))));
  (void)store->Close();
  fs::remove_all(state);
}

}  // namespace
}  // namespace tarvio::extractions
