/*
 * Feeds flow texts to Parse and checks what comes back. A table of small texts pins the error
 * messages, one rule or edge case per row, and a second test follows one fuller text into the
 * fields of the Definition. The expected messages are literal, so rewording one in the parser, or
 * in the target, point, condition or YAML code beneath it, means changing the rows here too.
 */
#include <gtest/gtest.h>

#include "server/internal/flows/definition.h"

namespace tarvio::flows {
namespace {

// Each case: a flow text and the exact message of Parse ("" = parses).
struct ParseCase {
  // Printed with a failed check, as the loop over the table gives no other hint of which row it
  // was on.
  const char* name;
  std::string text;
  // A value that ends in a full-width colon or in "line" is compared as a prefix instead; the
  // Messages test makes that choice.
  std::string want;
};

// Some rows depend on fine detail. The byte-order mark is a literal of its own because "\xBFa"
// would be read as one longer hex escape. In the last row, C++ and then YAML unescape the text to
// \Qabc; wrapped as (?is)^(?:\Qabc)$, the \Q quotes everything to the end, including the closing
// bracket, so the group is never closed. The rows with yes expect a refusal because the reader
// gives text for it, while True is a boolean.
const ParseCase kParseCases[] = {
    // Layout and separators.
    {"separator first", "---\n- back\n", ""},
    {"no separator, steps", "- back\n- scroll\n", ""},
    {"no separator, header only", "appId: x\n", "不是有效的 YAML：yaml: the steps are a mapping, not a list"},
    {"separator with blanks and CR", "appId: a\n---  \t\r\n- back\r\n", ""},
    {"four hyphens are steps", "----\n- back\n", "不是有效的 YAML："},
    {"two separators", "appId: a\n---\n- back\n---\n- back\n", "只能有一个 --- 分隔线"},
    {"blank lines after separator", "appId: a\n---\n\n\r\n\n- back\n", ""},
    {"byte-order mark", "\xEF\xBB\xBF" "appId: a\n---\n- back\n", ""},
    {"empty steps", "appId: a\n---\n  \n", "--- 之后需要一个命令列表（以 - 开头）"},
    {"empty list", "appId: a\n---\n[]\n", "--- 之后需要一个命令列表（以 - 开头）"},
    {"steps are a scalar", "---\nback\n", "不是有效的 YAML：yaml: the steps are a single value, not a list"},
    {"header is a list", "- a\n---\n- back\n", "不是有效的 YAML：yaml: the header is a list, not a mapping"},
    {"header duplicate key", "appId: a\nappId: b\n---\n- back\n",
     "不是有效的 YAML：yaml: line 2, column 1: mapping key \"appId\" already defined"},
    {"bad yaml shows first line", "appId: [a\n---\n- back\n", "不是有效的 YAML：yaml: line"},
    // Header keys.
    {"description not text", "description: 5\n---\n- back\n", "description 应该是一句话"},
    {"description null", "description:\n---\n- back\n", ""},
    {"side_effects null", "side_effects:\n---\n- back\n", "side_effects 应该是 true 或 false"},
    {"side_effects yes is text", "side_effects: yes\n---\n- back\n", "side_effects 应该是 true 或 false"},
    {"side_effects True", "side_effects: True\n---\n- back\n", ""},
    {"env list", "env: [a]\n---\n- back\n", "--- 之前应该是 appId、env 这样的头部"},
    {"env numeric key", "env:\n  1: x\n---\n- back\n", "--- 之前应该是 appId、env 这样的头部"},
    {"param_notes text", "param_notes: hi\n---\n- back\n", "param_notes 应该是“参数名: 说明”"},
    {"requires mapping", "requires:\n  app: x\n---\n- back\n", "requires 应该是一个条件列表（以 - 开头）"},
    {"second ensures refused", "ensures:\n  - app: x\n  - title: y\n---\n- back\n",
     "ensures 第 2 条：不支持的条件 title（支持：app、visible、page）"},
    {"header wins over step 3", "side_effects: 1\n---\n- back\n- back\n- nope\n", "side_effects 应该是 true 或 false"},
    // Step shapes.
    {"back null arg", "---\n- back:\n", ""},
    {"back with arg", "---\n- back: 1\n", "第 1 步：back 不带参数"},
    {"two keys", "---\n- back\n- {tapOn: OK, back: null}\n", "第 2 步：每一步应该是一个命令，或“命令: 参数”"},
    {"number step", "---\n- 5\n", "第 1 步：每一步应该是一个命令，或“命令: 参数”"},
    {"null step", "---\n- back\n-\n", "第 2 步：每一步应该是一个命令，或“命令: 参数”"},
    {"wrong case name", "---\n- TapOn: OK\n", "第 1 步：不支持的命令 TapOn"},
    {"scroll with arg", "---\n- scroll: down\n", "第 1 步：scroll 不带参数"},
    {"waitForAnimationToEnd", "---\n- waitForAnimationToEnd\n", ""},
    // pressKey.
    {"pressKey HOME", "---\n- pressKey: HOME\n", ""},
    {"pressKey menu", "---\n- pressKey: menu\n",
     "第 1 步：不支持的按键 \"menu\"（支持：Home、Back、Enter、Backspace、Tab、Search）"},
    {"pressKey none", "---\n- pressKey\n",
     "第 1 步：不支持的按键 \"\"（支持：Home、Back、Enter、Backspace、Tab、Search）"},
    // inputText / eraseText.
    {"inputText number", "---\n- inputText: 42\n", ""},
    {"inputText empty text", "---\n- inputText: \"\"\n", ""},
    {"inputText none", "---\n- inputText\n", "第 1 步：inputText 需要一段文字"},
    {"inputText bool", "---\n- inputText: true\n", "第 1 步：inputText 需要一段文字"},
    {"eraseText 3.0", "---\n- eraseText: 3.0\n", ""},
    {"eraseText -2", "---\n- eraseText: -2\n", ""},
    {"eraseText 2.5", "---\n- eraseText: 2.5\n", "第 1 步：eraseText 的参数是要删除的字符数"},
    {"eraseText text", "---\n- eraseText: \"3\"\n", "第 1 步：eraseText 的参数是要删除的字符数"},
    // Waits and scrolls.
    {"extendedWait both", "---\n- extendedWaitUntil: {visible: A, notVisible: B}\n", ""},
    {"extendedWait timeout only", "---\n- extendedWaitUntil: {timeout: 5}\n",
     "第 1 步：extendedWaitUntil 需要 visible 或 notVisible（可选 timeout）"},
    {"extendedWait bad target", "---\n- extendedWaitUntil: {visible: \"(\"}\n",
     "第 1 步：\"(\" 不是有效的正则表达式：missing ): ("},
    {"extendedWait text timeout", "---\n- extendedWaitUntil: {visible: A, timeout: \"5\"}\n",
     "第 1 步：timeout 要是毫秒数"},
    {"extendedWait huge timeout", "---\n- extendedWaitUntil: {visible: A, timeout: 1e300}\n", ""},
    {"scroll up lower case", "---\n- scrollUntilVisible: {element: A, direction: up}\n", ""},
    {"scroll forward", "---\n- scrollUntilVisible: {element: A, direction: forward}\n",
     "第 1 步：direction 要是 UP、DOWN、LEFT 或 RIGHT"},
    {"scroll no element", "---\n- scrollUntilVisible: {direction: UP}\n",
     "第 1 步：scrollUntilVisible 需要 element（可选 direction、timeout）"},
    // swipe.
    {"swipe number duration", "---\n- swipe: {start: \"50%,80%\", end: \"50%,20%\", duration: 300}\n", ""},
    {"swipe text duration", "---\n- swipe: {start: \"50%,80%\", end: \"50%,20%\", duration: \"300\"}\n",
     "第 1 步：duration 要是毫秒数"},
    {"swipe no end", "---\n- swipe: {start: \"50%,80%\"}\n", "第 1 步：swipe 需要 start、end（可选 duration）"},
    {"swipe bad end", "---\n- swipe: {start: \"1,2\", end: \"1e3,5\"}\n",
     "第 1 步：位置 \"1e3,5\" 应该写成 “62%,90%” 或 “540,1200”"},
    {"swipe placeholder point", "---\n- swipe: {start: \"${X},2\", end: \"1,2\"}\n",
     "第 1 步：位置 \"${X},2\" 应该写成 “62%,90%” 或 “540,1200”"},
    // launchApp.
    {"launchApp clearState", "---\n- launchApp: {appId: a, clearState: true}\n",
     "第 1 步：launchApp 只支持 appId 和 stopApp（不支持 clearState 等选项）"},
    {"launchApp stopApp yes", "---\n- launchApp: {appId: a, stopApp: yes}\n",
     "第 1 步：launchApp 的 stopApp 必须是布尔值"},
    {"launchApp stopApp empty", "---\n- launchApp: {stopApp: }\n", "第 1 步：launchApp 的 stopApp 必须是布尔值"},
    {"launchApp empty mapping", "---\n- launchApp: {}\n", ""},
    {"launchApp number", "---\n- launchApp: 5\n",
     "第 1 步：launchApp 只支持 appId 和 stopApp（不支持 clearState 等选项）"},
    // runFlow.
    {"runFlow file and env", "---\n- runFlow: {file: login.yaml, env: {A: 1}}\n", ""},
    {"runFlow env only", "---\n- runFlow: {env: {A: 1}}\n", "第 1 步：runFlow 需要另一个 Flow 的文件名（可选 env）"},
    {"runFlow name", "---\n- runFlow: ${SUB}\n", ""},
    // Targets inside steps.
    {"tapOn placeholder text", "---\n- tapOn: 确定${N}\n", ""},
    {"tapOn none", "---\n- tapOn\n", "第 1 步：需要文字，或 text / id / point"},
    {"tapOn negative index", "---\n- tapOn: {index: -1}\n", "第 1 步：index 不能小于 0"},
    // A pattern that compiles alone but not in the whole-text form of the search.
    {"assertVisible quote to the end", "---\n- assertVisible: \"\\\\Qabc\"\n",
     "第 1 步：\"\\\\Qabc\" 不是有效的正则表达式：missing ): (?is)^(?:\\Qabc)$"},
};

// Walks the table in order and picks one of three comparisons from the form of want: success,
// prefix or exact text.
TEST(ParseTest, Messages) {
  for (const auto& c : kParseCases) {
    auto def = Parse(c.text);
    if (c.want.empty()) {
      // The streamed operands are evaluated only when the check fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(def.has_value()) << c.name << ": " << def.error().message();
      continue;
    }
    // This has to be an ASSERT: the next line calls error(), which is undefined on a result that
    // holds a value. A failure here therefore ends the test, and later rows do not run, whereas
    // the EXPECT checks let the loop go on.
    ASSERT_FALSE(def.has_value()) << c.name;
    const std::string& got = def.error().message();
    // These messages go on with the YAML reader's own wording, which is not pinned. The row with
    // four hyphens, for example, fixes just the part up to the colon. A new row whose full message
    // happens to end this way would get the weaker check as well.
    if (c.want.ends_with("：") || c.want.ends_with("line")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
      // Guards the cut to the first line in ReadYaml, which a prefix comparison alone would not
      // notice.
      EXPECT_EQ(got.find('\n'), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Uses values whose stored form differs from their spelling in the text, so that each conversion
// shows in the result. The key extra is unknown to the parser and must not cause a refusal.
TEST(ParseTest, Definition) {
  auto def = Parse(
      "# comment\n"
      "appId: 123\n"
      "description: \"  Check in  \"\n"
      "side_effects: false\n"
      "env:\n  CITY:\n  DAY: 007\n  RATE: 1.50\n"
      "param_notes:\n  CITY:\n"
      "requires:\n  - app: com.x\n"
      "ensures:\n  - visible: OK\n"
      "extra: kept\n"
      "---\n"
      "- launchApp\n"
      "- tapOn: {text: OK, index: 2.0}\n"
      "- inputText: yes\n");
  // Must stop the test on failure, since the lines below dereference def.
  ASSERT_TRUE(def.has_value()) << def.error().message();
  // The YAML value is a number; appId is stored through TextForm, so a number is accepted and
  // becomes text.
  EXPECT_EQ(def->AppID, "123");
  // The spaces inside the quotes are part of the YAML text, so it is ApplyHeader that trims them.
  EXPECT_EQ(def->Description, "Check in");
  EXPECT_FALSE(def->SideEffects);
  // The values come from what YAML read, not from the source spelling: 007 is the number 7, 1.50
  // becomes 1.5, and CITY without a value gives an empty string instead of being left out.
  EXPECT_EQ(def->Env, (std::map<std::string, std::string>{{"CITY", ""}, {"DAY", "7"}, {"RATE", "1.5"}}));
  EXPECT_EQ(def->ParamNotes, (std::map<std::string, std::string>{{"CITY", ""}}));
  // The size is asserted first because indexing an empty vector on the next line would be
  // undefined.
  ASSERT_EQ(def->Requires.size(), 1u);
  // A condition is kept as the mapping it was written as, so the key app can still be looked up in
  // it.
  EXPECT_EQ(def->Requires[0].Find("app")->text(), "com.x");
  ASSERT_EQ(def->Ensures.size(), 1u);
  ASSERT_EQ(def->Commands.size(), 3u);
  // Numbers count from 1 while the vector counts from 0, so the entry at index 0 has Number 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(def->Commands[static_cast<size_t>(i)].Number, i + 1);
  EXPECT_EQ(def->Commands[0].Name, "launchApp");
  EXPECT_TRUE(def->Commands[0].Arg.is_null());
  // yes must stay text: read as a boolean it would fail the inputText check, and Parse would have
  // refused the whole flow.
  EXPECT_EQ(def->Commands[2].Arg, Value("yes"));

  // With nothing before the separator the header is an empty mapping, so the defaults of
  // Definition show: side effects are assumed unless the flow says otherwise.
  auto bare = Parse("---\n- back\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->SideEffects);
  EXPECT_TRUE(bare->AppID.empty());
}

}  // namespace
}  // namespace tarvio::flows
