// The flow tools: listing the saved flows of an app with a readiness guess,
// and running one through the interpreter under the tool guard.

#include "server/internal/gateway/flow_tools.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/definition.h"
#include "server/internal/flows/interpreter.h"
#include "server/internal/flows/repository.h"
#include "server/internal/gateway/images.h"
#include "server/internal/gateway/tools.h"
#include "server/internal/persistence/store.h"

namespace tarvio::gateway {

using base::Json;
using flows::Value;

namespace {

constexpr const char* kNoFlows = "no Flows are available in this environment";
// Size and JPEG quality of the picture stored with a run record. The screen returned to the agent
// comes from GetScreen and does not use them.
constexpr int kRunShotSize = 512;
constexpr int kRunShotQuality = 80;
constexpr size_t kDetailTexts = 8;

// The agent reads this text beside the data, so its words must stay in step with the ready values
// set in ListedFlow and the statuses from FlowStatus.
const char* const kListNote =
    "candidates, not a choice: run one only if what it does (description) is a step of your task. ready=yes: its "
    "requirements hold on the screen now; no: they do not (see requires); unknown: the screen cannot tell (judge "
    "from the screenshot, e.g. a page condition). Requirements are checked again when it runs. status draft: saved "
    "by an agent and not yet passed a run";

// ListFlows uses this to decide whether the node tree has to be read at all, since page and app
// conditions are judged without it.
bool IsVisibleCondition(const Value& condition) {
  return condition.is_string_keyed_map() && condition.Has("visible");
}

// Position in the order, lower being better. A value that is not listed ranks after all the listed
// ones: with yes, unknown, no the ranks are 0, 1 and 2, and anything else gets 3.
int Rank(const std::string& value, std::initializer_list<const char*> order) {
  int i = 0;
  for (const char* item : order) {
    if (value == item) return i;
    ++i;
  }
  return i;
}

int64_t StateInt(const Json& state, const char* key) {
  auto it = state.find(key);
  return it == state.end() ? 0 : Number(&*it);
}

// An explicit non-empty status wins over verified_at. Without one, a non-null verified_at gives
// verified, and everything else, an empty state included, gives unverified.
std::string FlowStatus(const Json& state) {
  auto status = state.find("status");
  if (status != state.end() && status->is_string() && !status->get<std::string>().empty()) return *status;
  auto verified = state.find("verified_at");
  return verified != state.end() && !verified->is_null() ? "verified" : "unverified";
}

// An empty default is what marks a parameter as required, the same test RunParams applies before a
// run. An Env of CITY="Paris" and USER="" lists CITY as optional with its default and USER as
// required without one.
Json ParamList(const flows::Definition& def) {
  Json params = Json::array();
  for (const auto& [name, value] : def.Env) {  // std::map: byte order
    Json item = {{"name", name}, {"required", value.empty()}};
    if (!value.empty()) item["default"] = value;
    auto note = def.ParamNotes.find(name);
    if (note != def.ParamNotes.end() && !note->second.empty()) item["describe"] = note->second;
    params.push_back(std::move(item));
  }
  return params;
}

// The pass count is kept beside the JSON because the JSON holds it only inside a sentence such as
// "3 of 5 passed", which cannot be sorted on.
struct FlowItem {
  Json data;
  int64_t passes = 0;
};

// Builds one list entry from a flow's definition and stored state. Foreground and screen come from
// the caller, so the flows in one listing are judged against the same reading of the phone.
FlowItem ListedFlow(Toolbox& box, const base::ContextPtr& ctx, const flows::Entry& entry,
                    const std::optional<Foreground>& foreground, bool readable, const ScreenRead& screen) {
  const flows::Definition& def = entry.Definition;
  Json required = Json::array();
  bool failed = false, unknown = false;
  // The loop does not stop at the first failure, because the agent is shown the state of each
  // requirement.
  for (const Value& condition : def.Requires) {
    Json report = CheckFlowCondition(box, ctx, condition, foreground, readable, screen);
    failed = failed || report["state"] == "failed";
    unknown = unknown || report["state"] == "unknown";
    required.push_back(std::move(report));
  }
  Json ensures = Json::array();
  for (const Value& condition : def.Ensures) {
    // A condition that cannot be put into words is left out here, whereas under requires it
    // appears with the state unknown.
    if (auto sentence = flows::ConditionText(condition)) ensures.push_back(*sentence);
  }
  // One failed requirement makes the flow not ready even if others are unknown, and unknown beats
  // yes. A flow without requirements is therefore ready.
  Json data = {{"name", entry.Name},
               {"description", def.Description},
               {"status", FlowStatus(entry.State)},
               {"ready", failed ? "no" : unknown ? "unknown" : "yes"},
               {"requires", std::move(required)},
               {"ensures", std::move(ensures)},
               {"params", ParamList(def)},
               {"side_effects", def.SideEffects}};
  auto last = entry.State.find("last_run");
  if (last != entry.State.end() && last->is_object() && last->contains("status")) data["last_run"] = (*last)["status"];
  int64_t runs = StateInt(entry.State, "runs"), passes = StateInt(entry.State, "passes");
  if (runs > 0) data["runs"] = fmt::format("{} of {} passed", passes, runs);
  return FlowItem{std::move(data), passes};
}

// ---- running ----

// The parameter's text as the flow reads it: 3 gives "3", true "true".
std::string ParamText(const Json& value) {
  // Strings are returned as they are because dump() would put quotes around them. Null becomes
  // empty text, which RunParams then reports as a missing value.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_number_float()) return yamlvalue::FormatReal(value.get<double>());
  return value.dump();
}

// The flows a run can reach, loaded once before it: the approval covers these
// texts, and the interpreter runs exactly them, not a copy changed meanwhile.
class FrozenFlows : public flows::FlowLookup {
 public:
  // Only a reference is kept, so the repository must outlive this object.
  explicit FrozenFlows(const flows::FlowLookup& repository) : repository_(repository) {}

