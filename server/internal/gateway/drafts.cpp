// Flow drafting: stored tool calls back into flow commands.

#include "server/internal/gateway/drafts.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "server/internal/base/text.h"
#include "server/internal/flows/definition.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/target.h"
#include "server/internal/gateway/images.h"
#include "server/internal/gateway/toolbox.h"
#include "server/internal/yamlvalue/emit.h"

namespace tarvio::gateway {

using base::Json;
using persistence::Event;

namespace {

// Turns the recorded phone calls of a finished run into a flow draft. DraftFromRun loads the run
// and its events, CollectPhoneCalls merges those events into calls, Select narrows them to the
// wanted steps, and Converter replays the whole event list to turn the selected calls into
// commands. The replay has to follow event order, because positions are scaled by the screen size
// last seen and the app is taken from earlier screens. The finished text goes through flows::Parse
// before it is returned. Failures come back as errors, while doubts about a usable draft are
// listed in its "issues".
constexpr std::string_view kPhonePrefix = "mcp__phone__";
constexpr size_t kMadeNameBytes = 40;
constexpr int64_t kSwipeMs = 300;
constexpr int64_t kWaitMs = 5000;
// Shared by PointOf and the swipe branch, so both give the same advice when no usable screenshot
// size came before the action.
const char* const kNoScreenSize = "the action has no preceding screenshot size; call phone_get_screen before the stretch";

base::Error Plain(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }

std::string Text(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A number held in a string, such as "3", gives nothing here, so step numbers, sizes and seq_end
// have to be stored as JSON numbers.
std::optional<int64_t> IntegerValue(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return Number(&value);
}

// Gives nullptr for a tool without a label; DraftSteps then shows the tool name itself, as happens
// for phone_get_screen.
const char* StepLabel(const std::string& tool) {
  static const std::map<std::string, const char*> labels = {
      {"phone_launch", "打开应用"},          {"phone_tap", "点击"},
      {"phone_long_press", "长按"},          {"phone_swipe", "滑动"},
      {"phone_type", "输入内容（保存为参数）"}, {"phone_clear_text", "清空输入框"},
      {"phone_press_key", "按键"},           {"phone_assert_visible", "确认元素可见"},
      {"phone_wait_until", "等待元素出现"},   {"phone_run_flow", "运行已有 Flow"},
  };
  auto it = labels.find(tool);
  return it == labels.end() ? nullptr : it->second;
}

bool ValidName(const std::string& name) { return flows::ValidFlowName(name); }

// Strips c from both ends. Text made up of nothing but c gives an empty string, which DraftName
// takes as "no usable name".
std::string Trimmed(std::string text, char c) {
  size_t a = text.find_first_not_of(c);
  if (a == std::string::npos) return {};
  return text.substr(a, text.find_last_not_of(c) - a + 1);
}

// Builds a name from ASCII letters and digits, with one dash for each run of other bytes: "Open
// Settings: Wi-Fi!" becomes "open-settings-wi-fi". A title written wholly in Chinese shrinks to a
// single dash, which is trimmed away, leaving an empty name.
std::string NameFromTitle(const std::string& title) {
  std::string out;
  bool dash = false;
  // The unsigned type matters: std::tolower is undefined for negative values, which the bytes of
  // UTF-8 text would be as signed chars.
  for (unsigned char c : title) {
    char lower = static_cast<char>(std::tolower(c));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      out += lower;
      dash = false;
    } else if (!dash) {
      out += '-';
      dash = true;
    }
  }
  out = Trimmed(out, '-');
  // The cut at 40 bytes can land just behind a dash, hence the second trim. Only ASCII is left by
  // now, so no character is split.
  if (out.size() > kMadeNameBytes) out = Trimmed(out.substr(0, kMadeNameBytes), '-');
  return out;
}

// Uses the last six characters of the run id: "run-0123456789ab" gives "flow-6789ab". For a short
// id the tail can begin with the dash, as in "run-12345", and that dash is dropped to avoid
// "flow--12345".
std::string FallbackName(const std::string& run_id) {
  std::string tail = run_id.size() > 6 ? run_id.substr(run_id.size() - 6) : run_id;
  if (tail.starts_with('-')) tail.erase(0, 1);
  return "flow-" + tail;
}

// A given name wins over the title. If it is not a valid flow name it is replaced by the run-id
// name, without an error and without trying the title.
std::string DraftName(const std::string& given, const std::string& title, const std::string& run_id) {
  std::string name = !given.empty() ? given : NameFromTitle(title);
  if (name.empty() || !ValidName(name)) name = FallbackName(run_id);
  return name;
}

// ---- conversion ----

class Converter {
 public:
  explicit Converter(const std::vector<PhoneCall>& selected) {
    for (const PhoneCall& call : selected) by_id_[call.id] = &call;
    MarkTapsBeforeTyping(selected);
  }

