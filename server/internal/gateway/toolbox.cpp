/*
 * Runs the phone tools of one conversation: a call is tied to the current run, matched to a table
 * row, checked against phone state and app policy, and then handed to its handler. Call opens the
 * scope that counts the call and links its cancellation, Dispatch takes the operation lock and
 * asks Guard, and the handler's answer returns as a ToolOutcome. Two mutexes split the work:
 * op_mu_ keeps phone operations one at a time, while mu_ covers short reads and writes of run,
 * step, shot and approval state. BeginRun has to bind a run before Call will do anything, and
 * EndRun waits until the calls in progress have left. The free functions read loosely typed
 * arguments and policy JSON, falling back to defaults instead of throwing on a wrong type.
 */
#include "server/internal/gateway/toolbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "server/internal/base/utf8.h"

#include "server/internal/gateway/flow_tools.h"
#include "server/internal/gateway/tools.h"

namespace tarvio::gateway {

using base::Json;

ToolOutcome ErrorOutcome(const std::string& message) {
  ToolOutcome out;
  out.result = Json{{"error", message}};
  out.is_error = true;
  return out;
}

ToolOutcome ResultOutcome(Json result) {
  ToolOutcome out;
  out.result = std::move(result);
  return out;
}

namespace {

// Used when no run is bound at all; kRunStopped below is for a run that is bound but whose call
// context has already ended.
const char* const kNoRun = "no active conversation run is bound to this phone tool";
const char* const kRunStopped = "cancelled: this conversation run has stopped";
// Counted in runes, not bytes, so a cut cannot split a character.
const size_t kClipboardLimit = 20000;

// Says whether Guard examines the app in front. A launch does not depend on the app it leaves, and
// home and back must work as a way out of an app the policy forbids.
enum class ForegroundTest { kYes, kNo, kUnlessHomeOrBack };

enum class Handler {
  kUnknown,
  kGetScreen,
  kZoom,
  kSaveScreenshot,
  kViewScreenshot,
  kUIHierarchy,
  kAct,
  kClipboard,
  kPushMedia,
  kApps,
  kVisible,
  kRequestHuman,
  kListFlows,
  kRunFlow,
  kSaveFlow,
};

// One tool's rules. op_lock serialises it with other phone operations, guard demands a ready and
// permitted phone, and foreground is read only when guard is true. A new tool needs a row here and
// a case in Dispatch.
struct Row {
  const char* name;
  bool op_lock;
  bool guard;
  ForegroundTest foreground;
  Handler handler;
};

// Tools whose handler is not here yet fall to the last row.
const Row kDispatch[] = {
    {"phone_get_screen", true, true, ForegroundTest::kYes, Handler::kGetScreen},
    {"phone_zoom", true, true, ForegroundTest::kYes, Handler::kZoom},
    {"phone_screenshot", true, true, ForegroundTest::kYes, Handler::kSaveScreenshot},
    {"phone_view_screenshot", false, false, ForegroundTest::kNo, Handler::kViewScreenshot},
    {"phone_get_ui_hierarchy", true, true, ForegroundTest::kYes, Handler::kUIHierarchy},
    {"phone_tap", true, true, ForegroundTest::kYes, Handler::kAct},
    {"phone_long_press", true, true, ForegroundTest::kYes, Handler::kAct},
    {"phone_swipe", true, true, ForegroundTest::kYes, Handler::kAct},
    {"phone_type", true, true, ForegroundTest::kYes, Handler::kAct},
    {"phone_clear_text", true, true, ForegroundTest::kYes, Handler::kAct},
    {"phone_get_clipboard", true, false, ForegroundTest::kNo, Handler::kClipboard},
    {"phone_push_media", true, true, ForegroundTest::kYes, Handler::kPushMedia},
    {"phone_press_key", true, true, ForegroundTest::kUnlessHomeOrBack, Handler::kAct},
    {"phone_find_app", true, false, ForegroundTest::kNo, Handler::kApps},
    {"phone_list_apps", true, false, ForegroundTest::kNo, Handler::kApps},
    {"phone_launch", true, true, ForegroundTest::kNo, Handler::kAct},
    {"phone_assert_visible", true, true, ForegroundTest::kYes, Handler::kVisible},
    {"phone_wait_until", true, true, ForegroundTest::kYes, Handler::kVisible},
    {"phone_request_human", false, false, ForegroundTest::kNo, Handler::kRequestHuman},
    {"phone_list_flows", true, true, ForegroundTest::kNo, Handler::kListFlows},
    {"phone_run_flow", true, true, ForegroundTest::kNo, Handler::kRunFlow},
    {"phone_save_flow", false, false, ForegroundTest::kNo, Handler::kSaveFlow},
};
// Carries the strictest settings, so an unknown name still passes through the lock and Guard; on a
// locked phone the caller hears about the lock, not about the name.
const Row kUnknownRow = {"", true, true, ForegroundTest::kYes, Handler::kUnknown};

// Names match exactly, including case. The returned reference points at static storage and stays
// valid.
const Row& FindRow(const std::string& tool) {
  for (const Row& row : kDispatch) {
    if (tool == row.name) return row;
  }
  return kUnknownRow;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// System UI and home screens that PolicyRefusal lets through before it reads the deny and allow
// lists; refusing them would leave no neutral place to start from. An "approve" list naming one of
// them still leads to a question.
const std::set<std::string>& NeverRefused() {
  static const std::set<std::string> packages = {
      "android",
      "com.android.systemui",
      "com.android.launcher",
      "com.android.launcher3",
      "com.google.android.apps.nexuslauncher",
      "com.sec.android.app.launcher",
      "com.miui.home",
  };
  return packages;
}

// The default list of apps that need a person's consent, used only when the policy has no
// "approve" key of its own.
const std::set<std::string>& BuiltInSensitive() {
  static const std::set<std::string> packages = {
      "com.tencent.mm",         "com.tencent.mobileqq", "com.eg.android.AlipayGphone",
      "com.alipay.android.app", "com.unionpay",         "org.telegram.messenger",
      "com.whatsapp",
  };
  return packages;
}

// Drops the fraction (-2.9 gives -2) and saturates at the ends, because casting an out-of-range
// double to an integer is undefined. The upper literal is rounded to 2^63 as a double, so the >=
// also stops 2^63 itself. NaN gives 0.
int64_t TruncateReal(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}

// Halves go away from zero, so 230.5 becomes 231.
long Round(double value) { return std::lround(value); }

}  // namespace

// ---- argument readers ----

int64_t Number(const Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  // Unsigned values are handled first because the integer test below is true for them as well, and
  // reading one above the int64 maximum as signed would wrap to a negative number.
  if (value->is_number_unsigned()) {
    auto u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) return TruncateReal(value->get<double>());
  // Strings and booleans are not converted: "5" and true both read as 0.
  return 0;
}

// A missing key, a null and a real 0 all give 0, so a caller that must tell them apart has to look
// at the JSON itself.
int64_t IntArg(const Json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  return it == args.end() ? 0 : Number(&*it);
}

// A value of another type is treated as absent and gives an empty string.
std::string StringArg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolArg(const Json& args, const char* key) { return BoolArgDefault(args, key, false); }

// Only a JSON boolean counts; 1 or "true" gives the fallback.
bool BoolArgDefault(const Json& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// ---- policy ----

std::set<std::string> PolicyPackages(const Json& policy, const char* key) {
  std::set<std::string> out;
  if (!policy.is_object()) return out;
  auto it = policy.find(key);
  // A missing key and a malformed value look the same as an empty list. Where that difference
  // matters the caller checks the key itself, as PolicyRefusal does for "allow".
  if (it == policy.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.insert(item.get<std::string>());
  }
  return out;
}

// Without a "users" array only user 0 is permitted. An array that is present but empty gives an
// empty set, which refuses any foreground app whose user is known.
std::set<int64_t> PolicyUsers(const Json& policy) {
  if (policy.is_object()) {
    auto it = policy.find("users");
    if (it != policy.end() && it->is_array()) {
      std::set<int64_t> out;
      for (const Json& item : *it) {
        if (item.is_number()) out.insert(Number(&item));
      }
      return out;
    }
  }
  return {0};
}

bool SensitivePackage(const Json& policy, const std::string& package) {
  // A policy's own list replaces the built-in one instead of adding to it, so an empty "approve"
  // array means no app needs consent.
  if (policy.is_object() && policy.contains("approve")) return PolicyPackages(policy, "approve").contains(package);
  return BuiltInSensitive().contains(package);
}

// ---- the UI summary ----

CompactHierarchy CompactNodes(const std::vector<Node>& nodes, const Shot* shot) {
  // Holds pointers into the caller's vector, so sorting moves no nodes; they stay valid because
  // nodes outlives this function's work.
  std::vector<const Node*> kept;
  for (const Node& node : nodes) {
    // Empty or inverted rectangles are dropped, as there is no area to tap.
    bool sized = node.bounds[0] < node.bounds[2] && node.bounds[1] < node.bounds[3];
    bool useful = node.clickable || !node.text.empty() || !node.desc.empty() || node.scrollable;
    if (sized && useful) kept.push_back(&node);
  }
  // Puts nodes in reading order, top edge first and then left edge. Being stable, it keeps the
  // incoming order for nodes that share both.
  std::stable_sort(kept.begin(), kept.end(), [](const Node* a, const Node* b) {
    if (a->bounds[1] != b->bounds[1]) return a->bounds[1] < b->bounds[1];
    return a->bounds[0] < b->bounds[0];
  });
  // A native size below 1 would mean dividing by zero, so the factors then stay at 1.
  bool scaled = shot != nullptr && shot->native_w >= 1 && shot->native_h >= 1;
  // With a 461x1024 preview of a 1080x2400 screen, a top edge of 2280 becomes 2280 * 1024 / 2400 =
  // 972.8, reported as 973.
  double fx = scaled ? static_cast<double>(shot->width) / shot->native_w : 1.0;
  double fy = scaled ? static_cast<double>(shot->height) / shot->native_h : 1.0;

  CompactHierarchy out;
  // The limit applies after sorting, so what falls off is the lowest part of the screen. With 61
  // useful nodes, 60 are listed and truncated is set; with exactly 60 it is not.
  const size_t limit = 60;
  for (size_t i = 0; i < kept.size() && i < limit; ++i) {
    const Node& node = *kept[i];
    Json item = Json::object();
    item["bounds"] = Json::array({Round(node.bounds[0] * fx), Round(node.bounds[1] * fy), Round(node.bounds[2] * fx),
                                  Round(node.bounds[3] * fy)});
    // The flag takes the place of the text, so what is typed in a password field is not copied
    // into the result.
    if (node.password) {
      item["password"] = true;
    } else if (!node.text.empty()) {
      item["text"] = std::string(base::TruncateRunes(node.text, 80));
    }
    if (!node.desc.empty()) item["desc"] = std::string(base::TruncateRunes(node.desc, 80));
    if (!node.resource_id.empty()) {
      // Keeps the part after the first slash: "com.example:id/send" becomes "send". An id without
      // a slash is kept whole.
      auto slash = node.resource_id.find('/');
      item["id"] = slash == std::string::npos ? node.resource_id : node.resource_id.substr(slash + 1);
    }
    if (node.clickable) item["clickable"] = true;
    if (node.scrollable) item["scrollable"] = true;
    out.nodes.push_back(std::move(item));
  }
  out.truncated = kept.size() > limit;
  out.note = shot != nullptr ? "bounds are [left, top, right, bottom] in screenshot pixels"
                             : "bounds are device pixels (no screenshot taken yet)";
  return out;
}

// ---- the Toolbox ----

Toolbox::Toolbox(std::string conversation_id, std::unique_ptr<Phone> session, persistence::Store* store,
                 flows::Repository* flows, std::string workspace, Json policy)
    : conversation_id_(std::move(conversation_id)),
      session_(std::move(session)),
      store_(store),
      flows_(flows),
      workspace_(std::move(workspace)),
      policy_(std::move(policy)),
      calls_idle_(std::make_shared<base::Signal>()) {
  // A new box has no calls, so its signal starts raised; otherwise EndRun or WaitIdle before the
  // first call would block.
  calls_idle_->Raise();
}

Toolbox::~Toolbox() = default;

std::shared_ptr<Toolbox> NewToolbox(std::string conversation_id, std::unique_ptr<Phone> session,
                                    persistence::Store* store, flows::Repository* flows, std::string workspace,
                                    Json policy) {
  return std::make_shared<Toolbox>(std::move(conversation_id), std::move(session), store, flows, std::move(workspace),
                                   std::move(policy));
}

void Toolbox::SetRunID(const std::string& run_id) {
  std::lock_guard lock(mu_);
  run_id_ = run_id;
}

std::string Toolbox::RunID() const {
  std::lock_guard lock(mu_);
  return run_id_;
}

// Both values are read under one lock, so a step cannot be paired with the id of a different run.
std::pair<std::string, int64_t> Toolbox::RunAndStep() const {
  std::lock_guard lock(mu_);
  return {run_id_, step_};
}

// Starts the run's counters at zero and drops the old shot, so coordinates must come from a screen
// seen in this run. App and flow approvals are left in place and carry over to later runs.
void Toolbox::BeginRun(const base::ContextPtr& run_ctx) {
  std::lock_guard lock(mu_);
  run_ctx_ = run_ctx;
  step_ = 0;
  actions_ = 0;
  shot_.reset();
}

// Unbinds the run and then waits without a time limit for active calls. It does not cancel the
// context itself, so calls finish early only if the caller has cancelled it. Calling this from
// inside a tool call would wait for that same call and hang.
void Toolbox::EndRun(const base::ContextPtr& run_ctx) {
  std::shared_ptr<base::Signal> idle;
  {
    std::lock_guard lock(mu_);
    // A late EndRun for an older run must not unbind a newer one that has already begun.
    if (run_ctx_ == run_ctx) run_ctx_.reset();
    // The signal is copied and the lock released before waiting, because LeaveCall needs mu_ to
    // raise it.
    idle = calls_idle_;
  }
  (void)idle->Wait(*base::Context::Background());
}

// Waits like EndRun but gives up when ctx ends. It covers the calls active at this moment; new
// ones may start as soon as it returns.
base::Status Toolbox::WaitIdle(const base::ContextPtr& ctx) {
  std::shared_ptr<base::Signal> idle;
  {
    std::lock_guard lock(mu_);
    idle = calls_idle_;
  }
  return idle->Wait(*ctx);
}

// The atomic exchange lets a single caller close the session. Later callers get Ok at once,
// whatever the first close returned and even if it is still running.
base::Status Toolbox::Close() {
  if (closed_.exchange(true)) return base::Ok();
  return session_->Close(base::Context::Background());
}

void Toolbox::EnterCall() {
  std::lock_guard lock(mu_);
  // The first call after an idle spell installs a fresh signal, since the old one has been raised.
  // Overlapping calls share it, and the last to leave raises it.
  if (active_calls_ == 0) calls_idle_ = std::make_shared<base::Signal>();
  ++active_calls_;
}

void Toolbox::LeaveCall() {
  std::lock_guard lock(mu_);
  if (--active_calls_ == 0) calls_idle_->Raise();
}

// Holds one call's accounting and call context; undone on every way out.
struct Toolbox::CallScope {
  Toolbox& box;
  base::ContextPtr run_ctx;
  base::ContextPtr call_ctx;
  uint64_t hook = 0;

  // The call is counted before Bind reads the run. Either EndRun sees this call and waits for it,
  // or Bind finds the run already unbound; the reverse order would let a call slip between the
  // two.
  explicit CallScope(Toolbox& b) : box(b) { box.EnterCall(); }
  ~CallScope() {
    // call_ctx is null when Bind found no run, and then there is no hook to remove.
    if (call_ctx) {
      run_ctx->RemoveOnDone(hook);
      call_ctx->Cancel();
    }
    // Comes last, so that whoever waits for idle resumes only after the hook is gone and the
    // context is cancelled.
    box.LeaveCall();
  }

  // The call context: ends with the request or with the run.
  bool Bind(const base::ContextPtr& request_ctx) {
    {
      std::lock_guard lock(box.mu_);
      run_ctx = box.run_ctx_;
    }
    if (!run_ctx) return false;
    call_ctx = base::Context::WithCancel(request_ctx);
    // The run's hook holds only a weak reference, so a long run does not keep the contexts of
    // finished calls alive.
    std::weak_ptr<base::Context> weak = call_ctx;
    hook = run_ctx->OnDone([weak] {
      if (auto ctx = weak.lock()) ctx->Cancel();
    });
    return true;
  }
};

ToolOutcome Toolbox::Call(const base::ContextPtr& request_ctx, const std::string& tool, const Json& args,
                          Progress progress) {
  CallScope scope(*this);
  if (!scope.Bind(request_ctx)) return ErrorOutcome(kNoRun);
  // Handlers call progress without testing it, and calling an empty std::function throws.
  if (!progress) progress = [](const std::string&) {};
  if (scope.call_ctx->Done()) return ErrorOutcome(kRunStopped);
  // Exceptions from handlers become error outcomes, so the caller has one form of failure to deal
  // with.
  try {
    return Dispatch(scope.call_ctx, tool, args, progress);
  } catch (const std::exception& e) {
    return ErrorOutcome(std::string("phone tool failed: ") + e.what());
  } catch (...) {
    return ErrorOutcome("phone tool failed");
  }
}

ToolOutcome Toolbox::Dispatch(const base::ContextPtr& ctx, const std::string& tool, const Json& args,
                              const Progress& progress) {
  const Row& row = FindRow(tool);
  // Once taken, the lock is held through both Guard and the handler, so no other locked tool can
  // change the screen between the check and the action. Tools with op_lock off, such as
  // phone_request_human, leave other operations free to run meanwhile.
  std::unique_lock<std::mutex> op_lock(op_mu_, std::defer_lock);
  if (row.op_lock) op_lock.lock();
  if (row.guard) {
    bool skip = row.foreground == ForegroundTest::kNo;
    if (row.foreground == ForegroundTest::kUnlessHomeOrBack) {
      std::string key = Lower(StringArg(args, "key"));
      // "HOME" and "Back" pass as well, thanks to the lowercasing. Any other key is subject to the
      // foreground check.
      skip = key == "home" || key == "back";
    }
    std::string refusal = Guard(ctx, skip, progress);
    if (!refusal.empty()) return ErrorOutcome(refusal);
  }
  switch (row.handler) {
    case Handler::kGetScreen:
      return GetScreen(*this, ctx, progress);
    case Handler::kZoom:
      return Zoom(*this, ctx, args);
    case Handler::kSaveScreenshot:
      return SaveScreenshot(*this, ctx, args, progress);
    case Handler::kViewScreenshot:
      return ViewScreenshot(*this, StringArg(args, "artifact_id"));
    case Handler::kAct:
      return Act(*this, ctx, tool, args, progress);
    case Handler::kPushMedia: {
      progress("正在复制媒体到手机");
      std::string folder = StringArg(args, "folder");
      return PushMedia(*this, ctx, StringArg(args, "path"), folder.empty() ? "DCIM/Camera" : folder);
    }
    case Handler::kApps:
      return Apps(*this, ctx, tool, args);
    case Handler::kVisible:
      return Visible(*this, ctx, tool, args, progress);
    case Handler::kUIHierarchy:
      return UIHierarchy(ctx, progress);
    case Handler::kClipboard:
      return Clipboard(ctx);
    case Handler::kRequestHuman:
      return RequestHuman(ctx, args, progress);
    case Handler::kListFlows:
      return ListFlows(*this, ctx, StringArg(args, "app"));
    case Handler::kRunFlow:
      return RunFlow(*this, ctx, args, progress);
    case Handler::kSaveFlow:
      return SaveFlow(*this, args);
    case Handler::kUnknown:
      break;
  }
  return ErrorOutcome("unknown phone tool: " + tool);
}

// Returns an empty string when the tool may go on, otherwise the reason to show. The holder is
// tested first, so the session is not asked to ready a phone that a person is using.
std::string Toolbox::Guard(const base::ContextPtr& ctx, bool skip_foreground, const Progress& progress) {
  if (gate_) {
    std::string holder = gate_->BlockedBy();
    if (!holder.empty()) return "the screen is under " + holder + " control right now; wait for them to hand it back";
  }
  auto ready = session_->EnsureReady(ctx);
  if (!ready) return ready.error().message();
  // A keyboard warning is only reported as progress; it does not stop the tool.
  if (!ready->keyboard_warning.empty() && progress) progress("警告：" + ready->keyboard_warning);
  if (!ready->awake) return "the phone screen is off and could not be turned on";
  if (ready->locked) {
    return ready->secure ? "the phone is locked with a PIN, pattern or password; a human must unlock it"
                         : "the phone is on the lock screen; a human must unlock it";
  }
  // With no known foreground app there is nothing to judge, so the call goes ahead.
  if (skip_foreground || !ready->foreground) return {};
  const gateway::Foreground& fg = *ready->foreground;
  // An app whose user is unknown skips this test. Under the default policy user 0 passes and user
  // 10 is refused.
  if (fg.user && !PolicyUsers(policy_).contains(*fg.user)) {
    return fmt::format("the foreground app runs as Android user {}, which is not allowed by this conversation policy",
                       *fg.user);
  }
  return AuthorizePackage(ctx, fg.package, progress);
}

// Applies the rules in a fixed order: exempt packages, then "deny", then "allow", so a package on
// both lists is blocked. An empty result means no objection, and scope only completes the wording
// of the message.
std::string PolicyRefusal(const Json& policy, const std::string& package, std::string_view scope) {
  if (package.empty() || NeverRefused().contains(package)) return {};
  if (PolicyPackages(policy, "deny").contains(package)) return package + " is blocked by policy";
  if (policy.is_object()) {
    auto allow = policy.find("allow");
    // A missing or null "allow" sets no limit, while an empty array, or a value that is not an
    // array, admits none but the exempt packages.
    if (allow != policy.end() && !allow->is_null() && !PolicyPackages(policy, "allow").contains(package)) {
      return package + " is not in the allowed apps for this " + std::string(scope);
    }
  }
  return {};
}

std::string Toolbox::PackageRefusal(const std::string& package) const {
  return PolicyRefusal(policy_, package, "conversation");
}

// Policy comes before consent, so a person's approval cannot override a block. A yes is stored for
// the life of this box; a refusal or a failed request is not, so the next attempt asks again.
std::string Toolbox::AuthorizePackage(const base::ContextPtr& ctx, const std::string& package,
                                      const Progress& progress) {
  std::string refusal = PackageRefusal(package);
  if (!refusal.empty()) return refusal;
  bool approved;
  {
    // The lock covers just the lookup. Holding it while Approve waits for an answer would block
    // EndRun, CurrentShot and other calls.
    std::lock_guard lock(mu_);
    approved = approved_apps_.contains(package);
  }
  if (approved || !SensitivePackage(policy_, package)) return {};
  // A sensitive app is refused when there is no one to ask.
  if (!gate_) return NoApproverText("app", package);
  Json detail = {{"package", package}, {"reason", package + " needs approval before the agent may use it"}};
  auto answer = gate_->Approve(ctx, "app", detail, progress);
  if (!answer) return answer.error().message();
  if (!*answer) return "a human declined access to " + package;
  std::lock_guard lock(mu_);
  approved_apps_.insert(package);
  return {};
}

void Toolbox::NumberStep(Json& result) {
  std::lock_guard lock(mu_);
  // Incremented before it is stored, so the first numbered result of a run carries step 1.
  result["step"] = ++step_;
}

// Counts an action against the run's limit and returns an empty string if it may proceed. A
// refused action is not counted, and the refusal lasts until BeginRun resets the counter.
std::string Toolbox::CountAction() {
  std::lock_guard lock(mu_);
  if (actions_ >= kActionLimit) {
    return fmt::format(
        "this run has used its limit of {} phone actions; stop operating the phone and report what is left",
        kActionLimit);
  }
  ++actions_;
  return {};
}

void Toolbox::Emit(const std::string& kind, const Json& payload) {
  // Without a sink, events are dropped silently.
  if (event_sink_) event_sink_(kind, payload);
}

// The caller shares ownership of the shot, so it can go on using it after SetShot or BeginRun has
// replaced it.
std::shared_ptr<const Shot> Toolbox::CurrentShot() const {
  std::lock_guard lock(mu_);
  return shot_;
}

void Toolbox::SetShot(std::shared_ptr<const Shot> shot) {
  std::lock_guard lock(mu_);
  shot_ = std::move(shot);
}

bool Toolbox::AppApproved(const std::string& package) const {
  std::lock_guard lock(mu_);
  return approved_apps_.contains(package);
}

// Approval belongs to the name and fingerprint together, so the same flow with a different
// fingerprint has to be approved again.
bool Toolbox::FlowApproved(const std::string& name, const std::string& fingerprint) const {
  std::lock_guard lock(mu_);
  return approved_flows_.contains({name, fingerprint});
}

void Toolbox::ApproveFlow(const std::string& name, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  approved_flows_.insert({name, fingerprint});
}

// ---- tools answered here ----

ToolOutcome Toolbox::UIHierarchy(const base::ContextPtr& ctx, const Progress& progress) {
  progress("正在读取手机界面");
  auto nodes = session_->Hierarchy(ctx);
  if (!nodes) return ErrorOutcome(nodes.error().message());
  // One local copy supplies both scaling and note, so they agree even if the shot changes
  // meanwhile, and it keeps the raw pointer below valid.
  auto shot = CurrentShot();
  CompactHierarchy summary = CompactNodes(*nodes, shot.get());
  return ResultOutcome(
      Json{{"nodes", std::move(summary.nodes)}, {"truncated", summary.truncated}, {"note", summary.note}});
}

ToolOutcome Toolbox::Clipboard(const base::ContextPtr& ctx) {
  auto text = session_->GetClipboard(ctx);
  if (!text) return ErrorOutcome("could not read the phone's clipboard: " + text.error().message());
  // An empty clipboard is a normal result with an explanation, not an error.
  if (text->empty()) {
    return ResultOutcome(Json{{"text", ""},
                              {"empty", true},
                              {"note",
                               "the clipboard has no text: nothing was copied yet, or what was copied is not "
                               "text (an image, a file)"}});
  }
  size_t length = base::RuneCount(*text);
  // length is the full size even when the text is cut: 25000 runes give 20000 in text, a length of
  // 25000 and truncated set to true.
  Json result = {{"text", std::string(base::TruncateRunes(*text, kClipboardLimit))}, {"length", length}};
  if (length > kClipboardLimit) result["truncated"] = true;
  return ResultOutcome(std::move(result));
}

// Its row turns off both Guard and the operation lock, so help can be requested even when the
// phone is locked. A missing reason is passed on as an empty string.
ToolOutcome Toolbox::RequestHuman(const base::ContextPtr& ctx, const Json& args, const Progress& progress) {
  if (!gate_) return ErrorOutcome(kNoHumanChannel);
  auto outcome = gate_->RequestHuman(ctx, StringArg(args, "reason"), progress);
  if (!outcome) return ErrorOutcome(outcome.error().message());
  return ResultOutcome(Json{{"human", *outcome}});
}

}  // namespace tarvio::gateway
