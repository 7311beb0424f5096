/*
 * Merges a loosely typed JSON suggestion into a flow draft and later saves the result, checking
 * every piece before it is used. ApplySuggestion settles the name, splits the YAML into header and
 * commands, edits both and parses the joined text again; Keep takes such a candidate, possibly
 * after a trip through storage, and writes the flow and then its state. Both find names through
 * UniqueName, which only looks and reserves nothing, so Keep adds a retry around the save.
 * Unusable values mostly fall back to the draft's own, while a broken draft or unparsable YAML
 * returns an error.
 */
#include "server/internal/extractions/candidates.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/utf8.h"
#include "server/internal/flows/definition.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/target.h"
#include "server/internal/persistence/store.h"
#include "server/internal/yamlvalue/emit.h"
#include "server/internal/yamlvalue/read.h"

namespace tarvio::extractions {

using base::Json;

namespace {

// Limits count runes, not bytes, so multi-byte text is never cut inside a character. This one
// bounds the suggested description and the reason, the next one a parameter note.
constexpr size_t kTextRunes = 200;
constexpr size_t kNoteRunes = 120;
// Free names other writers may take at once before a keep gives up.
constexpr int kSaveAttempts = 100;

// One leading character plus up to 47 more gives 48, which must stay equal to kMaxExtractedName:
// UniqueName shortens to that constant and expects the result to match this pattern. The static is
// built once, on first use.
const RE2& NamePattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,47}$");
  return re;
}
// Accepts lower case and leading digits too, so it finds more than ParamPattern allows.
// RenameParams leaves the names it does not know as they are.
const RE2& PlaceholderPattern() {
  static const RE2 re(R"(\$\{([A-Za-z0-9_]+)\})");
  return re;
}
// At most 32 characters, starting with a letter. Suggested names are upper-cased before the match,
// so "query" passes as QUERY while "9lives" fails on its digit.
const RE2& ParamPattern() {
  static const RE2 re("^[A-Z][A-Z0-9_]{0,31}$");
  return re;
}

base::Error Invalid(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }

// A missing or non-string value becomes an empty string here, because get<std::string>() throws on
// other JSON types. Callers treat empty as "not given".
std::string AsString(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
std::string Trimmed(const Json& value) { return std::string(base::TrimSpace(AsString(value))); }
std::string Cut(const std::string& text, size_t runes) { return std::string(base::TruncateRunes(text, runes)); }

// The lambda takes unsigned char because std::toupper is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed. Lower does the same.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Gives one entry per step, empty where a step has no text label, so positions still match the
// steps.
Json Labels(const Json& steps) {
  Json out = Json::array();
  if (!steps.is_array()) return out;
  for (const Json& step : steps) out.push_back(AsString(base::Member(step, "label")));
  return out;
}

// Copies the text between matches and swaps only known names, in a single pass over the original.
// Replaced text is never scanned again, so one rename cannot feed another. With INPUT_1 mapped to
// QUERY, "${INPUT_1} ${OTHER}" becomes "${QUERY} ${OTHER}".
std::string RenameParams(const std::string& commands, const std::map<std::string, std::string>& final_names) {
  std::string out;
  re2::StringPiece rest(commands);
  re2::StringPiece name;
  const char* copied = commands.data();
  while (RE2::FindAndConsume(&rest, PlaceholderPattern(), &name)) {
    const char* match_end = rest.data();
    // The captured name points into commands itself, so stepping back two characters reaches the
    // "$". This holds only while commands is neither copied nor changed during the loop.
    const char* match_start = name.data() - 2;  // "${"
    out.append(copied, match_start);
    auto it = final_names.find(std::string(name));
    out += it != final_names.end() ? "${" + it->second + "}" : std::string(match_start, match_end);
    copied = match_end;
  }
  out.append(copied, commands.data() + commands.size());
  return out;
}

// Appends the usable proposals to base, keeping the entries already there and their order. A
// condition without a condition text is skipped silently, and one equal to an earlier entry is
// added only once. The result is an array even when both inputs are something else.
Json Conditions(Json base, const Json& proposed) {
  if (!base.is_array()) base = Json::array();
  if (!proposed.is_array()) return base;
  for (const Json& condition : proposed) {
    if (!flows::ConditionText(yamlvalue::FromJson(condition))) continue;
    if (!ContainsJSONValue(base, condition)) base.push_back(condition);
  }
  return base;
}

bool HasPage(const Json& conditions) {
  return std::any_of(conditions.begin(), conditions.end(),
                     [](const Json& c) { return c.is_object() && c.contains("page"); });
}

}  // namespace

