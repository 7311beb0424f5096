/*
 * Turns a flow's text into a RunResult. Run parses the text and hands it to Body, which readies
 * the phone, checks the requires conditions, runs the commands and checks the ensures conditions.
 * RunCommands sends each command through the guard, placeholder substitution and Execute, and a
 * runFlow command comes back into RunCommands through RunNested with a scope of its own. Steps,
 * conditions, the command count and the deadline are members shared by all levels. A failure
 * travels up as a RunStop error that carries the final status, which Run unpacks.
 */
#include "server/internal/flows/interpreter.h"

#include <fmt/format.h>

namespace tarvio::flows {

namespace {

// Marks an error code as a run stop; the rest of the code is the status.
constexpr std::string_view kRunStopCode = "flow_run_stop:";

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

base::TimePoint Now(const base::ContextPtr& ctx) { return ctx->clock().Now(); }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One pass over the text, no rescan of inserted values.
base::Result<std::string> SubstituteText(const std::string& text, const Params& vars) {
  std::string out;
  std::string missing;
  size_t i = 0;
  // In "Hi ${NAME}!" the match starts at i = 3, j stops at the brace at 9, the name is the 4
  // characters from 5, and scanning resumes at 10.
  while (i < text.size()) {
    if (text.compare(i, 2, "${") == 0) {
      size_t j = i + 2;
      while (j < text.size() && IsWordChar(text[j])) ++j;
      // An empty name, a missing brace or a character outside letters, digits and underscore
      // leaves the text as it is, so "${a-b}" is copied literally.
      if (j > i + 2 && j < text.size() && text[j] == '}') {
        std::string name = text.substr(i + 2, j - i - 2);
        auto it = vars.find(name);
        // A parameter set to the empty string counts as missing. With several missing, the error
        // names the last one.
        if (it != vars.end() && !it->second.empty()) {
          out += it->second;
        } else {
          missing = name;
          out.append(text, i, j + 1 - i);
        }
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  if (!missing.empty()) {
    return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("需要填写参数 {}", missing));
  }
  return out;
}

}  // namespace

std::unexpected<base::Error> RunStop(std::string status, std::string message) {
  return base::Fail(base::Error(base::ErrorKind::kOther, std::move(message), std::string(kRunStopCode) + status));
}

std::optional<RunStopInfo> AsRunStop(const base::Error& error) {
  // Walks from the outermost error through its causes, so a wrapped stop is still found; the first
  // match wins.
  for (const base::Error* e = &error; e; e = e->cause()) {
    if (e->code().starts_with(kRunStopCode)) {
      return RunStopInfo{e->code().substr(kRunStopCode.size()), e->message()};
    }
  }
  return std::nullopt;
}

// Rebuilds the value recursively and stops at the first missing parameter. Map keys are kept
// unreplaced, and a replaced text stays text: "${N}" with 5 gives the text 5, not a number.
base::Result<Value> SubstituteValue(const Value& value, const Params& vars) {
  if (value.is_text()) {
    auto text = SubstituteText(value.text(), vars);
    if (!text) return base::Fail(text.error());
    return Value(std::move(*text));
  }
  if (value.is_list()) {
    yamlvalue::List out;
    for (const auto& item : value.list()) {
      auto v = SubstituteValue(item, vars);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (value.is_string_keyed_map()) {
    yamlvalue::Map out;
    for (const auto& [k, item] : value.map()) {
      auto v = SubstituteValue(item, vars);
      if (!v) return v;
      out.emplace_back(k, std::move(*v));
    }
    return Value(std::move(out));
  }
  return value;
}

// Keeps references to phone and guard and the bare repository pointer, so they must outlive the
// interpreter. An empty progress callback is replaced by one that does nothing, so it can be
// called without a test.
Interpreter::Interpreter(Phone& phone, const FlowLookup* repository, Guard& guard,
                         std::function<void(const std::string&)> progress)
    : phone_(phone), repository_(repository), guard_(guard), progress_(std::move(progress)) {
  if (!progress_) progress_ = [](const std::string&) {};
}

std::unique_ptr<Interpreter> NewInterpreter(Phone& phone, const FlowLookup* repository, Guard& guard,
                                            std::function<void(const std::string&)> progress) {
  return std::make_unique<Interpreter>(phone, repository, guard, std::move(progress));
}

RunResult Interpreter::Run(const base::ContextPtr& ctx, std::string_view text, const Params& params) {
  base::TimePoint start = Now(ctx);
  // Results, count and deadline are reset before anything else, so one interpreter can run several
  // flows in turn without mixing their steps.
  steps_.clear();
  conditions_.clear();
  count_ = 0;
  deadline_ = start + kRunLimit;

  RunResult result;
  result.Status = kPassed;
  auto def = Parse(text);
  base::Status status = def ? Body(ctx, *def, params) : base::Fail(def.error());
  if (!status) {
    // A RunStop brings its own status; any other error, such as a text that does not parse, ends
    // as kError.
    if (auto stop = AsRunStop(status.error())) {
      result.Status = stop->status;
      result.Message = stop->message;
    } else {
      result.Status = kError;
      result.Message = status.error().message();
    }
  }
  result.Steps = steps_;
  result.Conditions = conditions_;
  result.Duration = Seconds(Now(ctx) - start);
  if ((result.Status == kFailed || result.Status == kTimeout) && result.FailedStep.empty()) {
    // Searches from the back for the latest failed step. A timeout that struck between steps may
    // have none, and FailedStep then stays empty.
    for (auto it = result.Steps.rbegin(); it != result.Steps.rend(); ++it) {
      if (it->Status == kFailed) {
        result.FailedStep = it->Number;
        break;
      }
    }
  }
  // Comes after Duration is taken, so the time this look needs is not counted as part of the run.
  Look(ctx, result);
  return result;
}

base::Status Interpreter::Body(const base::ContextPtr& ctx, const Definition& def, const Params& params) {
  auto ready = phone_.EnsureReady(ctx);
  if (!ready) return base::Fail(ready.error());
  if (!ready->Awake) return RunStop(kError, "手机屏幕没有亮起，也无法点亮");
  if (ready->Locked) {
    return RunStop(kError, ready->Secure ? "手机设置了密码/图案锁屏，需要先手动解锁"
                                         : "手机停在锁屏界面，无法自动解锁");
  }
  Scope scope;
  scope.app_id = def.AppID;
  scope.current_app = def.AppID;
  scope.vars = Params(def.Env.begin(), def.Env.end());
  // Caller parameters are laid over the flow's Env defaults: Env A=1 with a parameter A=2 gives 2.
  for (const auto& [k, v] : params) scope.vars[k] = v;
  if (auto st = Enforce(ctx, def.Requires, "requires", scope); !st) return st;
  if (auto st = RunCommands(ctx, def.Commands, scope); !st) return st;
  // Reached only when every command succeeded, so a failed step leaves the ensures conditions
  // unchecked.
  return Enforce(ctx, def.Ensures, "ensures", scope);
}

base::Status Interpreter::RunCommands(const base::ContextPtr& ctx, const std::vector<Command>& commands,
                                      Scope& scope) {
  for (const Command& command : commands) {
    if (auto st = Alive(ctx); !st) return st;
    // count_ also grows in sub-flows, and a runFlow command counts itself. The 500th command still
    // runs; the 501st ends the run without a step entry.
    if (++count_ > kMaxCommands) return RunStop(kError, "Flow 超过 500 步，已停止");
    std::string number = scope.prefix + std::to_string(command.Number);
    base::TimePoint start = Now(ctx);
    // The guard is asked before substitution and execution, so a command it refuses never reaches
    // Execute.
    if (auto st = guard_.Step(ctx, command.Name); !st) return FailStep(ctx, number, command, start, st.error());
    auto arg = SubstituteValue(command.Arg, scope.vars);
    if (!arg) return FailStep(ctx, number, command, start, arg.error());
    auto outcome = Execute(ctx, command.Name, *arg, scope, number);
    // A skipped step did nothing to the phone, so it needs no check. A failed check replaces the
    // outcome and is then handled like a failure of the command.
    if (outcome && outcome->check_app && !outcome->skipped) {
      if (auto st = StillInApp(ctx, scope); !st) outcome = base::Fail(st.error());
    }
    if (!outcome) {
      // A stop from a sub-flow has already recorded its failed step, so it passes up unchanged;
      // recording it again would add a second failure under the runFlow number.
      if (AsRunStop(outcome.error())) return base::Fail(outcome.error());
      return FailStep(ctx, number, command, start, outcome.error());
    }
    if (command.Name == "runFlow") continue;  // its sub-flow's steps stand in its place
    steps_.push_back(StepResult{number, command.Name, outcome->label, outcome->skipped ? "skipped" : kPassed,
                                Seconds(Now(ctx) - start), outcome->how});
  }
  return base::Ok();
}

std::unexpected<base::Error> Interpreter::FailStep(const base::ContextPtr& ctx, const std::string& number, const Command& command,
                                  base::TimePoint start, const base::Error& error) {
  // Recorded before the status is chosen, so a timeout also leaves a failed step for Run to find.
  // The label uses the argument before substitution.
  steps_.push_back(StepResult{number, command.Name, LabelFor(command.Name, command.Arg), kFailed,
                              Seconds(Now(ctx) - start), "", error.message()});
  // A step's own time limit (one adb command's) is that step's failure; only
  // the run's limit or the run's context reaching its deadline is a timeout.
  auto run_err = ctx->Err();
  bool run_expired = run_err && run_err->Is(base::ErrorKind::kDeadlineExceeded);
  if (Now(ctx) >= deadline_ || (run_expired && error.Is(base::ErrorKind::kDeadlineExceeded))) {
    return RunStop(kTimeout, fmt::format("Flow 超过 600 秒（停在第 {} 步）", number));
  }
  return RunStop(kFailed, fmt::format("第 {} 步失败：{}", number, error.message()));
}

// Runs a stored flow as one step of the calling flow, in a scope of its own. Lookup problems
// return plain errors, which become a failed runFlow step in the caller; a failure inside the
// sub-flow arrives as a RunStop.
base::Result<Interpreter::Outcome> Interpreter::RunNested(const base::ContextPtr& ctx, const Value& arg,
                                                          Scope& scope, const std::string& number) {
  auto fail = [](std::string msg) { return base::Fail(base::ErrorKind::kInvalidInput, std::move(msg)); };
  std::string file;
  const Value* env = nullptr;
  if (arg.is_text()) {
    file = arg.text();
  } else if (arg.is_string_keyed_map()) {
    if (const Value* f = arg.Find("file"); f && f->is_text()) file = f->text();
    if (const Value* e = arg.Find("env"); e && e->is_string_keyed_map()) env = e;
  }
  // The top flow has depth 0, so depths 1, 2 and 3 are allowed and a fourth nested level fails.
  // This also ends flows that call each other in a circle.
  if (scope.depth + 1 > kMaxDepth) return fail("runFlow 套了超过 3 层（是不是互相引用了？）");
  if (!repository_) return fail("这里不能用 runFlow（没有 Flow 目录）");
  std::string name = file;
  // The lookup takes a name without its extension: "login.yaml" becomes "login".
  if (name.ends_with(".yaml")) name.resize(name.size() - 5);
  if (name.ends_with(".yml")) name.resize(name.size() - 4);
  auto sub = repository_->Get(name);
  if (!sub) return fail(fmt::format("找不到子 Flow {}（只能引用 flows 目录里的文件）", file));
  // A reference into sub, which therefore has to stay alive until the commands and conditions
  // below are done.
  const Definition& def = sub->Definition;

  Scope inner;
  inner.vars = Params(def.Env.begin(), def.Env.end());
  // Later layers win: Env A=1 in the sub-flow, A=2 in the caller and A=3 in the step's env give 3.
  for (const auto& [k, v] : scope.vars) inner.vars[k] = v;
  if (env) {
    for (const auto& [k, v] : env->map()) {
      // The text form turns a number in env into a string parameter. Placeholders are resolved
      // with the caller's variables, not those of the sub-flow.
      auto text = SubstituteValue(Value(v.TextForm()), scope.vars);
      if (!text) return base::Fail(text.error());
      inner.vars[k.text()] = text->text();
    }
  }
  inner.app_id = def.AppID;
  inner.current_app = scope.current_app;
  // Step 3 gives the prefix "3.", so the sub-flow's second command is numbered 3.2, and deeper
  // levels extend it further.
  inner.prefix = number + ".";
  inner.depth = scope.depth + 1;
  if (auto st = Enforce(ctx, def.Requires, "requires", inner); !st) return base::Fail(st.error());
  if (auto st = RunCommands(ctx, def.Commands, inner); !st) return base::Fail(st.error());
  if (auto st = Enforce(ctx, def.Ensures, "ensures", inner); !st) return base::Fail(st.error());
  // An app launched by the sub-flow becomes the caller's current app for its later StillInApp
  // checks. Variables are not handed back.
  scope.current_app = inner.current_app;
  return Outcome{};
}

base::Status Interpreter::Enforce(const base::ContextPtr& ctx, const std::vector<Value>& conditions,
                                  const std::string& phase, const Scope& scope) {
  for (const Value& condition : conditions) {
    ConditionResult c = CheckCondition(ctx, condition, scope.vars);
    c.Phase = phase;
    c.Where = scope.prefix;
    // Stored before the state is tested, so the condition that stops the run is in the result too;
    // those after it are not evaluated.
    conditions_.push_back(c);
    // "unknown" lets the run go on just as "ok" does: only a condition shown to be false stops it.
    if (c.State != "failed") continue;
    std::string message = phase == "requires" ? "前置条件不满足，没有执行任何步骤：" + c.Text
                                              : "运行完了，但结果不符合预期：" + c.Text;
    if (!c.Detail.empty()) message += "（" + c.Detail + "）";
    return RunStop(phase == "requires" ? kPreconditionFailed : kPostconditionFailed, message);
  }
  return base::Ok();
}

// Gives "ok", "failed" or "unknown" and returns no error: whatever prevents a judgement leaves the
// initial "unknown" with the reason in Detail.
ConditionResult Interpreter::CheckCondition(const base::ContextPtr& ctx, const Value& condition,
                                            const Params& vars) {
  ConditionResult r;
  r.State = "unknown";
  auto value = SubstituteValue(condition, vars);
  if (!value) {
    r.Detail = value.error().message();
    // With a parameter missing, the condition is described with its placeholders still in it.
    r.Text = ConditionText(condition).value_or("");
    return r;
  }
  auto text = ConditionText(*value);
  if (!text) {
    r.Detail = text.error().message();
    return r;
  }
  r.Text = *text;
  if (value->Has("page")) {
    r.Detail = "要看截图判断";
    return r;
  }
  if (const Value* app = value->Find("app")) {
    auto fg = phone_.Foreground(ctx);
    if (!fg || fg->Package.empty()) {
      r.Detail = "读不到前台应用";
      return r;
    }
    auto resolved = phone_.ResolveApp(ctx, app->text());
    // If the app cannot be resolved, the text as written is compared with the foreground package.
    std::string want = resolved ? *resolved : app->text();
    if (fg->Package == want) {
      r.State = "ok";
    } else {
      r.State = "failed";
      r.Detail = "现在在前台的是 " + fg->Package;
    }
    return r;
  }
  if (const Value* visible = value->Find("visible")) {
    auto target = ParseTarget(*visible);
    if (!target) {
      r.Detail = target.error().message();
      return r;
    }
    auto found = Find(ctx, kConditionWaitMs, *target);
    if (!found) {
      r.Detail = found.error().message();
      return r;
    }
    if (found->node) {
      r.State = "ok";
    } else if (!HasScreenText(found->tree)) {
      r.Detail = "界面上读不到文字（自绘界面），无法判断";
    } else {
      r.State = "failed";
      r.Detail = ScreenDetail(found->tree);
    }
    return r;
  }
  r.Detail = "条件格式无法识别";
  return r;
}

}  // namespace tarvio::flows
