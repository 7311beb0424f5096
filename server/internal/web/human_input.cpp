/*
 * Turns JSON input events into a refusal text or a short JSON description. The refusal and the
 * general description pick a branch by the lower-cased type, and key events then go through
 * KeyCode to a table of their own. Touches are judged apart, from a down and up pair. Missing
 * members or ones of the wrong type are tolerated: they read as 0, as printed text or as no value.
 * No state is kept between calls.
 */
#include "server/internal/web/human_input.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "server/internal/base/utf8.h"

namespace tarvio::web {
namespace {

using base::Json;

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// and bytes of UTF-8 text can be negative as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// JSON numbers count as numbers; everything else as 0.
double Number(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_number() ? it->get<double>() : 0;
}

// The key code when it is a whole number.
std::optional<int64_t> KeyCode(const Json& event) {
  auto it = event.find("keycode");
  if (it == event.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // 26.0 passes as 26 and 3.5 does not. The bound keeps the cast within int64_t.
  if (std::floor(v) != v || std::abs(v) > 1e15) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::string Field(const Json& event, const char* key) {
  auto it = event.find(key);
  return it == event.end() ? eventText(Json()) : eventText(*it);
}

bool IsDown(const Json& event) { return Lower(Field(event, "action")) == "down"; }

// 3 and 187 stand in both tables: refused for a background screen, described as home and recents
// by describeHumanInput. 4 is only in kKeyNames, so that key is not refused.
const std::map<int64_t, const char*> kPhoneWideKeys = {
    {3, "主页键"}, {187, "最近任务键"}, {26, "电源键"}, {223, "休眠键"}, {224, "唤醒键"}};
const std::map<int64_t, const char*> kKeyNames = {{3, "home"},  {4, "back"},    {61, "tab"},
                                                  {66, "enter"}, {67, "delete"}, {187, "recents"}};

}  // namespace

std::string eventText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    double v = value.get<double>();
    // Whole floats below 1e21 print without point or exponent, so 26.0 gives "26".
    if (std::floor(v) == v && std::abs(v) < 1e21) return fmt::format("{:.0f}", v);
    return fmt::format("{}", v);
  }
  if (value.is_null()) return "<nil>";
  return value.dump();
}

std::string phoneWideBackgroundInputReason(const Json& event) {
  std::string type = Lower(Field(event, "type"));
  // The action is not looked at, so the up of such a key is refused along with its down.
  if (type == "key") {
    auto code = KeyCode(event);
    if (!code) return "";
    auto it = kPhoneWideKeys.find(*code);
    if (it == kPhoneWideKeys.end()) return "";
    return std::string("后台屏幕没有") + it->second + "：Android 会把它作用到手机自己的屏幕上";
  }
  if (type == "rotate" || type == "display_power" || type == "collapse_panels" || type == "expand_settings" ||
      type == "expand_notifications") {
    return "后台屏幕上不能执行这个操作：它会作用到手机本身";
  }
  return "";
}

Json describeHumanTouch(const Json& down, const Json& up, std::chrono::milliseconds held) {
  double w = Number(down, "screen_width"), h = Number(down, "screen_height");
  // Written as !(w > 0) so that a missing size, read as 0, and a NaN both end here, before the
  // divisions.
  if (!(w > 0) || !(h > 0)) return {{"action", "touch"}};
  double fx = Number(down, "x") / w, fy = Number(down, "y") / h;
  double tx = Number(up, "x") / w, ty = Number(up, "y") / h;
  // Moving 10 of 1000 pixels on both axes gives about 0.014, a tap or long press; 30 pixels on one
  // axis gives 0.03, a swipe, however long it was held.
  if (std::hypot(tx - fx, ty - fy) > kTapDistance) {
    return {{"action", "swipe"}, {"from", {fx, fy}}, {"to", {tx, ty}}};
  }
  return {{"action", held < kLongPress ? "tap" : "long_press"}, {"pos", {fx, fy}}};
}

std::optional<Json> describeHumanInput(const Json& event) {
  auto it = event.find("type");
  std::string type = it != event.end() && it->is_string() ? Lower(it->get<std::string>()) : "";
  if (type == "key") {
    // Only the down counts, so a press and its release yield one description.
    if (!IsDown(event)) return std::nullopt;
    auto code = KeyCode(event);
    auto name = code ? kKeyNames.find(*code) : kKeyNames.end();
    if (name == kKeyNames.end()) return std::nullopt;
    return Json{{"action", "key"}, {"key", name->second}};
  }
  if (type == "back") {
    if (!IsDown(event)) return std::nullopt;
    return Json{{"action", "key"}, {"key", "back"}};
  }
  if (type == "text") {
    auto text = event.find("text");
    // Only the length goes into the description, not the text itself; a text that is not a string
    // counts as 0.
    size_t length = text != event.end() && text->is_string() ? base::RuneCount(text->get<std::string>()) : 0;
    return Json{{"action", "text"}, {"length", length}};
  }
  if (type == "scroll") {
    double w = Number(event, "screen_width"), h = Number(event, "screen_height");
    if (!(w > 0) || !(h > 0)) return Json{{"action", "scroll"}};
    return Json{{"action", "scroll"}, {"pos", {Number(event, "x") / w, Number(event, "y") / h}}};
  }
  return std::nullopt;
}

}  // namespace tarvio::web
