/*
 * Turns the text of a flow into a checked Definition, or stops at the first problem with a
 * message. The text is cut at its separator line and both halves are read as YAML; the header
 * fields are then filled in, and each step goes through a name lookup and a check of its argument
 * before it is stored. Targets, points and conditions are parsed only to see whether they parse:
 * the Definition keeps the raw YAML values. Nothing mutable is shared between calls, so the order
 * of the checks alone decides which message a caller sees.
 */
#include "server/internal/flows/definition.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "server/internal/flows/target.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/text.h"
#include "server/internal/yamlvalue/read.h"

namespace tarvio::flows {

namespace {

using base::ErrorKind;

std::unexpected<base::Error> Invalid(std::string message) {
  return base::Fail(ErrorKind::kInvalidInput, std::move(message));
}

// Names match case-sensitively. A name listed here without a branch in ValidateCommand reaches
// that function's last lines, which accept no argument, so a new command that takes one needs a
// branch there as well.
const std::set<std::string, std::less<>>& Commands() {
  static const std::set<std::string, std::less<>> kCommands = {
      "launchApp",         "tapOn",         "longPressOn",        "swipe",   "inputText",
      "eraseText",         "pressKey",      "back",               "assertVisible",
      "assertNotVisible",  "extendedWaitUntil", "scrollUntilVisible", "runFlow",
      "waitForAnimationToEnd", "scroll"};
  return kCommands;
}

// Entries must be lower case: ValidateCommand folds the key with AsciiLower before the lookup, so
// HOME is found as home, and an entry with a capital could not match.
const std::set<std::string, std::less<>>& PressKeys() {
  static const std::set<std::string, std::less<>> kKeys = {"home", "back", "enter", "backspace", "tab",
                                                           "search"};
  return kKeys;
}

// Reads the keys as text, so callers check is_string_keyed_map first. An empty mapping passes,
// which is why required keys are tested separately.
bool OnlyKeys(const Value& map, std::initializer_list<std::string_view> allowed) {
  for (const auto& [k, v] : map.map()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || k.text() == a;
    if (!ok) return false;
  }
  return true;
}

bool PresentNotNull(const Value& map, std::string_view key) {
  const Value* v = map.Find(key);
  return v && !v->is_null();
}

// Absent and null both pass. Text does not, even when it looks like a number, and no range is
// applied to numbers.
base::Status CheckMilliseconds(const Value& map, std::string_view key, const char* message) {
  if (PresentNotNull(map, key) && !map.Find(key)->is_number()) return Invalid(message);
  return base::Ok();
}

// Keeps the outcome of a target parse and drops the Target, since the step stores its raw
// argument.
base::Status Check(const base::Result<Target>& t) {
  if (!t) return base::Fail(t.error());
  return base::Ok();
}

base::Status ValidateLaunchApp(const Value& arg) {
  const char* kShape = "launchApp 只支持 appId 和 stopApp（不支持 clearState 等选项）";
  if (arg.is_null() || arg.is_text()) return base::Ok();
  if (!arg.is_string_keyed_map() || !OnlyKeys(arg, {"appId", "stopApp"})) return Invalid(kShape);
  // Find also returns a key whose value is empty, so "stopApp:" with nothing after it is refused
  // as null rather than treated as absent.
  if (const Value* stop = arg.Find("stopApp"); stop && !stop->is_bool()) {
    return Invalid("launchApp 的 stopApp 必须是布尔值");
  }
  return base::Ok();
}

base::Status ValidateSwipe(const Value& arg) {
  if (!arg.is_string_keyed_map() || !arg.Has("start") || !arg.Has("end") ||
      !OnlyKeys(arg, {"start", "end", "duration"})) {
    return Invalid("swipe 需要 start、end（可选 duration）");
  }
  // Both keys were confirmed above, so Find cannot return null here.
  for (const char* key : {"start", "end"}) {
    if (auto p = ParsePoint(arg.Find(key)->TextForm()); !p) return base::Fail(p.error());
  }
  return CheckMilliseconds(arg, "duration", "duration 要是毫秒数");
}

base::Status ValidateExtendedWait(const Value& arg) {
  if (!arg.is_string_keyed_map() || !(arg.Has("visible") || arg.Has("notVisible")) ||
      !OnlyKeys(arg, {"visible", "notVisible", "timeout"})) {
    return Invalid("extendedWaitUntil 需要 visible 或 notVisible（可选 timeout）");
  }
  // Both keys may be given together; when both are bad, the error for visible is the one reported.
  for (const char* key : {"visible", "notVisible"}) {
    if (const Value* t = arg.Find(key)) {
      if (auto ok = Check(ParseTarget(*t)); !ok) return ok;
    }
  }
  return CheckMilliseconds(arg, "timeout", "timeout 要是毫秒数");
}

base::Status ValidateScrollUntilVisible(const Value& arg) {
  if (!arg.is_string_keyed_map() || !arg.Has("element") || !OnlyKeys(arg, {"element", "direction", "timeout"})) {
    return Invalid("scrollUntilVisible 需要 element（可选 direction、timeout）");
  }
  if (auto ok = Check(ParseTarget(*arg.Find("element"))); !ok) return ok;
  if (PresentNotNull(arg, "direction")) {
    // Case is folded for the comparison only: up passes as UP, and the stored argument keeps its
    // spelling.
    std::string d = AsciiUpper(arg.Find("direction")->TextForm());
    if (d != "UP" && d != "DOWN" && d != "LEFT" && d != "RIGHT") {
      return Invalid("direction 要是 UP、DOWN、LEFT 或 RIGHT");
    }
  }
  return CheckMilliseconds(arg, "timeout", "timeout 要是毫秒数");
}

// The file name is not resolved here, so a placeholder such as ${SUB} passes, and the contents of
// env are not looked at.
base::Status ValidateRunFlow(const Value& arg) {
  if (arg.is_text()) return base::Ok();
  if (arg.is_string_keyed_map() && OnlyKeys(arg, {"file", "env"})) {
    const Value* file = arg.Find("file");
    if (file && file->is_text()) return base::Ok();
  }
  return Invalid("runFlow 需要另一个 Flow 的文件名（可选 env）");
}

// env and param_notes: a string-keyed mapping of texts.
std::optional<std::map<std::string, std::string>> TextMap(const Value* v) {
  std::map<std::string, std::string> out;
  // Absent and null give an empty map, which leaves nullopt to mean a wrong shape and nothing
  // else.
  if (!v || v->is_null()) return out;
  if (!v->is_string_keyed_map()) return std::nullopt;
  for (const auto& [k, item] : v->map()) out[k.text()] = item.TextForm();
  return out;
}

std::string KindName(const Value& v) {
  switch (v.kind()) {
    case yamlvalue::Kind::kList: return "a list";
    case yamlvalue::Kind::kMap: return "a mapping";
    default: return "a single value";
  }
}

// Only the first line of the reader's message is kept, so the text shown to the user stays on one
// line.
base::Result<Value> ReadYaml(std::string_view text) {
  auto v = yamlvalue::Read(text);
  if (!v) return Invalid(fmt::format("不是有效的 YAML：{}", FirstLine(v.error().message())));
  return v;
}

// Header keys not named here are ignored. On failure def may be partly filled, so the caller must
// discard it, as Parse does.
base::Status ApplyHeader(const Value& header, Definition& def) {
  if (const Value* app = header.Find("appId")) def.AppID = app->TextForm();
  if (const Value* d = header.Find("description"); d && !d->is_null()) {
    if (!d->is_text()) return Invalid("description 应该是一句话");
    def.Description = std::string(base::TrimSpace(d->text()));
  }
  // An absent key keeps the default of true, but a key with an empty value is refused, unlike
  // description, where null counts as absent.
  if (const Value* s = header.Find("side_effects")) {
    if (!s->is_bool()) return Invalid("side_effects 应该是 true 或 false");
    def.SideEffects = s->boolean();
  }
  auto env = TextMap(header.Find("env"));
  if (!env) return Invalid("--- 之前应该是 appId、env 这样的头部");
  def.Env = std::move(*env);
  auto notes = TextMap(header.Find("param_notes"));
  if (!notes) return Invalid("param_notes 应该是“参数名: 说明”");
  def.ParamNotes = std::move(*notes);
  // The trailing underscore is needed because requires is a C++20 keyword.
  auto requires_ = ParseConditions(header.Find("requires"), "requires");
  if (!requires_) return base::Fail(requires_.error());
  def.Requires = std::move(*requires_);
  auto ensures = ParseConditions(header.Find("ensures"), "ensures");
  if (!ensures) return base::Fail(ensures.error());
  def.Ensures = std::move(*ensures);
  return base::Ok();
}

bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

std::string_view StripBom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Works on plain lines, before any YAML is read. In "appId: a\n---\n- back\n" the separator starts
// at byte 9 and ends at 12, the position of its line feed.
std::vector<Separator> FindSeparators(std::string_view text) {
  std::vector<Separator> out;
  size_t start = 0;
  // After a final line feed start equals text.size(); substr accepts that and gives an empty line,
  // and the failed search for a line feed then ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only blanks may follow the three hyphens: "---  \t" counts, while "----" and an indented
    // "---" do not.
    if (line.starts_with("---") && line.substr(3).find_first_not_of(" \t") == std::string_view::npos) {
      out.push_back({start, end});
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool IsCommand(std::string_view name) { return Commands().contains(name); }

// A bare name gets a null argument, so "- back" and "- back:" give the same result. Whether the
// name is known is left to IsCommand.
base::Result<CommandItem> ParseCommandItem(const Value& item) {
  if (item.is_text()) return CommandItem{item.text(), Value()};
  if (item.is_string_keyed_map() && item.map().size() == 1) {
    return CommandItem{item.map().front().first.text(), item.map().front().second};
  }
  return Invalid("每一步应该是一个命令，或“命令: 参数”");
}

// Expects a name that IsCommand accepts: an unknown name is not detected here and would be handled
// as a command without an argument.
base::Status ValidateCommand(std::string_view name, const Value& arg) {
  if (name == "launchApp") return ValidateLaunchApp(arg);
  if (name == "tapOn" || name == "longPressOn" || name == "assertVisible" || name == "assertNotVisible") {
    return Check(ParseTarget(arg));
  }
  if (name == "swipe") return ValidateSwipe(arg);
  if (name == "inputText") {
    if (arg.is_text() || arg.is_number()) return base::Ok();
    return Invalid("inputText 需要一段文字");
  }
  if (name == "eraseText") {
    // A real passes when it has no fraction: 3.0 equals its truncation, while 2.5 truncates to 2
    // and is refused. The sign is not checked.
    if (arg.is_null() || arg.is_int() || (arg.is_real() && std::trunc(arg.real()) == arg.real())) {
      return base::Ok();
    }
    return Invalid("eraseText 的参数是要删除的字符数");
  }
  if (name == "pressKey") {
    if (arg.is_text() && PressKeys().contains(AsciiLower(arg.text()))) return base::Ok();
    return Invalid(fmt::format("不支持的按键 {}（支持：Home、Back、Enter、Backspace、Tab、Search）",
                               base::Quote(arg.TextForm())));
  }
  if (name == "extendedWaitUntil") return ValidateExtendedWait(arg);
  if (name == "scrollUntilVisible") return ValidateScrollUntilVisible(arg);
  if (name == "runFlow") return ValidateRunFlow(arg);
  // back, waitForAnimationToEnd, scroll
  if (!arg.is_null()) return Invalid(fmt::format("{} 不带参数", name));
  return base::Ok();
}

base::Result<std::vector<Value>> ParseConditions(const Value* value, std::string_view key) {
  std::vector<Value> out;
  if (!value || value->is_null()) return out;
  if (!value->is_list()) return Invalid(fmt::format("{} 应该是一个条件列表（以 - 开头）", key));
  int n = 0;
  for (const Value& item : value->list()) {
    ++n;
    // ConditionText serves purely as a check; its text is dropped and the item itself is stored.
    if (auto text = ConditionText(item); !text) {
      return base::FailWrap(text.error(), fmt::format("{} 第 {} 条：{}", key, n, text.error().message()));
    }
    out.push_back(item);
  }
  return out;
}

base::Result<Definition> Parse(std::string_view text) {
  // Must come before FindSeparators: the offsets index the stripped view, and a mark in front of a
  // first-line "---" would hide that separator.
  text = StripBom(text);
  auto seps = FindSeparators(text);
  if (seps.size() >= 2) return Invalid("只能有一个 --- 分隔线");
  std::string_view header_text;
  // Without a separator the whole text is taken as steps, so a text with just a header fails as a
  // mapping where a list is needed.
  std::string_view steps_text = text;
  if (seps.size() == 1) {
    header_text = text.substr(0, seps[0].line_start);
    steps_text = text.substr(seps[0].line_end);
    // line_end points at the line feed, so that and any empty lines after it are dropped. Spaces
    // are kept, because indentation has meaning in YAML.
    size_t skip = steps_text.find_first_not_of("\r\n");
    steps_text = skip == std::string_view::npos ? std::string_view() : steps_text.substr(skip);
  }

  // Stays an empty mapping when the header is missing, blank or reads as null, so ApplyHeader
  // needs no special case.
  Value header{yamlvalue::Map{}};
  if (!IsBlank(header_text)) {
    auto h = ReadYaml(header_text);
    if (!h) return base::Fail(h.error());
    if (!h->is_null() && !h->is_map()) {
      return Invalid(fmt::format("不是有效的 YAML：yaml: the header is {}, not a mapping", KindName(*h)));
    }
    if (h->is_map()) header = std::move(*h);
  }

  // Both halves are read before header values are checked, so broken YAML in the steps is reported
  // ahead of, say, a bad side_effects.
  auto steps = ReadYaml(steps_text);
  if (!steps) return base::Fail(steps.error());
  if (!steps->is_null() && !steps->is_list()) {
    return Invalid(fmt::format("不是有效的 YAML：yaml: the steps are {}, not a list", KindName(*steps)));
  }
  if (steps->is_null() || steps->list().empty()) return Invalid("--- 之后需要一个命令列表（以 - 开头）");

  Definition def;
  if (auto ok = ApplyHeader(header, def); !ok) return base::Fail(ok.error());

  int number = 0;
  for (const Value& item : steps->list()) {
    ++number;
    auto cmd = ParseCommandItem(item);
    if (!cmd) return base::FailWrap(cmd.error(), fmt::format("第 {} 步：{}", number, cmd.error().message()));
    if (!IsCommand(cmd->name)) return Invalid(fmt::format("第 {} 步：不支持的命令 {}", number, cmd->name));
    if (auto ok = ValidateCommand(cmd->name, cmd->arg); !ok) {
      return base::FailWrap(ok.error(), fmt::format("第 {} 步：{}", number, ok.error().message()));
    }
    // Name and argument are moved out only after validation, since the checks and messages above
    // still use them.
    def.Commands.push_back({number, std::move(cmd->name), std::move(cmd->arg)});
  }
  return def;
}

}  // namespace tarvio::flows
