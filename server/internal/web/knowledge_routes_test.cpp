// The guide, skill, flow-draft and extraction routes over real stores and
// services, in memory.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/extractions/service.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "server/internal/guides/store.h"
#include "server/internal/persistence/store.h"
#include "server/internal/skills/installer.h"
#include "server/internal/skills/store.h"
#include "server/internal/web/api.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/runevents/run_events.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// Builds fresh stores and services for each test in a folder of its own and calls the handler
// directly through Call. Tests also write to store_ and the folders behind the routes' back, to
// set up states that the routes then have to report.
class KnowledgeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tarvio-web-know-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "rt");
    std::ofstream(dir_ / "rt" / "cli.js") << "// the fake agent ignores its script\n";
    store_ = *persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    // The fake agent takes the place of Node, so the script written above only has to be a file
    // that CLI can name.
    rt_.Node = fakes::FakeAgentPath();
    rt_.CLI = (dir_ / "rt" / "cli.js").string();
    rt_.AgentDir = (dir_ / "agent").string();
    rt_.SessionsDir = (dir_ / "sessions").string();
    rt_.WorkDir = (dir_ / "work").string();
    conversations::ManagerDeps deps;
    deps.store = store_;
    deps.runtime = rt_;
    manager_ = std::make_shared<conversations::SessionManager>(std::move(deps));
    // The manager, the repository and the extraction service share store_, so a run recorded
    // directly in it is visible to all of them.
    repo_ = std::make_shared<flows::Repository>(dir_ / "flows", store_);
    std::shared_ptr<flows::Settings> settings = flows::Settings::NewSettings(dir_ / "flow-settings.json");
    extractions_ = extractions::Service::NewService(store_, repo_, settings, rt_);
    guides_ = guides::NewStore(dir_ / "guides", dir_ / "guide-switches.json");
    skills_ = skills::Store::NewStore((dir_ / "skills").string(), (dir_ / "installed").string(),
                                      (dir_ / "skill-switches.json").string());
    installer_ = skills::Installer::NewInstaller(skills_, (dir_ / "staging").string(), "");
    // Members not set here keep their defaults. RegisterModelRoutes, for one, leaves out the
    // gateway routes when gateways is null.
    Services services;
    services.sessions = manager_;
    services.guides = guides_;
    services.extractions = extractions_;
    services.skills = skills_;
    services.skill_installer = installer_;
    handler_ = httpserver::AsHandler(NewHandler(services));
  }
  // Work stops before its storage goes away: extractions first, with up to 20 seconds, then
  // sessions with 5, then the store, and last the files.
  void TearDown() override {
    (void)extractions_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 20s));
    (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s));
    manager_.reset();
    (void)store_->Close();
    // Comes after the store is closed, since the database file lies in this folder.
    fs::remove_all(dir_);
  }

  struct Answer {
    int status;
    Json body;
  };
  Answer Call(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto reply = httptest::Serve(handler_, method, target, body);
    // Parsing with exceptions off turns a reply that is not JSON into a discarded value, so a test
    // can still check the status.
    Json parsed = Json::parse(reply.body, nullptr, false);
    return {reply.status, parsed};
  }
  // Needs a JSON object as the body; an object without "detail" gives an empty string, which then
  // fails the comparison in the test.
  std::string Detail(const Answer& a) { return a.body.value("detail", ""); }

  // A run whose launches of app count in the launched-apps record.
  std::string Launches(const std::string& app, int runs, const std::string& model = "m") {
    // Numbering starts at 1 in each test, so the first call creates "conv-1"; DraftsByRange relies
    // on that name.
    std::string conv = "conv-" + std::to_string(++conversations_);
    EXPECT_TRUE(store_->CreateConversation(
        {.id = conv, .serial = "S1", .display = "main", .provider = "fake", .model = model, .title = "笔记"}));
    std::string last;
    // Each pass records one finished run of four steps: launch, tap, back and home. DraftsByRange
    // picks its step ranges to fall inside or outside these four.
    for (int i = 0; i < runs; ++i) {
      runevents::RunBuilder run(*store_, conv);
      run.Step("phone_launch", Json::object(), {{"launched", app}});
      run.Screen(461, 1024, app);
      run.Step("phone_tap", {{"x", 1}, {"y", 1}}, {{"target", {{"selector", {{"kind", "text"}, {"value", "新建"}, {"unique", true}}}}}});
      run.Step("phone_press_key", {{"key", "back"}});
      run.Step("phone_press_key", {{"key", "home"}});
      run.Finish();
      last = run.id();
    }
    // The id of the newest run, or an empty string when runs is 0.
    return last;
  }
  void WriteFile(const fs::path& path, const std::string& text) {
    // ofstream does not create folders, so the parents have to exist first.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path dir_;
  pi::Runtime rt_;
  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<conversations::SessionManager> manager_;
  std::shared_ptr<flows::Repository> repo_;
  std::shared_ptr<extractions::Service> extractions_;
  std::shared_ptr<guides::Store> guides_;
  std::shared_ptr<skills::Store> skills_;
  std::shared_ptr<skills::Installer> installer_;
  httpserver::Handler handler_;
  int conversations_ = 0;
};

