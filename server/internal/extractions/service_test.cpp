// The extraction service over stored runs, with the fake agent as the
// runtime's Node answering the model question by the chosen model.

#include "server/internal/extractions/service.h"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/settings.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/runevents/run_events.h"

namespace tarvio::extractions {
namespace {

using base::Json;
using runevents::RunBuilder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both as the app on screen and as the app launched, so the recorded run stays within one
// app.
const char* const kApp = "com.example.notes";

// Runs the service on a real store and flow repository in a temporary directory; only the agent
// process is fake. Each test scripts the fake by model name, records a run whose conversation uses
// that model, and then drives the service.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvio-fx-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "rt");
    std::ofstream(dir_ / "rt" / "cli.js") << "// the fake agent ignores its script\n";
    store_ = *persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    repo_ = std::make_shared<flows::Repository>(dir_ / "flows", store_);
    settings_ = flows::Settings::NewSettings(dir_ / "flow-settings.json");
    // The fake agent binary stands where Node would be, so the service starts it as it would start
    // the real runtime.
    rt_.Node = fakes::FakeAgentPath();
    rt_.CLI = (dir_ / "rt" / "cli.js").string();
    rt_.AgentDir = (dir_ / "agent").string();
    rt_.SessionsDir = (dir_ / "sessions").string();
    rt_.WorkDir = (dir_ / "work").string();
    // The runtime is passed by value, so its fields must be set before this call; later changes to
    // rt_ do not reach the service.
    service_ = Service::NewService(store_, repo_, settings_, rt_);
  }
  void TearDown() override {
    // One test drops the service itself, hence the check. Jobs use the store from their own
    // threads, so they have to end before it is closed.
    if (service_) (void)service_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 20s));
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // The model `model` answers every prompt with text.
  void Answer(const std::string& model, const std::string& text) {
    // The script acknowledges the prompt and then plays a run with a single text step. Scenarios
    // are kept per model, so one test can hold several answers by using several model names.
    fakes::WriteAgentScenario(rt_.AgentDir, model,
                              Json{{"commands",
                                    {{"prompt",
                                      Json::array({{{"respond", {{"success", true}, {"data", {{"disposition", "started"}}}}}},
                                                   {{"run", {{"steps", Json::array({{{"text", text}}})}}}}})}}}}
                                  .dump());
  }
  // A settled run of four numbered steps in a conversation on `model`.
  std::string Run(const std::string& model, bool numbered = true, const std::string& title = "整理笔记") {
    // A fresh conversation for each call, so several runs in one test do not collide on the id.
    std::string conv = "conv-" + std::to_string(++conversations_);
    EXPECT_TRUE(store_->CreateConversation(
        {.id = conv, .serial = "S1", .display = "main", .provider = "fake", .model = model, .title = title}));
    RunBuilder run(*store_, conv);
    run.Screen(461, 1024, kApp);
    // Records the same four actions either way. Run.Tool leaves them without step numbers, which
    // makes the service treat the run as unnumbered.
    auto act = [&](const std::string& tool, const Json& args, Json result = Json::object()) {
      if (numbered) {
        run.Step(tool, args, result);
      } else {
        run.Tool(tool, args, result);
      }
    };
    act("phone_launch", Json::object(), {{"launched", kApp}});
    // The tap carries a unique text selector in its result, next to the raw coordinates in its
    // arguments.
    act("phone_tap", {{"x", 1}, {"y", 1}},
        {{"target", {{"selector", {{"kind", "text"}, {"value", "新建"}, {"unique", true}}}}}});
    act("phone_type", {{"text", "hello"}});
    act("phone_press_key", {{"key", "back"}});
    run.Finish();
    return run.id();
  }
  // Waits up to 600 times 50 ms, about 30 seconds. On a timeout it records a failure and returns
  // null, so the caller's own checks fail as well instead of hanging.
  Json WaitDone(const std::string& id) {
    for (int i = 0; i < 600; ++i) {
      auto got = service_->Get(id, 0);
      if (got && (*got)["status"] != "running") return *got;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "extraction " << id << " still running";
    return Json();
  }
  // Flattens each line to "kind:text" and leaves out the time, which differs between runs.
  static std::vector<std::string> Texts(const Json& record) {
    std::vector<std::string> out;
    for (const Json& line : record["progress"]["lines"]) out.push_back(line["kind"].get<std::string>() + ":" + line["text"].get<std::string>());
    return out;
  }
  // Collects the prompts of the whole test, not of the last job, so tests with several jobs look
  // at back().
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    for (const Json& c : fakes::AgentCommands(rt_.AgentDir)) {
      if (c.value("type", "") == "prompt") out.push_back(c["message"]);
    }
    return out;
  }

  fs::path dir_;
  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<flows::Repository> repo_;
  std::shared_ptr<flows::Settings> settings_;
  pi::Runtime rt_;
  std::shared_ptr<Service> service_;
  int conversations_ = 0;
};