bool ValidExtractedName(const std::string& name) { return RE2::FullMatch(name, NamePattern()); }

std::optional<int64_t> IntValue(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    // Numbers read back from JSON may arrive as doubles: 3.0 gives 3, while 3.5 gives nothing. The
    // bounds stay just inside the int64_t range, since casting a double beyond it is undefined.
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Equality is that of the serialised text, so nested values are compared whole.
bool ContainsJSONValue(const Json& list, const Json& value) {
  if (!list.is_array()) return false;
  std::string want = base::DumpJson(value);
  return std::any_of(list.begin(), list.end(), [&](const Json& item) { return base::DumpJson(item) == want; });
}

// Prose or code fences around the object fall outside the two braces and are dropped. In "} then
// {" the last closing brace comes before the first opening one, which is rejected before substr
// could get a wrapped length.
base::Result<Json> ParseObject(std::string_view text) {
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Fail(Invalid("回复里没有 JSON 对象"));
  }
  auto parsed = base::ParseJson(text.substr(open, close - open + 1));
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(Invalid("回复里没有 JSON 对象"));
  return *parsed;
}

base::Result<std::string> UniqueName(flows::Repository& repo, const std::string& base_in,
                                     const std::set<std::string>* used) {
  // An unusable base is replaced rather than refused, so callers may pass raw text.
  std::string base = ValidExtractedName(base_in) ? base_in : "flow";
  for (int64_t i = 1;; ++i) {
    std::string name = base;
    if (i >= 2) {
      std::string suffix = fmt::format("-{}", i);
      // The base is shortened to make room for the suffix: 48 characters with "-2" keep 46, with
      // "-10" they keep 45.
      if (base.size() + suffix.size() > kMaxExtractedName) name = base.substr(0, kMaxExtractedName - suffix.size());
      name += suffix;
    }
    // Names in used are skipped without a repository read; they let several candidates of one
    // batch differ before any is saved.
    if (used && used->contains(name)) continue;
    auto found = repo.Read(name);
    // Only "not found" means free. Any other read error ends the search, because going on could
    // loop forever on a failing repository.
    if (!found && found.error().Is(flows::ErrFlowNotFound)) return name;
    if (!found) return base::Fail(found.error());
  }
}

namespace {

// Another writer may take the free name before the save: then the next one.
base::Result<std::string> SaveUnderFreeName(flows::Repository& repo, const std::string& wanted, const std::string& yaml,
                                            const flows::SaveRequest& request) {
  for (int attempt = 0;; ++attempt) {
    auto name = UniqueName(repo, wanted, nullptr);
    if (!name) return base::Fail(name.error());
    auto saved = repo.Save(*name, yaml, request);
    if (saved) return *name;
    // Only a name clash is worth another round, and the search then starts again from the wanted
    // name. The hundredth clash is returned as the error.
    if (!saved.error().Is(flows::ErrFlowExists) || attempt + 1 >= kSaveAttempts) return base::Fail(saved.error());
  }
}

}  // namespace

