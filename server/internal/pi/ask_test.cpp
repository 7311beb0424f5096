/*
 * Exercises the one-shot queries in two layers. The plain tests feed literal values to the helpers
 * that build command lines, read model records and judge replies. The fixture tests run whole
 * queries against a fake agent process: a test writes a scenario into the agent folder, runs the
 * query, then reads back from that folder how the agent was started and which commands it got. The
 * scenario must be written before the query that it steers, and each test has its own temporary
 * folder, so records of one test never reach another.
 */
#include "server/internal/pi/ask.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/images/png.h"
#include "testing/fake-agent/fake_agent.h"

namespace tarvio::pi {
namespace {
namespace fs = std::filesystem;
using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Whole vectors are compared, so the order of the arguments counts as much as their presence. The
// model list runs without --no-tools; the check and the question both carry it.
TEST(QueryArgvTest, EachQueryHasItsOwnCommandLineWithOfflineLast) {
  Runtime rt;
  rt.Node = "/rt/node";
  rt.CLI = "/rt/pi/cli.js";
  const std::vector<std::string> bare = {"--no-context-files", "--no-skills", "--no-prompt-templates", "--no-themes"};
  // Takes the first list by value and returns it grown by the second, so head and bare stay
  // unchanged for the next expectation.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> head = {"/rt/node", "/rt/pi/cli.js", "--mode", "rpc", "--no-session", "--no-mcp"};

  EXPECT_EQ(QueryArgv(rt, Query::kListModels), with(head, bare));
  // A level given to a check is dropped: "high" goes in and no --thinking comes out.
  EXPECT_EQ(QueryArgv(rt, Query::kCheckModel, "p", "m", "high"),
            with(with(with(head, {"--no-tools"}), bare), {"--provider", "p", "--model", "m"}));
  // For a question an empty level leaves out the flag too, not only its value.
  EXPECT_EQ(QueryArgv(rt, Query::kAsk, "p", "m", ""),
            with(with(with(head, {"--no-tools"}), bare), {"--provider", "p", "--model", "m"}));
  rt.Offline = true;
  // The provider " p" keeps its leading space: names reach the command line untrimmed.
  EXPECT_EQ(QueryArgv(rt, Query::kAsk, " p", "m", "high"),
            with(with(with(head, {"--no-tools"}), bare),
                 {"--provider", " p", "--model", "m", "--thinking", "high", "--offline"}));
  EXPECT_EQ(QueryArgv(rt, Query::kListModels).back(), "--offline");
}

// Only the boolean true in "reasoning" opens levels above off; the string "yes" does not. Without
// a usable map the levels end at high. In a map, null removes a level, while xhigh and max appear
// only with an entry that is not null. In the last case off and xhigh are null and max is 0, so
// off goes, max comes in and xhigh stays out.
TEST(ThinkingLevelsTest, FollowReasoningAndTheLevelMap) {
  struct Case {
    const char* record;
    std::vector<std::string> levels;
  };
  const std::vector<Case> cases = {
      {R"({})", {"off"}},
      {R"({"reasoning": false, "thinkingLevelMap": {"high": "h"}})", {"off"}},
      {R"({"reasoning": "yes"})", {"off"}},
      {R"({"reasoning": true})", {"off", "minimal", "low", "medium", "high"}},
      {R"({"reasoning": true, "thinkingLevelMap": [1]})", {"off", "minimal", "low", "medium", "high"}},
      {R"({"reasoning": true, "thinkingLevelMap": {"minimal": null, "xhigh": "x"}})",
       {"off", "low", "medium", "high", "xhigh"}},
      {R"({"reasoning": true, "thinkingLevelMap": {"off": null, "max": 0, "xhigh": null}})",
       {"minimal", "low", "medium", "high", "max"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ThinkingLevels(Json::parse(c.record)), c.levels) << c.record;
}

TEST(MessageTextTest, JoinsTextPartsOnly) {
  EXPECT_EQ(MessageText(Json("plain")), "plain");
  // Of the five elements only the first and the last count. The second has another type, the third
  // is a bare string and the fourth holds a number as its text, so "a" and "c" are joined with
  // nothing between them.
  EXPECT_EQ(MessageText(Json::parse(
                R"([{"type":"text","text":"a"},{"type":"image","text":"x"},"b",{"type":"text","text":5},{"type":"text","text":"c"}])")),
            "ac");
  EXPECT_EQ(MessageText(Json(5)), "");
  EXPECT_EQ(MessageText(Json()), "");
}

TEST(CheckResultTest, JudgesTheWholeReplyAndCutsWhatItShows) {
  // Without the picture question "sees_images" is null, not false. The time 1.25 lies exactly
  // halfway and goes up to 1.3.
  EXPECT_EQ(CheckResult("OK", "", false, 1.25),
            (Json{{"ok", true}, {"reply", "OK"}, {"error", nullptr}, {"sees_images", nullptr}, {"seconds", 1.3}}));
  struct Case {
    std::string reply;
    Json sees;
  };
  // The colour is found in any letter case, in Chinese, and inside a longer word such as
  // "Reddish". An empty reply gives null instead of false, as it tells nothing about what the
  // model saw.
  const std::vector<Case> cases = {
      {"RED", true}, {"Reddish", true}, {"红色", true}, {"Blue", false}, {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckResult(c.reply, "", true, 0)["sees_images"], c.sees) << c.reply;
  // "ok" needs both a reply and no error: here the reply is empty without an error, and in the
  // next line "Red" is spoilt by "boom".
  EXPECT_EQ(CheckResult("", "", true, 0)["ok"], false);
  EXPECT_EQ(CheckResult("Red", "boom", true, 0)["ok"], false);
  EXPECT_EQ(CheckResult("Red", "boom", true, 0)["error"], "boom");

  // 400 characters, the colour only past the 300th: shown cut, judged whole.
  std::string long_reply;
  // 397 accented letters and the three of "red" make 400 characters, but the accented ones take
  // two bytes each in UTF-8. The count of 300 below therefore holds only if the cut is made by
  // characters and not by bytes.
  for (int i = 0; i < 397; ++i) long_reply += "é";
  long_reply += "red";
  Json result = CheckResult(long_reply, "", true, 0);
  EXPECT_EQ(base::RuneCount(result["reply"].get<std::string>()), 300u);
  EXPECT_EQ(result["sees_images"], true);
  EXPECT_EQ(result["ok"], true);

  // 12.349 is 123.49 tenths and drops to 123; 0.05 is half a tenth and goes up, 0.04 is less than
  // half and goes to zero.
  EXPECT_DOUBLE_EQ(RoundTenths(12.349), 12.3);
  EXPECT_DOUBLE_EQ(RoundTenths(0.05), 0.1);
  EXPECT_DOUBLE_EQ(RoundTenths(0.04), 0.0);
}

TEST(RedSquarePNGTest, IsA64By64PictureOfOneRed) {
  auto png = RedSquarePNG();
  ASSERT_TRUE(png) << png.error().message();
  auto image = images::DecodePng(*png);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 64);
  // Four bytes make one pixel: red, green, blue, alpha. A 64 by 64 picture gives 4096 rounds, and
  // the fatal assertion stops at the first wrong pixel instead of reporting each one.
  for (size_t i = 0; i < image->pixels.size(); i += 4) {
    const auto* p = &image->pixels[i];
    ASSERT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{220, 30, 30, 255}));
  }
}

// The queries against the fake agent, started as the runtime's Node.
class QueryTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the six X in place, so the pattern has to be a mutable
  // string. The state folders are only named here; nothing in the set-up creates them.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pi-ask-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "rt");
    // The script has to exist although the fake never reads it, because a query fails when the CLI
    // file is missing.
    std::ofstream(dir_ / "rt/cli.js") << "// the fake agent ignores its script\n";
    // The runtime starts Node with the CLI as its first argument, so naming the fake here replaces
    // the whole agent.
    rt_.Node = fakes::FakeAgentPath();
    rt_.CLI = (dir_ / "rt/cli.js").string();
    rt_.AgentDir = (dir_ / "state/pi-agent").string();
    rt_.SessionsDir = (dir_ / "state/pi-sessions").string();
    rt_.WorkDir = (dir_ / "state/pi-work").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the tear-down.
    fs::remove_all(dir_, ec);
  }

