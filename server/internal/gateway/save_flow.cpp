// phone_save_flow: the agent keeps a clean stretch of its own numbered steps
// as a draft flow, under stricter rules than a person's draft.

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/flows/repository.h"
#include "server/internal/flows/target.h"
#include "server/internal/gateway/drafts.h"
#include "server/internal/gateway/flow_tools.h"
#include "server/internal/persistence/store.h"
#include "server/internal/yamlvalue/value.h"

namespace tarvio::gateway {

using base::Json;

namespace {

// Counted on the commands built from the steps, not on the steps chosen. The refusal text in
// SaveFlow spells out the number 3 and must change with it.
constexpr size_t kMinCommands = 3;
constexpr size_t kReasonRunes = 200;

// The static is compiled on first use and then shared by later calls.
const RE2& Placeholder() {
  static const RE2 pattern(R"(\$\{\w+\})");
  return pattern;
}

// Hides parameter names, so {"text":"${city}"} and {"text":"${word}"} both become {"text":"${P}"}
// and compare equal. Literal values still have to match exactly.
std::string Comparable(const Json& value) {
  std::string text = value.dump();  // compact, keys sorted
  RE2::GlobalReplace(&text, Placeholder(), "${P}");
  return text;
}

bool InStretch(int64_t seq, int64_t lo, int64_t hi) { return seq >= lo && seq <= hi; }

// The conditions the flow language accepts, or "requires: <why>".
base::Result<Json> Conditions(const Json& args, const char* key) {
  Json out = Json::array();
  auto it = args.find(key);
  // A missing key or a value that is no array counts as no conditions, not as an error.
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    // The sentence serves only as a check here: one condition that cannot be put into words
    // refuses the whole list, and the accepted item is kept in its given form.
    auto sentence = flows::ConditionText(yamlvalue::FromJson(item));
    if (!sentence) return base::Fail(base::ErrorKind::kInvalidInput, std::string(key) + ": " + sentence.error().message());
    out.push_back(item);
  }
  return out;
}

bool HasKey(const Json& conditions, const char* key) {
  return std::any_of(conditions.begin(), conditions.end(),
                     [&](const Json& c) { return c.is_object() && c.contains(key); });
}

bool HasApp(const Json& conditions, const std::string& app) {
  return std::any_of(conditions.begin(), conditions.end(), [&](const Json& c) {
    if (!c.is_object() || !c.contains("app")) return false;
    return yamlvalue::FromJson(c["app"]).TextForm() == app;
  });
}

// Looks for another flow of the same app with the same commands. The flow's own name is skipped,
// or the agent could not save its own flow again unchanged.
std::optional<std::string> Duplicate(flows::Repository& repo, const std::string& name, const DraftCommands& draft) {
  auto entries = repo.List();
  // A failed listing counts as no duplicate, so it does not block the save.
  if (!entries) return std::nullopt;
  for (const flows::Entry& entry : *entries) {
    if (entry.Name == name || entry.Definition.AppID != draft.app) continue;
    if (SameFlowCommands(entry.Definition.Commands, draft.commands)) return entry.Name;
  }
  return std::nullopt;
}

}  // namespace

// Order matters: tap then swipe does not match swipe then tap. Each draft command must be an
// object with exactly one key, the command name, and an empty draft matches nothing.
bool SameFlowCommands(const std::vector<flows::Command>& stored, const Json& draft) {
  if (!draft.is_array() || draft.empty() || draft.size() != stored.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    const Json& command = draft[i];
    if (!command.is_object() || command.size() != 1) return false;
    auto only = command.begin();
    if (only.key() != stored[i].Name) return false;
    if (Comparable(stored[i].Arg.ToJson()) != Comparable(only.value())) return false;
  }
  return true;
}

