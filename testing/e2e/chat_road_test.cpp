// One chat message's whole road, as a user meets it: the built tarvio-server,
// the real agent package, a model endpoint scripted to look at the screen,
// tap a point and answer, and the fake phone as adb.

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/json.h"
#include "server/internal/base/process.h"
#include "server/internal/base/random.h"
#include "server/internal/paths/paths.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-openai/fake_openai.h"
#include "testing/httptest/httptest.h"
#include "testing/serverproc/serverproc.h"

namespace tarvio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr char kSerial[] = "E2E0001";

// SELVANE_ROOT wins when it is set and not empty; otherwise the runtime under the build directory
// is used.
fs::path RuntimeRoot() {
  const char* root = std::getenv("SELVANE_ROOT");
  return root != nullptr && *root != '\0' ? fs::path(root) : fs::path(TARVIO_BUILD_DIR) / "runtime";
}

// Text that is not JSON fails the test but does not stop it; the caller gets a null value and goes
// on.
Json Parse(const std::string& text) {
  auto value = base::ParseJson(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// The type is compared first, so the payload's state is looked at only for run_state events.
bool IsRunState(const Json& e, const std::string& state) {
  return e["type"] == "run_state" && e["payload"].value("state", "") == state;
}

// The helpers share the paths, the fake phone and the server's address. SetUp must resolve the
// paths before UseModel can write to them, and StartServer must fill in the address before Call or
// Idle can be used. The tests write the model settings before the server starts.
class ChatRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = RuntimeRoot();
    // Six random bytes give twelve hex digits, so runs side by side do not share a state
    // directory.
    state_ = fs::temp_directory_path() / ("tarvio-e2e-" + base::HexEncode(*base::RandomBytes(6)));
    // The empty environment keeps the machine's own variables out of the resolved paths; both
    // directories are given outright.
    paths::Environment sys{.env = base::MapEnv({}), .current_dir = [] { return base::Result<std::string>("/"); }};
    auto resolved = paths::Resolve(root_.string(), state_.string(), "", sys);
    ASSERT_TRUE(resolved) << resolved.error().message();
    paths_ = *resolved;
    // Skipping here keeps the test body from running, but TearDown still runs, with no server and
    // perhaps no state directory.
    if (!fs::exists(paths_.PiCLIPath) || !fs::exists(paths_.PiNodePath)) {
      GTEST_SKIP() << "the agent runtime is not installed in " << root_ << "; run scripts/setup-pi.sh";
    }
  }
  // The server is let go before its state directory is deleted. The error code form of remove_all
  // does not throw when the directory is missing or cannot be removed.
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(state_, ec);
  }

  // The server on a free port, with the fake phone as its adb.
  void StartServer() {
    // Settings from the developer's shell are left out by name, so the flags below decide the
    // directories and the port.
    std::vector<std::string> env =
        serverproc::EnvironmentWithout({"SELVANE_ROOT", "SELVANE_STATE_DIR", "SELVANE_WEB_PORT", "SELVANE_NODE",
                                        "SELVANE_PI_CLI", "SELVANE_PI_AGENT_DIR", "TARVIO_PARENT_PID"});
    base::SetEnv(env, "ADB_PATH", adb_.path());
    base::Command cmd{.argv = {TARVIO_SERVER_BINARY, "--port=0", "--root-dir=" + root_.string(),
                               "--state-dir=" + state_.string()},
                      .env = env};
    auto server = serverproc::Process::StartServer(cmd);
    // A failed assertion returns from this helper only, which is why the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    address_ = server_->address();
  }

  // The agent's one provider: the scripted endpoint.
  void UseModel(const fakes::FakeOpenAI& model) {
    // The names "fake" and "fake-model" must match the provider and model that the tests give when
    // they create a conversation.
    Json models = {{"providers",
                    {{"fake",
                      {{"baseUrl", model.BaseURL()},
                       {"api", "openai-completions"},
                       {"apiKey", "test-key"},
                       {"models", Json::array({Json{{"id", "fake-model"}, {"input", {"text", "image"}}}})}}}}}};
    ASSERT_TRUE(base::MakeDirs(paths_.PiAgentDir, 0700));
    ASSERT_TRUE(base::WriteFileAtomic(paths_.PiModelsPath, models.dump(2) + "\n"));
  }

  // The conversation's run is over and it is idle again (60 s at most).
  bool Idle(const std::string& id) {
    // The steady clock keeps the limit right even if the wall clock is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Json snap = Parse(Call("GET", "/api/conversations/" + id).body);
      // Both fields must agree before the conversation counts as idle.
      if (snap["status"] == "idle" && snap["live"]["running"] == false) return true;
      std::this_thread::sleep_for(50ms);
    }
    // Running out of time is returned rather than reported, so the caller can assert it together
    // with the server's error output.
    return false;
  }

  // Only a request that got no reply fails here, and an empty Reply is returned for it. The HTTP
  // status is left to the callers, which expect different codes.
  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    auto reply = httptest::Do(address_, method, target, body);
    EXPECT_TRUE(reply) << method << " " << target << ": " << reply.error().message();
    return reply ? *reply : httptest::Reply{};
  }

  fs::path root_, state_;
  paths::Paths paths_;
  // Members are destroyed in reverse order, so the fake adb outlives the server that is pointed at
  // it.
  fakeadb::FakeAdb adb_;
  std::unique_ptr<serverproc::Process> server_;
  std::string address_;
};