// Four entries for four outcomes: a clean one, one with only two steps, one without a usable range
// and one that is no object. The greeting and the code fence around them check that the JSON is
// found inside a chatty reply.
const char* const kTwoFlows = R"(好的：
```json
{"flows": [
  {"from_step": 1, "to_step": 4, "name": "notes-new", "description": "新建一条笔记", "side_effects": true,
   "params": {"INPUT_1": {"name": "text", "describe": "笔记内容"}}, "reason": "固定操作"},
  {"from_step": 2, "to_step": 3, "name": "notes-type", "description": "输入", "reason": "短"},
  {"from_step": "x"},
  7
]}
```)";

TEST_F(ServiceTest, AJobSavesCleanCandidatesAndSkipsTheRest) {
  Answer("m1", kTwoFlows);
  std::string run = Run("m1");
  auto first = service_->Start(run);
  ASSERT_TRUE(first) << first.error().message();
  // The first job is still running, so this returns its record instead of starting another.
  auto second = service_->Start(run);
  ASSERT_TRUE(second);
  EXPECT_EQ((*first)["id"], (*second)["id"]);
  EXPECT_EQ((*first)["status"], "running");
  std::string id = (*first)["id"];

  Json done = WaitDone(id);
  ASSERT_EQ(done["status"], "done") << done.dump();
  EXPECT_EQ(Prompts().size(), 1u);  // one job, one question
  const Json& result = done["result"];
  ASSERT_EQ(result["saved"].size(), 1u) << result.dump();
  EXPECT_EQ(result["saved"][0]["name"], "notes-new");
  EXPECT_EQ(result["saved"][0]["from_step"], 1);
  ASSERT_EQ(result["skipped"].size(), 1u);
  EXPECT_EQ(result["skipped"][0]["name"], "notes-type");
  // The tap before typing is a point: no page condition, no launch first.
  EXPECT_EQ(result["skipped"][0]["issues"], Json::array({"只有 2 步可重放操作（至少需要 3 步）",
                                                         "包含按屏幕位置执行的操作，需要在保存前添加起始页面条件（page）"}));
  // Notes keep the order of the suggestions: the third entry's note comes before the fourth's.
  EXPECT_EQ(result["notes"], Json::array({"有一段建议没有有效的起止步骤，已忽略", "有一段建议不是对象，已忽略"}));
  // Get moves the log out of the result and into "progress".
  EXPECT_FALSE(result.contains("log"));
  auto lines = Texts(done);
  EXPECT_EQ(lines.front(), "stage:整理这次运行的操作记录");
  EXPECT_EQ(lines[1], "stage:请求模型 m1 挑选可复用的操作片段");
  EXPECT_EQ(lines.back(), "warn:有一段建议没有有效的起止步骤，已忽略；有一段建议不是对象，已忽略");
  auto entry = repo_->Get("notes-new");
  ASSERT_TRUE(entry) << entry.error().message();
  // The model named INPUT_1 "text", and the saved flow declares it as the variable TEXT.
  EXPECT_TRUE(entry->Definition.Env.contains("TEXT"));
  EXPECT_EQ((*store_->FlowState("notes-new"))["created_by"], "extracted");

  // The prompt, byte for byte.
  std::string steps = R"([{"kind":"phone_launch","label":"打开应用","quality":"high","step_no":1},)"
                      R"({"kind":"phone_tap","label":"点击","quality":"high","step_no":2},)"
                      R"({"kind":"phone_type","label":"输入内容（保存为参数）","quality":"high","step_no":3},)"
                      R"({"kind":"phone_press_key","label":"按键","quality":"high","step_no":4}])";
  // The expected catalog is empty because the repository held no flows when the question was
  // asked; notes-new was saved only afterwards.
  EXPECT_EQ(Prompts()[0], ExtractionPrompt("整理笔记", Json::parse(steps), Json::array(), true));
  EXPECT_EQ(Prompts()[0].substr(0, Prompts()[0].find('\n')),
            "你要从一次成功完成的 Android 手机任务中挑选值得复用的固定操作片段。只能选择步骤编号连续的片段，至少三步；只返回 JSON，不要附加说明。");
  // Checks the layout against literal text too. The comparison above uses ExtractionPrompt on both
  // sides and would not notice a change in its wording.
  EXPECT_NE(Prompts()[0].find("\n这次运行操作（JSON）：" + steps + "\n已有 Flow（JSON）：[]\n"), std::string::npos);
  EXPECT_FALSE(Prompts()[0].ends_with("\n"));

  // The skipped candidate is kept on request and moves to "saved".
  EXPECT_EQ(service_->KeepSkipped(id, 1).error().message(), "没有这一段");
  auto kept = service_->KeepSkipped(id, 0);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)["result"]["saved"].size(), 2u);
  EXPECT_EQ((*kept)["result"]["skipped"].size(), 0u);
  // The same index fails now because the first keep removed the entry; a repeated request does not
  // save a second flow.
  EXPECT_EQ(service_->KeepSkipped(id, 0).error().message(), "没有这一段");
  EXPECT_TRUE(repo_->Get("notes-type"));

  // The stored log, viewed from past its end.
  auto late = service_->Get(id, 1000);
  EXPECT_EQ((*late)["progress"]["lines"], Json::array());
  // The count is the whole log even when no lines are returned.
  EXPECT_EQ((*late)["progress"]["count"], lines.size());
  ASSERT_TRUE(service_->Dismiss(id));
  // Zero asks for the default limit of 20, so the empty list is due to the dismissal.
  EXPECT_EQ(service_->List(0)->size(), 0u);
}

