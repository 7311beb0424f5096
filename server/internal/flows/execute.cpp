// What each flow command does on the phone.
#include <fmt/format.h>

#include "server/internal/base/utf8.h"
#include "server/internal/flows/interpreter.h"
#include "server/internal/flows/text.h"

namespace tarvio::flows {

namespace {

base::TimePoint Now(const base::ContextPtr& ctx) { return ctx->clock().Now(); }

// Builds a kOther error; the returned std::unexpected converts to whichever Result type the
// calling command returns.
std::unexpected<base::Error> Fail(std::string message) {
  return base::Fail(base::ErrorKind::kOther, std::move(message));
}

// Milliseconds of swipe durations and timeouts: any YAML number, cut toward
// zero (saturating); anything else gives the default.
int64_t Millis(const Value& arg, std::string_view key, int64_t fallback) {
  const Value* v = arg.Find(key);
  if (!v || !v->is_number()) return fallback;
  // A real is cut, so 1500.9 gives 1500. An int is taken unchanged, so a negative value can reach
  // the caller.
  return v->is_int() ? v->int_value() : yamlvalue::SaturatingInt(v->real());
}

std::string Missing(const Target& target, int64_t waited_ms, const std::vector<Node>& tree) {
  // Dividing as a double keeps the tenths: 7000 prints as 7.0 and 1500 as 1.5. The number is the
  // wait that was allowed, not a measured time.
  return fmt::format("找不到{}（等了 {:.1f} 秒）。{}", DescribeTarget(target), static_cast<double>(waited_ms) / 1000,
                     ScreenDetail(tree));
}

// Maps the key names a flow may use to the names handed to phone_.PressKey. Entries are lower
// case, so a caller has to lower the flow's text first. Only backspace changes its name, to
// delete. The map is built once, on first use, and shared by reference.
const std::map<std::string, std::string>& KeyTable() {
  static const std::map<std::string, std::string> kKeys = {
      {"home", "home"}, {"back", "back"}, {"enter", "enter"}, {"backspace", "delete"}, {"tab", "tab"},
      {"search", "search"}};
  return kKeys;
}

}  // namespace

// Text wins over id and id over point, so a target with both text and id is named by its text.
std::string DescribeTarget(const Target& target) {
  if (!target.text.empty()) return "文字“" + target.text + "”";
  if (!target.id.empty()) return "id " + target.id;
  return "位置 " + target.point;
}

std::string YamlTarget(const Value& arg) {
  // A parse error is dropped here on purpose of the result: a label must exist even for an
  // argument that is itself the reason the step failed.
  auto target = ParseTarget(arg);
  return target ? DescribeTarget(*target) : arg.TextForm();
}

// FailStep uses this because a failed command returns no Outcome to take a label from. launchApp
// is labelled without a package, which may not have been resolved. Commands without a case here,
// such as swipe, get their plain name.
std::string LabelFor(const std::string& command, const Value& arg) {
  if (command == "tapOn") return "点击 " + YamlTarget(arg);
  if (command == "longPressOn") return "长按 " + YamlTarget(arg);
  if (command == "scroll") return "滚动";
  if (command == "eraseText") return "清空输入框";
  if (command == "inputText") return fmt::format("输入 {} 个字符", base::RuneCount(arg.TextForm()));
  if (command == "launchApp") return "打开应用";
  if (command == "pressKey") return "按键 " + arg.TextForm();
  if (command == "back") return "按键 back";
  return command;
}

// Runs one command whose placeholders RunCommands has already replaced. An Outcome is filled in
// the order label, how, skipped, check_app; the last flag makes RunCommands call StillInApp after
// the step. An error becomes a failed step there, unless it is a RunStop.
base::Result<Interpreter::Outcome> Interpreter::Execute(const base::ContextPtr& ctx, const std::string& name,
                                                        const Value& arg, Scope& scope, const std::string& number) {
  if (name == "launchApp") return LaunchApp(ctx, arg, scope);
  if (name == "tapOn") return Press(ctx, arg, false);
  if (name == "longPressOn") return Press(ctx, arg, true);
  if (name == "swipe") return SwipeCommand(ctx, arg);
  if (name == "scroll") {
    // The argument of scroll is not read: the direction is fixed to DOWN.
    if (auto st = ScrollDirection(ctx, "DOWN"); !st) return base::Fail(st.error());
    return Outcome{"滚动", "point", false, true};
  }
  if (name == "inputText") {
    std::string text = arg.TextForm();
    // Checked before the phone is touched, so an empty text fails the step instead of passing as
    // an input of 0 characters.
    if (text.empty()) return Fail("要输入的文字是空的（参数没有填写？）");
    if (auto st = phone_.TypeText(ctx, text); !st) return base::Fail(st.error());
    // Typing and clearing take a fixed 300 ms pause, not the Settle wait that follows taps, swipes
    // and keys.
    if (auto st = Sleep(ctx, std::chrono::milliseconds(300)); !st) return base::Fail(st.error());
    return Outcome{fmt::format("输入 {} 个字符", base::RuneCount(text)), "", false, false};
  }
  if (name == "eraseText") {
    if (auto st = phone_.ClearText(ctx); !st) return base::Fail(st.error());
    if (auto st = Sleep(ctx, std::chrono::milliseconds(300)); !st) return base::Fail(st.error());
    return Outcome{"清空输入框", "", false, false};
  }
  // Lowering the case lets "Enter" or "BACK" match KeyTable; the back command below takes the same
  // path with a fixed key.
  if (name == "pressKey") return PressKeyCommand(ctx, AsciiLower(arg.TextForm()));
  if (name == "back") return PressKeyCommand(ctx, "back");
  if (name == "assertVisible") return AssertVisible(ctx, arg);
  if (name == "assertNotVisible") return AssertNotVisible(ctx, arg);
  if (name == "extendedWaitUntil") return ExtendedWait(ctx, arg);
  if (name == "scrollUntilVisible") return ScrollUntilVisible(ctx, arg);
  if (name == "waitForAnimationToEnd") {
    if (auto st = Settle(ctx, kSettleCap); !st) return base::Fail(st.error());
    return Outcome{"等待画面稳定", "", false, false};
  }
  if (name == "runFlow") return RunNested(ctx, arg, scope, number);
  return Fail(fmt::format("不支持的命令 {}", name));
}

// Takes the app from a text argument, else from appId, else from the flow's header, then resolves
// it to a package, stops it, launches it and waits for the screen to settle. On success
// scope.current_app holds the new package.
base::Result<Interpreter::Outcome> Interpreter::LaunchApp(const base::ContextPtr& ctx, const Value& arg,
                                                          Scope& scope) {
  std::string app;
  if (arg.is_text() && !arg.text().empty()) {
    app = arg.text();
  } else if (const Value* id = arg.Find("appId"); id && id->is_text() && !id->text().empty()) {
    app = id->text();
  } else {
    app = scope.app_id;
  }
  if (app.empty()) return Fail("没有指定要打开的应用：launchApp 需要 appId，Flow 头部也没有");
  auto package = phone_.ResolveApp(ctx, app);
  if (!package) return base::Fail(package.error());
  // The guard gets the resolved package and is asked before StopApp, so its refusal ends the step
  // with the app neither stopped nor launched.
  if (auto st = guard_.Launch(ctx, *package); !st) return base::Fail(st.error());
  const Value* stop = arg.Find("stopApp");
  // Only the boolean false keeps the app running; a missing stopApp, true or the text "false" all
  // lead to a stop.
  if (!(stop && stop->is_bool() && !stop->boolean())) {
    if (auto st = phone_.StopApp(ctx, *package); !st) return base::Fail(st.error());
  }
  auto launched = phone_.Launch(ctx, *package);
  // The scope and the screen size are updated before the launch result is checked, so they change
  // after a failed launch as well. Zero is the initial value of both size members.
  scope.current_app = *package;
  width_ = height_ = 0;
  if (!launched) return base::Fail(launched.error());
  if (auto st = Settle(ctx, kLaunchSettleCap); !st) return base::Fail(st.error());
  auto fg = phone_.Foreground(ctx);
  // Another app in front does not fail the step; the label names both packages. If the foreground
  // cannot be read, the plain label below is used.
  if (fg && !fg->Package.empty() && fg->Package != *package) {
    return Outcome{fmt::format("打开 {}（前台是 {}）", *package, fg->Package), "", false, false};
  }
  return Outcome{"打开 " + *package, "", false, false};
}

base::Result<Interpreter::Outcome> Interpreter::Press(const base::ContextPtr& ctx, const Value& arg,
                                                      bool long_press) {
  const char* verb = long_press ? "长按 " : "点击 ";
  auto target = ParseTarget(arg);
  if (!target) return base::Fail(target.error());
  int x = 0, y = 0;
  std::string how;
  // A point needs no search, so neither the element wait nor the optional flag plays a part. The
  // screen size is read first because Resolve needs it to give pixels.
  if (!target->point.empty()) {
    auto size = ScreenSize(ctx);
    if (!size) return base::Fail(size.error());
    auto point = ParsePoint(target->point);
    if (!point) return base::Fail(point.error());
    auto px = point->Resolve(size->first, size->second);
    x = px.x;
    y = px.y;
    how = "point";
  } else {
    auto found = Find(ctx, kElementWaitMs, *target);
    if (!found) return base::Fail(found.error());
    // No node means the wait ended without a match, which optional turns into a skipped step. An
    // error from Find has already failed the step above, optional or not.
    if (!found->node) {
      if (target->optional) return Outcome{verb + DescribeTarget(*target) + "（没有出现，已跳过）", "", true, false};
      return Fail(Missing(*target, kElementWaitMs, found->tree));
    }
    const Bounds& b = found->node->Bounds;
    // The press goes to the centre of the node: Left 100 and Right 300 give x = 200.
    x = (b.Left + b.Right) / 2;
    y = (b.Top + b.Bottom) / 2;
    how = target->id.empty() ? "text" : "id";
  }
  auto st = long_press ? phone_.LongPress(ctx, x, y, 1000) : phone_.Tap(ctx, x, y);
  if (!st) return base::Fail(st.error());
  if (auto settled = Settle(ctx, kSettleCap); !settled) return base::Fail(settled.error());
  return Outcome{verb + DescribeTarget(*target), how, false, true};
}

base::Result<Interpreter::Outcome> Interpreter::SwipeCommand(const base::ContextPtr& ctx, const Value& arg) {
  int64_t ms = Millis(arg, "duration", 400);
  auto size = ScreenSize(ctx);
  if (!size) return base::Fail(size.error());
  // A missing start or end becomes a default Value, whose text form is left to ParsePoint to
  // judge.
  Value start = arg.Find("start") ? *arg.Find("start") : Value();
  Value end = arg.Find("end") ? *arg.Find("end") : Value();
  auto from = ParsePoint(start.TextForm());
  if (!from) return base::Fail(from.error());
  auto to = ParsePoint(end.TextForm());
  if (!to) return base::Fail(to.error());
  auto a = from->Resolve(size->first, size->second);
  auto b = to->Resolve(size->first, size->second);
  // Clamping comes before the cast so that the value fits an int: -5 becomes 0 and 3000000000
  // becomes 2147483647.
  int duration = static_cast<int>(std::clamp<int64_t>(ms, 0, std::numeric_limits<int>::max()));
  if (auto st = phone_.Swipe(ctx, a.x, a.y, b.x, b.y, duration); !st) return base::Fail(st.error());
  if (auto st = Settle(ctx, kSettleCap); !st) return base::Fail(st.error());
  return Outcome{fmt::format("滑动 {} → {}", start.TextForm(), end.TextForm()), "point", false, true};
}

// Expects key in lower case. The label shows the flow's own name for it, so backspace is reported
// as backspace although delete is sent.
base::Result<Interpreter::Outcome> Interpreter::PressKeyCommand(const base::ContextPtr& ctx, const std::string& key) {
  auto it = KeyTable().find(key);
  if (it == KeyTable().end()) return Fail(fmt::format("不支持按键 {}", key));
  if (auto st = phone_.PressKey(ctx, it->second); !st) return base::Fail(st.error());
  if (auto st = Settle(ctx, kSettleCap); !st) return base::Fail(st.error());
  return Outcome{"按键 " + key, "", false, true};
}

base::Result<Interpreter::Outcome> Interpreter::AssertVisible(const base::ContextPtr& ctx, const Value& arg) {
  auto target = ParseTarget(arg);
  if (!target) return base::Fail(target.error());
  auto found = Find(ctx, kElementWaitMs, *target);
  if (!found) return base::Fail(found.error());
  std::string how = target->text.empty() ? "id" : "text";
  std::string label = "确认可见 " + DescribeTarget(*target);
  if (!found->node) {
    // Optional softens only the element's absence; a bad target or a failed Find has already
    // returned an error.
    if (!target->optional) return Fail(Missing(*target, kElementWaitMs, found->tree));
    return Outcome{label + "（没有出现，已跳过）", how, true, false};
  }
  return Outcome{label, how, false, false};
}

base::Result<Interpreter::Outcome> Interpreter::AssertNotVisible(const base::ContextPtr& ctx, const Value& arg) {
  auto target = ParseTarget(arg);
  if (!target) return base::Fail(target.error());
  // The inner optional is empty once the target is gone, and holds the screen's nodes if it was
  // still there when the wait ended.
  auto still = Gone(ctx, kElementWaitMs, *target);
  if (!still) return base::Fail(still.error());
  if (*still) return Fail(DescribeTarget(*target) + "仍然在屏幕上");
  return Outcome{"确认不可见 " + DescribeTarget(*target), "", false, false};
}

base::Result<Interpreter::Outcome> Interpreter::ExtendedWait(const base::ContextPtr& ctx, const Value& arg) {
  int64_t timeout = Millis(arg, "timeout", kElementWaitMs);
  // When both keys are given, visible decides and notVisible is not looked at.
  if (const Value* visible = arg.Find("visible")) {
    auto target = ParseTarget(*visible);
    if (!target) return base::Fail(target.error());
    auto found = Find(ctx, timeout, *target);
    if (!found) return base::Fail(found.error());
    // The optional flag is not consulted here, so running out of time fails the step.
    if (!found->node) return Fail(Missing(*target, timeout, found->tree));
    return Outcome{"等待出现 " + DescribeTarget(*target), "", false, false};
  }
  const Value* not_visible = arg.Find("notVisible");
  // Without either key a default Value goes to ParseTarget, whose error then fails the step.
  auto target = ParseTarget(not_visible ? *not_visible : Value());
  if (!target) return base::Fail(target.error());
  auto still = Gone(ctx, timeout, *target);
  if (!still) return base::Fail(still.error());
  if (*still) return Fail(DescribeTarget(*target) + "一直没有消失");
  return Outcome{"等待消失 " + DescribeTarget(*target), "", false, false};
}

base::Result<Interpreter::Outcome> Interpreter::ScrollUntilVisible(const base::ContextPtr& ctx, const Value& arg) {
  const Value* element = arg.Find("element");
  auto target = ParseTarget(element ? *element : Value());
  if (!target) return base::Fail(target.error());
  std::string direction = "DOWN";
  if (const Value* d = arg.Find("direction"); d && !d->is_null()) direction = d->TextForm();
  int64_t timeout = Millis(arg, "timeout", 20000);
  base::TimePoint end = WaitEnd(ctx, timeout);
  int scrolls = 0;
  for (;;) {
    // Looking comes before scrolling, so an element already on screen ends the loop with 0
    // scrolls, and a timeout of 0 still gets one look. The time is tested between look and scroll,
    // so a scroll is always followed by another look before giving up.
    auto found = Find(ctx, 0, *target);
    if (!found) return base::Fail(found.error());
    if (found->node) break;
    if (Now(ctx) >= end) {
      return Fail(fmt::format("{}，已滚动 {} 次", Missing(*target, timeout, found->tree), scrolls));
    }
    if (auto st = ScrollDirection(ctx, direction); !st) return base::Fail(st.error());
    ++scrolls;
  }
  return Outcome{fmt::format("滚动到 {}（滚了 {} 次）", DescribeTarget(*target), scrolls), "", false, false};
}

}  // namespace tarvio::flows
