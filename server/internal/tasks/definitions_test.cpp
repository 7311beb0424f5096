/*
 * Pins the observable behaviour of the definitions code: normal forms and their messages,
 * signature digests, summary lines, lenient rule reading and slot arithmetic. Everything that
 * needs no particular time zone is called in-process. Slots depend on the zone the C library reads
 * from the environment, so RunProbe computes them in a child process with its own TZ and parses
 * what it prints into a Probe, and Slots narrows that to the due list. Slot times are epoch
 * seconds throughout.
 */
#include "server/internal/tasks/definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

#include "server/internal/base/context.h"
#include "server/internal/base/process.h"
#include "server/internal/base/text.h"

namespace tarvio::tasks {
namespace {
using base::Json;

// A valid body that still gives normalizing something to do: the name has spaces around it, and
// allow is unsorted with a duplicate. thinking, allow_all and timeout_min are absent, so a test
// can see their defaults or set them itself.
Json ValidTask() {
  return Json{{"name", " 每日签到 "}, {"goal", "打开应用签到"}, {"serial", "SER1"}, {"provider", "openai"},
              {"model", "gpt-5"}, {"allow", {"com.b.app", "com.a.app", "com.b.app"}}};
}

// Returns the message, or "ok" when the body is accepted. The status is checked with EXPECT rather
// than ASSERT, so a wrong one is reported and a loop over cases still goes on.
std::string TaskFailure(const Json& body) {
  auto task = NormalizeTask(body);
  if (task) return "ok";
  EXPECT_EQ(StatusOf(task.error()), 400);
  return task.error().message();
}

TEST(NormalizeTaskTest, NormalFormHoldsExactlyNineKeys) {
  Json body = ValidTask();
  // The padded value must come out trimmed, and the unknown key "extra" must vanish, since the
  // whole object is compared.
  body["thinking"] = "  high ";
  body["extra"] = 1;
  auto task = NormalizeTask(body);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(*task, (Json{{"name", "每日签到"}, {"goal", "打开应用签到"}, {"serial", "SER1"},
                         {"provider", "openai"}, {"model", "gpt-5"}, {"thinking", "high"},
                         {"allow", {"com.a.app", "com.b.app"}}, {"allow_all", false}, {"timeout_min", 30}}));

  // With allow_all true the list is not checked: "bad" has no dot and would be refused otherwise,
  // yet here the result is an empty list. A blank thinking becomes null, and 45.0 passes as a
  // whole number where 30.5 is refused below.
  body["allow_all"] = true;
  body["allow"] = {"bad"};
  body["thinking"] = "";
  body["timeout_min"] = 45.0;
  task = NormalizeTask(body);
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ((*task)["allow"], Json::array());
  EXPECT_EQ((*task)["thinking"], nullptr);
  EXPECT_EQ((*task)["timeout_min"], 45);
}

TEST(NormalizeTaskTest, EachRuleHasItsMessage) {
  const std::string allow_message =
      "至少要授权一个应用，写成包名列表（例如 com.xingin.xhs），或者选“允许操作所有应用”";
  const std::string timeout_message = "单次最长运行分钟数要在 1 到 240 之间";
  struct Case {
    const char* key;
    Json value;  // null here means "remove the key"
    std::string message;
  };
  // Each case changes one key of an otherwise valid task, so the message can only come from that
  // key. The limits are probed just outside their ends: 61 and 201 characters, 0 and 241 minutes.
  const Case cases[] = {
      {"allow_all", "yes", "允许操作所有应用要写成 true 或 false"},
      {"allow", Json::array({"nodot"}), allow_message},
      {"allow", Json::array({"1com.a"}), allow_message},
      {"allow", Json::array({5}), allow_message},
      {"allow", Json::array(), allow_message},
      {"allow", "com.a.b", allow_message},
      {"allow", nullptr, allow_message},
      {"name", std::string(61, 'n'), "名称最多 60 个字"},
      {"goal", "   ", "任务目标不能是空的"},
      {"serial", 5, "设备不能是空的"},
      {"provider", nullptr, "模型不能是空的"},
      {"model", std::string(201, 'm'), "模型最多 200 个字"},
      {"timeout_min", 30.5, timeout_message},
      {"timeout_min", Json::value_t::null, timeout_message},
      {"timeout_min", "30", timeout_message},
      {"timeout_min", 0, timeout_message},
      {"timeout_min", 241, timeout_message},
  };
  for (const Case& c : cases) {
    Json body = ValidTask();
    // An absent timeout_min is legal and becomes 30, so a null there has to be stored as an
    // explicit null to provoke the error. For the other keys null means absent.
    if (c.value.is_null() && std::string(c.key) != "timeout_min") {
      body.erase(c.key);
    } else {
      body[c.key] = c.value;
    }
    EXPECT_EQ(TaskFailure(body), c.message) << c.key << " = " << c.value.dump();
  }
  // Sixty characters of Chinese are within the limit: code points count.
  Json body = ValidTask();
  // Each of these characters takes three bytes in UTF-8, so the name is 180 bytes long and a byte
  // count would refuse it.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "名";
  body["name"] = sixty;
  EXPECT_EQ(TaskFailure(body), "ok");
  // The allow_all check comes first, whatever else is wrong.
  EXPECT_EQ(TaskFailure(Json{{"allow_all", "yes"}}), "允许操作所有应用要写成 true 或 false");
}

// Wraps a bare rule into a request body. Inside this namespace the function hides the struct Rule
// of the header, so the results of parseRule are taken with auto.
Json Rule(Json rule) { return Json{{"schedule", std::move(rule)}}; }

TEST(NormalizeScheduleTest, NormalFormAndMessages) {
  // A single daily run has no use for an interval, so 90 is normalized to 0. Absent weekdays
  // become all seven and an absent max_failures becomes 3.
  auto normal = NormalizeSchedule(Rule({{"start", "08:30"}, {"times", 1}, {"interval_min", 90}}));
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_EQ(*normal, (Json{{"schedule",
                            {{"start", "08:30"}, {"times", 1}, {"interval_min", 0},
                             {"weekdays", {0, 1, 2, 3, 4, 5, 6}}}},
                           {"max_failures", 3}}));
  // "+8:30" is accepted and kept as written, while the four characters of "8:30" are refused
  // below. The weekdays 4, 0, 4 come back sorted and without the duplicate, and the additional key
  // "enabled" causes no error.
  normal = NormalizeSchedule(Json{{"schedule", {{"start", "+8:30"}, {"times", 3}, {"interval_min", 60},
                                                {"weekdays", {4, 0, 4}}}},
                                  {"max_failures", 5}, {"enabled", true}});
  ASSERT_TRUE(normal) << normal.error().message();
  EXPECT_EQ((*normal)["schedule"], (Json{{"start", "+8:30"}, {"times", 3}, {"interval_min", 60},
                                         {"weekdays", {0, 4}}}));
  EXPECT_EQ((*normal)["max_failures"], 5);

  const std::string start = "起始时间要写成 HH:MM，例如 08:30";
  const std::string weekdays = "星期几要写成 0（星期一）到 6（星期日）的列表，且不能是空的";
  struct Case {
    Json body;
    std::string message;
  };
  // A slot exactly at midnight already counts as past the day: 23:59 is minute 1439, and one more
  // minute gives 1440, which is refused. An absent weekdays key means every day, but an explicit
  // null or an empty list is an error.
  const Case cases[] = {
      {Json{{"schedule", "08:00"}}, "时间规则要写成对象"},
      {Json::object(), "时间规则要写成对象"},
      {Rule({{"start", "8:30"}}), start},
      {Rule({{"start", "24:00"}}), start},
      {Rule({{"start", "08:60"}}), start},
      {Rule({{"start", "08-30"}}), start},
      {Rule({{"start", 830}}), start},
      {Rule({{"start", "23:59"}, {"times", 2}, {"interval_min", 1}}),
       "最后一次会超过午夜：减少次数、缩短间隔，或把起始时间提前"},
      {Rule({{"start", "08:00"}, {"times", 3}}), "每天执行多次时，要写间隔分钟"},
      {Rule({{"start", "08:00"}, {"times", 49}}), "每天次数要在 1 到 48 之间"},
      {Rule({{"start", "08:00"}, {"interval_min", 1441}}), "间隔分钟要在 0 到 1440 之间"},
      {Rule({{"start", "08:00"}, {"weekdays", Json::array()}}), weekdays},
      {Rule({{"start", "08:00"}, {"weekdays", {7}}}), weekdays},
      {Rule({{"start", "08:00"}, {"weekdays", {1.5}}}), weekdays},
      {Rule({{"start", "08:00"}, {"weekdays", nullptr}}), weekdays},
      {Json{{"schedule", {{"start", "08:00"}}}, {"max_failures", 21}}, "连续失败几次后暂停要在 1 到 20 之间"},
  };
  for (const Case& c : cases) {
    auto result = NormalizeSchedule(c.body);
    // ASSERT leaves the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(result) << c.body.dump();
    EXPECT_EQ(result.error().message(), c.message) << c.body.dump();
    EXPECT_EQ(StatusOf(result.error()), 400);
  }
}

TEST(SignatureTest, KnownDigestsOfTheCanonicalForm) {
  // Digests computed outside this code from the canonical bytes shown.
  Json first{{"name", "x"}, {"timeout_min", 30}, {"allow", {"com.b", "com.a", 7}}, {"allow_all", false},
             {"goal", "打开 <app> & 签到"}, {"serial", "SER1"}, {"provider", "openai"}, {"model", "gpt-5"},
             {"thinking", nullptr}};
  // What is left of the first definition for hashing: name and timeout_min are gone, and allow is
  // sorted with the number 7 dropped. In the text below, <, > and & appear as escapes while the
  // Chinese characters stay as they are.
  Json shape{{"allow", {"com.a", "com.b"}}, {"allow_all", false}, {"goal", "打开 <app> & 签到"},
             {"model", "gpt-5"}, {"provider", "openai"}, {"serial", "SER1"}, {"thinking", nullptr}};
  EXPECT_EQ(CanonicalJson(shape),
            R"({"allow":["com.a","com.b"],"allow_all":false,"goal":"打开 \u003capp\u003e \u0026 签到",)"
            R"("model":"gpt-5","provider":"openai","serial":"SER1","thinking":null})");
  EXPECT_EQ(Signature(first), "0f65545267c86c30");

  // Line separators, control characters, quotes and backslashes are where JSON writers differ in
  // the escape they choose, and one different byte gives another digest. The absent allow list
  // goes with allow_all being true.
  Json second{{"allow_all", true}, {"goal", "a\u2028b\u2029\tc\u0001\"q\"\\\n\b\f"}, {"serial", "x:5555"},
              {"provider", "p"}, {"model", "m"}, {"thinking", "high"}};
  EXPECT_EQ(Signature(second), "ea375fe29e361219");

  // Name, limit and the order of the apps do not make a new definition.
  Json renamed = first;
  renamed["name"] = "y";
  renamed["timeout_min"] = 90;
  renamed["allow"] = {"com.a", 7, "com.b"};
  EXPECT_EQ(Signature(renamed), Signature(first));
  Json other = first;
  other["thinking"] = "low";
  EXPECT_NE(Signature(other), Signature(first));
}

TEST(ScheduleSummaryTest, Lines) {
  struct Case {
    Json rule;
    std::string summary;
  };
  // The summary is lenient where normalizing is strict: 2.9 times reads as 2, and the weekdays 9
  // and "x" are skipped while 6 and 5 keep their written order. A start that is not text leaves
  // the time blank, and only a rule that is not an object gives the error line.
  const Case cases[] = {
      {Json{{"start", "07:00"}, {"times", 1}, {"weekdays", {0, 2, 4}}}, "每周一三五 07:00"},
      {Json{{"start", "08:30"}, {"times", 3}, {"interval_min", 60}}, "每天 08:30 起，共 3 次，间隔 60 分钟"},
      {Json{{"start", "08:30"}, {"times", 2.9}, {"interval_min", 30}, {"weekdays", {6, 9, "x", 5}}},
       "每周日六 08:30 起，共 2 次，间隔 30 分钟"},
      {Json{{"start", 5}}, "每天 "},
      {Json::array(), "时间规则读不出来"},
  };
  for (const Case& c : cases) EXPECT_EQ(scheduleSummary(c.rule), c.summary) << c.rule.dump();
}

TEST(ParseRuleTest, ReadsStoredRulesLeniently) {
  // 07:05 is 7 * 60 + 5 = 425 minutes after midnight. A times that is no number falls back to 1,
  // and weekdays that are no list mean every day.
  auto rule = parseRule(Json{{"start", "07:05"}, {"times", "x"}, {"weekdays", "all"}});
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->start, 425);
  EXPECT_EQ(rule->times, 1);
  EXPECT_EQ(rule->weekdays, (std::array<bool, 7>{true, true, true, true, true, true, true}));
  // Leniency ends where the rule could not run: no runs a day, several runs without an interval, a
  // negative interval, a last slot at midnight (1380 + 60 = 1440), or a list that names no day.
  for (const Json& bad : {Json{{"start", "08:00"}, {"times", 0}}, Json{{"start", "08:00"}, {"times", 2}},
                          Json{{"start", "08:00"}, {"interval_min", -5}},
                          Json{{"start", "23:00"}, {"times", 2}, {"interval_min", 60}},
                          Json{{"start", "08:00"}, {"weekdays", Json::array()}}}) {
    auto parsed = parseRule(bad);
    ASSERT_FALSE(parsed) << bad.dump();
    EXPECT_EQ(parsed.error().message(), "时间规则读不出来");
  }
  // A bad start and a rule that is no object keep their specific messages; the other failures
  // share the general one.
  EXPECT_EQ(parseRule(Json{{"start", "8:00"}}).error().message(), "起始时间要写成 HH:MM，例如 08:30");
  EXPECT_EQ(parseRule(nullptr).error().message(), "时间规则要写成对象");
}

TEST(UnixTimeTest, NumbersOnly) {
  EXPECT_EQ(base::UnixSeconds(unixTime(1'700'000'000)), 1'700'000'000.0);
  EXPECT_EQ(unixTime(1.5).time_since_epoch(), std::chrono::milliseconds(1500));
  // Digits in a string are not converted; the result is the zero time.
  EXPECT_EQ(unixTime("1700000000"), base::TimePoint{});
}

// What the probe prints: the due slots and the next slot after `after`.
struct Probe {
  bool readable = false;  // false: the rule does not read
  // Kept in the order printed, so that a test can check the order itself.
  std::vector<int64_t> due;
  // Stays empty both for "next none" and for a rule that does not read; readable tells the two
  // apart.
  std::optional<int64_t> next;

  // Lets two rules be compared by their whole result. Two unreadable rules compare equal.
  bool operator==(const Probe&) const = default;
};

// Slots, computed in a child process with its own time zone.
Probe RunProbe(const char* tz, const Json& rule, int64_t after, int64_t up_to) {
  // TZ is changed in a copy of the environment that goes only to the child, so this process and
  // its other tests keep their own zone.
  auto env = base::CurrentEnvironment();
  base::SetEnv(env, "TZ", tz);
  base::Command cmd{.argv = {TARVIO_BUILD_DIR "/server/internal/tasks/slots_probe", rule.dump(),
                             std::to_string(after), std::to_string(up_to)},
                    .env = env};
  // A limit, so a day loop that never ends fails the test instead of hanging it.
  auto ran = base::RunProcess(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)), cmd);
  Probe probe;
  // Exit code 1 is a legitimate answer, meaning the rule does not read. A signal, another exit
  // code or a failure to run the probe at all fails the test.
  EXPECT_TRUE(ran && (ran->status.Success() || (ran->status.signal == 0 && ran->status.code == 1)))
      << (ran ? ran->err : ran.error().message());
  if (!ran || !ran->status.Success()) return probe;
  probe.readable = true;
  // A bare number is a due slot and "next N" the following one; 5 is the length of "next ".
  for (auto line : base::SplitLines(ran->out)) {
    if (line.empty() || line == "next none") continue;
    if (line.starts_with("next ")) {
      probe.next = std::stoll(std::string(line.substr(5)));
    } else {
      probe.due.push_back(std::stoll(std::string(line)));
    }
  }
  return probe;
}

// For rules that must be readable. The check keeps an empty list from passing when the probe
// refused the rule.
std::vector<int64_t> Slots(const char* tz, const Json& rule, int64_t after, int64_t up_to) {
  Probe probe = RunProbe(tz, rule, after, up_to);
  EXPECT_TRUE(probe.readable) << rule.dump();
  return probe.due;
}

// The zone's rules are spelled out in POSIX form, so the tests do not depend on a zone database:
// UTC+1, with summer time from the last Sunday in March to the last Sunday in October.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(DueSlotsTest, BoundsAndMidnightInUtc) {
  // 2026-01-05 is a Monday; 1767571200 is its midnight UTC.
  constexpr int64_t kMonday = 1'767'571'200;
  Json twice{{"start", "00:30"}, {"times", 2}, {"interval_min", 1380}};  // 00:30 and 23:30
  // The window runs from 23:00 on Monday to 01:00 on Tuesday, so it takes one slot from each day:
  // Monday's 23:30 and Tuesday's 00:30.
  EXPECT_EQ(Slots("UTC0", twice, kMonday + 23 * 3600, kMonday + 25 * 3600),
            (std::vector<int64_t>{kMonday + 23 * 3600 + 1800, kMonday + 24 * 3600 + 1800}));
  Json daily{{"start", "08:00"}};
  int64_t eight = kMonday + 8 * 3600;
  // The lower bound is exclusive and the upper one inclusive: the slot exactly at `after` is left
  // out and the one exactly at up_to is returned. An empty or reversed window yields nothing.
  EXPECT_EQ(Slots("UTC0", daily, eight, eight + 86400), (std::vector<int64_t>{eight + 86400}));
  EXPECT_TRUE(Slots("UTC0", daily, eight, eight).empty());
  EXPECT_TRUE(Slots("UTC0", daily, eight + 10, eight).empty());
  Json weekends{{"start", "08:00"}, {"weekdays", {5, 6}}};
  EXPECT_EQ(Slots("UTC0", weekends, kMonday, kMonday + 7 * 86400),
            (std::vector<int64_t>{eight + 5 * 86400, eight + 6 * 86400}));
}