TEST_F(KnowledgeRoutesTest, GuidesListedWithLaunchedApps) {
  // One app with launches but no guide, and two with both. The test adds com.tencent.mm below as
  // the opposite case, a guide without launches.
  Launches("com.example.launched", 3);
  Launches("com.b.guided", 1);
  Launches("com.a.guided", 1);
  ASSERT_EQ(Call("PUT", "/api/guides/com.a.guided", R"({"text": "先点右上角"})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/guides/com.b.guided", R"({"text": "b"})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/guides/com.tencent.mm", R"({"text": "微信指南"})").status, 200);

  Answer list = Call("GET", "/api/guides");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["max_chars"], 4000);
  std::vector<std::string> order;
  for (const Json& g : list.body["guides"]) order.push_back(g["package"]);
  // Apps with a guide come first, even one that was never launched; the app that only has launches
  // comes last despite its three runs.
  EXPECT_EQ(order, (std::vector<std::string>{"com.a.guided", "com.b.guided", "com.tencent.mm", "com.example.launched"}));
  const Json& launched = list.body["guides"][3];
  // An app known only from its launches still gets a full entry, with null for what a guide would
  // supply.
  EXPECT_EQ(launched["has_guide"], false);
  EXPECT_EQ(launched["chars"], 0);
  EXPECT_EQ(launched["updated"], nullptr);
  EXPECT_EQ(launched["runs"], 3);
  EXPECT_EQ(launched["label"], nullptr);
  const Json& wechat = list.body["guides"][2];
  EXPECT_EQ(wechat["label"], "微信");
  // No launches were recorded for this package, so the count is 0 and the last run null.
  EXPECT_EQ(wechat["runs"], 0);
  EXPECT_EQ(wechat["last_run"], nullptr);

  // Switched off, still previewed; a hand-written long guide is cut.
  ASSERT_EQ(Call("PUT", "/api/guides/com.a.guided/enabled", R"({"enabled": false})").body,
            Json({{"package", "com.a.guided"}, {"enabled", false}}));
  Answer detail = Call("GET", "/api/guides/com.a.guided");
  EXPECT_EQ(detail.body["enabled"], false);
  EXPECT_EQ(detail.body["preview"]["guide"], "先点右上角");
  EXPECT_FALSE(detail.body["preview"]["guide_note"].get<std::string>().ends_with("than this)"));
  // Written straight into the guides folder, because the route refuses a text of this length, as
  // the 4100-character PUT further down shows.
  WriteFile(dir_ / "guides" / "com.long.app.md", std::string(4100, 'x'));
  detail = Call("GET", "/api/guides/com.long.app");
  // 4100 characters are cut to the 4000 that the list reports as max_chars, and the note has to
  // say so.
  EXPECT_EQ(detail.body["preview"]["guide"].get<std::string>().size(), 4000u);
  EXPECT_TRUE(detail.body["preview"]["guide_note"].get<std::string>().ends_with(" (cut: the note is longer than this)"));
  // An app without a guide is described by exists and a null preview, not by an error detail.
  EXPECT_EQ(Call("GET", "/api/guides/com.none").body["preview"], nullptr);
  EXPECT_EQ(Call("GET", "/api/guides/com.none").body["exists"], false);

  EXPECT_EQ(Call("PUT", "/api/guides/com.x", Json({{"text", std::string(4100, 'y')}}).dump()).status, 400);
  // A null text counts as missing and is not taken as an empty guide.
  EXPECT_EQ(Detail(Call("PUT", "/api/guides/com.x", R"({"text": null})")), R"(send {"text": "..."})");
  EXPECT_EQ(Detail(Call("PUT", "/api/guides/com.x/enabled", R"({})")), R"(send {"enabled": true or false})");
  EXPECT_EQ(Call("GET", "/api/guides/..bad").status, 400);
  EXPECT_EQ(Call("DELETE", "/api/guides/com.b.guided").body, Json({{"deleted", true}}));
  // Deleting again is no error; the reply only says that nothing was removed.
  EXPECT_EQ(Call("DELETE", "/api/guides/com.b.guided").body, Json({{"deleted", false}}));
}

