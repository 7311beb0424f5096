// Drafting flows from stored runs, and phone_save_flow over the same events.

#include "server/internal/gateway/drafts.h"

#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/base/utf8.h"
#include "server/internal/flows/repository.h"
#include "server/internal/gateway/flow_tools.h"
#include "testing/toolfakes/tools_fixture.h"
#include "testing/runevents/run_events.h"

namespace tarvio::gateway {
namespace {

using base::Json;
using runevents::RunBuilder;

// Records runs event by event with RunBuilder, turns them into drafts or saved flows, and compares
// error texts, flow text and JSON fields. DraftTest supplies the repository and the helpers around
// DraftFromRun, which wants a finished run. SaveFlowTest builds on it and calls phone_save_flow
// for a run that is still open under the id "run-1". There the events come from RunBuilder while
// the toolbox keeps its own step count, so GiveOutSteps has to bring the two into line.
const char* const kApp = "com.example.notes";

// Builds a result in the shape TapTarget reads, a selector plus alternatives. With unique left at
// true the selector is used and the coordinates of the tap do not matter.
Json Tapped(const std::string& kind, const std::string& value, bool unique = true, Json alternatives = Json::array()) {
  return {{"target",
           {{"selector", {{"kind", kind}, {"value", value}, {"unique", unique}}}, {"alternatives", alternatives}}}};
}

class DraftTest : public toolfakes::ToolsTest {
 protected:
  void SetUp() override {
    // The base class goes first because dir_ and store_, used on the next line, belong to it.
    ToolsTest::SetUp();
    repo_ = std::make_unique<flows::Repository>(dir_ / "flows", store_);
  }
  std::unique_ptr<RunBuilder> NewRun(const std::string& title = "新对话", const std::string& display = "main",
                                     const std::string& id = {}) {
    // Each run gets a conversation of its own, numbered from "conv-11", which stays clear of the
    // "conv-1" that BoundRun uses. LaterRunsOfTheConversationTakeNoPart relies on that first id.
    std::string conv = "conv-" + std::to_string(++conversations_ + 10);
    EXPECT_TRUE(store_->CreateConversation({.id = conv, .serial = "emulator-5554", .display = display, .title = title}));
    return std::make_unique<RunBuilder>(*store_, conv, id);
  }
  base::Result<Json> Draft(const RunBuilder& run, std::optional<StepRange> range = std::nullopt,
                           const std::string& name = {}) {
    return DraftFromRun(*store_, repo_.get(), run.id(), name, range);
  }
  Json DraftOk(const RunBuilder& run, std::optional<StepRange> range = std::nullopt) {
    auto draft = Draft(run, range);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good draft. After a failure the helper returns null JSON and lets the test go on.
    EXPECT_TRUE(draft) << draft.error().message();
    return draft ? *draft : Json();
  }
  std::string DraftError(const RunBuilder& run, std::optional<StepRange> range = std::nullopt) {
    auto draft = Draft(run, range);
    EXPECT_FALSE(draft) << draft->dump();
    return draft ? "" : draft.error().message();
  }
  // The commands part of a draft's flow text, as JSON.
  static Json Commands(const Json& draft) {
    // Reading the commands back through flows::Parse also proves that the text is a valid flow,
    // and keeps the comparisons free of YAML layout.
    auto def = flows::Parse(draft["yaml"].get<std::string>());
    EXPECT_TRUE(def) << draft["yaml"];
    Json out = Json::array();
    if (!def) return out;
    // A command without an argument is written as a plain string, "back"; one with an argument as
    // an object with a single key.
    for (const auto& c : def->Commands) out.push_back(c.Arg.is_null() ? Json(c.Name) : Json{{c.Name, c.Arg.ToJson()}});
    return out;
  }

