/*
 * Builds the text a task run sends to its agent and reads the outcome back from the agent's reply.
 * The two halves depend on each other: the message ends with the verdict lines the agent must
 * copy, and parseVerdict accepts that form with some tolerance for Markdown marks, spacing and
 * punctuation. Nothing is kept between calls except the two compiled patterns.
 */
#include "server/internal/tasks/task_message.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "server/internal/base/utf8.h"

namespace tarvio::tasks {
using base::Json;

namespace {

// The patterns below must keep accepting these lines, so change the wording in both places
// together.
constexpr const char* kVerdictLines =
    "  结果：成功｜一句话说明做了什么\n"
    "  结果：失败｜一句话说明为什么没做成";

constexpr const char* kTrialInstructions =
    "[试跑] 这是一次试跑，有人正在看着手机屏幕。\n"
    "- 需要批准的应用会先请用户批准。\n"
    "- 只有人才能处理的事（登录、验证码、锁屏密码），可以用 phone_request_human 工具交给人来做。\n"
    "- 如果要靠人帮忙才做得成，请在最后说清楚是哪一步：定时执行时没有人帮忙，那一步会失败。\n"
    "- 做完以后，最终回复的最后一行必须是下面两行之一，前面可以写你做了什么：\n";

constexpr const char* kUnattendedInstructions =
    "[定时任务] 这是一次无人值守的自动执行，没有人在看屏幕，也没有人能回答。\n"
    "- 不要向用户提问，也不要等待确认。\n"
    "- 遇到登录、验证码、锁屏密码或其他需要人处理的情况，不要反复尝试，直接按失败结束。\n"
    "- 只能操作允许的应用；某个应用被拒绝时，不要设法绕过。\n"
    "- 做完以后，最终回复的最后一行必须是下面两行之一，前面可以写你做了什么：\n";

// Lines examined from the end of the reply.
constexpr size_t kVerdictLinesExamined = 4;

// Anchored at both ends, with the note optional. After the verdict word only spaces or a bar may
// follow, so "结果：成功了一半" is no verdict.
const RE2& VerdictLine() {
  static const RE2 re(R"(^(?:结果|結果)\s*[:：]\s*(成功|失败)\s*(?:[｜|]\s*(.*?))?\s*$)");
  return re;
}

// For a verdict that follows a sentence on the same line. The sentence mark is required, so
// "我觉得结果：成功" does not match.
const RE2& SentenceVerdict() {
  static const RE2 re(R"([。！？!?；;]\s*[*_`]*\s*结果\s*[:：]\s*(成功|失败)\s*(?:[｜|]\s*(.*?))?\s*$)");
  return re;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

// The views point into text, which must outlive them. "\r\n" yields an empty piece between its two
// characters, which is dropped like any blank line.
std::vector<std::string_view> NonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view TriggerLabel(std::string_view trigger) {
  if (trigger == "schedule") return "任务";
  if (trigger == "manual") return "手动";
  if (trigger == "trial") return "试跑";
  return trigger;
}

}  // namespace

std::string buildTaskMessage(std::string_view goal, bool trial) {
  return fmt::format("{}\n\n{}{}", base::TrimSpace(goal), trial ? kTrialInstructions : kUnattendedInstructions,
                     kVerdictLines);
}

std::string taskTitle(const Json& definition, std::string_view trigger, base::TimePoint now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  // find is called only on an object. A missing name, or one that is not text, leaves the name
  // part of the title empty.
  auto name = definition.is_object() ? definition.find("name") : definition.end();
  std::string text = definition.is_object() && name != definition.end() && name->is_string()
                         ? name->get<std::string>()
                         : std::string();
  return fmt::format("{}：{} · {:02d}-{:02d} {:02d}:{:02d}", TriggerLabel(trigger), text, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

Verdict parseVerdict(std::string_view reply) {
  std::vector<std::string_view> lines = NonEmptyLines(base::TrimSpace(reply));
  size_t examined = std::min(lines.size(), kVerdictLinesExamined);
  for (size_t i = 0; i < examined; ++i) {
    // Counts back from the last line, so the latest verdict wins. Quote and emphasis marks go
    // first, because VerdictLine must match the whole line.
    std::string_view line = base::TrimSpace(TrimChars(lines[lines.size() - 1 - i], " *_`>"));
    re2::StringPiece input(line.data(), line.size());
    std::string word, captured;
    RE2::Arg word_arg(&word), note_arg(&captured);
    const RE2::Arg* args[] = {&word_arg, &note_arg};
    bool matched = RE2::FullMatchN(input, VerdictLine(), args, 2) ||
                   RE2::PartialMatchN(input, SentenceVerdict(), args, 2);
    if (!matched) continue;
    // The note can still start with a mark: in "结果：成功｜`已发送`" the trim above removed only the
    // closing back-quote, and this one removes the opening one.
    std::string explanation(TrimChars(base::TrimSpace(captured), "*_`"));
    return Verdict{.found = true, .success = word == "成功", .explanation = std::move(explanation)};
  }
  return Verdict{};
}

std::vector<std::string> stringSlice(const Json& value) {
  std::set<std::string> texts;
  if (value.is_array()) {
    for (const Json& entry : value) {
      if (entry.is_string()) texts.insert(entry.get<std::string>());
    }
  }
  return {texts.begin(), texts.end()};
}

std::optional<std::string> optionalString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tarvio::tasks