  // Walks runFlow commands depth first and stores each flow under its name. Call it before
  // Fingerprint, which hashes only what has been stored.
  void Load(const flows::Definition& def, int depth) {
    if (depth >= flows::kMaxDepth) return;
    for (const flows::Command& command : def.Commands) {
      if (command.Name != "runFlow") continue;
      std::string name = NestedName(command.Arg);
      // Skipping stored names also ends cycles. If A runs B and B runs A, then B is stored, A is
      // stored once from inside B, and the B within A is skipped.
      if (name.empty() || entries_.contains(name)) continue;
      auto entry = repository_.Get(name);
      if (!entry) continue;  // the run will fail on it
      // The entry is stored before its own commands are walked, which the cycle check relies on.
      // The recursion may add to the map while this definition is being read, and that is sound
      // because std::map insertions do not move existing elements.
      auto [it, _] = entries_.emplace(name, std::move(*entry));
      Load(it->second.Definition, depth + 1);
    }
  }

  base::Result<flows::Entry> Get(std::string_view name) const override {
    auto it = entries_.find(std::string(name));
    if (it != entries_.end()) return it->second;
    return repository_.Get(name);
  }

  // The approval key: the top flow's text and every reachable flow's text.
  std::string Fingerprint(const std::string& top_text) const {
    // The length in front of each text marks where it ends, so text moved from one flow to the
    // next changes the hash. A top text of "ab" starts the input with "2", a newline and "ab".
    std::string all = fmt::format("{}\n{}", top_text.size(), top_text);
    // The map iterates in name order, so the fingerprint does not depend on the order in which the
    // flows were found.
    for (const auto& [name, entry] : entries_) {
      all += fmt::format("\n{}\n{}\n{}", name, entry.Text.size(), entry.Text);
    }
    return base::Sha256Hex(all);
  }