TEST_F(KnowledgeRoutesTest, SkillsListSwitchAndRefuse) {
  // One skill in each folder: notes is a local one, pdf an installed one. They differ below in
  // whether the route may delete them.
  WriteFile(dir_ / "skills" / "notes" / "SKILL.md", "---\ndescription: local notes\n---\nUse it.\n");
  WriteFile(dir_ / "installed" / "pdf" / "SKILL.md", "---\ndescription: pdf\n---\nbody\n");
  Answer list = Call("GET", "/api/skills");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["local_dir"], (dir_ / "skills").string());
  ASSERT_EQ(list.body["skills"].size(), 2u);
  // The list leaves out the text of a skill; only the detail request carries it.
  EXPECT_FALSE(list.body["skills"][0].contains("body"));
  Answer detail = Call("GET", "/api/skills/pdf");
  // The header between the --- lines and the final line break are not part of the body.
  EXPECT_EQ(detail.body["body"], "body");
  EXPECT_EQ(detail.body["files"][0]["path"], "SKILL.md");
  EXPECT_EQ(Call("PUT", "/api/skills/pdf", R"({"enabled": true})").body["enabled"], true);
  EXPECT_EQ(Detail(Call("PUT", "/api/skills/pdf", R"({})")), R"(send {"enabled": true or false})");
  // Local skills are refused here, while the installed pdf can be deleted further down.
  EXPECT_EQ(Call("DELETE", "/api/skills/notes").status, 400);
  // %2F is an encoded slash, so the name carries a relative path to the installed pdf skill.
  // Besides the 400, the file itself must still be there.
  Answer traversal = Call("DELETE", "/api/skills/..%2Finstalled%2Fpdf");
  EXPECT_EQ(traversal.status, 400);
  EXPECT_TRUE(fs::exists(dir_ / "installed" / "pdf" / "SKILL.md"));
  EXPECT_EQ(Detail(Call("GET", "/api/skills/nope")), "没有叫 nope 的 Skill");
  EXPECT_EQ(Call("DELETE", "/api/skills/pdf").body, Json({{"deleted", "pdf"}}));

  EXPECT_EQ(Detail(Call("POST", "/api/skills/previews", R"({"type": "svn", "spec": "x"})")),
            R"(send {"type": "git" or "npm", "spec": address or package name})");
  EXPECT_EQ(Detail(Call("POST", "/api/skills/previews", R"({"type": "npm", "spec": "file:x", "ref": "main"})")),
            "npm 只收注册表上的包名，可以带版本或 tag（不收 git+、file:、http: 和路径）");
  // Without paths the request is refused for its form. The empty list in the next request passes
  // that check and fails only because the preview abc is unknown.
  EXPECT_EQ(Detail(Call("POST", "/api/skills/previews/abc/install", R"({"replace": true})")),
            R"(send {"paths": [the candidates to install]})");
  EXPECT_EQ(Detail(Call("POST", "/api/skills/previews/abc/install", R"({"paths": []})")),
            "这次预览已经过期了，请重新预览");
  // Cancelling a preview that does not exist still answers with its id.
  EXPECT_EQ(Call("DELETE", "/api/skills/previews/unknown").body, Json({{"cancelled", "unknown"}}));
}