TEST_F(ServiceTest, StartRefusalsAndFailedJobs) {
  auto missing = service_->Start("run-000000000000");
  ASSERT_FALSE(missing);
  // The trial draft fails before the run is looked up, which is why this is 422 and not 404.
  EXPECT_EQ(AsError(missing.error())->status, 422);
  EXPECT_EQ(missing.error().message(), "运行记录不存在");
  // The refusal came before any record was created.
  EXPECT_EQ(store_->ListExtractions(10, true)->size(), 0u);

  // Failures that appear only after Start has succeeded: the call returns a record and the error
  // turns up in it later.
  struct Case {
    std::string model, answer, error;
  } cases[] = {
      {"", "", "没有可用的提炼模型：请先为对话选择已登录的模型"},
      {"prose", "没有什么可以保存的", "模型回复不是有效 JSON：回复里没有 JSON 对象"},
  };
  for (const Case& c : cases) {
    // Without a model the job fails before it asks, so there is nothing to script.
    if (!c.model.empty()) Answer(c.model, c.answer);
    auto started = service_->Start(Run(c.model));
    ASSERT_TRUE(started) << started.error().message();
    Json done = WaitDone((*started)["id"]);
    EXPECT_EQ(done["status"], "failed");
    EXPECT_EQ(done["error"], c.error);
    EXPECT_EQ(Texts(done).front(), "stage:整理这次运行的操作记录");
    EXPECT_EQ(Texts(done).back(), "error:" + c.error);
  }

  Answer("empty", R"({"flows": []})");
  Json done = WaitDone((*service_->Start(Run("empty")))["id"]);
  EXPECT_EQ(done["status"], "done");
  // Compares the whole object, which also shows that no "log" key is left in the result.
  EXPECT_EQ(done["result"], Json({{"saved", Json::array()}, {"skipped", Json::array()}, {"notes", Json::array()}}));
  EXPECT_EQ(Texts(done).back(), "warn:没有找到值得保存的固定操作");
}