  // Scripts the fake for one model name. ListModels passes no model, so its tests use kNoModel.
  void Scenario(const std::string& model, const std::string& json) {
    fakes::WriteAgentScenario(rt_.AgentDir, model, json);
  }
  std::vector<Json> Starts() { return fakes::AgentStarts(rt_.AgentDir); }
  std::vector<Json> Commands() { return fakes::AgentCommands(rt_.AgentDir); }

  // Every agent a query started has ended and been reaped.
  void ExpectNoAgentLeft() {
    // With no recorded start this loop checks nothing, so tests that expect an agent also look at
    // Starts or Commands, or at an outcome that only a running agent can give.
    for (const auto& start : Starts()) {
      pid_t pid = start["pid"].get<pid_t>();
      // Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but
      // was not waited for still exists as a zombie, so it fails here as well.
      EXPECT_NE(::kill(pid, 0), 0) << "agent " << pid << " still runs";
    }
  }

  // The time starts to run when this is called, so each query gets a fresh context.
  static base::ContextPtr Limit(std::chrono::milliseconds d) {
    return base::Context::WithTimeout(base::Context::Background(), d);
  }

  fs::path dir_;
  Runtime rt_;
};

TEST_F(QueryTest, ListModelsDescribesTheAgentsModelsFromABareAgent) {
  // The first model has no name, so its id stands in, and the null in its map removes minimal. The
  // second element is not an object and is skipped. The third has a number as provider and a plain
  // string as input: the provider becomes empty, and "image" outside a list does not count as
  // image support.
  Scenario(fakes::kNoModel, R"({"commands": {"get_available_models": [{"respond": {"success": true, "data": {"models": [
    {"provider": "gw", "id": "vision", "input": ["text", "image"], "reasoning": true, "contextWindow": 131072,
     "thinkingLevelMap": {"minimal": null}},
    "not a model",
    {"provider": 7, "id": "plain", "name": "Plain One", "input": "image"}
  ]}}}]}})");
  auto models = rt_.ListModels(Limit(seconds(10)));
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, Json::parse(R"([
    {"provider": "gw", "id": "vision", "name": "vision", "reasoning": true, "images": true,
     "context_window": 131072, "thinking_levels": ["off", "low", "medium", "high"]},
    {"provider": "", "id": "plain", "name": "Plain One", "reasoning": false, "images": false,
     "context_window": null, "thinking_levels": ["off"]}
  ])"));

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  // Comparing with QueryArgv checks that the query really uses it; the arguments themselves are
  // pinned down in QueryArgvTest.
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), QueryArgv(rt_, Query::kListModels));
  EXPECT_EQ(starts[0]["cwd"], rt_.WorkDir);
  // The entry must end right after "=": a query's agent gets the variable, but with no token in
  // it.
  EXPECT_THAT(starts[0]["env"].get<std::vector<std::string>>(), ::testing::Contains("PHONE_TOKEN="));
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, ListModelsGivesAnEmptyListForModelsThatAreNoListAndPassesCallFailures) {
  Scenario(fakes::kNoModel,
           R"({"commands": {"get_available_models": [{"respond": {"success": true, "data": {"models": 3}}}]}})");
  auto models = rt_.ListModels(Limit(seconds(10)));
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(*models, Json::array());

  // With no steps for its commands the fake never answers, so only the limit of 300 ms ends the
  // call. The error must keep its kind, and the silent agent must be gone afterwards too.
  Scenario(fakes::kNoModel, R"({"commands": {"*": []}})");
  auto silent = rt_.ListModels(Limit(milliseconds(300)));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Is(base::ErrorKind::kDeadlineExceeded)) << silent.error().message();
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, CheckModelWithoutImagesAsksForOK) {
  // The answer has blanks and a newline around it; the reply expected below is the bare "OK", so
  // trimming happens before the result is built.
  Scenario("m", R"({"commands": {"prompt": [
    {"respond": {"success": true, "data": {"disposition": "started"}}}, {"answer": "  OK \n"}]}})");
  auto result = rt_.CheckModel(Limit(seconds(10)), "gw", "m", false);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)["ok"], true);
  EXPECT_EQ((*result)["reply"], "OK");
  EXPECT_EQ((*result)["error"], nullptr);
  EXPECT_EQ((*result)["sees_images"], nullptr);
  EXPECT_TRUE((*result)["seconds"].is_number());

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), QueryArgv(rt_, Query::kCheckModel, "gw", "m"));
  auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  // The whole object is compared, so a check without images must not send an "images" key, not
  // even an empty one.
  EXPECT_EQ(commands[0], (Json{{"type", "prompt"}, {"message", "Reply with the single word OK."}, {"id", "r1"}}));
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, CheckModelWithImagesSendsTheRedSquare) {
  Scenario("m", R"({"commands": {"prompt": [
    {"respond": {"success": true, "data": {"disposition": "started"}}}, {"answer": "Red."}]}})");
  auto result = rt_.CheckModel(Limit(seconds(10)), "gw", "m", true);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ((*result)["sees_images"], true);

  auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["message"], "What colour fills this image? Answer with one English word.");
  // Fatal, because the next line takes element 0 by reference.
  ASSERT_EQ(commands[0]["images"].size(), 1u);
  const Json& image = commands[0]["images"][0];
  EXPECT_EQ(image["type"], "image");
  EXPECT_EQ(image["mimeType"], "image/png");
  auto sent = base::Base64Decode(image["data"].get<std::string>());
  ASSERT_TRUE(sent);
  // The picture is built anew here and compared byte for byte, so RedSquarePNG must give the same
  // bytes on every call.
  EXPECT_EQ(*sent, *RedSquarePNG());
}

