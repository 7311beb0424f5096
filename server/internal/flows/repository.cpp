/*
 * Keeps flows as YAML files in one folder and their review state and run history in a separate
 * store. Reads find the file by name, parse it and add the stored state. Writes pass through
 * UpdateHeader, which edits only the part before the first separator and refuses text that does
 * not parse. Save and Describe write the file first and the state second, then answer with
 * Details, which reads both again. Some reads fail on a flow that does not parse, while others
 * tolerate it so that a broken flow can still be shown or deleted.
 */
#include "server/internal/flows/repository.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/target.h"
#include "server/internal/persistence/store.h"
#include "server/internal/yamlvalue/emit.h"
#include "server/internal/yamlvalue/read.h"

namespace tarvio::flows {

namespace fs = std::filesystem;

// Save tests for this error to tell a new name from a file that exists but cannot be read, so
// Locate has to return it for a missing file and for nothing else.
const base::Error ErrFlowNotFound(base::ErrorKind::kNotFound, "Flow 不存在", "flow_not_found");
const base::Error ErrFlowExists(base::ErrorKind::kConflict, "同名的 Flow 已经存在", "flow_exists");

namespace {

constexpr size_t kPreviewRunes = 500;
constexpr int kDetailRuns = 20;

std::unexpected<base::Error> BadName() {
  return base::Fail(base::ErrorKind::kInvalidInput, "名称只能包含小写字母、数字、- 和 _，且以字母或数字开头");
}

std::unexpected<base::Error> Invalid(std::string message) {
  return base::Fail(base::ErrorKind::kInvalidInput, std::move(message));
}

// Ignores case, so "A.YAML" counts as a flow file. List removes just the lower-case endings, and
// its name check then drops such a file because of the dot, while Catalog shows it.
bool IsFlowFile(const std::string& filename) {
  std::string lower = filename;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.ends_with(".yaml") || lower.ends_with(".yml");
}

// Converts by writing the value out and parsing it again, which also turns nested objects into the
// ordered type. If the text cannot be parsed, the result is null.
base::OrderedJson Ordered(const base::Json& j) {
  auto o = base::ParseOrderedJson(base::DumpJson(j));
  return o ? *o : base::OrderedJson(nullptr);
}

bool IsAgentMade(const base::Json& state) {
  auto it = state.find("created_by");
  return it != state.end() && it->is_string() && (*it == "agent" || *it == "extracted");
}

// The status that a flow returns to when it loses its verification or is enabled again. Flows made
// by an agent or extracted go back to "draft", others to "unverified".
std::string ReviewStatus(const base::Json& state) { return IsAgentMade(state) ? "draft" : "unverified"; }

std::string StatusOf(const base::Json& state) {
  auto it = state.find("status");
  return it != state.end() && it->is_string() ? it->get<std::string>() : "";
}

// RFC 3339 in UTC with the fraction of the second, trailing zeros dropped.
std::string Rfc3339(const struct timespec& ts) {
  std::tm tm{};
  time_t secs = ts.tv_sec;
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ts.tv_nsec != 0) {
    // Padding to nine digits keeps the place value: 5,000,000 ns becomes "005000000" and then
    // ".005". Without it the result would read ".5". Since the value is not zero, the trimming
    // stops at a digit.
    std::string frac = fmt::format("{:09}", ts.tv_nsec);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

base::OrderedJson Sentences(const std::vector<Value>& conditions) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const Value& c : conditions) {
    // A condition that has no sentence form is left out, so the result can be shorter than the
    // input.
    if (auto text = ConditionText(c)) out.push_back(*text);
  }
  return out;
}

// With exclusive set, an existing target is reported as a conflict instead of being replaced. The
// temporary name has no flow extension, so List and Catalog would pass over such a file.
base::Status WriteFlowAtomic(const fs::path& path, std::string_view bytes, bool exclusive = false) {
  return base::WriteFileAtomic(path, bytes,
                               {.temp_pattern = ".flow-write-*", .mode = 0600, .sync = true, .exclusive = exclusive});
}

}  // namespace

