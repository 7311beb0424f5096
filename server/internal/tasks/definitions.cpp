/*
 * Checks task and schedule JSON, brings it into one stored form and works out when a rule is due.
 * NormalizeTask and NormalizeSchedule fill in defaults and return the first problem found as an
 * error with a message for the user. Stored rules are read again by parseRule, whose minutes since
 * midnight slotsOn turns into points in time for NextSlot and dueSlots. scheduleSummary only
 * describes a rule, so it tolerates values that parseRule rejects. Signature hashes a canonical
 * text of a task, so key order does not affect it.
 */
#include "server/internal/tasks/definitions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/tasks/local_time.h"

namespace tarvio::tasks {
using base::Json;
using base::Result;

namespace {

constexpr int kMinutesPerDay = 1440;
constexpr int kMaxTimesPerDay = 48;

const char kAllowAllMessage[] = "允许操作所有应用要写成 true 或 false";
const char kAllowMessage[] =
    "至少要授权一个应用，写成包名列表（例如 com.xingin.xhs），或者选“允许操作所有应用”";
const char kRuleObjectMessage[] = "时间规则要写成对象";
const char kStartMessage[] = "起始时间要写成 HH:MM，例如 08:30";
const char kIntervalMessage[] = "每天执行多次时，要写间隔分钟";
const char kWeekdaysMessage[] = "星期几要写成 0（星期一）到 6（星期日）的列表，且不能是空的";
const char kMidnightMessage[] = "最后一次会超过午夜：减少次数、缩短间隔，或把起始时间提前";
const char kUnreadableRule[] = "时间规则读不出来";

std::unexpected<base::Error> Invalid(std::string message) { return std::unexpected(NewError(400, std::move(message))); }

// A JSON number without a fractional part: 30 and 30.0, not 30.5.
std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 9e15 a double still holds every whole number exactly, and the cast cannot leave the
    // int64_t range.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Returns nullptr for a missing key or a body that is not an object. A key set to null gives a
// pointer to that null, so callers can tell the two apart. The pointer refers into body and must
// not outlive it.
const Json* Field(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Needs at least two parts joined by dots: "com.xingin.xhs" passes, "com" does not. Only the first
// part has to begin with a letter.
bool IsPackageName(const std::string& text) {
  static const RE2 kPackage(R"(^[A-Za-z][A-Za-z0-9_]*(\.[A-Za-z0-9_]+)+$)");
  return RE2::FullMatch(text, kPackage);
}

// The set sorts the names and drops duplicates, so ["b.c", "a.b", "b.c"] becomes ["a.b", "b.c"].
// One bad entry rejects the whole list.
Result<Json> NormalizeAllow(const Json* allow) {
  if (allow == nullptr || !allow->is_array() || allow->empty()) return Invalid(kAllowMessage);
  std::set<std::string> names;
  for (const Json& entry : *allow) {
    if (!entry.is_string() || !IsPackageName(entry.get<std::string>())) return Invalid(kAllowMessage);
    names.insert(entry.get<std::string>());
  }
  return Json(std::vector<std::string>(names.begin(), names.end()));
}

// The start's two numbers, read as Go's strconv.Atoi would (a sign allowed).
std::optional<int> TwoDigits(std::string_view text) {
  int sign = 1;
  // The sign uses up one of the two characters, so "+8" gives 8 and "-0" gives 0. Negative results
  // are left for parseStart to reject.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // This cannot overflow, since parseStart passes two characters at a time.
    value = value * 10 + (c - '0');
  }
  return sign * value;
}

// Weekday entries of a list: whole numbers 0..6, else none at all.
std::optional<std::set<int64_t>> Weekdays(const Json& list) {
  // An empty list is refused here because a rule without days would never run.
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::set<int64_t> days;
  for (const Json& entry : list) {
    auto day = WholeNumber(entry);
    if (!day || *day < 0 || *day > 6) return std::nullopt;
    days.insert(*day);
  }
  return days;
}

// "times" and "interval_min" as the summary reads them: fractions cut,
// anything else 0, then held to the bounds the API accepts, since a
// hand-edited rule may hold any number.
int64_t CutNumber(const Json* v, int64_t low, int64_t high) {
  // A missing value counts as 0 and is then raised to the lower bound: "times" becomes 1,
  // "interval_min" stays 0.
  if (v == nullptr || !v->is_number()) return std::clamp<int64_t>(0, low, high);
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::clamp<int64_t>(0, low, high);
    // The clamp comes before the cast because casting a double outside the int64_t range is
    // undefined. 1e300 with an upper bound of 48 gives 48.
    return static_cast<int64_t>(std::clamp(std::trunc(d), static_cast<double>(low), static_cast<double>(high)));
  }
  // Compared as unsigned first: a value above INT64_MAX would turn negative in the cast and miss
  // the upper bound.
  if (v->is_number_unsigned()) return static_cast<int64_t>(std::min(v->get<uint64_t>(), static_cast<uint64_t>(high)));
  return std::clamp(v->get<int64_t>(), low, high);
}

// Writes a JSON string with a fixed choice of escapes. The text goes into Signature's hash, so
// another choice, even an equally valid one, would change the signature of tasks containing such
// characters.
void AppendEscaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto [rune, size] = base::DecodeRune(text.substr(i));
    std::string_view raw = text.substr(i, size);
    i += size;
    switch (rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case 0x2028: out += "\\u2028"; continue;
      case 0x2029: out += "\\u2029"; continue;
      default: break;
    }
    if (rune < 0x20) {
      out += "\\u00";
      out += kHex[rune >> 4];
      out += kHex[rune & 0xF];
    } else if (rune == base::kRuneError && size == 1) {
      // The size check keeps a real U+FFFD, which takes three bytes in UTF-8, out of this branch;
      // it is copied unchanged.
      out += "\\ufffd";  // an invalid byte
    } else {
      out += raw;
    }
  }
  out += '"';
}