 private:
  // Accepts both forms of runFlow, a plain file name or a map with a file key, and drops the
  // extension to get the stored name: "login.yaml" becomes "login". Other arguments give an empty
  // name, which Load skips.
  static std::string NestedName(const Value& arg) {
    std::string file;
    if (arg.is_text()) file = arg.text();
    if (arg.is_string_keyed_map()) {
      if (const Value* f = arg.Find("file"); f && f->is_text()) file = f->text();
    }
    if (file.ends_with(".yaml")) file.resize(file.size() - 5);
    if (file.ends_with(".yml")) file.resize(file.size() - 4);
    return file;
  }

  const flows::FlowLookup& repository_;
  std::map<std::string, flows::Entry> entries_;
};

// Puts each page in quotation marks with a separator between them, so A and B become “A”、“B”.
std::string JoinPages(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& page : pages) out += (out.empty() ? "" : "、") + ("“" + page + "”");
  return out;
}

// Asks the person through the gate and blocks until there is an answer. Returns nothing when the
// run is approved, otherwise the text that RunFlow gives the agent as its error.
std::optional<std::string> ApproveRun(Toolbox& box, const base::ContextPtr& ctx, const flows::Entry& entry,
                                      const std::string& fingerprint, const Progress& progress) {
  const std::string& name = entry.Name;
  // With nobody to ask, the run is refused instead of going ahead unapproved.
  if (!box.gate()) return NoApproverText("flow", name);
  box.Emit("approval_needed", Json{{"package", name}, {"reason", "flow"}});
  std::string label = entry.Definition.Description.empty() ? name : entry.Definition.Description;
  Json detail = {
      {"package", name},
      {"label", label},
      {"reason", fmt::format("Agent 想运行 Flow “{}”：{}。它会真实地操作手机（可能发送、提交或修改内容）。", name, label)}};
  auto answer = box.gate()->Approve(ctx, "flow", detail, progress);
  // The answer has two layers: the outer one fails when no decision was obtained, and the inner
  // one is the decision. Testing only the outer one would take a refusal for consent.
  if (!answer) return answer.error().message();
  if (!*answer) {
    return fmt::format("the user declined running the Flow {}; do this part step by step, or ask them",
                       base::Quote(name));
  }
  // The approval is stored with the fingerprint, so a flow of the same name whose text has changed
  // is asked about again.
  box.ApproveFlow(name, fingerprint);
  return std::nullopt;
}

// True only if at least one ensures condition held and no condition of either kind failed. An
// unknown one does not spoil it: ensures of ok and unknown confirm the run, unknown alone does
// not.
bool Confirmed(const flows::RunResult& result) {
  bool ensured = false;
  for (const auto& c : result.Conditions) {
    if (c.State == "failed") return false;
    ensured = ensured || (c.Phase == "ensures" && c.State == "ok");
  }
  return ensured;
}

// Makes the smaller JPEG kept with the run record. A picture that cannot be decoded or encoded
// gives an empty string, so a bad screenshot does not stop the record from being written.
std::string RunShot(const std::string& png) {
  auto image = DecodePng(png);
  if (!image) return {};
  auto jpeg = EncodeJpeg(ScaleNearest(*image, kRunShotSize), kRunShotQuality);
  return jpeg ? *jpeg : std::string();
}

// Returns the id of the stored run, or nothing when there is no store or the row could not be
// created. Neither case affects the outcome of the run, which has already happened.
std::optional<std::string> RecordRun(Toolbox& box, const std::string& name, const flows::Params& params,
                                     const flows::RunResult& result, bool confirmed) {
  persistence::Store* store = box.store();
  if (!store) return std::nullopt;
  auto id = store->CreateFlowRun(name, box.session().Serial(), "agent", "interpreter", Json(params));
  std::optional<std::string> run_id;
  // The row is created and finished in one go after the run, since the result is complete by then.
  if (id) {
    run_id = *id;
    persistence::FlowRunFinish finish;
    finish.status = result.Status;
    if (!result.Message.empty()) finish.message = result.Message;
    finish.log = result.Log();
    finish.duration = result.Duration;
    finish.steps = Json::parse(base::DumpJson(result.ToMap()));
    if (!result.FinalShot.empty()) finish.screenshot = RunShot(result.FinalShot);
    (void)store->FinishFlowRun(*id, finish);
  }
  // The per-flow counters are updated even when the run row could not be created, so they do not
  // depend on an id.
  int64_t passed = std::count_if(result.Steps.begin(), result.Steps.end(),
                                 [](const flows::StepResult& s) { return s.Status == flows::kPassed; });
  (void)store->CountFlowRun(name, result.Status, passed, confirmed);
  return run_id;
}

// Tells the agent how to go on. A failed precondition means the phone was not touched by the flow,
// while any other failure may have left it halfway, so repeating the whole flow could do the
// finished steps twice.
const char* NextAdvice(const std::string& status, bool confirmed) {
  if (status == flows::kPassed) {
    return confirmed ? "the Flow is done and its result was confirmed; the screen below is where it ended"
                     : "every step ran, but nothing confirmed that it did the right thing; look at the screen, and "
                       "continue step by step if needed";
  }
  if (status == flows::kPreconditionFailed) {
    return "nothing was done: the phone is not where this Flow starts. Get there yourself, or do the task step by "
           "step";
  }
  return "the Flow stopped; the screen below is where it stopped. Carry on from here step by step; do not run the "
         "whole Flow again";
}

// Builds the report for the agent, keeping to what it needs to carry on: the steps that passed,
// the first failure and the conditions that did not hold.
Json RunMap(const std::string& name, const flows::RunResult& result, bool confirmed,
            const std::optional<std::string>& run_id) {
  Json completed = Json::array();
  for (const auto& s : result.Steps) {
    if (s.Status == flows::kPassed) completed.push_back(s.Label);
  }
  // The duration is rounded to tenths by scaling up and back: 12.34 seconds becomes 123.4, then
  // 123, then 12.3.
  Json out = {{"flow", name},
              {"status", result.Status},
              {"duration_s", static_cast<double>(RoundAway(result.Duration * 10)) / 10},
              {"completed_steps", std::move(completed)}};
  if (run_id) out["flow_run_id"] = *run_id;
  for (const auto& s : result.Steps) {
    if (s.Status != flows::kFailed) continue;
    out["failed_step"] = {{"n", s.Number}, {"step", s.Label}, {"reason", s.Message}};
    // Only the first failed step is reported.
    break;
  }
  Json conditions = Json::array();
  for (const auto& c : result.Conditions) {
    // Conditions that held are left out, so the key is absent when there is nothing to look into.
    if (c.State == "ok") continue;
    conditions.push_back(
        {{"phase", c.Phase}, {"text", c.Text}, {"state", c.State}, {"detail", c.Detail}, {"where", c.Where}});
  }
  if (!conditions.empty()) out["conditions"] = std::move(conditions);
  out["next"] = NextAdvice(result.Status, confirmed);
  // A pass without confirmation is flagged separately from an error: the steps ran, but their
  // effect was not proven. The error key appears only for runs that did not pass.
  if (result.Status == flows::kPassed && !confirmed) out["unconfirmed"] = true;
  if (result.Status != flows::kPassed) out["error"] = result.Message;
  return out;
}

// The refusals before anything runs; the parameters when none applies.
base::Result<flows::Params> RunParams(const flows::Entry& entry, const Json& args) {
  const flows::Definition& def = entry.Definition;
  // The definition's defaults go in first so that the caller's values override them.
  flows::Params params(def.Env.begin(), def.Env.end());
  if (auto given = args.find("params"); given != args.end() && given->is_object()) {
    // Names that the definition does not declare are kept as well.
    for (const auto& [key, value] : given->items()) params[key] = ParamText(value);
  }
  std::string missing;
  for (const auto& [key, value] : params) {
    // The check runs on the merged values, so an empty value given by the caller blanks a default
    // and counts as missing.
    if (value.empty()) missing += (missing.empty() ? "" : ", ") + key;
  }
  if (!missing.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "give a value for " + missing + " in params");

  std::vector<std::string> pages;
  for (const Value& condition : def.Requires) {
    if (!condition.is_string_keyed_map()) continue;
    if (const Value* page = condition.Find("page"); page && page->is_text()) pages.push_back(page->text());
  }
  // A page condition names something only a look at the screenshot can settle, so the agent must
  // state page_matches itself. An app or visible condition does not ask for this.
  if (!pages.empty() && !BoolArg(args, "page_matches")) {
    return base::Fail(
        base::ErrorKind::kInvalidInput,
        fmt::format("nothing was done: the Flow {} starts on the page {}, and only you can tell from the screen "
                    "whether the phone is on it. Look at the latest screenshot (call phone_get_screen if you have "
                    "not just seen it). If it IS that page, call phone_run_flow again with page_matches=true. If it "
                    "is not, get to that page first (or do this part step by step). Running a Flow from the wrong "
                    "page taps and types in the wrong place",
                    base::Quote(entry.Name), JoinPages(pages)));
  }
  return params;
}

// ---- the tools' phone under the interpreter ----

class FlowPhoneAdapter : public flows::Phone {
 public:
  // The adapter borrows the phone and forwards each call to it, converting the gateway's types to
  // the interpreter's. The phone must outlive it.
  explicit FlowPhoneAdapter(gateway::Phone& p) : p_(p) {}