TEST_F(ServiceTest, OnlySixSuggestionsAndUnnumberedRuns) {
  Answer("seven", R"({"flows": [1, 2, 3, 4, 5, 6, 7]})");
  Json done = WaitDone((*service_->Start(Run("seven")))["id"]);
  // Every entry is a bare number and earns one note. Six notes for seven entries show the limit
  // counts unusable ones too.
  EXPECT_EQ(done["result"]["notes"].size(), 6u);

  // Without numbers every suggestion drafts the whole run.
  Answer("whole", R"({"flows": [{"from_step": 9, "to_step": 1, "name": "notes-all"}]})");
  done = WaitDone((*service_->Start(Run("whole", false)))["id"]);
  ASSERT_EQ(done["result"]["saved"].size(), 1u) << done.dump();
  // With no range there is no first step to report.
  EXPECT_EQ(done["result"]["saved"][0]["from_step"], nullptr);
  std::string prompt = Prompts().back();
  // The two checks together show the phrase was replaced, not merely added to.
  EXPECT_NE(prompt.find("请只评估整段运行；没有编号时允许只返回一个候选"), std::string::npos);
  EXPECT_EQ(prompt.find("只能选择步骤编号连续的片段"), std::string::npos);
}

TEST_F(ServiceTest, SuggestPreviewsWithoutSaving) {
  Answer("m1", kTwoFlows);
  auto preview = service_->Suggest(base::Context::Background(), Run("m1"));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ((*preview)["numbered"], true);
  EXPECT_EQ((*preview)["run_steps"].size(), 4u);
  // The two-step candidate is listed as well: a preview shows candidates with issues instead of
  // skipping them.
  ASSERT_EQ((*preview)["candidates"].size(), 2u);
  EXPECT_EQ((*preview)["candidates"][0]["issues"], Json::array());
  EXPECT_FALSE(repo_->Get("notes-new"));
  EXPECT_TRUE(Prompts().back().starts_with("从一次成功完成的 Android 手机任务中挑选可复用的固定操作片段。"));
  // The model is checked before the agent is asked, so this needs no scenario.
  auto no_model = service_->Suggest(base::Context::Background(), Run(""));
  EXPECT_EQ(AsError(no_model.error())->status, 503);
  // A suggestion without a usable range is ignored before any drafting.
  const char* ranges[] = {R"("from_step": 3, "to_step": 2)", R"("from_step": 0, "to_step": 2)", R"("to_step": 2)"};
  for (size_t i = 0; i < std::size(ranges); ++i) {
    const char* range = ranges[i];
    // A model name of its own gives each range its own scripted answer.
    std::string model = "range-" + std::to_string(i);
    Answer(model, std::string(R"({"flows": [{)") + range + R"(, "name": "notes-part"}]})");
    auto ignored = service_->Suggest(base::Context::Background(), Run(model));
    ASSERT_TRUE(ignored) << ignored.error().message();
    EXPECT_EQ((*ignored)["candidates"], Json::array()) << range;
    EXPECT_EQ((*ignored)["notes"], Json::array({"有一段建议没有有效的起止步骤，已忽略"})) << range;
  }
  Answer("prose", "不是 JSON");
  auto prose = service_->Suggest(base::Context::Background(), Run("prose"));
  EXPECT_EQ(AsError(prose.error())->status, 502);
  EXPECT_EQ(prose.error().message(), "模型回复不是有效 JSON：回复里没有 JSON 对象");
}

