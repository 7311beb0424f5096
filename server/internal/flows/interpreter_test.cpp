/*
 * Runs flow texts through the interpreter against a scripted phone and checks the calls sent, the
 * step labels, the messages and the time spent. One manual clock drives both the phone and the run
 * context, so waits of many minutes cost no real time and durations can be compared closely. A
 * test sets up the phone, runs a flow, then reads the result and the phone's call list. Both carry
 * over between runs inside one test, so the order of the runs matters. The last tests use no phone
 * and check result output, element matching and parameter substitution directly.
 */
#include <gtest/gtest.h>

#include "server/internal/flows/interpreter.h"
#include "testing/fakephone/fake_phone.h"

namespace tarvio::flows {
namespace {

using fakephone::FakePhone;
using fakephone::IdNode;
using fakephone::MakeScreen;
using fakephone::TextNode;

// Sub-flows by name, as the repository's Get gives them.
class MapLookup : public FlowLookup {
 public:
  // Keyed by bare flow name. Tests write "login.yml" and "sub.yaml" while the keys are "login" and
  // "sub", so those runs pass only if the extension is dropped before the lookup.
  std::map<std::string, std::string> texts;
  // Parses the stored text at each call, so a test can add or change a sub-flow between runs. An
  // unknown name gives kNotFound, and a text that does not parse gives the parser's own error.
  base::Result<Entry> Get(std::string_view name) const override {
    auto it = texts.find(std::string(name));
    if (it == texts.end()) return base::Fail(base::ErrorKind::kNotFound, "Flow 不存在");
    auto def = Parse(it->second);
    if (!def) return base::Fail(def.error());
    return Entry{it->first, it->first + ".yaml", it->second, *def, {}};
  }
};

// Refuses the launch of com.bank whatever the test sets, and one command that the test picks
// through refuse. While refuse is empty it matches no named command, so the other tests run
// unhindered.
class RefuseSteps : public Guard {
 public:
  std::string refuse;
  base::Status Launch(const base::ContextPtr&, const std::string& package) override {
    if (package == "com.bank") return base::Fail(base::ErrorKind::kPermissionDenied, "不允许打开 com.bank");
    return base::Ok();
  }
  base::Status Step(const base::ContextPtr&, const std::string& command) override {
    if (command == refuse) return base::Fail(base::ErrorKind::kPermissionDenied, "这一步需要先确认");
    return base::Ok();
  }
};

// GoogleTest builds a new fixture for each test, so recorded calls, the foreground app and
// injected failures do not leak between tests. Inside one test they stay until changed.
class InterpreterTest : public ::testing::Test {
 protected:
  // Two labels lead to com.x, which lets tests name the same app by package or by "X 应用". com.bank
  // is installed so that its launch gets as far as the guard instead of ending as an unknown app.
  InterpreterTest() : clock_(std::make_shared<base::ManualClock>()), phone_(clock_) {
    ctx_ = base::Context::Background(clock_);
    phone_.AddApp("com.x", "com.x");
    phone_.AddApp("X 应用", "com.x");
    phone_.AddApp("com.y", "com.y");
    phone_.AddApp("com.bank", "com.bank");
    phone_.Show(Home());
  }

  // The expected taps and messages depend on these nodes. "OK" has its centre at 100,150 and the
  // submit node at 50,350. The submit node has no text, so failure messages list just "OK、标题".
  fakephone::Screen Home() {
    return MakeScreen("home", {TextNode("OK", {0, 100, 200, 200}, true), IdNode("com.x:id/submit", {0, 300, 100, 400}),
                               TextNode("标题", {0, 500, 1080, 600})},
                      "com.x");
  }

  // Makes a new interpreter per call but reuses the phone, the guard and the clock. A second Run
  // therefore starts at the time where the first one ended and adds to the same call list.
  RunResult Run(const std::string& text, const Params& params = {}) {
    return NewInterpreter(phone_, &lookup_, guard_)->Run(ctx_, text, params);
  }
  double Elapsed(base::TimePoint since) { return std::chrono::duration<double>(clock_->Now() - since).count(); }