  base::Status ClearText(const base::ContextPtr& ctx) override { return p_.ClearText(ctx); }
  base::Result<flows::Readiness> EnsureReady(const base::ContextPtr& ctx) override {
    auto r = p_.EnsureReady(ctx);
    if (!r) return base::Fail(r.error());
    return flows::Readiness{r->awake, r->locked, r->secure};
  }
  std::optional<flows::Foreground> Foreground(const base::ContextPtr& ctx) override {
    auto f = p_.Foreground(ctx);
    if (!f) return std::nullopt;
    return flows::Foreground{f->package, f->user};
  }
  base::Result<std::vector<flows::Node>> Hierarchy(const base::ContextPtr& ctx) override {
    auto nodes = p_.Hierarchy(ctx);
    if (!nodes) return base::Fail(nodes.error());
    std::vector<flows::Node> out;
    out.reserve(nodes->size());
    for (const auto& n : *nodes) {
      // The fields are filled by position, so this order must follow the declaration of
      // flows::Node. Several neighbours are strings, and swapping two of them would still compile.
      out.push_back(flows::Node{n.index, n.depth, n.class_name, n.package, n.text, n.desc, n.resource_id,
                                flows::Bounds{n.bounds[0], n.bounds[1], n.bounds[2], n.bounds[3]}, n.clickable});
    }
    return out;
  }
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override {
    return p_.Launch(ctx, package);
  }
  base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) override {
    return p_.LongPress(ctx, x, y, ms);
  }
  base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) override { return p_.PressKey(ctx, key); }
  base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) override {
    return p_.ResolveApp(ctx, app);
  }
  base::Result<flows::Screenshot> Screenshot(const base::ContextPtr& ctx) override {
    auto shot = p_.Screenshot(ctx);
    if (!shot) return base::Fail(shot.error());
    return flows::Screenshot{std::move(shot->png), shot->width, shot->height};
  }
  std::string Serial() const override { return p_.Serial(); }
  base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) override {
    return p_.StopApp(ctx, package);
  }
  base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) override {
    return p_.Swipe(ctx, x1, y1, x2, y2, ms);
  }
  base::Status Tap(const base::ContextPtr& ctx, int x, int y) override { return p_.Tap(ctx, x, y); }
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) override {
    return p_.TypeText(ctx, text);
  }

 private:
  gateway::Phone& p_;
};

