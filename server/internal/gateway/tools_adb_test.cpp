// The screen and action tools end to end: an agent's MCP calls over HTTP,
// the toolbox on the real phone Session, the fake adb as the phone and the
// real store for the screenshots.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>


#include "server/internal/base/random.h"
#include "server/internal/flows/repository.h"
#include "server/internal/gateway/mcp.h"
#include "server/internal/httpserver/router.h"
#include "server/internal/persistence/store.h"
#include "server/internal/phone/session.h"
#include "server/internal/phonebind/phonebind.h"
#include "server/internal/web/gateway_handler.h"
#include "testing/fake-adb/harness.h"
#include "testing/httptest/httptest.h"

namespace tarvio::gateway {
namespace {

using base::Json;
namespace fs = std::filesystem;

const std::string kToken = "tools-token-0123456789abcdefghij";

// Each test gets its own folder, database, fake phone and HTTP server, so step counts and recorded
// taps start afresh and exact values such as step 1 can be expected. The tests compare a tool's
// reply with what the phone and the store recorded.
class ToolsAdbTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns early and leaves the later members null, which is why TearDown checks
  // them before closing.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-tools-adb-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "workspace");
    auto opened = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
    ASSERT_TRUE(store_->CreateConversation({.id = "conv-1", .serial = "R58M", .display = "main"}));

    // The screen is 1080 by 2400, with one button spanning x 400 to 700 and y 1100 to 1300. The
    // expected tap coordinates follow from these bounds and must be recalculated when they change.
    fake_.AddPhone("R58M",
                   {{"ui_xml", "<hierarchy><node class='android.widget.FrameLayout' bounds='[0,0][1080,2400]'>"
                               "<node class='android.widget.Button' text='发送' clickable='true' "
                               "resource-id='com.example:id/send' bounds='[400,1100][700,1300]'/>"
                               "</node></hierarchy>"},
                    {"focus", {{"package", "com.example.notes"}, {"activity", ".Main"}, {"user", 0}}},
                    {"packages", Json::array({{{"package", "com.example.notes"},
                                               {"third_party", true},
                                               {"launcher", ".Main"}}})}});
    repo_ = std::make_unique<flows::Repository>(dir_ / "flows", store_);
    auto session = phone::NewSession("R58M", "", "");
    ASSERT_TRUE(session) << session.error().message();
    // The toolbox gets plain pointers to the store and the repository, so both must outlive it.
    // They are declared before it and therefore destroyed after it.
    box_ = NewToolbox("conv-1", phonebind::ForTools(std::move(*session)), store_.get(), repo_.get(),
                      (dir_ / "workspace").string(), Json::object());
    box_->SetRunID("run-1");
    box_->BeginRun(base::Context::WithCancel(base::Context::Background()));