void AppendNumber(std::string& out, const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    out += v.dump();
    return;
  }
  double d = v.get<double>();
  // Whole doubles are written without a fraction, so 30.0 and 30 give the same canonical text.
  // From 1e21 on the library's own notation is used.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e21) {
    out += fmt::format("{:.0f}", d);
  } else {
    out += v.dump();
  }
}

// Writes a value without spaces and with object keys in byte order at every depth: {"b": 1, "a":
// [2]} becomes {"a":[2],"b":1}.
void AppendCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      AppendEscaped(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        AppendCanonical(out, v[i]);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [key, value] : v.items()) keys.push_back(key);
      // Sorted here so that the result does not depend on the order in which the JSON object keeps
      // its keys.
      std::sort(keys.begin(), keys.end());
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        AppendEscaped(out, keys[i]);
        out += ':';
        AppendCanonical(out, v.at(keys[i]));
      }
      out += '}';
      return;
    }
    default:
      AppendNumber(out, v);
  }
}

}  // namespace

base::Error NewError(int status, std::string message) {
  // Any status other than 404 and 409 becomes kInvalidInput, which StatusOf reports as 400. A new
  // status needs a case in both functions.
  base::ErrorKind kind = status == 404   ? base::ErrorKind::kNotFound
                         : status == 409 ? base::ErrorKind::kConflict
                                         : base::ErrorKind::kInvalidInput;
  return base::Error(kind, std::move(message), std::string(kTaskErrorCode));
}

int StatusOf(const base::Error& error) {
  // Only the task error itself carries its status; wrapped, it is a failure.
  if (error.code() != kTaskErrorCode) return 500;
  switch (error.kind()) {
    case base::ErrorKind::kInvalidInput: return 400;
    case base::ErrorKind::kNotFound: return 404;
    case base::ErrorKind::kConflict: return 409;
    default: return 500;
  }
}

