/*
 * Turns parsed YAML values into targets, points and condition sentences, and refuses bad input
 * with a message for the flow's author. Patterns are compiled here just to check them, in the same
 * wrapped form that the element search uses later. Points are checked at parse time too, but
 * become pixels only when a screen size is known. Conditions reuse the target parser for their
 * visible form, so both accept the same patterns.
 */
#include "server/internal/flows/target.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/text.h"

namespace tarvio::flows {

namespace {

using base::ErrorKind;

// The bare pattern first, for the author's own compiler message; then the
// form the search uses, which a pattern like \Qabc (quoting to the end) breaks.
base::Status CheckPattern(const std::string& pattern) {
  // For example, a\Q compiles alone, but once wrapped the quote swallows ")$" and the group stays
  // open. The message quotes the author's pattern in both cases.
  for (const std::string& form : {pattern, WholeMatchPattern(pattern)}) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(form, options);
    if (!re.ok()) {
      return base::Fail(ErrorKind::kInvalidInput,
                        fmt::format("{} 不是有效的正则表达式：{}", base::Quote(pattern), re.error()));
    }
  }
  return base::Ok();
}

// 2.0 counts as whole and 1.5 does not. Infinity passes, since truncation leaves it unchanged, and
// is saturated by WholeNumber; NaN fails because it is not equal to itself.
bool IsWholeNumber(const Value& v) {
  if (v.is_int()) return true;
  return v.is_real() && std::trunc(v.real()) == v.real();
}

int64_t WholeNumber(const Value& v) {
  return v.is_int() ? v.int_value() : yamlvalue::SaturatingInt(v.real());
}

// A missing key, a value that is not text and an empty text all give null. So {text: 5} counts as
// no text given, and ParseTarget refuses it for having none of the three forms.
const Value* TextKey(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  return v && v->is_text() && !v->text().empty() ? v : nullptr;
}

// Reads keys as text, so callers must first check that the map is keyed by strings.
bool OnlyKeys(const Value& map, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : map.map()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || k.text() == a;
    if (!ok) return false;
  }
  return true;
}

// Converting a double outside the int range is undefined behaviour, so the limits and NaN are
// handled before the cast.
int SaturateInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Expects digits already checked by ParsePoint's pattern. A number too large for a double comes
// back from strtod as infinity and is refused.
base::Result<double> ParseCoordinate(const std::string& digits) {
  errno = 0;
  double v = std::strtod(digits.c_str(), nullptr);
  if (std::isinf(v)) {
    return base::Fail(ErrorKind::kInvalidInput,
                      fmt::format("parsing {}: value out of range", base::Quote(digits)));
  }
  return v;
}

const std::string kConditionForms = "每条条件是 “app: 包名”、“visible: 文字或 {text/id}” 或 “page: 页面名”";

}  // namespace

// The group keeps alternatives inside the anchors: without it, a|b would become ^a|b$, which
// accepts texts that merely start with a or end with b.
std::string WholeMatchPattern(std::string_view pattern) {
  return "(?is)^(?:" + std::string(pattern) + ")$";
}

base::Result<Target> ParseTarget(const Value& value) {
  if (value.is_text()) {
    if (auto ok = CheckPattern(value.text()); !ok) return base::Fail(ok.error());
    return Target{.text = value.text()};
  }
  if (!value.is_string_keyed_map() || !OnlyKeys(value, {"text", "id", "point", "index", "optional"})) {
    return base::Fail(ErrorKind::kInvalidInput, "需要文字，或 text / id / point");
  }
  Target t;
  if (const Value* v = TextKey(value, "text")) t.text = v->text();
  if (const Value* v = TextKey(value, "id")) t.id = v->text();
  if (const Value* v = TextKey(value, "point")) t.point = v->text();
  // An index that is not a whole number is ignored and stays 0, and an optional that is not a
  // boolean stays false; neither is an error.
  if (const Value* v = value.Find("index"); v && IsWholeNumber(*v)) t.index = WholeNumber(*v);
  if (const Value* v = value.Find("optional"); v && v->is_bool()) t.optional = v->boolean();
  if (t.index < 0) return base::Fail(ErrorKind::kInvalidInput, "index 不能小于 0");
  // Each test adds 0 or 1, so the sum is the number of forms given.
  int given = !t.text.empty() + !t.id.empty() + !t.point.empty();
  if (given != 1) return base::Fail(ErrorKind::kInvalidInput, "text、id、point 要给且只给一个");
  if (!t.point.empty()) {
    // Parsed just to refuse a bad position early; the target keeps the text as written.
    if (auto p = ParsePoint(t.point); !p) return base::Fail(p.error());
  }
  if (!t.text.empty()) {
    if (auto ok = CheckPattern(t.text); !ok) return base::Fail(ok.error());
  }
  if (!t.id.empty()) {
    if (auto ok = CheckPattern(t.id); !ok) return base::Fail(ok.error());
  }
  return t;
}