  // Has to stay declared before phone_: members are initialized in declaration order, and phone_
  // is constructed from this pointer.
  std::shared_ptr<base::ManualClock> clock_;
  base::ContextPtr ctx_;
  FakePhone phone_;
  MapLookup lookup_;
  RefuseSteps guard_;
};

// Puts number and status together, as in "3.1:passed", so that nesting, order and outcome are
// compared in a single vector.
std::vector<std::string> Numbers(const RunResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Number + ":" + s.Status);
  return out;
}

TEST_F(InterpreterTest, EveryCommandPasses) {
  // The element searched for by scrollUntilVisible shows up after one scroll.
  int scrolls = 0;
  phone_.OnAction([this, &scrolls](FakePhone& p, const std::string& call) {
    // The plain scroll makes the first of these swipes and scrollUntilVisible the second, so the
    // node has to appear at the count of 2. If it came with the first, the later step would find
    // it without scrolling and its label would not say "滚了 1 次".
    if (call.starts_with("swipe 540 1680") && ++scrolls == 2) {
      auto s = Home();
      s.nodes.push_back(TextNode("更多", {0, 700, 100, 800}));
      p.Show(s);
    }
  });
  RunResult r = Run(
      "appId: com.x\n"
      "---\n"
      "- launchApp\n"
      "- tapOn: ok\n"
      "- tapOn: {point: \"50%,50%\"}\n"
      "- longPressOn: {id: submit}\n"
      "- swipe: {start: \"10,20\", end: \"30,40\", duration: 1500.9}\n"
      "- inputText: 你好\n"
      "- eraseText: 3\n"
      "- pressKey: Backspace\n"
      "- back\n"
      "- assertVisible: 标题\n"
      "- assertNotVisible: 不在\n"
      "- extendedWaitUntil: {visible: {id: submit}, timeout: 100}\n"
      "- scroll\n"
      "- scrollUntilVisible: {element: 更多}\n"
      "- waitForAnimationToEnd\n");
  ASSERT_EQ(r.Status, "passed") << r.Message;
  EXPECT_EQ(r.Message, "");
  EXPECT_EQ(r.FailedStep, "");
  // 50%,50% becomes 540,1200 on a screen of 1080 by 2400. The duration 1500.9 loses its fraction,
  // launchApp stops the app before starting it, and eraseText: 3 arrives as one clear. Assertions
  // and waits leave no call in the list.
  EXPECT_EQ(phone_.Calls(), (std::vector<std::string>{
                                "stop com.x", "launch com.x", "tap 100 150", "tap 540 1200", "longpress 50 350 1000",
                                "swipe 10 20 30 40 1500", "type 你好", "clear", "key delete", "key back",
                                "swipe 540 1680 540 720 400", "swipe 540 1680 540 720 400"}));
  std::vector<std::pair<std::string, std::string>> labels;
  for (const auto& s : r.Steps) labels.emplace_back(s.Label, s.How);
  // Labels show the target as the flow wrote it ("ok", not the "OK" on screen), the key in lower
  // case, and the length of typed text in place of the text itself. The length is in characters:
  // 你好 counts as 2, although it takes 6 bytes in UTF-8.
  EXPECT_EQ(labels, (std::vector<std::pair<std::string, std::string>>{
                        {"打开 com.x", ""},
                        {"点击 文字“ok”", "text"},
                        {"点击 位置 50%,50%", "point"},
                        {"长按 id submit", "id"},
                        {"滑动 10,20 → 30,40", "point"},
                        {"输入 2 个字符", ""},
                        {"清空输入框", ""},
                        {"按键 backspace", ""},
                        {"按键 back", ""},
                        {"确认可见 文字“标题”", "text"},
                        {"确认不可见 文字“不在”", ""},
                        {"等待出现 id submit", ""},
                        {"滚动", "point"},
                        {"滚动到 文字“更多”（滚了 1 次）", ""},
                        {"等待画面稳定", ""}}));
  for (const auto& line : std::vector<std::string>{r.Log()}) EXPECT_TRUE(line.starts_with("✓ 1. 打开 com.x"));
  // Starts at 1 because the log has no newline after its last line: the 15 steps here are joined
  // by 14 line breaks.
  size_t lines = 1;
  for (char c : r.Log()) lines += c == '\n';
  EXPECT_EQ(lines, r.Steps.size());
  // The screen is read after the last step, so the text that the scroll brought in is part of the
  // result.
  EXPECT_EQ(r.ScreenText, (std::vector<std::string>{"OK", "标题", "更多"}));
  EXPECT_EQ(r.FinalShot, "png:home");
}

// An optional target that does not appear costs its whole wait but leaves the run passed. Three
// such steps take 3 × 7.2 = 21.6 s, which the lower bound of 21 s checks.
TEST_F(InterpreterTest, OptionalTargetIsSkippedAfterTheFullWait) {
  phone_.SetForeground("com.launcher");  // would fail any app check
  base::TimePoint start = clock_->Now();
  RunResult r = Run(
      "appId: com.x\n---\n"
      "- tapOn: {text: 允许, optional: true}\n"
      "- longPressOn: {text: 允许, optional: true}\n"
      "- assertVisible: {text: 允许, optional: true}\n");
  ASSERT_EQ(r.Status, "passed") << r.Message;
  EXPECT_EQ(Numbers(r), (std::vector<std::string>{"1:skipped", "2:skipped", "3:skipped"}));
  EXPECT_EQ(r.Steps.at(0).Label, "点击 文字“允许”（没有出现，已跳过）");
  EXPECT_EQ(r.Steps.at(1).Label, "长按 文字“允许”（没有出现，已跳过）");
  EXPECT_EQ(r.Steps.at(2).How, "text");
  // After 17 intervals the clock stands at 6.8 s, still inside the limit; the 18th brings it to
  // 7.2 s and ends the wait.
  EXPECT_NEAR(r.Steps.at(0).Duration, 7.2, 0.01);  // polls every 400 ms until 7 s have passed
  EXPECT_GE(Elapsed(start), 21.0);
  EXPECT_TRUE(phone_.Calls().empty());
  EXPECT_TRUE(r.Log().starts_with("- 1. 点击 文字“允许”（没有出现，已跳过） 7.2s"));
}

// Each case runs one flow and expects the run's status, its complete message and the number of the
// step that stopped it. A text that does not parse ends as "error" without a step number, since no
// step was started; the other cases end as "failed".
TEST_F(InterpreterTest, StepFailures) {
  struct Case {
    std::string name, text;
    Params params;
    std::string status, message, failed;
  };
  const std::string tail = "屏幕上有：OK、标题";
  // An empty value counts as a missing parameter, whether it comes from env or from the caller.
  // Messages about a wait name the configured limit, so they say 7.0 where the clock shows 7.2.
  // The app check compares the front package with appId as written, so an appId given as a label
  // fails although com.x is in front.
  const Case cases[] = {
      {"missing parameter", "env: {CODE: \"\"}\n---\n- back\n- inputText: ${CODE}\n", {}, "failed",
       "第 2 步失败：需要填写参数 CODE", "2"},
      {"empty parameter value", "---\n- back\n- inputText: ${CODE}\n", {{"CODE", ""}}, "failed",
       "第 2 步失败：需要填写参数 CODE", "2"},
      {"element missing", "---\n- tapOn: 登录\n", {}, "failed",
       "第 1 步失败：找不到文字“登录”（等了 7.0 秒）。屏幕上有：OK、标题", "1"},
      {"still visible", "---\n- assertNotVisible: OK\n", {}, "failed", "第 1 步失败：文字“OK”仍然在屏幕上", "1"},
      {"never gone", "---\n- extendedWaitUntil: {notVisible: OK, timeout: 10}\n", {}, "failed",
       "第 1 步失败：文字“OK”一直没有消失", "1"},
      {"wait 2.5 s", "---\n- extendedWaitUntil: {visible: 登录, timeout: 2500}\n", {}, "failed",
       "第 1 步失败：找不到文字“登录”（等了 2.5 秒）。屏幕上有：OK、标题", "1"},
      {"scroll timeout 0", "---\n- scrollUntilVisible: {element: 登录, timeout: 0}\n", {}, "failed",
       "第 1 步失败：找不到文字“登录”（等了 0.0 秒）。屏幕上有：OK、标题，已滚动 0 次", "1"},
      {"guard refusal", "---\n- back\n- scroll\n", {}, "failed", "第 2 步失败：这一步需要先确认", "2"},
      {"guard refuses launch", "---\n- launchApp: com.bank\n", {}, "failed", "第 1 步失败：不允许打开 com.bank", "1"},
      {"no app to launch", "---\n- launchApp\n", {}, "failed",
       "第 1 步失败：没有指定要打开的应用：launchApp 需要 appId，Flow 头部也没有", "1"},
      {"unknown app", "---\n- launchApp: nope\n", {}, "failed", "第 1 步失败：找不到应用 nope", "1"},
      {"home leaves the app", "appId: com.x\n---\n- pressKey: home\n", {}, "failed",
       "第 1 步失败：这一步之后手机停在了 桌面，不是这个 Flow 的应用 com.x：多半是点到了别处，已停止，后面的步骤没有执行",
       "1"},
      {"app named by label", "appId: X 应用\n---\n- tapOn: OK\n", {}, "failed",
       "第 1 步失败：这一步之后手机停在了 com.x，不是这个 Flow 的应用 X 应用：多半是点到了别处，已停止，后面的步骤没有执行",
       "1"},
      {"parse error", "---\n- nope\n", {}, "error", "第 1 步：不支持的命令 nope", ""},
  };
  for (const auto& c : cases) {
    guard_.refuse = c.name == "guard refusal" ? "scroll" : "";
    phone_.OnAction([](FakePhone& p, const std::string& call) {
      if (call == "key home") p.SetForeground("com.android.launcher3");
    });
    // Undoes what the case before left behind. The home case puts the launcher in front; without
    // the reset the next case would report 桌面 where it expects com.x, the package that Home() is
    // built with.
    phone_.Show(Home());
    phone_.ClearForeground();
    RunResult r = Run(c.text, c.params);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(r.FailedStep, c.failed) << c.name;
    // An empty failed number marks the parse error case, which has no steps. Calling back() on an
    // empty vector is undefined, so the emptiness check also has to come before it.
    if (!c.failed.empty()) {
      ASSERT_FALSE(r.Steps.empty()) << c.name;
      EXPECT_EQ(r.Steps.back().Status, "failed") << c.name;
    }
  }
}

// A step can fail before its argument has been filled in. Its label is then built from the raw
// argument, so the log still tells which step it was.
TEST_F(InterpreterTest, FailedStepLabelsComeFromTheArgumentAsWritten) {
  phone_.SetForeground("com.y");
  RunResult r = Run("appId: com.x\n---\n- back\n");
  ASSERT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Steps.at(0).Label, "按键 back");
  r = Run("env: {N: \"\"}\n---\n- inputText: 验证码${N}\n");
  // The placeholder is counted as written: 验证码 has 3 characters and ${N} has 4, which makes 7.
  EXPECT_EQ(r.Steps.at(0).Label, "输入 7 个字符");
  r = Run("---\n- tapOn: {text: \"${WHO}\"}\n");
  EXPECT_EQ(r.Steps.at(0).Label, "点击 文字“${WHO}”");
  // The duration is 0.0 s because the missing parameter is noticed before any wait for the element
  // begins. The log puts the step's message on an indented line and ends with the run's message.
  EXPECT_EQ(r.Log(),
            "✗ 1. 点击 文字“${WHO}” 0.0s\n"
            "  需要填写参数 WHO\n"
            "第 1 步失败：需要填写参数 WHO");
}