  // Walks all events of the run, not just the selected ones, so that a stretch starting at step 5
  // still knows the screen size and app seen at step 4.
  base::Result<DraftCommands> Run(const std::vector<Event>& events) {
    for (const Event& event : events) {
      // A call's command is produced at its "ok" event. Start events and failed calls fall out
      // here and affect neither screen size nor app.
      if (event.type != "tool_call" || Text(base::Member(event.payload, "status")) != "ok") continue;
      std::string tool = Text(base::Member(event.payload, "tool"));
      if (tool.starts_with(kPhonePrefix)) tool.erase(0, kPhonePrefix.size());
      const Json& raw = base::Member(event.payload, "result");
      const Json result = raw.is_object() ? raw : Json::object();
      // Handled ahead of the lookup, so a screen read updates the state whether or not it was
      // selected, and never reaches Convert, which would refuse it as unknown.
      if (tool == "phone_get_screen") {
        UpdateDraftScreen(result, size_, current_app_);
        if (out_.app.empty()) out_.app = current_app_;
        continue;
      }
      auto selected = by_id_.find(Text(base::Member(event.payload, "call_id")));
      if (selected == by_id_.end()) {
        if (!base::Member(result, "screenshot").is_null()) UpdateDraftScreen(result, size_, current_app_);
        continue;
      }
      // The foreground app is taken over before converting, so that AppFromScreen can use it for
      // this very call.
      if (const Json& fg = base::Member(result, "foreground"); fg.is_object()) current_app_ = Text(base::Member(fg, "package"));
      if (auto st = Convert(*selected->second, result); !st) return base::Fail(st.error());
      // The size changes after converting: the action's coordinates belong to the screenshot
      // before it, while the one in its result shows the screen afterwards.
      if (!base::Member(result, "screenshot").is_null()) UpdateDraftScreen(result, size_, current_app_);
    }
    return std::move(out_);
  }

 private:
  // Finds the taps that put the cursor in a field. Clearing, waiting and asserting may stand
  // between tap and typing; another kind of call forgets the tap. For tap, clear, type the tap is
  // marked; for tap, swipe, type it is not. One tap serves one typing.
  void MarkTapsBeforeTyping(const std::vector<PhoneCall>& selected) {
    const PhoneCall* tap = nullptr;
    for (const PhoneCall& call : selected) {
      if (call.tool == "phone_tap") {
        tap = &call;
      } else if (call.tool == "phone_type") {
        if (tap) typed_taps_.insert(tap->id);
        tap = nullptr;
      } else if (call.tool != "phone_clear_text" && call.tool != "phone_wait_until" &&
                 call.tool != "phone_assert_visible") {
        tap = nullptr;
      }
    }
  }

  void Add(Json command) { out_.commands.push_back(std::move(command)); }
  // Keeps the first app found, since a flow has one appId even when later steps move to another
  // app.
  void AppFromScreen() {
    if (out_.app.empty()) out_.app = current_app_;
  }
  // Registers an empty parameter and returns its reference, "${INPUT_1}" for the first. The
  // recorded value is left out of the draft, so whoever runs the flow supplies it.
  std::string NewParam() {
    std::string name = fmt::format("INPUT_{}", ++counter_);
    out_.params[name] = "";
    return "${" + name + "}";
  }