base::Result<Point> ParsePoint(std::string_view text) {
  // Each coordinate has its own percent group, so mixed forms work. A plus sign, an exponent or a
  // dot without digits after it does not match.
  static const RE2 kPoint(R"(^\s*(-?\d+(?:\.\d+)?)\s*(%?)\s*,\s*(-?\d+(?:\.\d+)?)\s*(%?)\s*$)");
  std::string x, xp, y, yp;
  if (!RE2::FullMatch(text, kPoint, &x, &xp, &y, &yp)) {
    return base::Fail(ErrorKind::kInvalidInput,
                      fmt::format("位置 {} 应该写成 “62%,90%” 或 “540,1200”", base::Quote(text)));
  }
  auto px = ParseCoordinate(x);
  if (!px) return base::Fail(px.error());
  auto py = ParseCoordinate(y);
  if (!py) return base::Fail(py.error());
  return Point{*px, *py, !xp.empty(), !yp.empty()};
}

// 50% of a width of 1081 is 540.5, which rounds to 541. Results are not limited to the screen, so
// a plain -10 stays -10.
Point::Pixels Point::Resolve(int width, int height) const {
  double x = XPercent ? X * width / 100 : X;
  double y = YPercent ? Y * height / 100 : Y;
  return {SaturateInt(std::round(x)), SaturateInt(std::round(y))};
}

base::Result<std::string> ConditionText(const Value& value) {
  auto fail = [](std::string msg) { return base::Fail(ErrorKind::kInvalidInput, std::move(msg)); };
  if (!value.is_string_keyed_map()) return fail(kConditionForms);
  // Looked at before the single-key check below, because page is the one form that may have a
  // second key.
  if (const Value* page = value.Find("page")) {
    if (!page->is_text() || page->text().empty() || !OnlyKeys(value, {"page", "describe"})) {
      return fail("page 条件是 “page: 页面名”，可加一句 “describe: 页面上有什么”");
    }
    const Value* describe = value.Find("describe");
    if (describe && !describe->is_null() && !describe->is_text()) return fail("page describe 应该是文字");
    if (describe && describe->is_text() && !describe->text().empty()) {
      return "在“" + page->text() + "”页（" + describe->text() + "）";
    }
    return "在“" + page->text() + "”页";
  }
  if (value.map().size() != 1) return fail(kConditionForms);
  const auto& [key, v] = value.map().front();
  if (key.text() == "app") {
    if (!v.is_text() || v.text().empty()) return fail("app 需要一个应用包名");
    return "前台应用是 " + v.text();
  }
  if (key.text() == "visible") {
    if (v.is_string_keyed_map() && !OnlyKeys(v, {"text", "id"})) return fail("visible 只能用 text 或 id");
    auto target = ParseTarget(v);
    if (!target) return base::Fail(target.error());
    if (!target->text.empty()) return "界面上能看到文字“" + target->text + "”";
    if (!target->id.empty()) return "界面上能看到id " + target->id;
    // Reached by an empty text: ParseTarget returns a bare text without checking that it is
    // non-empty, while for a mapping it has already required text or id.
    return fail("visible 只能用 text 或 id");
  }
  return fail(fmt::format("不支持的条件 {}（支持：app、visible、page）", key.text()));
}

}  // namespace tarvio::flows