TEST_F(KnowledgeRoutesTest, DraftsByRange) {
  std::string run = Launches("com.example.notes", 1);
  // An absent or null range is accepted. Refused are a start below 1, a reversed range, a single
  // number, an empty list and a fraction.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"steps": [2, 2]})", 200}, {R"({"steps": null})", 200}, {R"({})", 200},
      {R"({"steps": [0, 3]})", 400}, {R"({"steps": [4, 2]})", 400}, {R"({"steps": [1]})", 400},
      {R"({"steps": []})", 400},     {R"({"steps": [1.5, 2]})", 400},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/runs/" + run + "/flow-draft", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body.dump();
    // The row with 1.5 is checked for its status only; the other refused rows must all give the
    // same message.
    if (c.status == 400 && c.body.find("1.5") == std::string::npos) {
      EXPECT_EQ(Detail(a), "steps 要写成 [起始步, 结束步]");
    }
  }
  // Both ends are included, so [2, 2] is one step.
  EXPECT_EQ(Call("POST", "/api/runs/" + run + "/flow-draft", R"({"steps": [2, 2]})").body["steps"].size(), 1u);

  Answer missing = Call("POST", "/api/runs/run-000000000000/flow-draft", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Detail(missing), "运行记录不存在");
  // Finish is not called, so this run is still open and cannot be drafted from yet. Its
  // conversation is the one that Launches created above.
  runevents::RunBuilder running(*store_, "conv-1");
  EXPECT_EQ(Call("POST", "/api/runs/" + running.id() + "/flow-draft", "{}").status, 409);
  // The range is well formed, but the run has only four steps, hence 422 and not 400.
  EXPECT_EQ(Call("POST", "/api/runs/" + run + "/flow-draft", R"({"steps": [9, 9]})").status, 422);
}

TEST_F(KnowledgeRoutesTest, Extractions) {
  // The scenario has the name of the model given to the run below. It acknowledges the prompt and
  // scripts nothing after that, which keeps the extraction unfinished for the checks that follow.
  fakes::WriteAgentScenario(rt_.AgentDir, "silent",
                            R"({"commands": {"prompt": [{"respond": {"success": true, "data": {"disposition": "started"}}}]}})");
  std::string run = Launches("com.example.notes", 1, "silent");
  Answer first = Call("POST", "/api/runs/" + run + "/extract");
  Answer second = Call("POST", "/api/runs/" + run + "/extract");
  ASSERT_EQ(first.status, 202) << first.body.dump();
  EXPECT_EQ(second.status, 202);
  std::string id = first.body["id"];
  // A second request for a run whose extraction is still going returns the same extraction instead
  // of starting another.
  EXPECT_EQ(second.body["id"], id);
  // A running extraction cannot be deleted.
  EXPECT_EQ(Call("DELETE", "/api/flow-extractions/" + id).status, 409);
  EXPECT_EQ(Call("GET", "/api/flow-extractions/" + id + "?since=0").body["progress"]["partial"], nullptr);
  EXPECT_EQ(Detail(Call("POST", "/api/flow-extractions/" + id + "/keep/-1")), "index 必须是非负整数");
  EXPECT_EQ(Detail(Call("POST", "/api/flow-extractions/" + id + "/keep/abc")), "index 必须是非负整数");
  // "+0" is read as the number 0, so the answer is 404 and not the message about the index.
  EXPECT_EQ(Call("POST", "/api/flow-extractions/" + id + "/keep/+0").status, 404);
  EXPECT_EQ(Detail(Call("GET", "/api/flow-extractions/fx-000000000000")), "没有这次提炼");
  // An unknown run gives 422 here, whereas the flow-draft route answers 404.
  EXPECT_EQ(Call("POST", "/api/runs/run-000000000000/extract").status, 422);

  // 120 more entries exceed both the default page of 20 and the cap of 100 that limit=500 runs
  // into.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(store_->CreateExtraction("run-x", std::nullopt, std::nullopt));
  EXPECT_EQ(Call("GET", "/api/flow-extractions").body.size(), 20u);
  EXPECT_EQ(Call("GET", "/api/flow-extractions?limit=500").body.size(), 100u);

  // The suggestion asks within the request; no model: 503.
  std::string no_model = Launches("com.example.notes", 1, "");
  EXPECT_EQ(Call("POST", "/api/runs/" + no_model + "/flow-draft/suggest").status, 503);
}

}  // namespace
}  // namespace tarvio::web
