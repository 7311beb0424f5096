#pragma once
// What a task run tells the agent and how its answer is read: the task
// message with its instructions, the conversation's title and the verdict
// line among the last lines of the agent's final reply. All pure, apart
// from the local time zone of the title.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/json.h"

namespace tarvio::tasks {

// The goal, an empty line, then the trial's or the unattended run's
// instructions, which end with the two verdict lines.
std::string buildTaskMessage(std::string_view goal, bool trial);

// "任务：每日签到 · 03-15 08:30" for a scheduled run at that local time.
std::string taskTitle(const base::Json& definition, std::string_view trigger, base::TimePoint now);

struct Verdict {
  bool found = false;
  bool success = false;
  std::string explanation;
};
// Looks for "结果：成功｜…" or "结果：失败｜…" among the last four non-empty
// lines, the last first.
Verdict parseVerdict(std::string_view reply);

// The text entries of a list, sorted, without repeats; empty for anything else.
std::vector<std::string> stringSlice(const base::Json& value);
// Trimmed text, or none when the value is not text or is blank.
std::optional<std::string> optionalString(const base::Json& value);

}  // namespace tarvio::tasks