  std::unique_ptr<flows::Repository> repo_;
  int conversations_ = 0;
};

TEST_F(DraftTest, RefusesRunsItCannotDraft) {
  // The repository may be null because drafting does not read it.
  EXPECT_EQ(DraftFromRun(*store_, nullptr, "run-000000000000", "", std::nullopt).error().message(), kRunNotFound);

  // Never finished, so its status is still "running", and the message repeats that status.
  auto running = NewRun();
  running->Screen(461, 1024, kApp);
  EXPECT_EQ(DraftError(*running), "只能从成功完成的运行生成 Flow（当前状态：running）");

  // This run is finished, so it passes the status check and it is the display "work" that gets it
  // refused.
  auto background = NewRun("x", "work");
  background->Finish();
  EXPECT_EQ(DraftError(*background),
            "只能从物理主屏幕上的运行生成 Flow：Flow 只能回放在手机主屏幕上（后台屏幕读不到界面元素）");

  // The two Step calls are numbered 1 and 2. phone_zoom and phone_request_human, recorded with
  // Tool, carry no step number and lie between them.
  auto run = NewRun();
  run->Screen(461, 1024, kApp);
  run->Step("phone_tap", {{"x", 1}, {"y", 1}});
  run->Tool("phone_zoom", {{"x", 0}}, {{"ok", true}});
  run->Tool("phone_request_human", {{"reason", "登录"}}, {{"human", Json::object()}});
  run->Step("phone_press_key", {{"key", "BACK"}});
  run->Finish();
  // A start below 1 and a reversed range are malformed; 3 to 4 is well formed but matches no call,
  // which gives a different message.
  EXPECT_EQ(DraftError(*run, StepRange{0, 2}), "steps 要写成 [起始步, 结束步]");
  EXPECT_EQ(DraftError(*run, StepRange{3, 2}), "steps 要写成 [起始步, 结束步]");
  EXPECT_EQ(DraftError(*run, StepRange{3, 4}), "这次任务里没有第 3–4 步的操作");
  EXPECT_EQ(DraftError(*run), "the selected steps include phone_zoom, which cannot be safely converted into a Flow");
  // The whole run fails on phone_zoom, yet steps 1 to 2 convert, because a call without a step
  // number is not selected by a range. The tap at (1, 1) on 461 by 1024 rounds down to 0% both
  // ways.
  Json ranged = DraftOk(*run, StepRange{1, 2});
  EXPECT_EQ(Commands(ranged), Json::parse(R"([{"tapOn": {"point": "0%,0%"}}, "back"])"));
  // The request for a person lies between the events of step 1 and step 2, so it counts for that
  // range. Step 2 alone starts after it and counts none.
  EXPECT_EQ(ranged["people_inside"], 1);
  EXPECT_EQ(DraftOk(*run, StepRange{2, 2})["people_inside"], 0);

  // The request succeeded, but it cannot be replayed, so nothing is left to select.
  auto people = NewRun();
  people->Tool("phone_request_human", {{"reason", "x"}}, Json::object());
  people->Finish();
  EXPECT_EQ(DraftError(*people), "这次运行里没有可以回放的操作（只有观察或失败操作）");

  // The screen read is selected but yields no command, so the failure comes from parsing a flow
  // with no steps. Only the start of the message is compared, as the rest is the parser's.
  auto looks = NewRun();
  looks->Screen(461, 1024, kApp);
  looks->Finish();
  EXPECT_TRUE(DraftError(*looks).starts_with("生成的 Flow 草稿无法解析："));

  // Clearing text needs neither a position nor an app, so conversion succeeds and the missing app
  // is noticed afterwards.
  auto no_app = NewRun();
  no_app->Step("phone_clear_text", Json::object());
  no_app->Finish();
  EXPECT_EQ(DraftError(*no_app), "运行里没有记录当前应用；先在任务里读取屏幕后再生成草稿");

  // The result names the foreground app but has no screenshot, which leaves the tap without a size
  // to scale by.
  auto no_size = NewRun();
  no_size->Step("phone_tap", {{"x", 1}, {"y", 1}}, {{"foreground", {{"package", kApp}}}});
  no_size->Finish();
  EXPECT_EQ(DraftError(*no_size), "the action has no preceding screenshot size; call phone_get_screen before the stretch");
}

TEST_F(DraftTest, LaterRunsOfTheConversationTakeNoPart) {
  auto first = NewRun();
  first->Screen(461, 1024, kApp);
  first->Step("phone_press_key", {{"key", "back"}});
  first->Finish();
  // Written to the conversation of the first run. If these events were taken in, phone_zoom would
  // make the draft fail, so a good draft shows that seq_end cut them off.
  RunBuilder second(*store_, "conv-11");
  second.Tool("phone_zoom", Json::object(), {{"ok", true}});
  second.Finish();
  EXPECT_EQ(Commands(DraftOk(*first)), Json::parse(R"(["back"])"));
}

TEST_F(DraftTest, NamesAndDescriptions) {
  // The cases cover a title turned into a name, the cut at 40 bytes with the description left
  // whole, a title without Latin letters that falls back to the run id, an invalid given name that
  // does the same, and a valid given name that beats the title. The title "新对话" comes back as an
  // empty description.
  struct Case {
    std::string title, given, run_id, name, description;
  } cases[] = {
      {"Open Settings: Wi-Fi!", "", "", "open-settings-wi-fi", "Open Settings: Wi-Fi!"},
      {std::string(50, 'a'), "", "", std::string(40, 'a'), std::string(50, 'a')},
      {"新对话", "", "run-0123456789ab", "flow-6789ab", ""},
      {"打开设置", "Bad Name", "run-aaaaaa6789ab", "flow-6789ab", "打开设置"},
      {"x", "keep_this", "", "keep_this", "x"},
  };
  for (const Case& c : cases) {
    auto run = NewRun(c.title, "main", c.run_id);
    run->Screen(461, 1024, kApp);
    run->Step("phone_press_key", {{"key", "back"}});
    run->Finish();
    auto draft = Draft(*run, std::nullopt, c.given);
    ASSERT_TRUE(draft) << draft.error().message();
    EXPECT_EQ((*draft)["name"], c.name) << c.title;
    EXPECT_EQ((*draft)["description"], c.description);
  }
}

TEST_F(DraftTest, AWholeDraftWithItsHeaderAndIssues) {
  auto run = NewRun("改名 2024");
  run->Screen(461, 1024, kApp);
  // On 461 by 1024 this is 49.9% and 50%, written as "50%,50%" after rounding.
  run->Step("phone_tap", {{"x", 230}, {"y", 512}});
  // Recorded as failed and without a step number, so it is no step of the draft; it matters for
  // the range further down.
  run->Tool("phone_tap", {{"x", 5}, {"y", 5}}, {{"error", "no"}}, /*ok=*/false);
  // The dot and the brackets are escaped for the flow language, and YAML then doubles each
  // backslash inside its quotes.
  run->Step("phone_tap", {{"x", 1}, {"y", 1}}, Tapped("text", "a.b(c)"));
  run->Step("phone_tap", {{"x", 1}, {"y", 1}}, Tapped("text", "搜索"));
  run->Human({{"action", "tap"}});
  // "done" only hands the phone back, so of the two human events one is counted.
  run->Human({{"action", "done"}});
  run->Finish();

  Json draft = DraftOk(*run);
  // The header keys come out sorted. "requires" is there because the run does not begin with a
  // launch, and "env" is missing because nothing was typed.
  EXPECT_EQ(draft["yaml"],
            "appId: com.example.notes\n"
            "description: 改名 2024\n"
            "requires:\n"
            "    -   app: com.example.notes\n"
            "side_effects: true\n"
            "---\n"
            "-   tapOn:\n"
            "        point: \"50%,50%\"\n"
            "-   tapOn:\n"
            "        text: \"a\\\\.b\\\\(c\\\\)\"\n"
            "-   tapOn:\n"
            "        text: 搜索\n");
  EXPECT_EQ(draft["requires"], Json::parse(R"([{"app": "com.example.notes"}])"));
  EXPECT_EQ(draft["requires_text"], Json::parse(R"(["前台应用是 com.example.notes"])"));
  // Every selected call is a step, the screen reads included.
  EXPECT_EQ(draft["steps"][0]["label"], "phone_get_screen");
  // Index 1 is the first tap, as the screen read before it takes index 0. It has step number 1,
  // whereas the screen read has none.
  EXPECT_EQ(draft["steps"][1], Json({{"label", "点击"}, {"kind", "phone_tap"}, {"quality", "high"}, {"step_no", 1}}));
  // Failures are counted for ranges only, so the failed tap does not show in a draft of the whole
  // run.
  EXPECT_EQ(draft["failures_inside"], 0);
  EXPECT_EQ(draft["people_inside"], 1);
  // Three commands are enough to avoid the remark about length. The first tap works by position
  // with no launch before it, which brings up the page condition.
  EXPECT_EQ(draft["issues"], Json::parse(R"(["这段操作中间有人工接管动作，Flow 无法重放人工部分",
                                             "包含按屏幕位置执行的操作，需要在保存前添加起始页面条件（page）"])"));
  EXPECT_EQ(draft["environment"], Json({{"serial", "emulator-5554"}, {"display", "main"}}));
  EXPECT_EQ(draft["from_step"], nullptr);
  // Fails as soon as a field is added or dropped, including those not compared above.
  EXPECT_EQ(draft.size(), 17u);

  // A range with a failed tap inside: counted and named, still a draft.
  Json ranged = DraftOk(*run, StepRange{1, 2});
  // The failed tap lies between the events of steps 1 and 2. The person's tap came after step 3,
  // outside the range, so it is not counted here.
  EXPECT_EQ(ranged["failures_inside"], 1);
  EXPECT_EQ(ranged["people_inside"], 0);
  EXPECT_EQ(ranged["steps"].size(), 2u);
  EXPECT_EQ(ranged["from_step"], 1);
  EXPECT_EQ(ranged["issues"][0], "这段操作中间有 1 次失败的手机动作，建议选一段连续成功的步骤");
  EXPECT_EQ(ranged["issues"][1], "只有 2 步可重放操作（至少需要 3 步）");
}

// Chains every convertible tool in one run. There are 13 steps and 13 commands, but not one for
// one: the submitted typing gives two commands and the wait for something not visible gives none.
TEST_F(DraftTest, ConvertsEveryKindOfStep) {
  auto run = NewRun();
  run->Step("phone_launch", {{"app", "Notes"}}, {{"launched", kApp}});
  // With 200 pixels a side, a tap at 1 is 0.5%, which rounds away from zero to "1%". The swipe's
  // 150 and 50 become 75% and 25%.
  run->Screen(200, 200, kApp);
  // Clearing the field does not separate this tap from the typing, so its text is not used. The id
  // alternative is not unique, which leaves the description "Search box".
  run->Step("phone_tap", {{"x", 1}, {"y", 1}},
            Tapped("text", "搜索", true,
                   Json::parse(R"([{"kind":"id","value":"x","unique":false},{"kind":"desc","value":"Search box","unique":true}])")));
  run->Step("phone_clear_text", Json::object());
  run->Step("phone_type", {{"text", "hello"}, {"submit", true}}, {{"submitted", true}});
  // Also a tap before typing, but it has no alternatives, so it falls back to the position
  // although its text was unique.
  run->Step("phone_tap", {{"x", 1}, {"y", 1}}, Tapped("text", "field"));
  run->Step("phone_type", {{"text", "again"}});
  // Parameters are visited in key order, so a gets INPUT_3 and b gets INPUT_4, whatever order they
  // are written in. The recorded 1 and 2 are not kept.
  run->Step("phone_run_flow", {{"name", "inner"}, {"params", {{"b", 1}, {"a", 2}}}});
  // The result says the text was not visible, so there is nothing to wait for in the flow.
  run->Step("phone_wait_until", {{"text", "gone"}}, {{"visible", false}});
  run->Step("phone_wait_until", {{"desc", "a+b"}}, {{"visible", true}});
  // The empty text is passed over and the id is used, with its dot escaped.
  run->Step("phone_assert_visible", {{"id", "com.x:id/ok"}, {"text", ""}}, {{"visible", true}});
  run->Step("phone_swipe", {{"x1", 100}, {"y1", 150}, {"x2", 100}, {"y2", 50}});
  run->Step("phone_press_key", {{"key", "Enter"}});
  // No typing follows a long press, and a unique id is used as it is.
  run->Step("phone_long_press", {{"x", 1}, {"y", 1}}, Tapped("id", "com.x:id/row"));
  run->Finish();

  Json draft = DraftOk(*run);
  EXPECT_EQ(Commands(draft), Json::parse(R"([
    {"launchApp": {"appId": "com.example.notes"}},
    {"tapOn": {"text": "Search box"}},
    "eraseText",
    {"inputText": "${INPUT_1}"},
    {"pressKey": "Enter"},
    {"tapOn": {"point": "1%,1%"}},
    {"inputText": "${INPUT_2}"},
    {"runFlow": {"file": "inner.yaml", "env": {"a": "${INPUT_3}", "b": "${INPUT_4}"}}},
    {"extendedWaitUntil": {"visible": {"text": "a\\+b"}, "timeout": 5000}},
    {"assertVisible": {"id": "com\\.x:id/ok"}},
    {"swipe": {"start": "50%,75%", "end": "50%,25%", "duration": 300}},
    {"pressKey": "Enter"},
    {"longPressOn": {"id": "com\\.x:id/row"}}])"));
  EXPECT_EQ(draft["params"], Json({{"INPUT_1", ""}, {"INPUT_2", ""}, {"INPUT_3", ""}, {"INPUT_4", ""}}));
  // The flow opens its own app, so it needs no condition about the app in front.
  EXPECT_EQ(draft["requires"], Json::array());
  EXPECT_EQ(draft["requires_text"], Json::array());
  EXPECT_EQ(draft["issues"], Json::array());  // launched first: points need no page
  EXPECT_EQ(draft["steps"][0]["label"], "打开应用");
}

TEST_F(DraftTest, ConverterErrors) {
  // Each case breaks one argument or result: an unknown key, empty text, a coordinate given as a
  // string, a missing y2, a launch without a package, and a name that is a number.
  struct Case {
    const char* tool;
    Json args;
    Json result;
    std::string error;
  } cases[] = {
      {"phone_press_key", {{"key", "recents"}}, Json::object(), R"(unsupported phone key "recents" in this saved Flow)"},
      {"phone_type", {{"text", ""}}, Json::object(), "an input step was empty"},
      {"phone_tap", {{"x", "1"}, {"y", 1}}, Json::object(), "a tap step has invalid coordinates"},
      {"phone_swipe", {{"x1", 1}, {"y1", 1}, {"x2", 1}}, Json::object(), "a swipe step has invalid coordinates"},
      {"phone_launch", Json::object(), Json::object(), "a launch step is missing its resolved package name"},
      {"phone_run_flow", {{"name", 3}}, Json::object(), "a nested Flow step is missing its name"},
  };
  for (const Case& c : cases) {
    auto run = NewRun();
    // The valid screen ensures that the size check passes and the error comes from the case
    // itself.
    run->Screen(200, 200, kApp);
    run->Step(c.tool, c.args, c.result);
    run->Finish();
    EXPECT_EQ(DraftError(*run), c.error) << c.tool;
  }
  // A screen of width 0 is no size.
  auto zero = NewRun();
  // The size is stored although the width is 0; PointOf would divide by it, so it is refused with
  // the same message as a missing size.
  zero->Screen(0, 200, kApp);
  zero->Step("phone_swipe", {{"x1", 1}, {"y1", 1}, {"x2", 1}, {"y2", 1}});
  zero->Finish();
  EXPECT_EQ(DraftError(*zero), "the action has no preceding screenshot size; call phone_get_screen before the stretch");
}

TEST(DraftPiecesTest, EscapesExactlyTheMetacharacters) {
  // Hyphen, spaces and Chinese characters pass through unchanged; escaping the hyphen would alter
  // ordinary text like "Wi-Fi" for no gain.
  EXPECT_EQ(EscapeLiteral(R"(a.b(c) Wi-Fi 搜索 \ + * ? | [ ] { } ^ $)"),
            R"(a\.b\(c\) Wi-Fi 搜索 \\ \+ \* \? \| \[ \] \{ \} \^ \$)");
}

// ---- phone_save_flow ----

class SaveFlowTest : public DraftTest {
 protected:
  void SetUp() override {
    // This creates repo_, which the next line hands on, so it has to run first.
    DraftTest::SetUp();
    flows_ = repo_.get();
    MakeBox(Json::object());
  }
  // A run bound to the toolbox under its id "run-1".
  std::unique_ptr<RunBuilder> BoundRun() { return std::make_unique<RunBuilder>(*store_, "conv-1", "run-1"); }
  // RunBuilder writes events straight to the store, past the toolbox. Raising the count by hand
  // lets phone_save_flow accept those step numbers.
  void GiveOutSteps(int n) {
    Json ignored;
    for (int i = 0; i < n; ++i) box_->NumberStep(ignored);
  }
  ToolOutcome Save(Json args) {
    // Fills in a valid name and description where the test gives none, so that a test can break
    // one argument at a time.
    if (!args.contains("name")) args["name"] = "notes-search";
    if (!args.contains("description")) args["description"] = "在笔记里搜索";
    return Call("phone_save_flow", args);
  }
  std::string SaveError(Json args) {
    ToolOutcome out = Save(std::move(args));
    EXPECT_TRUE(out.is_error) << out.result.dump();
    return out.result.value("error", "");
  }
  // Launch, tap a text, type: a clean stretch of three numbered steps.
  void CleanStretch(RunBuilder& run) {
    run.Step("phone_launch", Json::object(), {{"launched", kApp}});
    run.Screen(461, 1024, kApp);
    // A unique description is used even though typing follows, since only text selectors are
    // replaced there. The stretch therefore has no positions and needs no page condition.
    run.Step("phone_tap", {{"x", 1}, {"y", 1}}, Tapped("desc", "搜索"));
    run.Step("phone_type", {{"text", "x"}});
  }
};

TEST_F(SaveFlowTest, RangeNameAndDescriptionChecks) {
  auto run = BoundRun();
  // No step has been given out yet, hence the range "1 to 0".
  EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 1}}),
            "steps go from 1 to 0 in this task (each action result says its step); give from_step <= to_step within "
            "that");
  CleanStretch(*run);
  // Five steps are given out while the run holds three, so that 4 to 5 gets past the range check
  // and fails for lack of recorded calls.
  GiveOutSteps(5);
  const std::string range =
      "steps go from 1 to 5 in this task (each action result says its step); give from_step <= to_step within that";
  // A start of 0, a missing start, an end past the last step and a reversed range share one
  // message.
  for (Json args : {Json{{"from_step", 0}, {"to_step", 3}}, Json{{"to_step", 3}}, Json{{"from_step", 1}, {"to_step", 6}},
                    Json{{"from_step", 4}, {"to_step", 3}}}) {
    EXPECT_EQ(SaveError(args), range) << args.dump();
  }
  for (const char* name : {"Notes", "notes search", "-x"}) {
    EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 3}, {"name", name}}),
              "name: lowercase letters, digits, - and _, starting with a letter or digit (e.g. wechat-open-moments)");
  }
  // A description of spaces alone counts as missing.
  EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 3}, {"description", "   "}}),
            "give a description: one line saying what the steps do and where they end; the agent picks Flows by it");
  EXPECT_EQ(SaveError({{"from_step", 4}, {"to_step", 5}}), "this task has no completed action steps from 4 to 5");
  EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 3}, {"requires", Json::array({{{"colour", "red"}}})}})
                .substr(0, 10),
            "requires: ");
  // The refused calls left nothing behind, not even the flows folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "flows"));
}