// Accepts 1 to 64 bytes. Names are joined to the folder path, so dots and slashes have to be
// refused here, or a name could point outside the folder. The empty check comes first because
// name[0] is read next.
bool ValidFlowName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return lower_or_digit(c) || c == '-' || c == '_'; });
}

Repository::Repository(fs::path dir, std::shared_ptr<persistence::Store> store)
    : dir_(std::move(dir)), store_(std::move(store)) {}

// Prefers .yaml when both endings exist. It neither checks the name nor parses the text; callers
// have to pass a valid name. A file whose existence cannot be determined counts as absent.
base::Result<Repository::Located> Repository::Locate(std::string_view name) const {
  for (const char* ext : {".yaml", ".yml"}) {
    fs::path path = dir_ / (std::string(name) + ext);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto text = base::ReadFile(path);
    if (!text) return base::Fail(text.error());
    return Located{path, std::move(*text)};
  }
  return base::Fail(ErrFlowNotFound);
}

// The strict way to read: a flow that does not parse is an error. Get and List use it, so the
// entries they return carry a usable definition.
base::Result<Entry> Repository::Load(std::string_view name) const {
  auto found = Locate(name);
  if (!found) return base::Fail(found.error());
  auto def = Parse(found->text);
  if (!def) return base::Fail(def.error());
  auto state = store_->FlowState(name);
  if (!state) return base::Fail(state.error());
  return Entry{std::string(name), found->path.string(), std::move(found->text), std::move(*def), std::move(*state)};
}

base::Result<Entry> Repository::Get(std::string_view name) const {
  if (!ValidFlowName(name)) return BadName();
  return Load(name);
}

// The tolerant way to read: a text that does not parse still gives an entry, with an empty
// Definition. Details, Describe and Delete rely on this to handle broken flows.
base::Result<Entry> Repository::Read(std::string_view name) const {
  if (!ValidFlowName(name)) return BadName();
  auto found = Locate(name);
  if (!found) return base::Fail(found.error());
  auto state = store_->FlowState(name);
  if (!state) return base::Fail(state.error());
  auto def = Parse(found->text);
  return Entry{std::string(name), found->path.string(), std::move(found->text), def ? std::move(*def) : Definition{},
               std::move(*state)};
}

base::Result<std::vector<Entry>> Repository::List() const {
  std::vector<Entry> out;
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return out;
  std::vector<std::string> names;
  fs::directory_iterator it(dir_, ec);
  if (ec) return base::Fail(base::ErrorKind::kOther, fmt::format("read {}: {}", dir_.string(), ec.message()));
  for (const auto& e : it) {
    std::error_code type_ec;
    if (e.is_directory(type_ec)) continue;
    names.push_back(e.path().filename().string());
  }
  // The directory iterator gives no particular order, so the names are sorted to keep the result
  // stable.
  std::sort(names.begin(), names.end());
  for (const std::string& file : names) {
    if (!IsFlowFile(file)) continue;
    std::string name = file;
    if (name.ends_with(".yaml")) name.resize(name.size() - 5);
    if (name.ends_with(".yml")) name.resize(name.size() - 4);
    if (!ValidFlowName(name)) continue;
    // Flows that cannot be loaded are left out without an error, so one broken file does not hide
    // the rest.
    if (auto entry = Load(name)) out.push_back(std::move(*entry));
  }
  return out;
}

