/*
 * Table-driven checks of the input functions, which need no server or device: each case pairs its
 * events with the exact JSON or text expected, and a failure prints the case's name or event.
 */
#include "server/internal/web/human_input.h"

#include <gtest/gtest.h>

namespace tarvio::web {
namespace {

using base::Json;
using namespace std::chrono_literals;

// The default size of 1000 makes positions easy to read as fractions: 510 is 0.51.
Json Touch(double x, double y, double w = 1000, double h = 1000) {
  return {{"type", "touch"}, {"x", x}, {"y", y}, {"screen_width", w}, {"screen_height", h}};
}

TEST(HumanInputTest, FinishedTouchesAreTapsLongPressesOrSwipes) {
  struct Case {
    const char* name;
    Json down, up;
    std::chrono::milliseconds held;
    Json want;
  };
  // The first cases sit around the limits: 499 ms against 500 ms shows that a hold of exactly
  // kLongPress already counts as long. In the fourth case the up claims a 999 by 999 screen, yet
  // its position becomes 100/200 and 200/400, so 0.5 and 0.5, because the down's size is used for
  // both points. The string "1000" is not a number and counts as no size.
  const std::vector<Case> cases = {
      {"a short touch that barely moves", Touch(500, 500), Touch(510, 510), 499ms,
       {{"action", "tap"}, {"pos", {0.5, 0.5}}}},
      {"the same, held 500 ms", Touch(500, 500), Touch(510, 510), 500ms,
       {{"action", "long_press"}, {"pos", {0.5, 0.5}}}},
      {"a move of 0.03", Touch(500, 500), Touch(500, 530), 100ms,
       {{"action", "swipe"}, {"from", {0.5, 0.5}}, {"to", {0.5, 0.53}}}},
      {"the up's position over the down's screen", Touch(100, 100, 200, 400), Touch(100, 200, 999, 999), 10ms,
       {{"action", "swipe"}, {"from", {0.5, 0.25}}, {"to", {0.5, 0.5}}}},
      {"no screen size", Touch(500, 500, 0, 1000), Touch(500, 500), 10ms, {{"action", "touch"}}},
      {"a size that is not a number", {{"x", 1}, {"y", 1}, {"screen_width", "1000"}, {"screen_height", 1000}},
       Touch(1, 1), 10ms, {{"action", "touch"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(describeHumanTouch(c.down, c.up, c.held), c.want) << c.name;
}

TEST(HumanInputTest, OtherInputIsDescribedWithoutItsText) {
  struct Case {
    const char* name;
    Json event;
    std::optional<Json> want;
  };
  // std::nullopt stands for input that gets no description: key ups, unlisted codes and touches,
  // which have their own function. "你好" is 2 characters though 6 bytes, and "TEXT" and "DOWN" show
  // that type and action ignore case.
  const std::vector<Case> cases = {
      {"text: its length in characters", {{"type", "text"}, {"text", "你好"}}, Json{{"action", "text"}, {"length", 2}}},
      {"text that is not a string", {{"type", "TEXT"}, {"text", 5}}, Json{{"action", "text"}, {"length", 0}}},
      {"a known key going down", {{"type", "key"}, {"action", "DOWN"}, {"keycode", 3}},
       Json{{"action", "key"}, {"key", "home"}}},
      {"a key going up", {{"type", "key"}, {"action", "up"}, {"keycode", 3}}, std::nullopt},
      {"an unknown key", {{"type", "key"}, {"action", "down"}, {"keycode", 29}}, std::nullopt},
      {"back", {{"type", "back"}, {"action", "down"}}, Json{{"action", "key"}, {"key", "back"}}},
      {"a scroll", {{"type", "scroll"}, {"x", 250}, {"y", 500}, {"screen_width", 1000}, {"screen_height", 1000}},
       Json{{"action", "scroll"}, {"pos", {0.25, 0.5}}}},
      {"a scroll without a size", {{"type", "scroll"}, {"x", 250}}, Json{{"action", "scroll"}}},
      {"a type that is not a string", {{"type", 1}}, std::nullopt},
      {"a touch", Touch(1, 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(describeHumanInput(c.event), c.want) << c.name;
}

TEST(HumanInputTest, BackgroundScreensRefusePhoneWideEvents) {
  const std::string kNotHere = "后台屏幕上不能执行这个操作：它会作用到手机本身";
  struct Case {
    Json event;
    std::string want;
  };
  // 26.0 is accepted as 26, while 3.5 is no key code and so draws no refusal. The key events here
  // carry no action, since the refusal does not depend on one. Key 4 and the back type stay
  // allowed.
  const std::vector<Case> cases = {
      {{{"type", "key"}, {"keycode", 3}}, "后台屏幕没有主页键：Android 会把它作用到手机自己的屏幕上"},
      {{{"type", "KEY"}, {"keycode", 26.0}}, "后台屏幕没有电源键：Android 会把它作用到手机自己的屏幕上"},
      {{{"type", "rotate"}}, kNotHere},
      {{{"type", "expand_notifications"}}, kNotHere},
      {{{"type", "key"}, {"keycode", 4}}, ""},
      {{{"type", "key"}, {"keycode", 3.5}}, ""},
      {{{"type", "back"}}, ""},
      {Touch(1, 1), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(phoneWideBackgroundInputReason(c.event), c.want) << c.event.dump();
}

// The integer 0, the float 0.0 and the string "0" have to print alike, so that one value sent in
// different forms gives one text.
TEST(HumanInputTest, PointersPrintAsText) {
  EXPECT_EQ(eventText(Json(0)), "0");
  EXPECT_EQ(eventText(Json(0.0)), "0");
  EXPECT_EQ(eventText(Json("0")), "0");
  EXPECT_EQ(eventText(Json(1.5)), "1.5");
  EXPECT_EQ(eventText(Json()), "<nil>");
}

}  // namespace
}  // namespace tarvio::web