TEST_F(ServiceTest, ShutdownInterruptsTheModelQuestion) {
  // The script acknowledges the prompt but never plays a run, so the question stays open until it
  // is cancelled.
  fakes::WriteAgentScenario(rt_.AgentDir, "silent",
                            R"({"commands": {"prompt": [{"respond": {"success": true, "data": {"disposition": "started"}}}]}})");
  auto started = service_->Start(Run("silent"));
  ASSERT_TRUE(started);
  std::string id = (*started)["id"];
  // Waits up to 10 seconds for the agent to receive the prompt, so the shutdown below interrupts a
  // question that is really under way.
  for (int i = 0; i < 400 && Prompts().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(Prompts().size(), 1u);
  EXPECT_EQ(service_->Dismiss(id).error().message(), "还在提炼中");
  // The live log's last line is still the request, because nothing is logged until the model
  // answers.
  EXPECT_EQ((*service_->List(0))[0]["latest"], "请求模型 silent 挑选可复用的操作片段");

  // A limit that has already passed answers at once; the job, holding the
  // service, finishes after the service is dropped.
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  // The status is not checked, because it depends on whether the job has already left when the
  // wait looks.
  auto st = service_->Shutdown(ended);
  // Drops the test's own reference; the one held by the job's thread keeps the object alive until
  // it returns.
  service_.reset();
  for (int i = 0; i < 600; ++i) {
    // Reads the store directly, as there is no service left to ask.
    auto record = store_->GetExtraction(id);
    if ((**record)["status"] != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  auto record = store_->GetExtraction(id);
  // The job's own context was cancelled, so this is "interrupted" and not "failed".
  EXPECT_EQ((**record)["status"], "interrupted");
  (void)st;
}

TEST_F(ServiceTest, ShutdownWaitsForTheJobs) {
  fakes::WriteAgentScenario(rt_.AgentDir, "silent",
                            R"({"commands": {"prompt": [{"respond": {"success": true, "data": {"disposition": "started"}}}]}})");
  std::string id = (*service_->Start(Run("silent")))["id"];
  for (int i = 0; i < 400 && Prompts().empty(); ++i) std::this_thread::sleep_for(25ms);
  // Success means the job has left, and it stores its record before leaving, so no polling is
  // needed below.
  ASSERT_TRUE(service_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 20s)));
  auto record = service_->Get(id, 0);
  EXPECT_EQ((*record)["status"], "interrupted");
  // Even an interrupted job ends its log with the error line, since both outcomes go through the
  // same failure path.
  EXPECT_EQ(Texts(*record).back().substr(0, 6), "error:");
  EXPECT_EQ(service_->Get("fx-000000000000", 0).error().message(), "没有这次提炼");
}

// Threads released together, each running call(i); joined before returning.
template <class Call>
void AllAtOnce(int n, Call call) {
  // Counts the threads that have started. Each one spins until all n are there, which brings the
  // calls as close together as possible.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      call(i);
    });
  }
  // The threads refer to locals of this function, so it must not return before they have ended.
  for (auto& t : threads) t.join();
}