// Walks subfolders too and does not parse the files, so it also lists flows that List leaves out.
// Names are paths relative to the folder and keep their extension. A file that cannot be read ends
// the whole call with an error.
base::Result<std::vector<base::OrderedJson>> Repository::Catalog() const {
  // An empty appId: line must not take the next line's text as the app.
  static const RE2 kAppIdLine(R"re((?m)^[ \t]*appId:[ \t]*["']?([^"'#\s]+))re");
  std::vector<std::pair<std::string, base::OrderedJson>> entries;
  std::error_code ec;
  if (!fs::exists(dir_, ec)) return std::vector<base::OrderedJson>{};
  auto walk_error = [&](const std::error_code& e) {
    return base::Fail(base::ErrorKind::kOther, fmt::format("walk {}: {}", dir_.string(), e.message()));
  };
  fs::recursive_directory_iterator it(dir_, ec), end;
  if (ec) return walk_error(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        continue;
      }
      return walk_error(ec);
    }
    const fs::path& path = it->path();
    std::error_code type_ec;
    // Symbolic links to folders are not followed; links to files are read.
    auto link = it->symlink_status(type_ec);
    if (type_ec || fs::is_directory(link)) continue;
    // A link is resolved here, so one that leads to a folder or to nothing is skipped before the
    // read below could fail on it.
    if (fs::is_symlink(link) && !fs::is_regular_file(fs::status(path, type_ec))) continue;
    if (!IsFlowFile(path.filename().string())) continue;
    auto text = base::ReadFile(path);
    if (!text) return base::Fail(text.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("stat {}: {}", path.string(), std::strerror(errno)));
    }
    std::string rel = path.lexically_relative(dir_).generic_string();
    base::OrderedJson entry = base::OrderedJson::object();
    entry["name"] = rel;
    entry["path"] = rel;
    std::string app;
    // Takes the first appId line and stops at a quote, a # or a space: appId: "com.x" # main gives
    // com.x. Without a value the result is null.
    entry["app_id"] = RE2::PartialMatch(*text, kAppIdLine, &app) ? base::OrderedJson(app) : base::OrderedJson(nullptr);
    entry["size"] = static_cast<int64_t>(st.st_size);
    entry["updated_at"] = Rfc3339(st.st_mtim);
    // Cuts by characters and not by bytes, so a multi-byte character is not split.
    entry["preview"] = std::string(base::TruncateRunes(*text, kPreviewRunes));
    entries.emplace_back(rel, std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<base::OrderedJson> out;
  for (auto& [rel, entry] : entries) out.push_back(std::move(entry));
  return out;
}

base::Result<base::OrderedJson> Repository::Details(std::string_view name) const {
  auto entry = Read(name);
  if (!entry) return base::Fail(entry.error());
  // Parsed again because Read hides a failure behind an empty Definition. Here the two cases
  // differ: a broken flow gets null, defaults and empty lists.
  auto def = Parse(entry->Text);
  base::OrderedJson meta = base::OrderedJson::object();
  meta["name"] = std::string(name);
  meta["app_id"] = def && !def->AppID.empty() ? base::OrderedJson(def->AppID) : base::OrderedJson(nullptr);
  meta["description"] = def ? def->Description : "";
  // A flow that does not parse is reported as having side effects, the cautious answer when its
  // header cannot be read.
  meta["side_effects"] = def ? def->SideEffects : true;
  base::OrderedJson params = base::OrderedJson::object();
  if (def) {
    for (const auto& [k, v] : def->Env) params[k] = v;
  }
  meta["params"] = std::move(params);
  const base::Json& state = entry->State;
  for (const char* key : {"status", "created_by", "source_run_id", "source_steps", "reason", "created_at",
                          "verified_at", "last_run"}) {
    auto it = state.find(key);
    meta[key] = it == state.end() ? base::OrderedJson(nullptr) : Ordered(*it);
  }
  base::OrderedJson stats = base::OrderedJson::object();
  for (const char* key : {"runs", "passes", "fails", "steps_done"}) {
    auto it = state.find(key);
    // Counters missing from the state become 0, while the fields above become null, so both groups
    // have the same keys for a flow that has not run yet.
    stats[key] = it == state.end() ? base::OrderedJson(0) : Ordered(*it);
  }
  meta["stats"] = std::move(stats);
  auto runs = store_->ListFlowRuns(name, kDetailRuns);
  if (!runs) return base::Fail(runs.error());
  base::OrderedJson run_list = base::OrderedJson::array();
  for (const auto& run : *runs) run_list.push_back(Ordered(run));

  base::OrderedJson out = base::OrderedJson::object();
  out["name"] = std::string(name);
  out["yaml"] = entry->Text;
  out["meta"] = std::move(meta);
  out["runs"] = std::move(run_list);
  out["requires"] = def ? Sentences(def->Requires) : base::OrderedJson::array();
  out["ensures"] = def ? Sentences(def->Ensures) : base::OrderedJson::array();
  return out;
}