// The toolbox checks answer with text, where empty means allowed. This turns them into the status
// the interpreter expects, keeping the text as the message.
base::Status Refusal(const std::string& text) {
  if (text.empty()) return base::Ok();
  return base::Fail(base::ErrorKind::kPermissionDenied, text);
}

}  // namespace

// The result refers to the given phone and must not be used after it is gone.
std::unique_ptr<flows::Phone> FlowPhone(Phone& phone) { return std::make_unique<FlowPhoneAdapter>(phone); }

// Each app a flow launches goes through the toolbox's own package authorization, so approval of
// the flow does not replace approval of the app.
base::Status FlowToolGuard::Launch(const base::ContextPtr& ctx, const std::string& package) {
  return Refusal(box_.AuthorizePackage(ctx, package, progress_));
}

// The step's text is not used: the decision depends on the toolbox and the context, not on what
// the step does.
base::Status FlowToolGuard::Step(const base::ContextPtr& ctx, const std::string&) {
  return Refusal(box_.Guard(ctx, false, progress_));
}

// ---- screen checks ----

bool FlowScreenReadable(Toolbox& box, const std::optional<Foreground>& foreground) {
  if (!foreground) return true;
  // A foreground user outside the policy makes the screen unreadable at once, and approval of the
  // app cannot change that because it is looked at only further down.
  if (foreground->user && !PolicyUsers(box.policy()).contains(*foreground->user)) return false;
  const std::string& package = foreground->package;
  bool refused = !box.PackageRefusal(package).empty();
  bool sensitive = SensitivePackage(box.policy(), package);
  // A refused or sensitive package can be read only once the app has been approved. An ordinary
  // package needs no approval here.
  return !((refused || sensitive) && !box.AppApproved(package));
}