std::string TextMember(const Json& object, std::string_view key) {
  const Json& value = base::Member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A missing key, a value that is not a string and plain white space all give the "empty" message.
// The limit counts characters after trimming, so 60 Chinese characters fit a limit of 60 although
// they take 180 bytes.
Result<std::string> taskText(const Json& body, const char* key, std::string_view label, size_t limit) {
  const Json* v = Field(body, key);
  std::string_view trimmed = v && v->is_string() ? base::TrimSpace(v->get_ref<const std::string&>()) : "";
  if (trimmed.empty()) return Invalid(fmt::format("{}不能是空的", label));
  if (base::RuneCount(trimmed) > limit) return Invalid(fmt::format("{}最多 {} 个字", label, limit));
  return std::string(trimmed);
}

Result<int64_t> taskCount(const Json& body, const char* key, std::string_view label, int64_t fallback,
                          int64_t minimum, int64_t maximum) {
  const Json* v = Field(body, key);
  // The fallback is only for a missing key. An explicit null is not a whole number and gives the
  // range error. Both bounds are inclusive.
  if (v == nullptr) return fallback;
  auto n = WholeNumber(*v);
  if (!n || *n < minimum || *n > maximum) {
    return Invalid(fmt::format("{}要在 {} 到 {} 之间", label, minimum, maximum));
  }
  return *n;
}

// Builds a new object from known keys, so anything else in the body is dropped. The app
// permissions are checked before the texts, so their error is the one reported when both are
// wrong.
Result<Json> NormalizeTask(const Json& body) {
  const Json* allow_all = Field(body, "allow_all");
  if (allow_all != nullptr && !allow_all->is_boolean()) return Invalid(kAllowAllMessage);
  bool all = allow_all != nullptr && allow_all->get<bool>();
  Json allow = Json::array();
  // With allow_all true the "allow" list is not even looked at, and an empty list is stored.
  if (!all) {
    auto names = NormalizeAllow(Field(body, "allow"));
    if (!names) return std::unexpected(names.error());
    allow = std::move(*names);
  }
  Json task = Json::object();
  struct TextField {
    const char* key;
    const char* label;
    size_t limit;
  };
  for (const TextField& f : {TextField{"name", "名称", 60}, TextField{"goal", "任务目标", 4000},
                             TextField{"serial", "设备", 200}, TextField{"provider", "模型", 200},
                             TextField{"model", "模型", 200}}) {
    auto text = taskText(body, f.key, f.label, f.limit);
    if (!text) return std::unexpected(text.error());
    task[f.key] = std::move(*text);
  }
  auto timeout = taskCount(body, "timeout_min", "单次最长运行分钟数", 30, 1, 240);
  if (!timeout) return std::unexpected(timeout.error());
  const Json* thinking = Field(body, "thinking");
  std::string_view level =
      thinking && thinking->is_string() ? base::TrimSpace(thinking->get_ref<const std::string&>()) : "";
  // A missing or blank value, or one that is not a string, is stored as null and is not an error.
  task["thinking"] = level.empty() ? Json(nullptr) : Json(std::string(level));
  task["allow"] = std::move(allow);
  task["allow_all"] = all;
  task["timeout_min"] = *timeout;
  return task;
}

Result<Json> NormalizeSchedule(const Json& body) {
  const Json* rule = Field(body, "schedule");
  if (rule == nullptr || !rule->is_object()) return Invalid(kRuleObjectMessage);
  const Json* start_value = Field(*rule, "start");
  Start start = parseStart(start_value ? *start_value : Json(nullptr));
  if (!start.ok) return Invalid(kStartMessage);
  auto times = taskCount(*rule, "times", "每天次数", 1, 1, kMaxTimesPerDay);
  if (!times) return std::unexpected(times.error());
  auto interval = taskCount(*rule, "interval_min", "间隔分钟", 0, 0, kMinutesPerDay);
  if (!interval) return std::unexpected(interval.error());
  if (*times >= 2 && *interval == 0) return Invalid(kIntervalMessage);
  // Leaving "weekdays" out means every day, while an empty list is an error.
  std::set<int64_t> days{0, 1, 2, 3, 4, 5, 6};
  if (const Json* weekdays = Field(*rule, "weekdays")) {
    auto listed = Weekdays(*weekdays);
    if (!listed) return Invalid(kWeekdaysMessage);
    days = std::move(*listed);
  }
  // The last run must start before midnight. From 23:00, two runs 60 minutes apart give 1380 + 60
  // = 1440 and are refused; 59 minutes give 1439 and pass. The bounds checked above keep the
  // product small.
  if (start.hour * 60 + start.minute + *interval * (*times - 1) >= kMinutesPerDay) return Invalid(kMidnightMessage);
  // This limit is read from the body itself, beside "schedule" and not inside it.
  auto max_failures = taskCount(body, "max_failures", "连续失败几次后暂停", 3, 1, 20);
  if (!max_failures) return std::unexpected(max_failures.error());
  // The start keeps its text form, since parseRule reads it again later. For a single run the
  // interval has no effect and is stored as 0.
  return Json{{"schedule",
               {{"start", *start_value},
                {"times", *times},
                {"interval_min", *times == 1 ? 0 : *interval},
                {"weekdays", std::vector<int64_t>(days.begin(), days.end())}}},
              {"max_failures", *max_failures}};
}

std::string CanonicalJson(const Json& value) {
  std::string out;
  AppendCanonical(out, value);
  return out;
}

// Covers the goal, device, model choice, thinking level and permissions. The name and the timeout
// are left out, so changing them keeps the signature.
std::string Signature(const Json& definition) {
  std::vector<std::string> allow;
  const Json* listed = Field(definition, "allow");
  if (listed && listed->is_array()) {
    for (const Json& entry : *listed) {
      if (entry.is_string()) allow.push_back(entry.get<std::string>());
    }
  }
  // Sorted so that the same apps in another order give the same signature.
  std::sort(allow.begin(), allow.end());
  const Json* all = Field(definition, "allow_all");
  Json shape{{"allow", allow}, {"allow_all", all && all->is_boolean() && all->get<bool>()}};
  for (const char* key : {"goal", "serial", "provider", "model", "thinking"}) {
    const Json* v = Field(definition, key);
    // A missing key is hashed as null, so leaving it out and setting it to null are the same.
    shape[key] = v ? *v : Json(nullptr);
  }
  // The first 16 hex digits are 64 bits of the hash.
  return base::Sha256Hex(CanonicalJson(shape)).substr(0, 16);
}

// A start of "08:30" with 3 runs, 60 minutes apart, on days [0, 2] gives "每周一三 08:30 起，共 3 次，间隔 60
// 分钟". A single run shows only the days and the start.
std::string scheduleSummary(const Json& rule) {
  if (!rule.is_object()) return kUnreadableRule;
  const Json* start_value = Field(rule, "start");
  std::string start = start_value && start_value->is_string() ? start_value->get<std::string>() : "";
  int64_t times = CutNumber(Field(rule, "times"), 1, kMaxTimesPerDay);
  int64_t interval = CutNumber(Field(rule, "interval_min"), 0, kMinutesPerDay);
  std::vector<int64_t> days;
  const Json* weekdays = Field(rule, "weekdays");
  if (weekdays && weekdays->is_array()) {
    for (const Json& entry : *weekdays) {
      if (auto day = WholeNumber(entry)) days.push_back(*day);
    }
  } else {
    days = {0, 1, 2, 3, 4, 5, 6};
  }
  static const char* const kDayNames[] = {"一", "二", "三", "四", "五", "六", "日"};
  std::string label = "每天";
  // NormalizeSchedule stores each day once, so seven entries mean the whole week.
  if (days.size() != 7) {
    label = "每周";
    for (int64_t day : days) {
      if (day >= 0 && day <= 6) label += kDayNames[day];
    }
  }
  if (times <= 1) return fmt::format("{} {}", label, start);
  return fmt::format("{} {} 起，共 {} 次，间隔 {} 分钟", label, start, times, interval);
}

// Takes exactly five bytes, so "08:30" passes and "8:30" does not. Callers must check ok before
// using the numbers.
Start parseStart(const Json& value) {
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 5 || text[2] != ':') return {};
  auto hour = TwoDigits(std::string_view(text).substr(0, 2));
  auto minute = TwoDigits(std::string_view(text).substr(3, 2));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return {};
  return {.hour = *hour, .minute = *minute, .ok = true};
}