// After a step the front app may be a permission dialog, the system UI or a keyboard without
// stopping the run; an empty message in the table means that the run passed. A launcher is
// reported as 桌面, another app by its package.
TEST_F(InterpreterTest, AppCheckAllowsSystemScreens) {
  struct Case {
    std::string front, message;
  };
  const std::string tail = "，不是这个 Flow 的应用 com.x：多半是点到了别处，已停止，后面的步骤没有执行";
  const Case cases[] = {
      {"com.android.permissioncontroller", ""},
      {"com.google.android.permissioncontroller", ""},
      {"com.android.systemui", ""},
      {"com.android.inputmethod.latin", ""},
      {"com.miui.home", "第 1 步失败：这一步之后手机停在了 桌面" + tail},
      {"com.other", "第 1 步失败：这一步之后手机停在了 com.other" + tail},
  };
  for (const auto& c : cases) {
    phone_.ClearForeground();
    // The tap itself moves the foreground, so the check has to look after the action and not
    // before it. The callback refers to the loop's c and is replaced at the next turn, before
    // another run can call it.
    phone_.OnAction([&](FakePhone& p, const std::string&) { p.SetForeground(c.front); });
    RunResult r = Run("appId: com.x\n---\n- tapOn: OK\n");
    EXPECT_EQ(r.Message, c.message) << c.front;
  }
}