// Looks for more than index visible nodes that match both patterns. The index counts from zero, so
// 0 needs one match and 2 needs three. An empty pattern sets no condition.
bool FlowScreenHas(const std::vector<Node>& nodes, const std::string& text_pattern, const std::string& id_pattern,
                   int64_t index) {
  auto compile = [](const std::string& p) {
    // Matching ignores case and lets a dot cross line breaks, so "log.*" matches "Login" followed
    // by a second line. The group keeps an alternation such as OK|Done inside the anchors.
    return p.empty() ? nullptr : std::make_unique<RE2>("(?is)^(?:" + p + ")$", RE2::Quiet);
  };
  auto text_re = compile(text_pattern), id_re = compile(id_pattern);
  // RE2 reports a bad pattern through ok() instead of throwing, so it must be checked before use.
  // A bad pattern matches nothing.
  if ((text_re && !text_re->ok()) || (id_re && !id_re->ok())) return false;
  int64_t matched = 0;
  for (const Node& node : nodes) {
    // Nodes without a positive width and height take up no space on the screen, so they neither
    // match nor count towards the index.
    if (node.bounds[0] >= node.bounds[2] || node.bounds[1] >= node.bounds[3]) continue;
    bool hit = true;
    if (text_re) {
      // The description stands in only when the text is empty. A node with both is judged by its
      // text alone.
      const std::string& shown = !node.text.empty() ? node.text : node.desc;
      hit = !shown.empty() && RE2::FullMatch(shown, *text_re);
    }
    if (hit && id_re) {
      const std::string& id = node.resource_id;
      auto at = id.find(":id/");
      // The pattern may name the full resource id or just its last part: for "com.app:id/send",
      // both that and "send" match. The offset of 4 is the length of ":id/".
      std::string tail = at == std::string::npos ? id : id.substr(at + 4);
      hit = !id.empty() && (RE2::FullMatch(id, *id_re) || RE2::FullMatch(tail, *id_re));
    }
    if (hit && ++matched > index) return true;
  }
  return false;
}

// Tells a screen that really lacks a text from one that exposes none. Text of nothing but spaces
// does not count.
bool HasReadableHierarchy(const std::vector<Node>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](const Node& n) {
    return !base::TrimSpace(n.text).empty() || !base::TrimSpace(n.desc).empty();
  });
}

namespace {

std::string ScreenTexts(const std::vector<Node>& nodes) {
  std::string out;
  size_t count = 0;
  for (const Node& node : nodes) {
    for (const std::string* text : {&node.text, &node.desc}) {
      std::string_view trimmed = base::TrimSpace(*text);
      // Once eight texts have been collected the rest are passed over, which keeps the detail
      // short on a crowded screen.
      if (trimmed.empty() || count == kDetailTexts) continue;
      out += (count++ == 0 ? "" : "、") + std::string(trimmed);
    }
  }
  return "屏幕上有：" + out;
}

Json Report(std::string sentence, const char* state, std::string detail = {}) {
  Json report = {{"condition", std::move(sentence)}, {"state", state}};
  // A detail explains why a condition is not met or not known, so an ok report carries none.
  if (std::string_view(state) != "ok") report["detail"] = std::move(detail);
  return report;
}

}  // namespace