    auto registry = NewRegistry();
    registry->Register(kToken, NewBinding("conv-1", box_));
    auto router = std::make_shared<httpserver::Router>();
    router->Handle("/gw/mcp", web::GatewayHandler(NewHTTPHandler(registry)));
    server_ = std::make_unique<httptest::TestServer>(httpserver::AsHandler(router));
  }
  // The server stops first so that no request reaches a closing toolbox, the toolbox closes before
  // the store it points to, and the folder goes once the database is closed. The error code keeps
  // a failed removal from throwing.
  void TearDown() override {
    server_.reset();
    if (box_) (void)box_->Close();
    if (store_) (void)store_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One tools/call as the agent sends it; the MCP call result.
  Json CallTool(const std::string& name, const Json& arguments) {
    Json request = {{"jsonrpc", "2.0"},
                    {"id", ++id_},
                    {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", arguments}}}};
    auto reply = httptest::Do(server_->address(), "POST", "/gw/mcp", request.dump(),
                              {{"Authorization", "Bearer " + kToken},
                               {"Content-Type", "application/json"},
                               {"Accept", "application/json, text/event-stream"}});
    // EXPECT is used because ASSERT needs a function that returns void, so a missing reply has to
    // return a null value by hand.
    EXPECT_TRUE(reply.has_value());
    if (!reply) return Json();
    EXPECT_EQ(reply->status, 200) << reply->body;
    std::string body = reply->body;
    // An event stream ends with the result.
    if (auto at = body.rfind("data: "); body.starts_with("event:") && at != std::string::npos) {
      body = body.substr(at + 6);
    }
    Json message = Json::parse(body, nullptr, false);
    EXPECT_TRUE(message.contains("result")) << reply->body;
    return message.value("result", Json());
  }
  // The tool's result is JSON packed as a string in the first content item, hence the second
  // parse. Text that is not JSON makes it throw.
  static Json ResultObject(const Json& call) { return Json::parse(call["content"][0]["text"].get<std::string>()); }

  // Reads the taps from the fake phone's own record, not from the tool's reply. The coordinates
  // are strings there, so tests compare with "539" and not 539.
  std::vector<Json> Taps() {
    std::vector<Json> taps;
    for (const Json& input : fake_.Phone("R58M").value("inputs", Json::array())) {
      if (input.value("action", "") == "tap") taps.push_back(input["args"]);
    }
    return taps;
  }

  fs::path dir_;
  fakeadb::FakeAdb fake_;
  std::shared_ptr<persistence::Store> store_;
  std::unique_ptr<flows::Repository> repo_;
  std::shared_ptr<Toolbox> box_;
  std::unique_ptr<httptest::TestServer> server_;
  int id_ = 0;
};

TEST_F(ToolsAdbTest, TheAgentLooksTapsAndGetsTheNewScreen) {
  Json screen = CallTool("phone_get_screen", Json::object());
  ASSERT_EQ(screen["isError"], false) << screen.dump();
  Json seen = ResultObject(screen);
  // The preview is scaled to a height of 1024: 1080 * 1024 / 2400 is 460.8, rounded to 461.
  EXPECT_EQ(seen["screenshot"], Json({{"width", 461}, {"height", 1024}}));
  EXPECT_EQ(seen["foreground"], Json({{"package", "com.example.notes"}, {"user", 0}}));
  ASSERT_EQ(screen["content"].size(), 2u);
  EXPECT_EQ(screen["content"][1]["type"], "image");
  EXPECT_EQ(screen["content"][1]["mimeType"], "image/jpeg");

  Json tap = CallTool("phone_tap", {{"x", 230}, {"y", 512}});
  ASSERT_EQ(tap["isError"], false) << tap.dump();
  Json tapped = ResultObject(tap);
  // The tap was given in preview pixels: 230 * 1080 / 461 is 538.8, so x becomes 539, and 512 *
  // 2400 / 1024 makes y 1200. That point lies inside the button, so the target below describes it.
  EXPECT_EQ(tapped["native"], Json({539, 1200}));
  EXPECT_EQ(tapped["step"], 1);
  EXPECT_EQ(tapped["target"]["selector"], Json({{"kind", "text"}, {"value", "发送"}, {"unique", true}, {"own", true},
                                                {"quality", "high"}}));
  EXPECT_EQ(tapped["target"]["id"], "com.example:id/send");
  EXPECT_EQ(Taps(), std::vector<Json>{Json({"539", "1200"})});

  // The screenshot after the tap is a new artifact of this conversation.
  std::string before = seen["artifact_id"], after = tapped["artifact_id"];
  EXPECT_NE(before, after);
  for (const std::string& id : {before, after}) {
    auto row = store_->GetArtifact(id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_EQ((**row)["conversation_id"], "conv-1");
    EXPECT_EQ((**row)["kind"], "screenshot");
  }
  EXPECT_EQ(box_->CurrentShot()->artifact, after);
  EXPECT_TRUE(fake_.Unexpected().empty()) << fake_.Unexpected().size();
}

TEST_F(ToolsAdbTest, TheAgentListsAndRunsAFlow) {
  fs::create_directories(dir_ / "flows");
  // The repository was built in SetUp before this file existed, so the flow has to be found at
  // call time. The temporary stream closes at the end of the statement, before the first call
  // reads the file.
  std::ofstream(dir_ / "flows" / "send.yaml") << "appId: com.example.notes\nside_effects: false\n"
                                                 "requires:\n  - visible: 发送\n---\n- launchApp\n- tapOn: 发送\n";

  Json listed = ResultObject(CallTool("phone_list_flows", {{"app", "com.example.notes"}}));
  ASSERT_EQ(listed["flows"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["flows"][0]["ready"], "yes");

  Json run = CallTool("phone_run_flow", {{"name", "send"}});
  ASSERT_EQ(run["isError"], false) << run.dump();
  Json result = ResultObject(run);
  EXPECT_EQ(result["status"], "passed") << result.dump();
  // The flow's two commands together count as one step.
  EXPECT_EQ(result["step"], 1);
  // The flow taps the middle of the matched button, (400 + 700) / 2 = 550 and (1100 + 1300) / 2 =
  // 1200.
  EXPECT_EQ(Taps(), std::vector<Json>{Json({"550", "1200"})});
  bool launched = false;
  for (const auto& cmd : fake_.Commands()) {
    // The flag restarts for each command, so the package name counts as a launch only when it
    // follows "monkey" in the same command.
    bool monkey = false;
    for (const auto& word : cmd) {
      monkey = monkey || word == "monkey";
      launched = launched || (monkey && word == "com.example.notes");
    }
  }
  EXPECT_TRUE(launched);

  auto rows = store_->ListFlowRuns("send", 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["trigger"], "agent");
  auto shot = store_->FlowRunShot((*rows)[0]["id"].get<std::string>());
  ASSERT_TRUE(shot && *shot);
  EXPECT_TRUE((*shot)->starts_with("\xFF\xD8"));  // a JPEG
  EXPECT_EQ((*store_->FlowState("send"))["runs"], 1);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(fake_.Unexpected().empty()) << fake_.Unexpected().front().dump();
}

TEST_F(ToolsAdbTest, TheAgentReadsThePhonesClipboard) {
  fs::path jar = dir_ / "scrcpy-server.jar";
  std::ofstream(jar) << "jar";
  ::setenv("SCRCPY_SERVER_PATH", jar.c_str(), 1);
  fake_.PatchPhone("R58M", {{"clipboard", "订单号 42"}});
  Json read = CallTool("phone_get_clipboard", Json::object());
  ::unsetenv("SCRCPY_SERVER_PATH");
  // Checked after the variable is unset, because a failed ASSERT leaves the test at once and would
  // keep it set for later tests in this process.
  ASSERT_EQ(read["isError"], false) << read.dump();
  EXPECT_EQ(ResultObject(read)["text"], "订单号 42");
  EXPECT_TRUE(fake_.Unexpected().empty()) << fake_.Unexpected().size();
}

}  // namespace
}  // namespace tarvio::gateway
