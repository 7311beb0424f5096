/*
 * Checks the wording sent to the agent and the reading of its reply, without a store or an agent.
 * The verdict cases run through one table, each with a reply and the three fields expected from
 * it. The message tests tie both sides together by feeding a built message back into the parser.
 */
#include "server/internal/tasks/task_message.h"

#include <gtest/gtest.h>

#include "server/internal/tasks/local_time.h"

namespace tarvio::tasks {
namespace {
using base::Json;

TEST(ParseVerdictTest, ReadsTheVerdictAmongTheLastLines) {
  struct Case {
    const char* name;
    std::string reply;
    bool found, success;
    std::string explanation;
  };
  // The fourth and fifth line cases mark the limit of the search: the same verdict is found with
  // three lines after it and missed with four.
  const Case cases[] = {
      {"closing a sentence", "打开了应用。\n已经签到。结果：成功｜签到完成", true, true, "签到完成"},
      {"wrapped in stars", "没找到入口\n**结果：失败｜找不到签到按钮**", true, false, "找不到签到按钮"},
      {"quoted, no note", "做完了\n> 结果：成功", true, true, ""},
      {"the instruction's own line", "结果：成功｜一句话说明做了什么", true, true, "一句话说明做了什么"},
      {"traditional word, ascii colon and bar", "結果: 失败 | 网络 不通 ", true, false, "网络 不通"},
      {"note wrapped in back-quotes", "结果：成功｜`已发送`\r\n", true, true, "已发送"},
      {"fourth line from the end", "结果：成功｜早\n一\n二\n三", true, true, "早"},
      {"fifth line from the end", "结果：成功｜早\n一\n二\n三\n四", false, false, ""},
      {"empty lines do not count", "结果：失败｜晚\n\n一\n\n二\n\n三\n", true, false, "晚"},
      {"the last verdict wins", "结果：失败｜先\n结果：成功｜后", true, true, "后"},
      {"text after the verdict word", "结果：成功了一半", false, false, ""},
      {"no sentence mark before it", "我觉得结果：成功", false, false, ""},
      {"empty reply", "", false, false, ""},
  };
  // The case name is printed on a failure, since every case shares these three checks.
  for (const Case& c : cases) {
    Verdict v = parseVerdict(c.reply);
    EXPECT_EQ(v.found, c.found) << c.name;
    EXPECT_EQ(v.success, c.success) << c.name;
    EXPECT_EQ(v.explanation, c.explanation) << c.name;
  }
}

TEST(TaskMessageTest, GoalThenTheBlockEndingInBothVerdictLines) {
  for (bool trial : {true, false}) {
    std::string message = buildTaskMessage("  打开小红书签到 \n", trial);
    // rfind from position 0 can only match at the start, so this tests the prefix: the trimmed
    // goal, an empty line and the right block.
    EXPECT_EQ(message.rfind(trial ? "打开小红书签到\n\n[试跑]" : "打开小红书签到\n\n[定时任务]", 0), 0u) << message;
    std::string ending = "\n  结果：成功｜一句话说明做了什么\n  结果：失败｜一句话说明为什么没做成";
    EXPECT_TRUE(message.ends_with(ending)) << message;
    // The message's own last line, as an agent might echo it, reads as a failure.
    EXPECT_FALSE(parseVerdict(message).success);
    // Only a trial has someone to hand a step to, so only its message may name this tool.
    EXPECT_EQ(message.find("phone_request_human") != std::string::npos, trial);
  }
}

TEST(TaskMessageTest, TitleNamesTheTriggerTheTaskAndTheLocalTime) {
  // Built from local time, as the title is, so the expected text holds in whatever time zone the
  // test runs.
  base::TimePoint at = AtLocalTime(LocalDate{.year = 2026, .month = 3, .day = 15}, 8, 30);
  Json task = {{"name", "每日签到"}};
  EXPECT_EQ(taskTitle(task, "schedule", at), "任务：每日签到 · 03-15 08:30");
  EXPECT_EQ(taskTitle(task, "manual", at), "手动：每日签到 · 03-15 08:30");
  // Fifteen hours after 08:30 is 23:30 on the same day, which also shows that hours are on a
  // 24-hour clock.
  EXPECT_EQ(taskTitle(task, "trial", at + std::chrono::hours(15)), "试跑：每日签到 · 03-15 23:30");
}

TEST(TaskMessageTest, ValueHelpers) {
  EXPECT_EQ(stringSlice(Json{"b.c", 3, "a.b", "b.c"}), (std::vector<std::string>{"a.b", "b.c"}));
  EXPECT_TRUE(stringSlice(Json("a.b")).empty());
  EXPECT_EQ(optionalString(Json(" high ")), "high");
  EXPECT_EQ(optionalString(Json("  ")), std::nullopt);
  EXPECT_EQ(optionalString(Json(2)), std::nullopt);
}

}  // namespace
}  // namespace tarvio::tasks