TEST_F(InterpreterTest, LastLookKeepsTwelveDistinctTexts) {
  std::vector<Node> nodes;
  // Indexes 0, 5, 10 and 15 give the same text, and the others have spaces around them. This
  // exercises both the removal of duplicates and the trimming.
  for (int i = 0; i < 20; ++i) nodes.push_back(TextNode(i % 5 == 0 ? "重复" : " t" + std::to_string(i) + " ", {0, 0, 1, 1}));
  phone_.Show(MakeScreen("many", nodes));
  RunResult r = Run("---\n- back\n");
  // Twelve entries: 重复 once, then t1 to t4, t6 to t9 and t11 to t13, that is 1 + 4 + 4 + 3.
  // Duplicates do not use up places in the limit.
  EXPECT_EQ(r.ScreenText, (std::vector<std::string>{"重复", "t1", "t2", "t3", "t4", "t6", "t7", "t8", "t9", "t11",
                                                    "t12", "t13"}));
}

TEST_F(InterpreterTest, LaunchAppOptions) {
  phone_.SetForeground("com.y");
  RunResult r = Run("appId: com.x\n---\n- launchApp: {stopApp: false}\n");
  ASSERT_EQ(r.Status, "passed") << r.Message;
  // With stopApp: false there is no "stop com.x" before the launch, unlike the default.
  EXPECT_EQ(phone_.Calls(), std::vector<std::string>{"launch com.x"});
  // The foreground was set to com.y and the launch does not change it. The step passes all the
  // same, and the label records which app was really in front.
  EXPECT_EQ(r.Steps.at(0).Label, "打开 com.x（前台是 com.y）");
  // A sub-flow without appId cannot launch "its" app, whatever its caller has.
  lookup_.texts["sub"] = "---\n- launchApp\n";
  r = Run("appId: com.x\n---\n- runFlow: sub.yaml\n");
  EXPECT_EQ(r.Message, "第 1.1 步失败：没有指定要打开的应用：launchApp 需要 appId，Flow 头部也没有");
}

// Covers what passes between a flow and its sub-flows: step numbers, parameters, conditions and
// the ways a nested run can end. The phone's call list grows through the whole test, so later
// parts have to allow for earlier calls.
TEST_F(InterpreterTest, SubFlowsNumberTheirStepsAndShareTheRun) {
  lookup_.texts["login"] =
      "appId: com.y\nenv: {USER: guest, GREETING: hi}\nrequires:\n  - page: Login\n---\n"
      "- launchApp\n- inputText: ${USER}-${GREETING}\n";
  // The launch has to bring com.y to the front, because the sub-flow declares it as its appId. It
  // is still there at step 4, which passes although the caller's appId is com.x.
  phone_.OnAction([](FakePhone& p, const std::string& call) {
    if (call == "launch com.y") p.SetForeground("com.y");
  });
  RunResult r = Run(
      "appId: com.x\nenv: {GREETING: hello}\n---\n"
      "- back\n- back\n"
      "- runFlow: {file: login.yml, env: {USER: \"${GREETING}!\"}}\n"
      "- tapOn: OK\n");
  ASSERT_EQ(r.Status, "passed") << r.Message;
  // The runFlow command itself is not listed when it succeeds; its commands appear as 3.1 and 3.2,
  // and the caller goes on with 4.
  EXPECT_EQ(Numbers(r), (std::vector<std::string>{"1:passed", "2:passed", "3.1:passed", "3.2:passed", "4:passed"}));
  // USER is filled in with the caller's GREETING before it is handed over, giving "hello!". The
  // caller's GREETING also wins over the sub-flow's own "hi". Index 4 follows two back keys, one
  // stop and one launch.
  EXPECT_EQ(phone_.Calls().at(4), "type hello!-hello");
  ASSERT_EQ(r.Conditions.size(), 1u);
  EXPECT_EQ(r.Conditions.at(0).Where, "3.");
  EXPECT_EQ(r.Conditions.at(0).State, "unknown");
  EXPECT_TRUE(r.Log().starts_with("? 前置条件 3.在“Login”页（要看截图判断）\n✓ 1. 按键 back"));

  // What a sub-flow sets, and what its caller gives it, stays inside it.
  lookup_.texts["own"] = "env: {ONLY_SUB: x}\n---\n- inputText: ${GREETING}${ONLY_SUB}\n";
  // Remembers where this run's calls will begin, so that the comparison below leaves out those of
  // the run before.
  size_t before = phone_.Calls().size();
  r = Run(
      "env: {GREETING: hello}\n---\n"
      "- runFlow: {file: own, env: {GREETING: bye}}\n"
      "- inputText: ${GREETING}\n"
      "- inputText: ${ONLY_SUB}\n");
  // Kept in one local so that begin() and end() belong to the same vector.
  auto calls = phone_.Calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"type byex", "type hello"}));
  EXPECT_EQ(r.Message, "第 3 步失败：需要填写参数 ONLY_SUB");

  lookup_.texts["self"] = "---\n- runFlow: self\n";
  r = Run("---\n- runFlow: self\n");
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(Numbers(r), std::vector<std::string>{"1.1.1.1:failed"});
  EXPECT_EQ(r.Message, "第 1.1.1.1 步失败：runFlow 套了超过 3 层（是不是互相引用了？）");

  r = Run("---\n- runFlow: absent\n");
  EXPECT_EQ(r.Message, "第 1 步失败：找不到子 Flow absent（只能引用 flows 目录里的文件）");
  // Without a lookup runFlow fails as an ordinary step, with a message different from that for an
  // unknown name.
  r = NewInterpreter(phone_, nullptr, guard_)->Run(ctx_, "---\n- runFlow: login\n", {});
  EXPECT_EQ(r.Message, "第 1 步失败：这里不能用 runFlow（没有 Flow 目录）");

  lookup_.texts["guarded"] = "requires:\n  - app: com.y\n---\n- back\n";
  phone_.SetForeground("com.x");
  // A failed requirement inside a sub-flow gives the whole run the status precondition_failed. The
  // step that had already passed stays in the list, and the refused sub-flow adds none.
  r = Run("---\n- back\n- runFlow: guarded\n");
  EXPECT_EQ(r.Status, "precondition_failed");
  EXPECT_EQ(r.Message, "前置条件不满足，没有执行任何步骤：前台应用是 com.y（现在在前台的是 com.x）");
  EXPECT_EQ(Numbers(r), std::vector<std::string>{"1:passed"});
}