Result<Rule> parseRule(const Json& rule) {
  if (!rule.is_object()) return Invalid(kRuleObjectMessage);
  const Json* start_value = Field(rule, "start");
  Start start = parseStart(start_value ? *start_value : Json(nullptr));
  if (!start.ok) return Invalid(kStartMessage);
  const Json* times_value = Field(rule, "times");
  const Json* interval_value = Field(rule, "interval_min");
  // A missing value or one that is not a whole number falls back to a single run, and the interval
  // to 0. Whole numbers out of range are not replaced but refused below, apart from an interval
  // that is too large.
  int64_t times = times_value ? WholeNumber(*times_value).value_or(1) : 1;
  // Held to what the API accepts: a hand-edited huge interval then cannot
  // overflow the sum below, and means what the largest accepted one means.
  int64_t interval = std::min<int64_t>(interval_value ? WholeNumber(*interval_value).value_or(0) : 0, kMinutesPerDay);
  Rule parsed{.start = start.hour * 60 + start.minute};
  parsed.weekdays.fill(true);
  // A missing "weekdays", or one that is not a list, leaves every day on, as in scheduleSummary. A
  // list with one bad entry fails the whole rule.
  if (const Json* weekdays = Field(rule, "weekdays"); weekdays && weekdays->is_array()) {
    auto listed = Weekdays(*weekdays);
    if (!listed) return Invalid(kUnreadableRule);
    parsed.weekdays.fill(false);
    for (int64_t day : *listed) parsed.weekdays[day] = true;
  }
  // The range of times is tested first, so the product is only computed with at most 47 gaps of at
  // most 1440 minutes.
  if (times < 1 || times > kMaxTimesPerDay || interval < 0 || (times >= 2 && interval == 0) ||
      parsed.start + interval * (times - 1) >= kMinutesPerDay) {
    return Invalid(kUnreadableRule);
  }
  parsed.times = static_cast<int>(times);
  parsed.interval = static_cast<int>(interval);
  return parsed;
}