TEST_F(SaveFlowTest, SavesAnAgentDraftAndReplacesOnlyItsOwn) {
  auto run = BoundRun();
  CleanStretch(*run);
  GiveOutSteps(3);
  // 250 characters of three bytes each. The stored reason has 200 characters, so the limit counts
  // characters and does not cut one in half.
  std::string reason;
  for (int i = 0; i < 250; ++i) reason += "因";
  ToolOutcome out = Save({{"from_step", 1}, {"to_step", 3}, {"reason", reason},
                          {"ensures", Json::array({{{"visible", "结果"}}})}});
  ASSERT_FALSE(out.is_error) << out.result.dump();
  EXPECT_EQ(out.result, Json::parse(R"({
    "saved": "notes-search", "app": "com.example.notes", "status": "draft",
    "steps": [{"launchApp": {"appId": "com.example.notes"}}, {"tapOn": {"text": "搜索"}}, {"inputText": "${INPUT_1}"}],
    "params": ["INPUT_1"], "requires": [], "ensures": ["界面上能看到文字“结果”"],
    "note": "saved as a draft: it becomes verified the first time a run of it passes"})"));
  auto state = store_->FlowState("notes-search");
  EXPECT_EQ((*state)["created_by"], "agent");
  EXPECT_EQ((*state)["status"], "draft");
  EXPECT_EQ((*state)["source_run_id"], "run-1");
  EXPECT_EQ((*state)["source_steps"], Json({1, 3}));
  EXPECT_EQ(base::RuneCount((*state)["reason"].get<std::string>()), 200u);
  auto entry = repo_->Get("notes-search");
  ASSERT_TRUE(entry) << entry.error().message();
  // The typed "x" appears nowhere in the saved flow; its parameter has an empty default.
  EXPECT_EQ(entry->Definition.Env, (std::map<std::string, std::string>{{"INPUT_1", ""}}));

  // The agent's own flow is replaced (and is no duplicate of itself).
  EXPECT_FALSE(Save({{"from_step", 1}, {"to_step", 3}}).is_error);
  // The same steps under another name are a duplicate, whatever the
  // parameter is called.
  std::ofstream(dir_ / "flows" / "notes-search.yaml")
      << "appId: com.example.notes\nenv:\n  WORD: ''\n---\n- launchApp:\n    appId: com.example.notes\n"
         "- tapOn:\n    text: 搜索\n- inputText: ${WORD}\n";
  // The name "other" is free, so the refusal comes from comparing the steps. The file now says
  // WORD where the new draft says INPUT_1, and that difference is ignored.
  EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 3}, {"name", "other"}}),
            R"(the Flow "notes-search" already has the same steps; use it instead of saving another)");
  // A person's or an extracted flow is not replaced.
  for (const char* by : {"person", "extracted"}) {
    ASSERT_TRUE(store_->SetFlowState("notes-search", {{"created_by", by}}));
    EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 3}}),
              R"(a person's Flow is already called "notes-search"; choose another name)");
  }
}