TEST_F(InterpreterTest, CommandLimitCountsAllLevels) {
  std::string top = "---\n";
  // Exactly 500 commands still pass. At 0.75 s each they take 375 s, so the run limit of 600 s
  // does not interfere.
  for (int i = 0; i < 500; ++i) top += "- waitForAnimationToEnd\n";
  RunResult r = Run(top);
  EXPECT_EQ(r.Status, "passed") << r.Message;
  EXPECT_EQ(r.Steps.size(), 500u);

  std::string sub = "---\n";
  for (int i = 0; i < 249; ++i) sub += "- back\n";
  lookup_.texts["half"] = sub;
  // 1 + 249 + 1 + 249 = 500 commands; one more back makes 501.
  r = Run("---\n- runFlow: half\n- runFlow: half\n- back\n");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, "Flow 超过 500 步，已停止");
  // The two runFlow commands count towards the limit but are not listed, and the command over the
  // limit is not listed either. That leaves 2 × 249 = 498.
  EXPECT_EQ(r.Steps.size(), 498u);
}

TEST_F(InterpreterTest, NoWaitRunsPastTheRunLimit) {
  base::TimePoint start = clock_->Now();
  // The timeout is far beyond the run limit, so it is the run that ends and not the wait. The
  // message names step 2, and the last back is not reached.
  RunResult r = Run("---\n- back\n- extendedWaitUntil: {notVisible: OK, timeout: 1e12}\n- back\n");
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Message, "Flow 超过 600 秒（停在第 2 步）");
  EXPECT_EQ(r.FailedStep, "2");
  EXPECT_NEAR(Elapsed(start), 600.75, 1.0);

  // A run that is over its time between commands stops before the next one.
  std::string slow = "---\n";
  // 90 skipped waits of 7.2 s would need 648 s. The limit falls between two commands here, so
  // neither the message nor FailedStep names a step.
  for (int i = 0; i < 90; ++i) slow += "- tapOn: {text: 没有, optional: true}\n";
  r = Run(slow);
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Message, "Flow 超过 600 秒");
  EXPECT_EQ(r.FailedStep, "");
  EXPECT_LT(r.Steps.size(), 90u);
}