TEST_F(ChatRoadTest, MessageRunsTheAgentOnThePhoneAndSettles) {
  adb_.AddPhone(kSerial);

  auto started = fakes::FakeOpenAI::Start();
  ASSERT_TRUE(started) << started.error().message();
  fakes::FakeOpenAI& model = **started;
  // Replies are used in the order queued, one for each model request. A tool call makes the agent
  // run the tool and ask again with its result; the plain text in the third reply ends the run.
  // That gives the three requests counted further down.
  model.Enqueue({.tool_calls = {{"call_shot", "mcp__phone__phone_get_screen", "{}"}}});
  model.Enqueue({.tool_calls = {{"call_tap", "mcp__phone__phone_tap", R"({"x": 230, "y": 512})"}}});
  model.Enqueue({.text = "已点击屏幕中间。"});

  ASSERT_NO_FATAL_FAILURE(UseModel(model));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // 1. A conversation on the fake phone with the fake model, followed live.
  auto created = Call("POST", "/api/conversations",
                      Json{{"serial", kSerial}, {"provider", "fake"}, {"model", "fake-model"}, {"title", "e2e"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Parse(created.body)["id"];
  // The socket is opened before the message is sent, so the run is followed from its start.
  auto ws = httptest::WsClient::Connect(address_, "/api/conversations/" + id + "/ws");
  ASSERT_TRUE(ws) << ws.error().message();
  httptest::EventLog live(std::move(*ws));

  // 2. The message is taken at once.
  auto begin = std::chrono::steady_clock::now();
  auto sent = Call("POST", "/api/conversations/" + id + "/messages", R"({"text": "take a screenshot and tap"})");
  // The run itself may take up to 60 seconds, so a reply within two shows that the request does
  // not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  ASSERT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(Parse(sent.body), (Json{{"disposition", "started"}}));

  // 3 and 4. The agent works the phone through the tools; the run settles.
  bool settled = live.WaitFor([](const Json& e) { return IsRunState(e, "settled"); }, 60s);
  ASSERT_TRUE(settled) << "events so far:\n"
                       << Json(live.Events()).dump(1) << "\nserver: " << server_->child().StderrTail();

  std::vector<Json> events = live.Events();
  std::vector<Json> finished_tools;
  Json final_message;
  // -1 means not seen yet. The loop keeps the first start and the last settling.
  int started_at = -1, settled_at = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const Json& e = events[i];
    EXPECT_EQ(e["conversation_id"], id);
    if (IsRunState(e, "started") && started_at < 0) started_at = int(i);
    if (IsRunState(e, "settled")) settled_at = int(i);
    // Only the "ok" status counts, so other events about the same call do not add to the two
    // expected tools.
    if (e["type"] == "tool_call" && e["payload"].value("status", "") == "ok") finished_tools.push_back(e);
    if (e["type"] == "message" && e["payload"].value("role", "") == "assistant" && e["payload"].value("final", false)) {
      final_message = e;
    }
  }
  EXPECT_GE(started_at, 0) << "no run_state started";
  // This also catches a missing settled event: its index would still be -1, which is not above a
  // start of 0 or more.
  EXPECT_LT(started_at, settled_at);
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(finished_tools.size(), 2u) << Json(events).dump(1);
  EXPECT_EQ(finished_tools[0]["payload"]["tool"], "mcp__phone__phone_get_screen");
  EXPECT_EQ(finished_tools[1]["payload"]["tool"], "mcp__phone__phone_tap");
  EXPECT_EQ(final_message["payload"]["text"], "已点击屏幕中间。") << Json(events).dump(1);

  // Every finished tool left a screenshot the interface can load.
  for (const Json& tool : finished_tools) {
    // Taking a string out of a value of another type would throw, so the type is asserted first.
    ASSERT_TRUE(tool["payload"]["artifact_id"].is_string()) << tool.dump();
    auto image = Call("GET", "/api/artifacts/" + tool["payload"]["artifact_id"].get<std::string>());
    EXPECT_EQ(image.status, 200);
    EXPECT_TRUE(image.headers.Get("Content-Type").starts_with("image/")) << image.headers.Get("Content-Type");
    EXPECT_FALSE(image.body.empty());
  }

  // The phone saw a screenshot and the tap at device pixels: the preview
  // point (230, 512) scaled from the preview the agent saw to the phone's
  // 1080x2400 screen.
  const Json& preview = finished_tools[0]["payload"]["screenshot"];
  // Both sizes are divisors below, so they must be numbers before they are converted.
  ASSERT_TRUE(preview["width"].is_number() && preview["height"].is_number()) << preview.dump();
  int preview_w = preview["width"], preview_h = preview["height"];
  // With a preview as tall as the screen, the y coordinate would stay 512 and the scaling would go
  // untested.
  EXPECT_LT(preview_h, 2400) << "the preview is smaller than the screen";
  // If the preview were 540 by 1200, x would be 1080 * 230 / 540 = 460 and y 2400 * 512 / 1200 =
  // 1024, giving "input tap 460 1024".
  std::string want_tap = "input tap " + std::to_string(std::lround(1080.0 * 230 / preview_w)) + " " +
                         std::to_string(std::lround(2400.0 * 512 / preview_h));
  bool screenshot = false, tapped = false;
  for (const auto& cmd : adb_.Commands()) {
    std::string line;
    // The words are joined with spaces so that the tap can be found as one piece of text, whatever
    // arguments come before it.
    for (const auto& word : cmd) line += word + " ";
    screenshot = screenshot || line.find("screencap") != std::string::npos;
    tapped = tapped || line.find(want_tap) != std::string::npos;
  }
  EXPECT_TRUE(screenshot);
  EXPECT_TRUE(tapped) << want_tap << " not in " << Json(adb_.Commands()).dump();

  // The model was asked three times, the last time with the tap's result.
  EXPECT_EQ(model.RequestsTo("/v1/chat/completions").size(), 3u);

  // A new subscriber gets the whole conversation, the user's message first.
  auto replay = httptest::WsClient::Connect(address_, "/api/conversations/" + id + "/ws?since=0");
  ASSERT_TRUE(replay) << replay.error().message();
  auto first = (*replay)->Read();
  ASSERT_TRUE(first) << first.error().message();
  Json user = Parse(first->data);
  EXPECT_EQ(user["type"], "message");
  EXPECT_EQ(user["actor"], "human");
  EXPECT_EQ(user["payload"]["text"], "take a screenshot and tap");
  (void)(*replay)->Close();

  // The run record shows it settled with its range of events.
  Json runs = Parse(Call("GET", "/api/runs?conversation_id=" + id).body);
  // Fatal, because the first run's id is used next. One message must have made exactly one run.
  ASSERT_EQ(runs.size(), 1u);
  Json run = Parse(Call("GET", "/api/runs/" + runs[0]["id"].get<std::string>()).body);
  EXPECT_EQ(run["status"], "settled") << run.dump();
  // The run's range begins at the user's message, not at the run_state event that follows it.
  EXPECT_EQ(run["seq_start"], user["seq"]);
  // The events were copied once the settled state had arrived, so the recorded end may be later
  // than the last one copied but not earlier.
  EXPECT_GE(run["seq_end"].get<int64_t>(), events.back()["seq"].get<int64_t>());
  ASSERT_TRUE(run["events"].is_array());
  // Both ends of the range are inclusive: the first and last events carry exactly those numbers.
  EXPECT_EQ(run["events"].front()["seq"], run["seq_start"]);
  EXPECT_EQ(run["events"].back()["seq"], run["seq_end"]);
  EXPECT_TRUE(IsRunState(run["events"].back(), "settled")) << run["events"].back().dump();

  // A command that the fake adb did not expect fails the test even when the tap itself was right.
  EXPECT_TRUE(adb_.Unexpected().empty()) << fakeadb::Json(adb_.Unexpected()).dump();
}

// An edited message: the real agent resumes from its cut session file, so
// the model sees the history before the message and the new text only.
TEST_F(ChatRoadTest, AnEditedMessageContinuesFromTheHistoryBeforeIt) {
  adb_.AddPhone(kSerial);
  auto started = fakes::FakeOpenAI::Start();
  ASSERT_TRUE(started) << started.error().message();
  fakes::FakeOpenAI& model = **started;
  // One reply for each run: the first message, the second, and the second again after its edit.
  model.Enqueue({.text = "第一条的回答"});
  model.Enqueue({.text = "第二条的回答"});
  model.Enqueue({.text = "改过的第二条的回答"});
  ASSERT_NO_FATAL_FAILURE(UseModel(model));
  ASSERT_NO_FATAL_FAILURE(StartServer());

  auto created = Call("POST", "/api/conversations",
                      Json{{"serial", kSerial}, {"provider", "fake"}, {"model", "fake-model"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Parse(created.body)["id"];
  for (const char* text : {"first words", "second words"}) {
    auto sent = Call("POST", "/api/conversations/" + id + "/messages", Json{{"text", text}}.dump());
    ASSERT_EQ(sent.status, 202) << sent.body;
    // Waiting for idle lets each message start a run of its own, so its answer is in the history
    // before the next step.
    ASSERT_TRUE(Idle(id)) << server_->child().StderrTail();
  }
  std::string second;
  // The edit route needs the message's id, which is found here by the message's text in the stored
  // events.
  for (const Json& e : Parse(Call("GET", "/api/conversations/" + id + "/events").body)) {
    if (e["type"] == "message" && e["payload"].value("text", "") == "second words") second = e["payload"]["id"];
  }
  // An empty id would build a wrong address for the edit.
  ASSERT_FALSE(second.empty());

  auto edited = Call("POST", "/api/conversations/" + id + "/messages/" + second + "/edit",
                     R"({"text": "edited second"})");
  ASSERT_EQ(edited.status, 202) << edited.body;
  EXPECT_EQ(Parse(edited.body)["disposition"], "started");
  ASSERT_TRUE(Idle(id)) << server_->child().StderrTail();

  auto requests = model.RequestsTo("/v1/chat/completions");
  // No tools are scripted, so each run asks the model once, and the last request belongs to the
  // edit.
  ASSERT_EQ(requests.size(), 3u);
  // The searches run over the raw body, so the Chinese text must be there as plain UTF-8. "edited
  // second" does not contain "second words", so the old message cannot be confused with the new
  // one. The third answer does contain the second one's text, but it is given only after this
  // request was sent.
  const std::string& last = requests.back().body;
  EXPECT_NE(last.find("first words"), std::string::npos) << last;
  EXPECT_NE(last.find("第一条的回答"), std::string::npos) << last;
  EXPECT_NE(last.find("edited second"), std::string::npos) << last;
  EXPECT_EQ(last.find("second words"), std::string::npos) << last;
  EXPECT_EQ(last.find("第二条的回答"), std::string::npos) << last;
}

}  // namespace
}  // namespace tarvio