// Rewrites the header with the given changes and keeps the rest, from the first separator on, as
// it was. An unset option leaves its key alone. The header is written out anew even when nothing
// changes, so its layout can differ from the input.
base::Result<std::string> UpdateHeader(std::string_view text, const std::map<std::string, std::string>& params,
                                       const std::optional<std::string>& description,
                                       const std::optional<bool>& side_effects) {
  static const RE2 kAppIdKey(R"((?m)^\s*appId\s*:)");
  // Has to happen before the separators are searched, because their positions are offsets into the
  // shortened text.
  text = StripBom(text);
  auto seps = FindSeparators(text);
  std::string_view header_text = seps.empty() ? std::string_view() : text.substr(0, seps[0].line_start);
  if (seps.empty() || !RE2::PartialMatch(header_text, kAppIdKey)) {
    return Invalid("Flow 需要 appId 头和 --- 分隔线");
  }
  auto header = yamlvalue::Read(header_text);
  if (!header || !header->is_map()) return Invalid("Flow 无法运行：--- 之前应该是 appId、env 这样的头部");
  // Checks the text before it is edited, so that an error it already has is reported instead of
  // one caused by the changes.
  if (auto def = Parse(text); !def) {
    return base::FailWrap(def.error(), "Flow 无法运行：" + def.error().message());
  }
  if (!params.empty()) {
    Value env = yamlvalue::Map{};
    // Parameters are merged into an existing env: names that are not given keep their values. An
    // env that is not a map is replaced.
    if (const Value* old = header->Find("env"); old && old->is_map()) env = *old;
    for (const auto& [k, v] : params) env.Set(k, Value(v));
    header->Set("env", std::move(env));
  }
  if (description) {
    std::string trimmed(base::TrimSpace(*description));
    // A description of blanks only removes the key instead of storing an empty one.
    if (trimmed.empty()) {
      header->Erase("description");
    } else {
      header->Set("description", Value(trimmed));
    }
  }
  if (side_effects) header->Set("side_effects", Value::Bool(*side_effects));
  std::string out = yamlvalue::Emit(*header, {.sort_keys = true});
  out.append(text.substr(seps[0].line_start));
  // The edited header has to parse as well, so the callers do not write a file that cannot be
  // loaded.
  if (auto def = Parse(out); !def) {
    return base::FailWrap(def.error(), "Flow 无法运行：" + def.error().message());
  }
  return out;
}

// Creates or replaces a flow. It fails before touching the folder when the name or the text is
// invalid. A change of the text takes away an earlier verification; saving the same text again
// keeps the status.
base::Result<base::OrderedJson> Repository::Save(std::string_view name, std::string_view text,
                                                 const SaveRequest& request) {
  if (!ValidFlowName(name)) return BadName();
  auto updated = UpdateHeader(text, request.params, request.description, request.side_effects);
  if (!updated) return base::Fail(updated.error());
  if (auto st = base::MakeDirs(dir_); !st) return base::Fail(st.error());

  fs::path target = dir_ / (std::string(name) + ".yaml");
  std::optional<std::string> old_text;
  auto found = Locate(name);
  if (found) {
    // Replaces the file that was found, so a flow stored as .yml keeps that ending and does not
    // get a second file beside it.
    target = found->path;
    old_text = std::move(found->text);
  } else if (!found.error().Is(ErrFlowNotFound)) {
    // A file that exists but cannot be read must end the call here; otherwise it would be handled
    // as a new flow.
    return base::Fail(found.error());
  }
  bool existed = old_text.has_value();
  if (existed && request.new_only) return base::Fail(ErrFlowExists);
  base::Json state = base::Json::object();
  if (existed) {
    auto s = store_->FlowState(name);
    if (!s) return base::Fail(s.error());
    state = std::move(*s);
  }
  bool changed = !existed || *old_text != *updated;
  if (changed) {
    // For a new flow the write is exclusive. If the file has appeared since Locate looked, the
    // conflict is returned as ErrFlowExists instead of overwriting it.
    if (auto st = WriteFlowAtomic(target, *updated, !existed); !st) {
      return base::Fail(st.error().Is(base::ErrorKind::kConflict) ? ErrFlowExists : st.error());
    }
  }
  std::string created_by = "person";
  // The first author is kept when a flow is saved again, so an edited agent flow still goes back
  // to "draft". A new flow starts as "person".
  if (auto it = state.find("created_by"); it != state.end() && it->is_string() && !it->get<std::string>().empty()) {
    created_by = it->get<std::string>();
  }
  base::Json changes = base::Json::object();
  changes["created_by"] = created_by;
  if (!request.source_run_id.empty()) {
    changes["source_run_id"] = request.source_run_id;
    changes["source_steps"] = request.source_steps;
  }
  if (changed) {
    changes["status"] = created_by == "agent" || created_by == "extracted" ? "draft" : "unverified";
    changes["fail_streak"] = 0;
    changes["verified_at"] = nullptr;
  }
  if (auto st = store_->SetFlowState(name, changes); !st) return base::Fail(st.error());
  auto details = Details(name);
  if (!details) return details;
  (*details)["overwritten"] = existed;
  return details;
}