// Any moment of the day will do, since only its local date is used. A day the rule leaves out
// gives an empty list.
std::vector<base::TimePoint> slotsOn(const Rule& rule, base::TimePoint day) {
  LocalDate date = DateOf(day);
  std::vector<base::TimePoint> slots;
  if (!rule.weekdays[date.weekday]) return slots;
  for (int i = 0; i < rule.times; ++i) {
    // With a start of 08:30 (510) and an interval of 90, the third run is at 690, which is 11:30.
    int m = rule.start + rule.interval * i;
    slots.push_back(AtLocalTime(date, m / 60, m % 60));
  }
  // A wall time that the spring clock change skips lands an hour later, out
  // of order and perhaps on another slot of the day.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// Returns the first slot strictly later than "after". Dates are walked forward and each day's
// slots are sorted, so the first match is the earliest. The search covers kNextSlotDays dates,
// counting the one "after" falls on.
std::optional<base::TimePoint> NextSlot(const Rule& rule, base::TimePoint after) {
  LocalDate date = DateOf(after);
  for (int i = 0; i < kNextSlotDays; ++i, date = NextDay(date)) {
    // Noon stands for the date because clock changes happen at night: a midnight may be skipped
    // and land on another hour.
    for (base::TimePoint slot : slotsOn(rule, AtLocalTime(date, 12, 0))) {
      if (slot > after) return slot;
    }
  }
  return std::nullopt;
}

// The start is exclusive and the end inclusive, so a caller that passes the last up_to as the next
// "after" neither repeats nor misses a slot.
std::vector<base::TimePoint> dueSlots(const Rule& rule, base::TimePoint after, base::TimePoint up_to) {
  std::vector<base::TimePoint> due;
  if (up_to <= after) return due;
  LocalDate last = DateOf(up_to);
  for (LocalDate date = DateOf(after); date <= last; date = NextDay(date)) {
    for (base::TimePoint slot : slotsOn(rule, AtLocalTime(date, 12, 0))) {
      if (slot > after && slot <= up_to) due.push_back(slot);
    }
  }
  std::sort(due.begin(), due.end());
  return due;
}

// Reads seconds since the Unix epoch, keeping fractions as far as TimePoint can hold them. A value
// that is not a number, or not finite, gives the epoch itself and no error.
base::TimePoint unixTime(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return base::TimePoint(std::chrono::seconds(value.get<int64_t>()));
  }
  if (value.is_number_float()) {
    double seconds = value.get<double>();
    if (!std::isfinite(seconds)) return base::TimePoint{};
    return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
        std::chrono::duration<double>(seconds)));
  }
  return base::TimePoint{};
}

}  // namespace tarvio::tasks