TEST_F(SaveFlowTest, StricterThanAPersonsDraft) {
  // The numbers at the line ends are the step numbers the ranges below refer to. The failed tap
  // lies between 2 and 3, the person's swipe between 3 and 4. DraftFromRun would report such
  // things as issues; saving refuses them.
  auto run = BoundRun();
  run->Screen(461, 1024, kApp);
  run->Step("phone_tap", {{"x", 230}, {"y", 512}});                        // 1
  run->Step("phone_type", {{"text", "x"}}, {{"submitted", true}});          // 2
  run->Tool("phone_tap", {{"x", 1}, {"y", 1}}, Json::object(), false);      // failed
  run->Step("phone_press_key", {{"key", "back"}});                          // 3
  run->Human({{"action", "swipe"}});
  run->Step("phone_press_key", {{"key", "home"}});                          // 4
  run->Step("phone_press_key", {{"key", "back"}});                          // 5
  GiveOutSteps(5);

  EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 3}}),
            "these steps contain a failed phone action; choose a clean stretch without failures");
  EXPECT_EQ(SaveError({{"from_step", 3}, {"to_step", 4}}),
            "these steps include an action by a person; choose a stretch the agent completed on its own");
  // Two key presses make two commands, one short of the minimum.
  EXPECT_EQ(SaveError({{"from_step", 4}, {"to_step", 5}}),
            "these steps make only 2 repeatable step(s); a Flow needs at least 3 to be worth calling");
  // Two steps but three commands, because the submitted typing adds an Enter. The minimum is met
  // and the tap by position is what remains to object to.
  EXPECT_EQ(SaveError({{"from_step", 1}, {"to_step", 2}}),
            "coordinate-based steps need a page condition in requires so the Flow cannot tap the wrong screen; add "
            "requires: [{page: ...}]");
  ToolOutcome out = Save({{"from_step", 1}, {"to_step", 2}, {"requires", Json::array({{{"page", "搜索页"}}})}});
  ASSERT_FALSE(out.is_error) << out.result.dump();
  // The condition on the app is added by itself and comes ahead of the page given by the caller.
  EXPECT_EQ(out.result["requires"], Json::parse(R"(["前台应用是 com.example.notes", "在“搜索页”页"])"));
  EXPECT_EQ(out.result["steps"].size(), 3u);
}