// Judges one condition from what has already been read from the phone. It answers failed only when
// the reading contradicts the condition, and unknown whenever the evidence is lacking, since
// ListedFlow turns a failure into "no".
Json CheckFlowCondition(Toolbox& box, const base::ContextPtr& ctx, const Value& condition,
                        const std::optional<Foreground>& foreground, bool readable, const ScreenRead& screen) {
  auto sentence = flows::ConditionText(condition);
  if (!sentence) return Report("", "unknown", sentence.error().message());
  if (condition.Has("page")) return Report(*sentence, "unknown", "要看截图判断");
  if (const Value* app = condition.Find("app")) {
    if (!foreground || foreground->package.empty()) return Report(*sentence, "unknown", "读不到前台应用");
    auto resolved = box.session().ResolveApp(ctx, app->TextForm());
    // The flow may give a name or a package. If it cannot be resolved, the text itself is
    // compared, so an exact package name can still match.
    std::string package = resolved ? *resolved : app->TextForm();
    if (package == foreground->package) return Report(*sentence, "ok");
    return Report(*sentence, "failed", "现在在前台的是 " + foreground->package);
  }
  // Without permission to read the screen, the reason is reported before any node is looked at.
  // ListFlows leaves the node list empty in that case, and an empty list must not be taken as
  // evidence.
  if (!readable) return Report(*sentence, "unknown", "当前前台应用未获批准，不能读取界面");
  if (screen.error) return Report(*sentence, "unknown", "读不到界面元素（" + *screen.error + ")");
  auto target = flows::ParseTarget(*condition.Find("visible"));
  if (target && FlowScreenHas(screen.nodes, target->text, target->id, 0)) return Report(*sentence, "ok");
  // A missing match counts as failed only if the tree shows some text. A self-drawn screen may
  // display the target without exposing it, so it stays unknown.
  if (HasReadableHierarchy(screen.nodes)) return Report(*sentence, "failed", ScreenTexts(screen.nodes));
  return Report(*sentence, "unknown", "界面上读不到文字（自绘界面），无法判断");
}

// ---- the tools ----

ToolOutcome ListFlows(Toolbox& box, const base::ContextPtr& ctx, const std::string& app) {
  if (!box.flows()) return ErrorOutcome(kNoFlows);
  auto package = box.session().ResolveApp(ctx, app);
  if (!package) {
    return ErrorOutcome(package.error().message() +
                        ". Pass the app's package name: phone_find_app finds it, and screen results carry the "
                        "foreground package");
  }
  auto entries = box.flows()->List();
  if (!entries) return ErrorOutcome("could not read saved Flows: " + entries.error().message());
  // The foreground is read once for the whole listing, and the same value decides whether the
  // screen may be read.
  auto foreground = box.session().Foreground(ctx);
  bool readable = FlowScreenReadable(box, foreground);

  // These pointers refer into entries, which must stay alive and unchanged until the items are
  // built.
  std::vector<const flows::Entry*> listed;
  bool wants_screen = false;
  for (const flows::Entry& entry : *entries) {
    if (entry.Definition.AppID != *package || FlowStatus(entry.State) == "disabled") continue;
    listed.push_back(&entry);
    wants_screen = wants_screen || std::any_of(entry.Definition.Requires.begin(), entry.Definition.Requires.end(),
                                               IsVisibleCondition);
  }
  ScreenRead screen;
  // The node tree is fetched only if it may be read and some listed flow has a visible condition.
  // A failed read is kept as text and makes those conditions unknown, not the whole listing an
  // error.
  if (readable && wants_screen) {
    auto nodes = box.session().Hierarchy(ctx);
    if (nodes) {
      screen.nodes = std::move(*nodes);
    } else {
      screen.error = nodes.error().message();
    }
  }

  std::vector<FlowItem> items;
  for (const flows::Entry* entry : listed) items.push_back(ListedFlow(box, ctx, *entry, foreground, readable, screen));
  auto key = [](const FlowItem& item) {
    // Compared from left to right: readiness, then status, then more passes, then more
    // requirements. The last two are negated because the sort is ascending, so 5 passes (-5) come
    // before 2 (-2).
    return std::tuple(Rank(item.data["ready"], {"yes", "unknown", "no"}),
                      Rank(item.data["status"], {"verified", "unverified", "draft"}), -item.passes,
                      -static_cast<int64_t>(item.data["requires"].size()));
  };
  // The stable sort leaves flows with equal keys in the order the repository listed them.
  std::stable_sort(items.begin(), items.end(), [&](const FlowItem& a, const FlowItem& b) { return key(a) < key(b); });

  Json flows_out = Json::array();
  for (auto& item : items) flows_out.push_back(std::move(item.data));
  std::string note = flows_out.empty() ? "no saved Flow for this app" : kListNote;
  return ResultOutcome(Json{{"app", *package}, {"flows", std::move(flows_out)}, {"note", std::move(note)}});
}