base::Result<Applied> ApplySuggestion(flows::Repository& repo, const Json& draft, const Json& suggestion,
                                      const std::set<std::string>& used) {
  // Starts from a copy, so draft fields not set below, such as steps and the step range, carry
  // over to the candidate.
  Json candidate = draft.is_object() ? draft : Json::object();
  std::string proposed = Lower(Trimmed(base::Member(suggestion, "name")));
  auto name = UniqueName(repo, ValidExtractedName(proposed) ? proposed : AsString(base::Member(draft, "name")), &used);
  if (!name) return base::Fail(name.error());
  candidate["name"] = *name;
  std::string description = Cut(Trimmed(base::Member(suggestion, "description")), kTextRunes);
  if (description.empty()) description = AsString(base::Member(draft, "description"));
  candidate["description"] = description;
  const Json& side = base::Member(suggestion, "side_effects");
  // Without a clear boolean the flow is assumed to have side effects, the cautious choice.
  bool side_effects = side.is_boolean() ? side.get<bool>() : true;
  candidate["side_effects"] = side_effects;
  candidate["reason"] = Cut(Trimmed(base::Member(suggestion, "reason")), kTextRunes);

  // The separator is the first line that is "---" (trailing blanks allowed),
  // as the flow reader sees it; a title ending in "---" is no separator.
  std::string yaml = AsString(base::Member(draft, "yaml"));
  auto separators = flows::FindSeparators(yaml);
  // A separator that ends the text without a line break has no commands after it. Rejecting it
  // also keeps line_end + 1 within the string for the substr below.
  if (separators.empty() || separators[0].line_end >= yaml.size()) {
    return base::Fail(Invalid("生成的 Flow 草稿缺少头部分隔符"));
  }
  std::string header_text = yaml.substr(0, separators[0].line_start);
  std::string command_text = yaml.substr(separators[0].line_end + 1);
  auto header_value = yamlvalue::Read(header_text);
  if (!header_value) return base::Fail(header_value.error());
  Json header = header_value->is_map() ? header_value->ToJson() : Json::object();

  // Every old name counts as taken by its own parameter, so a proposal of
  // another parameter's name cannot merge two parameters into one.
  std::map<std::string, std::string> old_defaults;
  if (const Json& env = base::Member(header, "env"); env.is_object()) {
    // A non-string default is kept as its JSON text, so the number 5 becomes "5".
    for (const auto& [key, value] : env.items()) old_defaults[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  std::map<std::string, std::string> final_names, defaults, notes;
  const Json& params = base::Member(suggestion, "params");
  for (const auto& [old_name, value] : old_defaults) {
    std::string proposal = old_name, note;
    if (const Json& entry = base::Member(params, old_name.c_str()); entry.is_object()) {
      std::string wanted = Upper(Trimmed(base::Member(entry, "name")));
      if (RE2::FullMatch(wanted, ParamPattern())) proposal = wanted;
      note = Trimmed(base::Member(entry, "describe"));
    }
    // The map is walked in name order, so the first parameter to propose a name gets it. If
    // INPUT_1 and INPUT_2 both propose WORD, the second stays INPUT_2. Falling back to the old
    // name cannot collide, because no other parameter may take an old name.
    bool taken = defaults.contains(proposal) || (proposal != old_name && old_defaults.contains(proposal));
    std::string final_name = taken ? old_name : proposal;
    final_names[old_name] = final_name;
    defaults[final_name] = value;
    if (!note.empty()) notes[final_name] = Cut(note, kNoteRunes);
  }
  Json candidate_params = Json::object();
  for (const auto& [param, _] : defaults) candidate_params[param] = "";
  candidate["params"] = candidate_params;
  // Both keys are overwritten even when there is nothing to store, so notes already in the draft's
  // header do not survive.
  header["env"] = defaults.empty() ? Json(nullptr) : Json(defaults);
  header["param_notes"] = notes.empty() ? Json(nullptr) : Json(notes);

  // Suggested requires extend the draft's list, whereas ensures start from an empty one and
  // replace whatever the draft had.
  Json requires_list = Conditions(base::Member(header, "requires"), base::Member(suggestion, "requires"));
  Json ensures = Conditions(Json::array(), base::Member(suggestion, "ensures"));
  header["requires"] = requires_list.empty() ? Json(nullptr) : requires_list;
  header["ensures"] = ensures.empty() ? Json(nullptr) : ensures;
  header["description"] = description;
  header["side_effects"] = side_effects;

  std::string text = yamlvalue::Emit(yamlvalue::FromJson(header), {.sort_keys = true, .indent = 4}) + "---\n" +
                     RenameParams(command_text, final_names);
  // Parsing the joined text catches a header or command part that no longer forms a flow before it
  // reaches the candidate.
  if (auto parsed = flows::Parse(text); !parsed) {
    return base::FailWrap(parsed.error(), "模型建议的 Flow 格式不合法：" + parsed.error().message());
  }
  candidate["yaml"] = text;

  Json issues = Json::array();
  // The merged list is checked, so a page condition from either the draft or the suggestion
  // settles the issue asking for one. Other text issues are passed on.
  bool page = HasPage(requires_list);
  if (const Json& draft_issues = base::Member(draft, "issues"); draft_issues.is_array()) {
    for (const Json& issue : draft_issues) {
      if (!issue.is_string()) continue;
      if (page && issue.get<std::string>().find("起始页面条件") != std::string::npos) continue;
      issues.push_back(issue);
    }
  }
  return Applied{std::move(candidate), std::move(issues)};
}

base::Result<Json> Keep(flows::Repository& repo, persistence::Store& store, const Json& candidate,
                        const std::string& run_id) {
  std::string name = AsString(base::Member(candidate, "name"));
  std::string yaml = AsString(base::Member(candidate, "yaml"));
  if (!ValidExtractedName(name)) return base::Fail(Invalid("Flow 名称不合法"));
  if (auto parsed = flows::Parse(yaml); !parsed) return base::Fail(parsed.error());
  // The range counts only when both ends are whole numbers; with one missing, both are stored and
  // returned as null.
  auto from = IntValue(base::Member(candidate, "from_step")), to = IntValue(base::Member(candidate, "to_step"));
  bool steps = from && to;
  std::string description = AsString(base::Member(candidate, "description"));
  // Only a JSON true counts here; ApplySuggestion has already filled in its default.
  bool side_effects = base::Member(candidate, "side_effects") == true;

  flows::SaveRequest request;
  request.source_run_id = run_id;
  if (steps) request.source_steps = {*from, *to};
  if (const Json& params = base::Member(candidate, "params"); params.is_object()) {
    for (const auto& [key, value] : params.items()) request.params[key] = AsString(value);
  }
  request.description = description;
  request.side_effects = side_effects;
  // Asks for a save that does not replace an existing flow, which the retry in SaveUnderFreeName
  // relies on.
  request.new_only = true;
  auto saved = SaveUnderFreeName(repo, name, yaml, request);
  if (!saved) return base::Fail(saved.error());
  // The saved name may have gained a suffix, and the state and the returned entry must use that
  // one.
  name = *saved;
  std::string reason = AsString(base::Member(candidate, "reason"));
  Json state = {{"verified_at", nullptr},
                {"status", "draft"},
                {"created_by", "extracted"},
                {"source_run_id", run_id},
                {"source_steps", steps ? Json::array({*from, *to}) : Json(nullptr)},
                {"reason", reason.empty() ? Json(nullptr) : Json(reason)},
                {"fail_streak", 0}};
  if (auto st = store.SetFlowState(name, state); !st) return base::Fail(st.error());
  return Json{{"name", name},
              {"description", description},
              {"from_step", steps ? Json(*from) : Json(nullptr)},
              {"to_step", steps ? Json(*to) : Json(nullptr)},
              {"reason", base::Member(candidate, "reason")},
              {"issues", Json::array()},
              {"steps", Labels(base::Member(candidate, "steps"))},
              {"side_effects", side_effects}};
}

}  // namespace tarvio::extractions