TEST_F(SaveFlowTest, ARewrittenFlowIsApprovedAgain) {
  auto run = BoundRun();
  CleanStretch(*run);
  // A fourth step, so that the second save under the same name has different content.
  run->Step("phone_press_key", {{"key", "back"}});
  GiveOutSteps(4);
  ASSERT_FALSE(Save({{"from_step", 1}, {"to_step", 3}}).is_error);
  EXPECT_EQ(Call("phone_run_flow", {{"name", "notes-search"}, {"params", {{"INPUT_1", "a"}}}}).result["flow"],
            "notes-search");
  Call("phone_run_flow", {{"name", "notes-search"}, {"params", {{"INPUT_1", "a"}}}});
  // Two runs of the unchanged flow asked for approval once. After the rewrite the next run asks
  // again, since the earlier approval was for other steps.
  EXPECT_EQ(gate_->Approvals(), 1);
  ASSERT_FALSE(Save({{"from_step", 1}, {"to_step", 4}}).is_error);
  Call("phone_run_flow", {{"name", "notes-search"}, {"params", {{"INPUT_1", "a"}}}});
  EXPECT_EQ(gate_->Approvals(), 2);
}

TEST(SameFlowCommandsTest, ComparesStepsNotParameterNames) {
  auto def = flows::Parse("appId: a\n---\n- inputText: ${WORD}\n- pressKey: Enter\n- back\n");
  ASSERT_TRUE(def);
  // The first two commands are taken as a list of their own. Against it, another parameter name
  // still matches, while another key or a missing step does not.
  std::vector<flows::Command> two(def->Commands.begin(), def->Commands.begin() + 2);
  EXPECT_TRUE(SameFlowCommands(two, Json::parse(R"([{"inputText": "${INPUT_1}"}, {"pressKey": "Enter"}])")));
  EXPECT_FALSE(SameFlowCommands(two, Json::parse(R"([{"inputText": "${INPUT_1}"}, {"pressKey": "Tab"}])")));
  EXPECT_FALSE(SameFlowCommands(two, Json::parse(R"([{"inputText": "${INPUT_1}"}])")));
  EXPECT_FALSE(SameFlowCommands(def->Commands, Json::parse(R"([{"inputText": "${X}"}, {"pressKey": "Enter"}, "back"])")));
  // Two empty lists do not count as the same flow.
  EXPECT_FALSE(SameFlowCommands({}, Json::array()));
}

}  // namespace
}  // namespace tarvio::gateway