TEST_F(InterpreterTest, DefaultWaits) {
  struct Case {
    std::string name, text;
    double seconds;  // the whole run on the manual clock
    std::string message;
  };
  // The seconds come from whole intervals. 18 polls of 400 ms give 7.2 s for a limit of 7 s, and 3
  // polls give 1.2 s for a limit of 1 s. 27 scrolls of 750 ms give 20.25 s, while 26 would end at
  // 19.5 s, still inside the 20 s.
  const std::vector<Case> cases = {
      {"assertNotVisible 7 s", "---\n- assertNotVisible: OK\n", 7.2, "第 1 步失败：文字“OK”仍然在屏幕上"},
      {"extendedWaitUntil visible 7,000 ms", "---\n- extendedWaitUntil: {visible: 不在}\n", 7.2,
       "第 1 步失败：找不到文字“不在”（等了 7.0 秒）。屏幕上有：OK、标题"},
      {"extendedWaitUntil notVisible 7,000 ms", "---\n- extendedWaitUntil: {notVisible: OK}\n", 7.2,
       "第 1 步失败：文字“OK”一直没有消失"},
      {"scrollUntilVisible 20,000 ms", "---\n- scrollUntilVisible: {element: 不在}\n", 20.25,
       "第 1 步失败：找不到文字“不在”（等了 20.0 秒）。屏幕上有：OK、标题，已滚动 27 次"},
      {"visible condition 1 s", "requires:\n  - visible: 不在\n---\n- back\n", 1.2,
       "前置条件不满足，没有执行任何步骤：界面上能看到文字“不在”（屏幕上有：OK、标题）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TimePoint start = clock_->Now();
    RunResult r = Run(c.text);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_NEAR(Elapsed(start), c.seconds, 1e-9);
  }

  // A swipe takes 400 ms unless told otherwise.
  Run("---\n- swipe: {start: \"1,2\", end: \"3,4\"}\n");
  EXPECT_EQ(phone_.Calls().back(), "swipe 1 2 3 4 400");

  // An app that keeps drawing after its launch is given 6 s to settle.
  std::vector<std::pair<base::Duration, fakephone::Screen>> frames;
  // 200 frames of 100 ms cover 20 s, well past the settling limit, and each has its own text, so
  // two looks at different frames do not match. The package is com.x because the flow declares
  // that app.
  for (int i = 0; i < 200; ++i) {
    frames.emplace_back(std::chrono::milliseconds(100 * i),
                        MakeScreen("f" + std::to_string(i), {TextNode(std::to_string(i), {0, 0, 10, 10})}, "com.x"));
  }
  phone_.ShowByTime(frames);
  RunResult r = Run("appId: com.x\n---\n- launchApp\n");
  ASSERT_EQ(r.Status, "passed") << r.Message;
  // The first 500 ms come on top of the 6 s limit. The step still passes: a screen that does not
  // settle is no failure.
  EXPECT_NEAR(r.Steps.at(0).Duration, 6.5, 1e-9);
}

TEST_F(InterpreterTest, WaitsAreCutAtTheRunLimit) {
  // 300 ms of typing puts the polls of the wait off the 400 ms grid: the last
  // one would sleep past 600 s.
  base::TimePoint start = clock_->Now();
  // Polls fall at 0.3 s + n × 0.4 s. The one for n = 1499 is at 599.9 s and the next would be at
  // 600.3 s, so the sleep has to be shortened to end at 600.0 s exactly.
  RunResult r = Run("---\n- inputText: a\n- extendedWaitUntil: {visible: 不在, timeout: 1e12}\n");
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Message, "Flow 超过 600 秒（停在第 2 步）");
  EXPECT_NEAR(Elapsed(start), 600.0, 1e-9);
}

// A phone that is dark or locked ends the run before conditions and steps, with "error" and not
// "failed". A lock with a password has its own message, because it needs a person to open it.
TEST_F(InterpreterTest, NotReadyPhoneEndsAsErrorWithEmptyLists) {
  struct Case {
    bool awake, locked, secure;
    std::string message;
  };
  const Case cases[] = {
      {false, false, false, "手机屏幕没有亮起，也无法点亮"},
      {true, true, true, "手机设置了密码/图案锁屏，需要先手动解锁"},
      {true, true, false, "手机停在锁屏界面，无法自动解锁"},
  };
  for (const auto& c : cases) {
    flows::Readiness ready;
    ready.Awake = c.awake;
    ready.Locked = c.locked;
    ready.Secure = c.secure;
    phone_.SetReadiness(ready);
    int shots = phone_.ScreenshotReads();
    RunResult r = Run("requires:\n  - app: com.x\n---\n- back\n");
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Message, c.message);
    // One screenshot is still taken, so the result can show the state that the phone was in.
    EXPECT_EQ(phone_.ScreenshotReads(), shots + 1);
    auto map = r.ToMap();
    // The lists have to be written as empty arrays and not as null, even though nothing was added
    // to them.
    EXPECT_EQ(base::DumpJson(map["steps"]), "[]");
    EXPECT_EQ(base::DumpJson(map["conditions"]), "[]");
  }
  phone_.FailOn("ready", base::Error(base::ErrorKind::kDeviceFailure, "adb 不在线"));
  EXPECT_EQ(Run("---\n- back\n").Message, "adb 不在线");
}

// A condition ends as ok, failed or unknown, and only failed stops or fails the run. An unmet
// requirement prevents the first step; an unmet expectation is reported after the steps have run.
TEST_F(InterpreterTest, ConditionsGateTheRun) {
  phone_.SetForeground("com.x");
  RunResult r = Run("requires:\n  - app: com.y\n---\n- back\n");
  EXPECT_EQ(r.Status, "precondition_failed");
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_TRUE(phone_.Calls().empty());

  r = Run(
      "requires:\n  - page: Home\n  - visible: ${MISSING}\n  - app: X 应用\n"
      "ensures:\n  - visible: OK\n  - visible: 成功\n  - app: com.x\n---\n- back\n");
  EXPECT_EQ(r.Status, "postcondition_failed");
  EXPECT_EQ(r.Message, "运行完了，但结果不符合预期：界面上能看到文字“成功”（屏幕上有：OK、标题）");
  std::vector<std::string> states;
  for (const auto& c : r.Conditions) states.push_back(c.Phase + ":" + c.State);
  // A page name and a missing parameter both give unknown, and the run goes on. The list ends at
  // the first failed expectation, so the third one, app: com.x, has no entry.
  EXPECT_EQ(states, (std::vector<std::string>{"requires:unknown", "requires:unknown", "requires:ok", "ensures:ok",
                                              "ensures:failed"}));
  EXPECT_EQ(r.Conditions.at(1).Text, "界面上能看到文字“${MISSING}”");
  EXPECT_EQ(r.Conditions.at(1).Detail, "需要填写参数 MISSING");
  EXPECT_EQ(r.Log(),
            "? 前置条件 在“Home”页（要看截图判断）\n"
            "? 前置条件 界面上能看到文字“${MISSING}”（需要填写参数 MISSING）\n"
            "✓ 前置条件 前台应用是 X 应用\n"
            "✓ 1. 按键 back 0.8s\n"
            "✓ 后置条件 界面上能看到文字“OK”\n"
            "✗ 后置条件 界面上能看到文字“成功”（屏幕上有：OK、标题）\n"
            "运行完了，但结果不符合预期：界面上能看到文字“成功”（屏幕上有：OK、标题）");

  // A screen that draws itself cannot say no.
  phone_.Show(MakeScreen("canvas", {}, "com.x"));
  // Without any text on screen, a missing word proves nothing. The condition becomes unknown, and
  // the run passes.
  r = Run("ensures:\n  - visible: 成功\n---\n- back\n");
  EXPECT_EQ(r.Status, "passed");
  EXPECT_EQ(r.Conditions.at(0).Detail, "界面上读不到文字（自绘界面），无法判断");
}