  // Converts pixels to whole percentages of the last screen, so the flow does not depend on one
  // resolution: (230, 512) on 461 by 1024 gives 49.9 and 50, hence "50%,50%". A missing or zero
  // size is refused before the division.
  base::Result<std::string> PointOf(const Json& args, const char* x_key, const char* y_key, const char* invalid) {
    if (size_.width < 1 || size_.height < 1) return base::Fail(Plain(kNoScreenSize));
    auto x = NumericValue(&base::Member(args, x_key)), y = NumericValue(&base::Member(args, y_key));
    if (!x || !y) return base::Fail(Plain(invalid));
    // DraftIssues reads this flag to ask for a page condition, since a position says nothing about
    // which screen it is on.
    out_.coordinates = true;
    return fmt::format("{}%,{}%", RoundAway(*x * 100.0 / static_cast<double>(size_.width)),
                       RoundAway(*y * 100.0 / static_cast<double>(size_.height)));
  }

  // Prefers a selector that was unique on the screen and falls back to the tapped position. Both
  // text and desc become "text" in the command; id stays "id". Values are escaped because the flow
  // language reads them as regular expressions.
  base::Result<Json> TapTarget(const PhoneCall& call, const Json& result) {
    const Json& target = base::Member(result, "target");
    const Json& selector = base::Member(target, "selector");
    std::string kind = Text(base::Member(selector, "kind")), value = Text(base::Member(selector, "value"));
    bool unique = base::Member(selector, "unique") == true && !value.empty();
    // A field's text can be its current content, which would not match on replay. A marked tap
    // therefore needs a unique desc or id among the alternatives, and without one it uses the
    // position even if its text was unique.
    if (typed_taps_.contains(call.id) && kind == "text") {
      auto alternative = UniqueFieldAlternative(target);
      unique = alternative.has_value();
      if (alternative) kind = alternative->kind, value = alternative->value;
    }
    if (unique && (kind == "text" || kind == "desc")) return Json{{"text", EscapeLiteral(value)}};
    if (unique && kind == "id") return Json{{"id", EscapeLiteral(value)}};
    auto point = PointOf(call.args, "x", "y", "a tap step has invalid coordinates");
    if (!point) return base::Fail(point.error());
    return Json{{"point", *point}};
  }

  // Picks the first non-empty key in the order text, desc, id. A wait or assertion whose result
  // says visible is false yields no target, and the caller then adds no command for it.
  static std::optional<Json> VisibleTarget(const Json& args, const Json& result) {
    if (base::Member(result, "visible") == false) return std::nullopt;
    for (const char* key : {"text", "desc", "id"}) {
      std::string value = Text(base::Member(args, key));
      if (value.empty()) continue;
      return Json{{std::string(key) == "id" ? "id" : "text", EscapeLiteral(value)}};
    }
    return std::nullopt;
  }

  // Takes over the recorded value as it stands; the fallback is for arguments the agent left out.
  static Json Recorded(const Json& args, const char* key, int64_t fallback) {
    const Json& value = base::Member(args, key);
    return value.is_null() ? Json(fallback) : value;
  }