// Changes the description, the side effects flag and the review status. Unlike Save, editing the
// header here does not reset a verification. On a flow that does not parse, header edits fail, but
// verified and enabled can still be set.
base::Result<base::OrderedJson> Repository::Describe(std::string_view name, const DescribeRequest& request) {
  auto entry = Read(name);
  if (!entry) return base::Fail(entry.error());
  if (request.description || request.side_effects) {
    auto updated = UpdateHeader(entry->Text, {}, request.description, request.side_effects);
    if (!updated) return base::Fail(updated.error());
    if (*updated != entry->Text) {
      if (auto st = WriteFlowAtomic(entry->Path, *updated); !st) return base::Fail(st.error());
    }
  }
  auto state = store_->FlowState(name);
  if (!state) return base::Fail(state.error());
  const std::string status = StatusOf(*state);
  base::Json changes = base::Json::object();
  if (request.verified) {
    if (*request.verified) {
      changes["status"] = "verified";
      changes["verified_at"] = static_cast<int64_t>(std::floor(store_->Now()));
      // Verifying also clears the count of failures in a row. Withdrawing it affects just the
      // three statuses below, so a disabled flow stays disabled.
      changes["fail_streak"] = 0;
    } else if (status == "verified" || status == "unverified" || status == "draft") {
      changes["status"] = ReviewStatus(*state);
      changes["verified_at"] = nullptr;
    }
  }
  if (request.enabled) {
    // Handled after verified so that it decides the status: verified = true with enabled = false
    // ends as "disabled", with verified_at still set.
    if (!*request.enabled) {
      changes["status"] = "disabled";
    } else if (status == "disabled") {
      changes["status"] = ReviewStatus(*state);
      changes["fail_streak"] = 0;
    }
  }
  if (!changes.empty()) {
    if (auto st = store_->SetFlowState(name, changes); !st) return base::Fail(st.error());
  }
  return Details(name);
}

base::Result<base::OrderedJson> Repository::Delete(std::string_view name) {
  auto entry = Read(name);
  if (!entry) return base::Fail(entry.error());
  std::error_code ec;
  // remove returns false without an error when the file is already gone, and that counts as
  // deleted. The state is dropped afterwards, so a failed removal leaves it in place.
  if (!fs::remove(entry->Path, ec) && ec) {
    return base::Fail(base::ErrorKind::kOther, fmt::format("remove {}: {}", entry->Path, ec.message()));
  }
  if (auto st = store_->DeleteFlowState(name); !st) return base::Fail(st.error());
  base::OrderedJson out = base::OrderedJson::object();
  out["deleted"] = std::string(name);
  return out;
}

}  // namespace tarvio::flows
