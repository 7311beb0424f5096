#pragma once
// Task and schedule definitions as the HTTP API receives them: validation
// with the user's messages, the normal form, the definition signature that
// ties trial runs to one exact definition, and the slot arithmetic of a
// schedule rule. All pure, apart from the local time zone.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::tasks {

// The task package's errors: a Chinese message and the HTTP status it is
// answered with (400, 404 or 409), carried as the error's kind, marked with
// this code.
inline constexpr std::string_view kTaskErrorCode = "task_error";
base::Error NewError(int status, std::string message);
// The HTTP status of a task error that is not wrapped; 500 for anything else.
int StatusOf(const base::Error& error);

// The nine keys of a task in normal form, or a 400 error.
base::Result<base::Json> NormalizeTask(const base::Json& body);
// {"schedule": {"start", "times", "interval_min", "weekdays"}, "max_failures"}.
base::Result<base::Json> NormalizeSchedule(const base::Json& body);
// 16 hex digits over goal, phone, model, thinking and app permission; name
// and timeout_min do not count. Stored with trial runs: never change it.
std::string Signature(const base::Json& definition);
// The compact, key-sorted, HTML-safe JSON form the signature hashes.
std::string CanonicalJson(const base::Json& value);
// One line such as "每天 08:30" or "每周一三五 07:00".
std::string scheduleSummary(const base::Json& rule);

struct Start {
  int hour = 0;
  int minute = 0;
  bool ok = false;
};
Start parseStart(const base::Json& value);

struct Rule {
  int start = 0;  // minutes after local midnight
  int times = 1;
  int interval = 0;                  // minutes between slots of one day
  std::array<bool, 7> weekdays{};    // Monday 0 .. Sunday 6
};
// A stored rule re-read leniently; "时间规则读不出来" when it cannot run.
base::Result<Rule> parseRule(const base::Json& rule);

// The slots of the local day that holds `day`, ascending.
std::vector<base::TimePoint> slotsOn(const Rule& rule, base::TimePoint day);
// The first slot later than `after`, looking this many local days ahead.
inline constexpr int kNextSlotDays = 8;
std::optional<base::TimePoint> NextSlot(const Rule& rule, base::TimePoint after);
// The slots s with after < s <= up_to, ascending.
std::vector<base::TimePoint> dueSlots(const Rule& rule, base::TimePoint after, base::TimePoint up_to);
// Seconds since the epoch; anything but a number is the zero time.
base::TimePoint unixTime(const base::Json& value);

// The text of an object's member; empty when absent or not text.
std::string TextMember(const base::Json& object, std::string_view key);

// Field helpers shared with the task service.
base::Result<std::string> taskText(const base::Json& body, const char* key, std::string_view label, size_t limit);
base::Result<int64_t> taskCount(const base::Json& body, const char* key, std::string_view label, int64_t fallback,
                                int64_t minimum, int64_t maximum);

}  // namespace tarvio::tasks