  base::Status Convert(const PhoneCall& call, const Json& result) {
    const std::string& tool = call.tool;
    const Json& args = call.args;
    if (tool == "phone_launch") {
      // The package comes from the result, because the argument may be a display name such as
      // "Notes", which is no appId.
      std::string package = Text(base::Member(result, "launched"));
      if (package.empty()) return base::Fail(Plain("a launch step is missing its resolved package name"));
      current_app_ = package;
      // Tests the commands produced so far, not the calls. A launch in first place makes the flow
      // start from a known app, so it replaces an app noted from an earlier screen and lifts the
      // need for a "requires" entry.
      if (out_.commands.empty()) {
        out_.launch_first = true;
        out_.app = package;
      } else if (out_.app.empty()) {
        out_.app = package;
      }
      Add({{"launchApp", {{"appId", package}}}});
    } else if (tool == "phone_tap" || tool == "phone_long_press") {
      AppFromScreen();
      auto target = TapTarget(call, result);
      if (!target) return base::Fail(target.error());
      Add({{tool == "phone_tap" ? "tapOn" : "longPressOn", *target}});
    } else if (tool == "phone_swipe") {
      if (size_.width < 1 || size_.height < 1) return base::Fail(Plain(kNoScreenSize));
      const char* invalid = "a swipe step has invalid coordinates";
      auto start = PointOf(args, "x1", "y1", invalid);
      if (!start) return base::Fail(start.error());
      auto end = PointOf(args, "x2", "y2", invalid);
      if (!end) return base::Fail(end.error());
      AppFromScreen();
      Add({{"swipe", {{"start", *start}, {"end", *end}, {"duration", Recorded(args, "duration_ms", kSwipeMs)}}}});
    } else if (tool == "phone_type") {
      if (Text(base::Member(args, "text")).empty()) return base::Fail(Plain("an input step was empty"));
      Add({{"inputText", NewParam()}});
      // Submitting was part of the same call but needs a command of its own, so one typing step
      // can count as two commands.
      if (base::Member(result, "submitted") == true) Add({{"pressKey", "Enter"}});
    } else if (tool == "phone_clear_text") {
      Add("eraseText");
    } else if (tool == "phone_press_key") {
      return PressKey(Text(base::Member(args, "key")));
    } else if (tool == "phone_run_flow") {
      std::string name = Text(base::Member(args, "name"));
      if (name.empty()) return base::Fail(Plain("a nested Flow step is missing its name"));
      Json run = {{"file", name + ".yaml"}};
      const Json& params = base::Member(args, "params");
      if (params.is_object() && !params.empty()) {
        Json env = Json::object();
        // Each value becomes a parameter of the new flow and is passed on by reference: {"b": 1,
        // "a": 2} gives a the lower number and b the next.
        for (const auto& [key, value] : params.items()) env[key] = NewParam();  // sorted keys
        run["env"] = std::move(env);
      }
      Add({{"runFlow", std::move(run)}});
    } else if (tool == "phone_assert_visible") {
      if (auto target = VisibleTarget(args, result)) Add({{"assertVisible", *target}});
    } else if (tool == "phone_wait_until") {
      if (auto target = VisibleTarget(args, result)) {
        Add({{"extendedWaitUntil", {{"visible", *target}, {"timeout", Recorded(args, "timeout_ms", kWaitMs)}}}});
      }
    } else {
      // An unknown tool fails the whole draft instead of being skipped, since a flow with a silent
      // gap would act on the wrong screen.
      return base::Fail(Plain(
          fmt::format("the selected steps include {}, which cannot be safely converted into a Flow", tool)));
    }
    return base::Ok();
  }

  // Matches keys without regard to case. "back" is a bare command of its own, the others are
  // arguments of pressKey, and both "delete" and "backspace" map to "Backspace".
  base::Status PressKey(const std::string& raw) {
    std::string key = raw;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::map<std::string, const char*> keys = {{"tab", "Tab"},       {"home", "Home"},
                                                            {"enter", "Enter"},   {"search", "Search"},
                                                            {"delete", "Backspace"}, {"backspace", "Backspace"}};
    if (key == "back") {
      Add("back");
      return base::Ok();
    }
    auto it = keys.find(key);
    if (it == keys.end()) {
      return base::Fail(Plain(fmt::format("unsupported phone key {} in this saved Flow", base::Quote(key))));
    }
    Add({{"pressKey", it->second}});
    return base::Ok();
  }