TEST(DueSlotsTest, EachDaysSlotOnceAtItsWallTimeOverClockChanges) {
  Json daily{{"start", "08:00"}};
  // Spring: 2026-03-29 02:00 CET becomes 03:00 CEST. Window: local midnights
  // of 28 March and 31 March.
  int64_t march28 = 1'774'652'400;  // 2026-03-27T23:00:00Z
  int64_t march31 = 1'774'908'000;  // 2026-03-30T22:00:00Z
  // The first two slots are 82,800 s apart, which is 23 hours; stepping by 86,400 s would put the
  // 29th at 09:00.
  EXPECT_EQ(Slots(kBerlin, daily, march28, march31),
            (std::vector<int64_t>{1'774'681'200,    // 28th 08:00 CET  = 07:00Z
                                  1'774'764'000,    // 29th 08:00 CEST = 06:00Z
                                  1'774'850'400}));  // 30th 08:00 CEST = 06:00Z
  // Autumn: 2026-10-25 03:00 CEST becomes 02:00 CET.
  int64_t october24 = 1'792'792'800;  // 2026-10-23T22:00:00Z
  int64_t october27 = 1'793'055'600;  // 2026-10-26T23:00:00Z
  // Here the first gap is 90,000 s, or 25 hours, for the same wall time.
  EXPECT_EQ(Slots(kBerlin, daily, october24, october27),
            (std::vector<int64_t>{1'792'821'600,    // 24th 08:00 CEST = 06:00Z
                                  1'792'911'600,    // 25th 08:00 CET  = 07:00Z
                                  1'792'998'000}));  // 26th 08:00 CET  = 07:00Z
}

TEST(DueSlotsTest, SpringForwardDayKeepsSlotsInOrderOnce) {
  // 2027-03-28: 02:00 CET becomes 03:00 CEST, so the day has 23 hours.
  constexpr int64_t kMidnight = 1'806'188'400;   // 00:00 CET
  // Only 7,200 s after midnight although the clock reads three, because the hour from 02:00 does
  // not exist.
  constexpr int64_t kThree = 1'806'195'600;      // 03:00 CEST
  constexpr int64_t kNextMidnight = 1'806'271'200;
  struct Case {
    Json rule;
    size_t slots;
    int64_t next_after_three;
  };
  // In the first rule the slot moved to 03:30 comes later than the rule's second one at 03:07, so
  // the slots must be sorted to find the next one. In the second, two of the 24 slots fall on the
  // same instant, leaving 23.
  const Case cases[] = {
      // 02:30 does not exist; the C library makes it 03:30, after 03:07.
      {Json{{"start", "02:30"}, {"times", 10}, {"interval_min", 37}}, 10, kThree + 7 * 60},
      // 02:00 becomes 03:00, which is also the next slot of the rule.
      {Json{{"start", "00:00"}, {"times", 24}, {"interval_min", 60}}, 23, kThree + 3600},
  };
  for (const Case& c : cases) {
    // One second is taken off both ends: the slot at midnight itself must count, as the lower
    // bound is exclusive, and the next day's midnight must not.
    Probe day = RunProbe(kBerlin, c.rule, kMidnight - 1, kNextMidnight - 1);
    ASSERT_TRUE(day.readable) << c.rule.dump();
    EXPECT_EQ(day.due.size(), c.slots) << c.rule.dump();
    // With greater_equal, adjacent_find stops at the first neighbour that is not strictly later,
    // so reaching the end proves both order and uniqueness.
    EXPECT_TRUE(std::adjacent_find(day.due.begin(), day.due.end(), std::greater_equal<>()) == day.due.end())
        << "slots out of order or repeated: " << ::testing::PrintToString(day.due);
    EXPECT_EQ(RunProbe(kBerlin, c.rule, kThree, kThree + 1).next, c.next_after_three) << c.rule.dump();
  }
}

TEST(DueSlotsTest, HandEditedHugeNumbersMeanTheLargestAccepted) {
  constexpr int64_t kMonday = 1'767'571'200;  // 2026-01-05 00:00 UTC
  // As a stored rule's text reads.
  const Json huge_interval = Json::parse("9223372036854775807");
  // A double far outside the range of any 64-bit integer, so it has to be limited before it is
  // converted.
  const Json far_interval = Json::parse("6.3e70");
  struct Case {
    Json rule;
    // The same rule with the number replaced by the nearest accepted limit; both must behave
    // alike.
    Json clamped;
  };
  // The values cover the largest signed and unsigned 64-bit integers and doubles beyond both on
  // either side. Large intervals mean 1440, negative ones 0, and a huge times means 48.
  const Case cases[] = {
      {Json{{"start", "00:00"}, {"times", 3}, {"interval_min", huge_interval}},
       Json{{"start", "00:00"}, {"times", 3}, {"interval_min", 1440}}},
      {Json{{"start", "08:00"}, {"times", 2}, {"interval_min", huge_interval}},
       Json{{"start", "08:00"}, {"times", 2}, {"interval_min", 1440}}},
      {Json{{"start", "08:00"}, {"times", 1}, {"interval_min", huge_interval}},
       Json{{"start", "08:00"}, {"times", 1}, {"interval_min", 1440}}},
      {Json{{"start", "08:00"}, {"times", 2}, {"interval_min", far_interval}},
       Json{{"start", "08:00"}, {"times", 2}, {"interval_min", 1440}}},
      {Json{{"start", "08:00"}, {"times", 2}, {"interval_min", Json::parse("18446744073709551615")}},
       Json{{"start", "08:00"}, {"times", 2}, {"interval_min", 1440}}},
      {Json{{"start", "08:00"}, {"times", 2}, {"interval_min", -6.3e70}},
       Json{{"start", "08:00"}, {"times", 2}, {"interval_min", 0}}},
      {Json{{"start", "08:00"}, {"times", far_interval}, {"interval_min", 10}},
       Json{{"start", "08:00"}, {"times", 48}, {"interval_min", 10}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scheduleSummary(c.rule), scheduleSummary(c.clamped)) << c.rule.dump();
    EXPECT_EQ(parseRule(c.rule).has_value(), parseRule(c.clamped).has_value()) << c.rule.dump();
  }
  // The slots: in-process above for the sanitizers, in the probe for what runs.
  for (const Case& c : std::span(cases).first(4)) {
    EXPECT_EQ(RunProbe("UTC0", c.rule, kMonday, kMonday + 86400), RunProbe("UTC0", c.clamped, kMonday, kMonday + 86400))
        << c.rule.dump();
  }
  // The comparisons above would also hold if both sides were wrong in the same way, so one line is
  // checked against fixed text.
  EXPECT_EQ(scheduleSummary(cases[1].rule), "每天 08:00 起，共 2 次，间隔 1440 分钟");
}

}  // namespace
}  // namespace tarvio::tasks

namespace tarvio::tasks {
namespace {

TEST(TaskErrorTest, OnlyTheUnwrappedTaskErrorKeepsItsStatus) {
  EXPECT_EQ(StatusOf(NewError(404, "没有这个 Task")), 404);
  EXPECT_EQ(StatusOf(NewError(409, "x")), 409);
  // Wrapping turns a 404 into a 500, so code that wants the status to reach the client must pass
  // the error on unwrapped. The kind alone is not enough either, as the next check shows.
  EXPECT_EQ(StatusOf(base::Error::Wrap(NewError(404, "没有这个 Task"), "读取：没有这个 Task")), 500);
  EXPECT_EQ(StatusOf(base::Error(base::ErrorKind::kInvalidInput, "cannot update field \"x\"")), 500);
}

}  // namespace
}  // namespace tarvio::tasks