ToolOutcome SaveFlow(Toolbox& box, const Json& args) {
  flows::Repository* repo = box.flows();
  if (!repo) return ErrorOutcome("Flows cannot be saved in this environment");
  auto [run_id, step] = box.RunAndStep();
  if (run_id.empty()) return ErrorOutcome("Flows cannot be saved outside an active conversation run");
  int64_t from = IntArg(args, "from_step"), to = IntArg(args, "to_step");
  // With 5 steps so far, 2 to 5 passes, while 0 to 3 and 4 to 6 are refused.
  if (!(0 < from && from <= to && to <= step)) {
    return ErrorOutcome(fmt::format("steps go from 1 to {} in this task (each action result says its step); give "
                                    "from_step <= to_step within that",
                                    step));
  }
  std::string name = StringArg(args, "name");
  if (!flows::ValidFlowName(name)) {
    return ErrorOutcome(
        "name: lowercase letters, digits, - and _, starting with a letter or digit (e.g. wechat-open-moments)");
  }
  std::string description(base::TrimSpace(StringArg(args, "description")));
  if (description.empty()) {
    return ErrorOutcome(
        "give a description: one line saying what the steps do and where they end; the agent picks Flows by it");
  }
  std::string reason(base::TruncateRunes(base::TrimSpace(StringArg(args, "reason")), kReasonRunes));

  auto existing = repo->Read(name);
  // A flow whose state has no created_by yields null here, which is not "agent", so it is
  // protected like a person's flow.
  if (existing && existing->State.value("created_by", Json()) != "agent") {
    return ErrorOutcome(fmt::format("a person's Flow is already called {}; choose another name", base::Quote(name)));
  }
  // Only "not found" means the name is free. Any other read error stops here, since the flow's
  // owner is then unknown.
  if (!existing && !existing.error().Is(flows::ErrFlowNotFound)) return ErrorOutcome(existing.error().message());

  if (!box.store()) return ErrorOutcome("could not read this run's action history: no store");
  auto events = box.store()->EventsForRun(run_id, kDraftEventLimit);
  if (!events) return ErrorOutcome("could not read this run's action history: " + events.error().message());
  CollectedCalls collected = CollectPhoneCalls(*events);
  std::vector<PhoneCall> selected;
  for (const PhoneCall& call : collected.calls) {
    int64_t n = ResultStep(call);
    if (call.status == "ok" && n >= from && n <= to) selected.push_back(call);
  }
  if (selected.empty()) return ErrorOutcome(fmt::format("this task has no completed action steps from {} to {}", from, to));
  // From here the range is in event sequence numbers, not step numbers, so that things between the
  // chosen steps count too. If the chosen calls span 40 to 44 and 52 to 55, the stretch is 40 to
  // 55 and a failed call starting at 47 refuses it.
  int64_t lo = selected.front().start, hi = selected.back().end;
  for (const PhoneCall& call : collected.calls) {
    if (InStretch(call.start, lo, hi) && call.status == "error") {
      return ErrorOutcome("these steps contain a failed phone action; choose a clean stretch without failures");
    }
  }
  for (int64_t seq : collected.people) {
    if (InStretch(seq, lo, hi)) {
      return ErrorOutcome("these steps include an action by a person; choose a stretch the agent completed on its own");
    }
  }
  auto required = Conditions(args, "requires");
  if (!required) return ErrorOutcome(required.error().message());
  auto ensures = Conditions(args, "ensures");
  if (!ensures) return ErrorOutcome(ensures.error().message());

  auto draft = BuildDraftCommands(selected, *events);
  if (!draft) return ErrorOutcome(draft.error().message());
  if (draft->commands.size() < kMinCommands) {
    return ErrorOutcome(fmt::format(
        "these steps make only {} repeatable step(s); a Flow needs at least 3 to be worth calling",
        draft->commands.size()));
  }
  if (draft->app.empty()) {
    return ErrorOutcome(
        "the run did not record which app was on screen; call phone_get_screen before saving actions inside an app");
  }
  // Must come before the app condition is added below: knowing the app alone does not show that
  // the right page is open for fixed coordinates.
  if (draft->coordinates && !draft->launch_first && !HasKey(*required, "page")) {
    return ErrorOutcome(
        "coordinate-based steps need a page condition in requires so the Flow cannot tap the wrong screen; add "
        "requires: [{page: ...}]");
  }
  // Puts the app first, so [{page: ...}] becomes [{app: ...}, {page: ...}]. A draft that launches
  // first needs no such condition, and one already given for this app is not doubled.
  if (!draft->launch_first && !HasApp(*required, draft->app)) {
    required->insert(required->begin(), Json{{"app", draft->app}});
  }
  if (auto same = Duplicate(*repo, name, *draft)) {
    return ErrorOutcome(
        fmt::format("the Flow {} already has the same steps; use it instead of saving another", base::Quote(*same)));
  }

  Json header = {{"appId", draft->app}, {"description", description}, {"side_effects", true}};
  // Empty parts are left out of the header rather than written as empty values.
  if (!draft->params.empty()) header["env"] = draft->params;
  if (!required->empty()) header["requires"] = *required;
  if (!ensures->empty()) header["ensures"] = *ensures;
  flows::SaveRequest request;
  request.source_run_id = run_id;
  request.source_steps = {from, to};
  // A person's flow saved meanwhile under the free name is not overwritten.
  request.new_only = !existing;
  if (auto saved = repo->Save(name, DraftFlowText(header, draft->commands), request); !saved) {
    return ErrorOutcome(saved.error().message());
  }
  // Saving over the agent's own flow writes these starting values again, so the new steps do not
  // inherit an earlier verification or failure count.
  Json state = {{"status", "draft"},
                {"created_by", "agent"},
                {"source_run_id", run_id},
                {"source_steps", Json::array({from, to})},
                {"fail_streak", 0},
                {"verified_at", nullptr},
                {"reason", reason.empty() ? Json(nullptr) : Json(reason)}};
  // Runs after the flow text is saved and does not undo it: on failure the flow exists without
  // this state, which is why the message says it was written.
  if (auto st = box.store()->SetFlowState(name, state); !st) {
    return ErrorOutcome("Flow was written but its draft state could not be saved: " + st.error().message());
  }

  // Returns the parameter names only; their values went into the header's env.
  Json params = Json::array();
  for (const auto& [param, _] : draft->params) params.push_back(param);
  return ResultOutcome(Json{{"saved", name},
                            {"app", draft->app},
                            {"status", "draft"},
                            {"steps", draft->commands},
                            {"params", std::move(params)},
                            {"requires", ConditionTexts(*required)},
                            {"ensures", ConditionTexts(*ensures)},
                            {"note", "saved as a draft: it becomes verified the first time a run of it passes"}});
}

}  // namespace tarvio::gateway