TEST_F(InterpreterTest, CancelAndWrappedRunStops) {
  auto ctx = base::Context::WithCancel(ctx_);
  ctx->Cancel();
  RunResult r = NewInterpreter(phone_, &lookup_, guard_)->Run(ctx, "---\n- back\n", {});
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, "已取消");

  // The caller's deadline in the middle of a wait ends the run as a timeout.
  auto short_ctx = base::Context::WithTimeout(ctx_, std::chrono::seconds(2));
  // The back key takes part of the 2 s, and the wait for 登录 is cut when they are over. The message
  // names the usual 600 s even though the caller's deadline was shorter, while the step keeps the
  // context's own error text.
  r = NewInterpreter(phone_, &lookup_, guard_)->Run(short_ctx, "---\n- back\n- tapOn: 登录\n", {});
  EXPECT_EQ(r.Status, "timeout");
  EXPECT_EQ(r.Message, "Flow 超过 600 秒（停在第 2 步）");
  ASSERT_FALSE(r.Steps.empty());
  EXPECT_EQ(r.Steps.back().Message, "context deadline exceeded");

  // One adb command hitting its own limit fails that step, not the run.
  phone_.FailOn("tap", base::Error::Wrap(base::DeadlineExceededError(), "tap: 超时"));
  // The error wraps the deadline error, but the run's own context has not expired. The kind of
  // error alone must therefore not turn a step failure into a timeout of the run.
  r = Run("---\n- tapOn: OK\n");
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Message, "第 1 步失败：tap: 超时");

  auto stop = RunStop("error", "手机断开了");
  // A stop keeps its status and message even when another error wraps it. It ends the run itself,
  // so the wrapping text "tap: " is not shown and the step is not listed.
  phone_.FailOn("tap", base::Error::Wrap(stop.error(), "tap: 手机断开了"));
  r = Run("---\n- tapOn: OK\n");
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, "手机断开了");
  EXPECT_TRUE(r.Steps.empty());
}

TEST_F(InterpreterTest, SettleWaitsForAStillScreen) {
  base::TimePoint start = clock_->Now();
  RunResult r = Run("---\n- waitForAnimationToEnd\n");
  // A still screen is recognized after 0.75 s, the shortest time that this step takes here.
  EXPECT_NEAR(Elapsed(start), 0.75, 1e-9);
  // A screen that changes every 100 ms never settles: 500 ms plus the cap.
  std::vector<std::pair<base::Duration, fakephone::Screen>> frames;
  for (int i = 0; i < 100; ++i) {
    frames.emplace_back(std::chrono::milliseconds(100 * i),
                        MakeScreen("f" + std::to_string(i), {TextNode(std::to_string(i), {0, 0, 10, 10})}));
  }
  phone_.ShowByTime(frames);
  start = clock_->Now();
  r = Run("---\n- waitForAnimationToEnd\n");
  // The limit after the first 500 ms is 3 s for this command, against 6 s after a launch. The
  // frames go on for 10 s, so they do not run out first.
  EXPECT_NEAR(Elapsed(start), 3.5, 1e-9);
  // Without text the screenshots are compared.
  phone_.Show(MakeScreen("canvas", {}));
  int shots = phone_.ScreenshotReads();
  r = Run("---\n- waitForAnimationToEnd\n");
  EXPECT_EQ(phone_.ScreenshotReads() - shots, 2 + 1);  // two fingerprints and the last look
}

// Finding an element by text needs the element tree and fails with the phone's error. Points and
// swipes work from coordinates alone and still run when the tree cannot be read.
TEST_F(InterpreterTest, BackgroundScreenRefusesTheTree) {
  phone_.FailOn("hierarchy", base::Error(base::ErrorKind::kOther, "后台屏幕读不了界面元素"));
  RunResult r = Run("---\n- tapOn: OK\n");
  EXPECT_EQ(r.Message, "第 1 步失败：读取界面元素失败：后台屏幕读不了界面元素");
  r = Run("---\n- tapOn: {point: \"50%,50%\"}\n- swipe: {start: \"0,0\", end: \"1,1\"}\n");
  EXPECT_EQ(r.Status, "passed") << r.Message;
  // This is the first call of the whole test, so the failed search by text sent no tap.
  EXPECT_EQ(phone_.Calls().front(), "tap 540 1200");
}