// A model that fails is an answer and not a failed call: the result holds a value with "ok" false
// and the reason in "error". Only bad arguments, a dead context or a missing runtime make the call
// itself fail, as other tests here show.
TEST_F(QueryTest, CheckModelReportsWhatWentWrongAsAFailedCheck) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* error;
  };
  // The name doubles as the model name, which gives each case its own scenario. In "model-error"
  // the message arrives before agent_settled and must be remembered until then; "settled-empty"
  // has none and falls back to a fixed text.
  const std::vector<Case> cases = {
      // The first retry already ends the check, before the retries' end.
      {"retry", R"({"commands": {"prompt": [
        {"respond": {"success": true, "data": {"disposition": "started"}}},
        {"emit": {"type": "auto_retry_start", "errorMessage": "529 overloaded"}},
        {"sleep_ms": 3000}]}})",
       "529 overloaded"},
      {"retry-nameless", R"({"commands": {"prompt": [
        {"respond": {"success": true}}, {"emit": {"type": "auto_retry_start"}}]}})",
       "request failed"},
      {"settled-empty", R"({"commands": {"prompt": [
        {"respond": {"success": true}}, {"emit": {"type": "agent_settled"}}]}})",
       "model returned no text"},
      {"model-error", R"({"commands": {"prompt": [{"respond": {"success": true}},
        {"emit": {"type": "message_end", "message": {"role": "assistant", "content": [], "errorMessage": "401 bad key"}}},
        {"emit": {"type": "agent_settled"}}]}})",
       "401 bad key"},
      {"rejected", R"({"commands": {"prompt": [{"respond": {"success": false, "error": "No API key"}}]}})",
       "Pi prompt rejected command: No API key"},
      {"exits", R"({"commands": {"prompt": [{"respond": {"success": true}}, {"exit": 3}]}})",
       "Pi 进程意外退出（code 3）"},
  };
  for (const auto& c : cases) {
    Scenario(c.name, c.scenario);
    auto result = rt_.CheckModel(Limit(seconds(15)), "gw", c.name, false);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ((*result)["ok"], false) << c.name;
    EXPECT_EQ((*result)["error"], c.error) << c.name;
  }
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, CheckModelNeedsProviderAndModelAndALiveContext) {
  auto missing = rt_.CheckModel(Limit(seconds(5)), "", "m", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "provider and model are required");
  // The context is dead before the call, so the query has to notice it before it starts a process.
  // The empty start list below covers this call and the one without a provider.
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  auto cancelled = rt_.CheckModel(ended, "gw", "m", false);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorKind::kCancelled));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(QueryTest, AskReturnsTheLastAssistantTextTrimmed) {
  // Both steps produce assistant text. The second replaces the first instead of being joined to
  // it, and loses its outer blanks.
  Scenario("m", R"({"commands": {"prompt": [
    {"respond": {"success": true, "data": {"disposition": "started"}}},
    {"run": {"steps": [{"text": "first"}, {"text": "  second answer \n"}]}}]}})");
  // Only the answer is trimmed: the prompt must arrive at the agent with its two blanks on either
  // side.
  auto text = rt_.Ask(Limit(seconds(10)), "gw", "m", "high", "  draft flows  ");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "second answer");

  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"].get<std::vector<std::string>>(), QueryArgv(rt_, Query::kAsk, "gw", "m", "high"));
  auto commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], (Json{{"type", "prompt"}, {"message", "  draft flows  "}, {"id", "r1"}}));
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, AskRefusesBlankInputWithoutStartingAnAgent) {
  struct Case {
    const char* provider;
    const char* model;
    const char* prompt;
    const char* error;
  };
  // Blank means empty after trimming, so two spaces as provider are refused just like an empty
  // model, with the same message.
  const std::vector<Case> cases = {
      {"  ", "m", "hi", "需要选择提炼模型"},
      {"gw", "", "hi", "需要选择提炼模型"},
      {"gw", "m", " \n\t ", "提示内容不能为空"},
  };
  for (const auto& c : cases) {
    auto text = rt_.Ask(Limit(seconds(5)), c.provider, c.model, "", c.prompt);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.error);
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(QueryTest, AskFailsWithTheAgentsMessage) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* error;
  };
  // The same agent events that CheckModel reports inside its result make Ask fail, with a fixed
  // prefix before the reason. A retry event without a message gets a default reason, and an answer
  // of three blanks trims to nothing and counts as no text.
  const std::vector<Case> cases = {
      {"retry-end", R"({"commands": {"prompt": [{"respond": {"success": true}},
        {"emit": {"type": "auto_retry_end", "success": false}}]}})",
       "模型提炼失败：请求失败"},
      {"retry-start", R"({"commands": {"prompt": [{"respond": {"success": true}},
        {"emit": {"type": "auto_retry_start", "errorMessage": "429 slow down"}}]}})",
       "模型提炼失败：429 slow down"},
      {"empty", R"({"commands": {"prompt": [{"respond": {"success": true}}, {"answer": "   "}]}})",
       "模型提炼失败：模型没有返回文本"},
      // An agent that dies after taking the prompt ends the wait at once.
      {"exits", R"({"commands": {"prompt": [{"respond": {"success": true}}, {"exit": 3}]}})",
       "模型提炼失败：Pi 进程意外退出（code 3）"},
  };
  for (const auto& c : cases) {
    Scenario(c.name, c.scenario);
    auto text = rt_.Ask(Limit(seconds(10)), "gw", c.name, "", "hi");
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().message(), c.error) << c.name;
  }
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, ACancelledAskTestsAsACancellationAndLeavesNoAgent) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Ask blocks the test's own thread, so the cancel has to come from a second one. It polls at
  // most 200 times with 25 ms between, about five seconds.
  std::thread canceller([&] {
    // Once the agent has the prompt; the limit keeps a broken start from hanging.
    for (int i = 0; i < 200 && Commands().empty(); ++i) std::this_thread::sleep_for(milliseconds(25));
    ctx->Cancel();
  });
  // No scenario is written for this model and the context has no deadline, so the cancel is what
  // has to end the wait.
  auto text = rt_.Ask(ctx, "gw", "silent", "", "hi");
  // Joined before the first fatal assertion: leaving the test with a joinable std::thread would
  // terminate the program, and the thread still uses ctx by reference.
  canceller.join();
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(base::ErrorKind::kCancelled)) << text.error().message();
  EXPECT_THAT(text.error().message(), HasSubstr("context canceled"));
  ExpectNoAgentLeft();
}

TEST_F(QueryTest, QueriesFailWhenTheRuntimeIsMissing) {
  rt_.CLI = (dir_ / "rt/missing.js").string();
  EXPECT_FALSE(rt_.ListModels(Limit(seconds(5))));
  EXPECT_FALSE(rt_.CheckModel(Limit(seconds(5)), "gw", "m", false));
  auto text = rt_.Ask(Limit(seconds(5)), "gw", "m", "", "hi");
  ASSERT_FALSE(text);
  // Ask hands on the message of Available as it is, without the prefix it puts before a model's
  // failure.
  EXPECT_EQ(text.error().message(), rt_.Available().error().message());
}

}  // namespace
}  // namespace tarvio::pi