  std::unordered_map<std::string, const PhoneCall*> by_id_;
  std::set<std::string> typed_taps_;
  ScreenSize size_;
  std::string current_app_;
  int counter_ = 0;
  DraftCommands out_;
};

}  // namespace

// ---- the pieces ----

CollectedCalls CollectPhoneCalls(const std::vector<Event>& events) {
  CollectedCalls out;
  std::unordered_map<std::string, size_t> index;
  for (const Event& event : events) {
    if (event.type == "human_action") {
      const Json& action = base::Member(event.payload, "action");
      // "done" ends a person's turn and is no act on the phone, so it is not counted; neither is
      // an event without an action.
      if (!action.is_null() && !(action.is_string() && action == "done")) out.people.push_back(event.seq);
      continue;
    }
    if (event.type != "tool_call") continue;
    std::string tool = Text(base::Member(event.payload, "tool"));
    std::string id = Text(base::Member(event.payload, "call_id"));
    if (!tool.starts_with(kPhonePrefix) || id.empty()) continue;
    // The map holds positions rather than pointers, because push_back may move the calls to new
    // memory.
    auto [it, fresh] = index.try_emplace(id, out.calls.size());
    if (fresh) out.calls.push_back(PhoneCall{id, tool.substr(kPhonePrefix.size()), Json::object(), {}, {}, event.seq, 0});
    PhoneCall& call = out.calls[it->second];
    // The latest event with an args object wins, so an end event without arguments leaves those of
    // the start event in place.
    if (const Json& args = base::Member(event.payload, "args"); args.is_object()) call.args = args;
    std::string status = Text(base::Member(event.payload, "status"));
    if (status == "ok" || status == "error") {
      call.status = status;
      call.end = event.seq;
      const Json& result = base::Member(event.payload, "result");
      call.result = result.is_object() ? result : Json::object();
    }
  }
  for (PhoneCall& call : out.calls) {
    // A call that never ended spans just its first event, so start <= end holds for the range
    // arithmetic in Select. Its status stays empty, which keeps it out of the selection.
    if (call.end == 0) call.end = call.start;
    if (call.tool == "phone_request_human") out.people.push_back(call.start);
  }
  return out;
}

int64_t ResultStep(const PhoneCall& call) {
  if (!call.result) return 0;
  return IntegerValue(base::Member(*call.result, "step")).value_or(0);
}

// Updates size and app independently. A result without both dimensions keeps the old size, and one
// without a package keeps the old app, so partial results do not erase what is known. A zero width
// is stored here and refused later by PointOf.
void UpdateDraftScreen(const Json& result, ScreenSize& size, std::string& current_app) {
  const Json& shot = base::Member(result, "screenshot");
  auto width = IntegerValue(base::Member(shot, "width")), height = IntegerValue(base::Member(shot, "height"));
  if (shot.is_object() && width && height) size = ScreenSize{*width, *height};
  std::string package = Text(base::Member(base::Member(result, "foreground"), "package"));
  if (!package.empty()) current_app = package;
}

std::optional<double> NumericValue(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Returns the first unique desc or id. Text alternatives are passed over, as this is used where
// the field's text is what must be avoided.
std::optional<FieldAlternative> UniqueFieldAlternative(const Json& target) {
  const Json& alternatives = base::Member(target, "alternatives");
  if (!alternatives.is_array()) return std::nullopt;
  for (const Json& item : alternatives) {
    if (!item.is_object() || base::Member(item, "unique") != true) continue;
    std::string kind = Text(base::Member(item, "kind")), value = Text(base::Member(item, "value"));
    if ((kind == "desc" || kind == "id") && !value.empty()) return FieldAlternative{kind, value};
  }
  return std::nullopt;
}

// A condition for which flows::ConditionText gives no sentence is skipped, so the result can be
// shorter than the input.
Json ConditionTexts(const Json& conditions) {
  Json out = Json::array();
  if (!conditions.is_array()) return out;
  for (const Json& condition : conditions) {
    if (auto sentence = flows::ConditionText(yamlvalue::FromJson(condition))) out.push_back(*sentence);
  }
  return out;
}

// Puts a backslash before each metacharacter: "a.b(c)" becomes "a\.b\(c\)". Working byte by byte
// is fine for UTF-8, whose multi-byte characters contain no ASCII bytes.
std::string EscapeLiteral(const std::string& text) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out;
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Sorted keys make the same draft produce the same text. The "---" is appended directly, which
// relies on the emitted header ending in a newline.
std::string DraftFlowText(const Json& header, const Json& commands) {
  yamlvalue::EmitOptions options{.sort_keys = true, .indent = 4};
  return yamlvalue::Emit(yamlvalue::FromJson(header), options) + "---\n" +
         yamlvalue::Emit(yamlvalue::FromJson(commands), options);
}

base::Result<DraftCommands> BuildDraftCommands(const std::vector<PhoneCall>& selected,
                                               const std::vector<Event>& events) {
  return Converter(selected).Run(events);
}

// ---- DraftFromRun ----

namespace {

struct Selection {
  std::vector<PhoneCall> calls;
  int64_t failures = 0;
  int64_t people = 0;
};

// Chooses the calls to convert and counts what went on between them. With a range, calls are
// picked by step number, but failures and people's actions are found by sequence number, since
// they may carry no step number.
base::Result<Selection> Select(const CollectedCalls& collected, const std::optional<StepRange>& range) {
  auto in_range = [&](const PhoneCall& call) {
    int64_t step = ResultStep(call);
    return !range || (step > 0 && step >= range->first && step <= range->second);
  };
  int64_t lo = 0, hi = 0;
  if (range) {
    if (range->first < 1 || range->second < range->first) return base::Fail(Plain("steps 要写成 [起始步, 结束步]"));
    bool any = false;
    for (const PhoneCall& call : collected.calls) {
      if (call.tool == "phone_request_human" || !in_range(call)) continue;
      // lo and hi enclose the events of the calls in range, from the earliest start to the latest
      // end.
      lo = any ? std::min(lo, call.start) : call.start;
      hi = any ? std::max(hi, call.end) : call.end;
      any = true;
    }
    if (!any) {
      return base::Fail(Plain(fmt::format("这次任务里没有第 {}–{} 步的操作", range->first, range->second)));
    }
  }
  auto in_stretch = [&](int64_t seq) { return !range || (seq >= lo && seq <= hi); };
  Selection out;
  for (const PhoneCall& call : collected.calls) {
    // Failures are counted for a range only; for a whole run the count stays 0.
    if (range && in_stretch(call.start) && call.status == "error") ++out.failures;
    // With a range, calls whose result has no step number, such as screen reads, are not selected;
    // without one they are.
    if (in_range(call) && call.status == "ok" && call.tool != "phone_request_human") out.calls.push_back(call);
  }
  for (int64_t seq : collected.people) out.people += in_stretch(seq);
  return out;
}

// Lists what should be settled before saving; none of it stops the draft. The minimum of 3 applies
// to commands, not calls, so a typing step that was submitted counts twice.
Json DraftIssues(const Selection& selection, const DraftCommands& draft) {
  Json issues = Json::array();
  if (selection.people > 0) issues.push_back("这段操作中间有人工接管动作，Flow 无法重放人工部分");
  if (selection.failures >= 1) {
    issues.push_back(
        fmt::format("这段操作中间有 {} 次失败的手机动作，建议选一段连续成功的步骤", selection.failures));
  }
  if (draft.commands.size() < 3) {
    issues.push_back(fmt::format("只有 {} 步可重放操作（至少需要 3 步）", draft.commands.size()));
  }
  if (!draft.launch_first && draft.coordinates) {
    issues.push_back("包含按屏幕位置执行的操作，需要在保存前添加起始页面条件（page）");
  }
  return issues;
}

// Gives one entry per selected call, including those that yield no command, so this list and the
// commands need not line up.
Json DraftSteps(const std::vector<PhoneCall>& calls) {
  Json steps = Json::array();
  for (const PhoneCall& call : calls) {
    const char* label = StepLabel(call.tool);
    Json step = {{"label", label ? label : call.tool}, {"kind", call.tool}, {"quality", "high"}};
    if (int64_t n = ResultStep(call); n > 0) step["step_no"] = n;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

base::Result<Json> DraftFromRun(persistence::Store& store, flows::Repository*, const std::string& run_id,
                                const std::string& name, std::optional<StepRange> range) {
  auto run = store.Run(run_id);
  if (!run) return base::Fail(run.error());
  if (!*run) return base::Fail(base::ErrorKind::kNotFound, kRunNotFound);
  const Json& record = **run;
  std::string status = Text(base::Member(record, "status"));
  if (status != "settled") {
    // The text must keep starting with kRunNotSettledPrefix, by which the route recognises the
    // conflict. An empty display passes the next check as the main one.
    return base::Fail(base::ErrorKind::kConflict, fmt::format("只能从成功完成的运行生成 Flow（当前状态：{}）", status));
  }
  auto conversation = store.GetConversation(Text(base::Member(record, "conversation_id")));
  if (!conversation) return base::Fail(conversation.error());
  if (!conversation->display.empty() && conversation->display != "main") {
    return base::Fail(Plain("只能从物理主屏幕上的运行生成 Flow：Flow 只能回放在手机主屏幕上（后台屏幕读不到界面元素）"));
  }
  auto events = store.EventsForRun(run_id, kDraftEventLimit);
  if (!events) return base::Fail(events.error());
  // Events of later runs in the same conversation can be among those loaded. Cutting at seq_end
  // keeps their calls out of this draft.
  if (auto seq_end = IntegerValue(base::Member(record, "seq_end")); seq_end && *seq_end > 0) {
    std::erase_if(*events, [&](const Event& e) { return e.seq > *seq_end; });
  }
  CollectedCalls collected = CollectPhoneCalls(*events);
  std::string flow_name = DraftName(name, conversation->title, run_id);

  auto selection = Select(collected, range);
  if (!selection) return base::Fail(selection.error());
  if (selection->calls.empty()) return base::Fail(Plain("这次运行里没有可以回放的操作（只有观察或失败操作）"));
  auto draft = BuildDraftCommands(selection->calls, *events);
  if (!draft) return base::Fail(draft.error());
  if (draft->app.empty()) return base::Fail(Plain("运行里没有记录当前应用；先在任务里读取屏幕后再生成草稿"));

  // The extra braces make this an array holding one object, [{"app": ...}]. A flow that does not
  // launch its app must find it in the foreground already.
  Json requires_list = draft->launch_first ? Json::array() : Json::array({{{"app", draft->app}}});
  Json header = {{"appId", draft->app}, {"description", conversation->title}, {"side_effects", true}};
  if (!draft->params.empty()) header["env"] = draft->params;
  if (!draft->launch_first) header["requires"] = requires_list;
  std::string yaml = DraftFlowText(header, draft->commands);
  // Catches drafts the flow language rejects, for instance a run with nothing but screen reads,
  // which has selected calls but an empty command list.
  if (auto parsed = flows::Parse(yaml); !parsed) {
    return base::FailWrap(parsed.error(), "生成的 Flow 草稿无法解析：" + parsed.error().message());
  }

  // "requires" is present here even when empty, while the flow text leaves it out. The step bounds
  // are null when the whole run was drafted.
  return Json{{"name", flow_name},
              {"app_id", draft->app},
              {"yaml", yaml},
              {"steps", DraftSteps(selection->calls)},
              {"params", draft->params},
              {"warnings", Json::array()},
              {"selector_quality", Json::object()},
              {"requires", requires_list},
              {"requires_text", ConditionTexts(requires_list)},
              {"failures_inside", selection->failures},
              {"people_inside", selection->people},
              {"source_run_id", run_id},
              {"environment", {{"serial", conversation->serial}, {"display", conversation->display}}},
              {"description", conversation->title == "新对话" ? "" : conversation->title},
              {"from_step", range ? Json(range->first) : Json(nullptr)},
              {"to_step", range ? Json(range->second) : Json(nullptr)},
              {"issues", DraftIssues(*selection, *draft)}};
}

}  // namespace tarvio::gateway