// Refusals that need no person come first, then approval, then the run, its record and the report.
// Nobody is asked to approve a run that would be turned down anyway for a missing parameter or an
// unconfirmed page.
ToolOutcome RunFlow(Toolbox& box, const base::ContextPtr& ctx, const Json& args, const Progress& progress) {
  if (!box.flows()) return ErrorOutcome(kNoFlows);
  std::string name = StringArg(args, "name");
  auto entry = box.flows()->Get(name);
  if (!entry) {
    return ErrorOutcome(fmt::format("there is no Flow named {}; phone_list_flows(app) lists the Flows of an app",
                                    base::Quote(name)));
  }
  if (FlowStatus(entry->State) == "disabled") {
    return ErrorOutcome(fmt::format(
        "the Flow {} is disabled after failing repeatedly; do this part of the task step by step", base::Quote(name)));
  }
  auto params = RunParams(*entry, args);
  if (!params) return ErrorOutcome(params.error().message());

  FrozenFlows reachable(*box.flows());
  // The reachable flows are loaded before the fingerprint is taken, and the same object is later
  // given to the interpreter, which ties the approval to what is run.
  reachable.Load(entry->Definition, 0);
  std::string fingerprint = reachable.Fingerprint(entry->Text);
  // Only a flow marked as having side effects needs approval, and one already approved under this
  // fingerprint is not asked about again.
  if (entry->Definition.SideEffects && !box.FlowApproved(name, fingerprint)) {
    if (auto refusal = ApproveRun(box, ctx, *entry, fingerprint, progress)) return ErrorOutcome(*refusal);
  }

  progress("运行 Flow " + name);
  auto phone = FlowPhone(box.session());
  FlowToolGuard guard(box, progress);
  // The interpreter gets the same entry text that went into the fingerprint. The phone adapter,
  // guard and frozen flows are locals that it uses by reference, so they have to live until Run
  // returns.
  flows::RunResult result = flows::NewInterpreter(*phone, &reachable, guard, progress)->Run(ctx, entry->Text, *params);

  bool confirmed = Confirmed(result);
  auto run_id = RecordRun(box, name, *params, result, confirmed);
  Json run = RunMap(name, result, confirmed, run_id);
  box.NumberStep(run);

  // The screen is included unless the caller turns it off. If it cannot be taken, the run report
  // is still returned on its own below, so the outcome of a finished run is not lost.
  if (BoolArgDefault(args, "screenshot", true)) {
    ToolOutcome screen = GetScreen(box, ctx, progress);
    if (!screen.is_error) {
      // The report is merged into the screen result, and where both have a key the run's value
      // wins.
      for (auto& [key, value] : run.items()) screen.result[key] = value;
      return screen;
    }
  }
  ToolOutcome out = ResultOutcome(std::move(run));
  out.is_error = result.Status != flows::kPassed;
  return out;
}

}  // namespace tarvio::gateway