// Starts of one run at the same moment make one job, while the first job
// is still held at the model's question.
TEST_F(ServiceTest, StartsAtOnceMakeOneJobPerRun) {
  // The silent agent keeps the first job running, so each later start has a running job to find.
  fakes::WriteAgentScenario(rt_.AgentDir, "silent",
                            R"({"commands": {"prompt": [{"respond": {"success": true, "data": {"disposition": "started"}}}]}})");
  constexpr int kRounds = 5, kStarts = 6;
  for (int round = 0; round < kRounds; ++round) {
    // A new run in every round, so the jobs held over from earlier rounds do not affect the count.
    std::string run = Run("silent");
    // Sized in advance so that each thread writes only its own slot and needs no lock.
    std::vector<std::string> ids(kStarts);
    AllAtOnce(kStarts, [&](int i) {
      auto started = service_->Start(run);
      if (started) ids[i] = (*started)["id"];
    });
    auto records = store_->ListExtractions(100, true);
    ASSERT_TRUE(records);
    int jobs = 0;
    // Adds one for each record of this run; records from other rounds add zero.
    for (const Json& record : *records) jobs += record["run_id"] == run;
    EXPECT_EQ(jobs, 1) << "round " << round;
    // A failed start leaves its slot empty and shows up here as a mismatch.
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]) << "round " << round;
    EXPECT_EQ((*service_->Get(ids[0], 0))["status"], "running");
  }
}

// Keeps at the same moment each save a flow of their own.
TEST_F(ServiceTest, KeepsAtOnceSaveDistinctFlows) {
  Answer("m1", kTwoFlows);
  std::string run = Run("m1");
  Json done = WaitDone((*service_->Start(run))["id"]);
  ASSERT_EQ(done["result"]["skipped"].size(), 1u) << done.dump();
  constexpr int kRounds = 10;
  // Collected over all rounds, so a name used again in a later round is caught too.
  std::set<std::string> names;
  for (int round = 0; round < kRounds; ++round) {
    // Two records holding the same skipped candidate, kept together.
    std::string records[2];
    for (std::string& id : records) {
      id = *store_->CreateExtraction(run, std::nullopt, std::nullopt);
      // Both records get a full copy of the finished result, so both offer the same candidate
      // under the same name.
      ASSERT_TRUE(store_->SetExtractionResult(id, done["result"]));
    }
    std::string kept[2];
    AllAtOnce(2, [&](int i) {
      auto got = service_->KeepSkipped(records[i], 0);
      // The kept flow is appended, so the last entry is the new one. A failed keep leaves the name
      // empty and the lookup below fails.
      if (got) kept[i] = (*got)["result"]["saved"].back()["name"];
    });
    for (const std::string& name : kept) {
      EXPECT_TRUE(repo_->Get(name)) << "round " << round << ": " << name;
      EXPECT_TRUE(names.insert(name).second) << "round " << round << ": " << name << " twice";
    }
  }
  // Ten rounds of two keeps make twenty different flows.
  EXPECT_EQ(names.size(), 2u * kRounds);
}

TEST_F(ServiceTest, ListLimits) {
  // Written straight into the store: only the number of records matters, so no run or job is
  // needed.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(store_->CreateExtraction("run-x", std::nullopt, std::nullopt));
  EXPECT_EQ(service_->List(0)->size(), 20u);
  // The limit is cut to 100, which still covers all 25 records.
  EXPECT_EQ(service_->List(500)->size(), 25u);
  EXPECT_EQ(service_->List(3)->size(), 3u);
}

TEST(ProgressLogTest, KeepsTheNewest400AndCutsTheLatest) {
  ProgressLog log;
  for (int i = 0; i < 401; ++i) log.Stage("line " + std::to_string(i), "");
  // A negative position is treated as 0.
  Json view = log.View(-5);
  EXPECT_EQ(view["count"], 400);
  EXPECT_EQ(view["lines"][0]["text"], "line 1");
  EXPECT_EQ(view["lines"][0]["kind"], "stage");
  EXPECT_EQ(view["partial"], nullptr);
  EXPECT_EQ(log.View(1000)["lines"], Json::array());
  std::string hundred;
  // Each of these characters takes three bytes in UTF-8, so a cut by bytes would not leave 80 of
  // them.
  for (int i = 0; i < 100; ++i) hundred += "字";
  log.Stage(hundred, "warn");
  EXPECT_EQ(base::RuneCount(log.Latest().get<std::string>()), 80u);
}

}  // namespace
}  // namespace tarvio::extractions