// Checks the output forms on a hand-made result. ToMap keeps a fixed key order and writes an empty
// message or failed step as null, while ToJson leaves those two keys out.
TEST(ResultTest, MapAndLogForms) {
  RunResult r;
  r.Status = "passed";
  r.Duration = 0.125;
  r.Steps.push_back({"3.1", "tapOn", "点击 文字“OK”", "passed", 1.25, "text", ""});
  r.Steps.push_back({"4", "back", "按键 back", "failed", 0.04, "", "出错了"});
  r.Conditions.push_back({"ensures", "前台应用是 com.x", "ok", "", "3."});
  auto map = r.ToMap();
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "duration", "failed_step", "steps", "screen_text",
                                            "conditions"}));
  EXPECT_TRUE(map["message"].is_null());
  EXPECT_TRUE(map["failed_step"].is_null());
  // The map rounds to two places, so 0.125 becomes 0.13. The log shows one place, so 1.25 s
  // appears there as 1.2s.
  EXPECT_EQ(map["duration"].get<double>(), 0.13);
  EXPECT_EQ(base::DumpJson(map["steps"][0]),
            R"({"n":"3.1","command":"tapOn","label":"点击 文字“OK”","status":"passed","duration":1.25,"how":"text"})");
  EXPECT_EQ(base::DumpJson(map["conditions"][0]),
            R"({"phase":"ensures","text":"前台应用是 com.x","state":"ok","where":"3."})");
  EXPECT_FALSE(r.ToJson().contains("message"));
  EXPECT_FALSE(r.ToJson().contains("failed_step"));
  EXPECT_EQ(base::DumpJson(r.ToJson()).find("png"), std::string::npos);
  EXPECT_EQ(r.Log(),
            "✓ 3.1. 点击 文字“OK”（text） 1.2s\n"
            "✗ 4. 按键 back 0.0s\n"
            "  出错了\n"
            "✓ 后置条件 3.前台应用是 com.x");
}

// The tree holds near misses on purpose: longer words that contain the pattern, a node with zero
// width, and a longer id that starts with the wanted one.
TEST(FindTargetTest, MatchOrder) {
  std::vector<Node> tree = {
      TextNode("OK", {0, 0, 10, 10}),        TextNode("Ok", {0, 0, 10, 10}, true), TextNode("OK!", {0, 0, 10, 10}),
      TextNode("Book", {0, 0, 10, 10}),      TextNode("OK", {5, 0, 5, 10}),       TextNode("登录", {0, 0, 10, 10}),
      TextNode("确定", {0, 0, 10, 10}),      TextNode("登录确定", {0, 0, 10, 10}),
      IdNode("com.app:id/submit", {0, 0, 10, 10}), IdNode("submit", {0, 0, 10, 10}),
      IdNode("com.app:id/submit_btn", {0, 0, 10, 10}),
  };
  Node desc;
  desc.Desc = "Search";
  desc.Bounds = {0, 0, 10, 10};
  tree.push_back(desc);
  // Names a match by its text or, without one, by id and description. It dereferences the result
  // unchecked, so it is meant for patterns that are valid.
  auto texts = [&](const Target& t) {
    std::vector<std::string> out;
    auto found = FindTarget(tree, t);
    for (const auto& n : *found) out.push_back(n.Text.empty() ? n.ResourceID + n.Desc : n.Text);
    return out;
  };
  EXPECT_EQ(texts({.text = "ok"}), (std::vector<std::string>{"Ok", "OK"}));  // clickable first; empty box skipped
  // The text is a pattern that has to match the whole string. 登录确定 contains both alternatives but
  // equals neither, so it is not found.
  EXPECT_EQ(texts({.text = "登录|确定"}), (std::vector<std::string>{"登录", "确定"}));
  EXPECT_EQ(texts({.text = "search"}), std::vector<std::string>{"Search"});
  // An id matches in full or by the part after ":id/". "submit_btn" stays out because the
  // comparison does not stop at a prefix.
  EXPECT_EQ(texts({.id = "submit"}), (std::vector<std::string>{"com.app:id/submit", "submit"}));
  // A pattern that cannot be compiled is an error, which callers can tell from an empty list of
  // matches.
  EXPECT_FALSE(FindTarget(tree, {.text = "("}).has_value());
  EXPECT_EQ(ScreenDetail({}), "屏幕上没有文字");
}

TEST(SubstituteTest, OnePassNoRescan) {
  Params vars{{"A", "${B}"}, {"B", "b"}, {"S", "a\\1$0"}};
  // The value of A looks like a placeholder and that of S like references in a regex replacement.
  // Both have to arrive unchanged, so inserted text is neither searched again nor interpreted. The
  // number has nothing to fill in and keeps its type.
  auto v = SubstituteValue(Value(yamlvalue::Map{{Value("k"), Value("x${A}y${S}")}, {Value("n"), Value::Int(1)}}), vars);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("k")->text(), "x${B}ya\\1$0");
  EXPECT_EQ(*v->Find("n"), Value::Int(1));
  auto missing = SubstituteValue(Value(yamlvalue::List{Value("${X} ${Y}")}), vars);
  ASSERT_FALSE(missing.has_value());
  // Neither X nor Y is set, and the error names the last one.
  EXPECT_EQ(missing.error().message(), "需要填写参数 Y");
}

}  // namespace
}  // namespace tarvio::flows
