/*
 * Exercises the toolbox against an in-memory phone and a scripted human gate, so that refusals,
 * waits and faults can be arranged without a device. Most tests build a Rig, which binds a live
 * run, then change the phone's state or the gate's answers and call a tool by name. They compare
 * the exact result or error text, and often the phone's command log, to show how far a call got.
 * The tests run from the run's lifecycle through the guard and the counters to the single
 * handlers.
 */
#include "server/internal/gateway/toolbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/internal/base/utf8.h"
#include "testing/toolfakes/memory_phone.h"

namespace tarvio::gateway {
namespace {

using base::Json;
using toolfakes::MemoryPhone;
using toolfakes::ScriptedGate;

// Expected both before a first BeginRun and after EndRun; a run that is cancelled but still bound
// gives another text.
const char* const kNoRun = "no active conversation run is bound to this phone tool";
const Json kDefaultPolicy = Json::object();

// A toolbox with a live run already bound. The box owns the phone, so the raw pointer is good only
// while the box lives; the gate stays null when with_gate is false.
struct Rig {
  explicit Rig(Json policy = kDefaultPolicy, bool with_gate = true) {
    auto owned = std::make_unique<MemoryPhone>();
    // Taken before the move below, which leaves owned empty.
    phone = owned.get();
    box = NewToolbox("conv-1", std::move(owned), nullptr, nullptr, "/tmp/ws", std::move(policy));
    if (with_gate) {
      gate = std::make_shared<ScriptedGate>();
      // SetHumanGate takes no lock, so the gate goes in before a call can be running.
      box->SetHumanGate(gate);
    }
    run = base::Context::WithCancel(base::Context::Background());
    box->SetRunID("run-1");
    box->BeginRun(run);
  }

  // The request context is a fresh background one, so a call made here is cancelled through the
  // run's context and not through its own.
  ToolOutcome Call(const std::string& tool, const Json& args = Json::object(), Progress progress = nullptr) {
    return box->Call(base::Context::Background(), tool, args, std::move(progress));
  }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. A result without
  // an error key yields an empty text, so the caller's comparison fails instead of throwing.
  std::string Error(const std::string& tool, const Json& args = Json::object()) {
    ToolOutcome out = Call(tool, args);
    EXPECT_TRUE(out.is_error) << out.result.dump();
    return out.result.value("error", "");
  }
  // Reads the state, changes the foreground and writes it back, which keeps whatever else a test
  // has arranged. User 0 is the one allowed when the policy has no user list; nullopt stands for a
  // user the phone did not report.
  void SetForeground(std::string package, std::optional<int> user = 0) {
    auto state = phone->Get();
    state.readiness.foreground = Foreground{std::move(package), user};
    phone->Set(state);
  }

  MemoryPhone* phone;
  std::shared_ptr<ScriptedGate> gate;
  std::shared_ptr<Toolbox> box;
  base::ContextPtr run;
};

// Sends the same call through four states: no run yet, bound, cancelled but still bound, and
// unbound.
TEST(ToolboxRunTest, CallsOutsideABoundRunAreRefused) {
  auto phone = std::make_unique<MemoryPhone>();
  MemoryPhone* raw = phone.get();
  auto box = NewToolbox("conv-1", std::move(phone), nullptr, nullptr, "/tmp/ws", kDefaultPolicy);
  auto bg = base::Context::Background();
  EXPECT_EQ(box->Call(bg, "phone_get_clipboard", Json::object(), nullptr).result, Json({{"error", kNoRun}}));

  auto run = base::Context::WithCancel(bg);
  box->BeginRun(run);
  EXPECT_FALSE(box->Call(bg, "phone_get_clipboard", Json::object(), nullptr).is_error);

  // Cancelling does not unbind, which is why this refusal speaks of a stopped run; the plain "no
  // active run" text returns after EndRun.
  run->Cancel();
  EXPECT_EQ(box->Call(bg, "phone_get_clipboard", Json::object(), nullptr).result,
            Json({{"error", "cancelled: this conversation run has stopped"}}));
  box->EndRun(run);
  ToolOutcome after = box->Call(bg, "phone_get_clipboard", Json::object(), nullptr);
  EXPECT_EQ(after.result, Json({{"error", kNoRun}}));
  EXPECT_TRUE(after.is_error);
  // Only the one bound, live call reached the phone.
  EXPECT_EQ(raw->Log(), std::vector<std::string>{"GetClipboard"});
}

// EndRun compares the context it is given with the bound one. A late EndRun for the replaced run
// must not cut off its successor, and the clipboard call proves the newer run is still bound.
TEST(ToolboxRunTest, EndRunOfAnOlderRunLeavesTheNewOneBound) {
  Rig rig;
  auto newer = base::Context::WithCancel(base::Context::Background());
  rig.box->BeginRun(newer);
  rig.run->Cancel();
  rig.box->EndRun(rig.run);  // returns at once: nothing in flight
  EXPECT_FALSE(rig.Call("phone_get_clipboard").is_error);
  EXPECT_TRUE(rig.box->WaitIdle(base::Context::Background()).has_value());
}

// A gate whose RequestHuman waits until its context ends.
class WaitingGate : public ScriptedGate {
 public:
  // Signals first and waits second, so a test that has seen the signal knows the call is inside
  // the gate. Err is read after Wait, when the context has ended and holds a reason.
  base::Result<Json> RequestHuman(const base::ContextPtr& ctx, const std::string&, const Progress&) override {
    entered.Raise();
    ctx->Wait();
    return base::Fail(*ctx->Err());
  }
  base::Signal entered;
};

TEST(ToolboxRunTest, EndRunWaitsForCallsInFlightWhichEndWithTheRun) {
  Rig rig;
  auto gate = std::make_shared<WaitingGate>();
  // Replaced before the thread starts, since the setter is not synchronised with calls.
  rig.box->SetHumanGate(gate);
  ToolOutcome outcome;
  // The thread writes outcome, so it may be read only after the join.
  std::thread call([&] { outcome = rig.Call("phone_request_human", {{"reason", "scan the code"}}); });
  // Without this wait the thread might not have entered the toolbox yet, and WaitIdle below could
  // succeed on an idle box.
  ASSERT_TRUE(gate->entered.Wait(*base::Context::Background()).has_value());

  // Nothing has cancelled the run, so the call cannot end and this wait has to run into its
  // timeout.
  auto short_wait = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(rig.box->WaitIdle(short_wait).has_value());

  // The order matters: EndRun waits for the call, and the call leaves the gate only when its
  // context ends. Without the cancel first, both would wait forever.
  rig.run->Cancel();
  rig.box->EndRun(rig.run);  // returns only once the call has left
  EXPECT_TRUE(rig.box->WaitIdle(base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1)))
                  .has_value());
  call.join();
  EXPECT_TRUE(outcome.is_error);
  // This is the gate's own error passed through. A call that starts after the cancel gets the "run
  // has stopped" text instead.
  EXPECT_EQ(outcome.result, Json({{"error", "context canceled"}}));
}

// A repeated Close reports success and does not reach the phone again.
TEST(ToolboxRunTest, CloseClosesTheSessionOnce) {
  Rig rig;
  EXPECT_TRUE(rig.box->Close().has_value());
  EXPECT_TRUE(rig.box->Close().has_value());
  EXPECT_EQ(rig.phone->Closes(), 1);
}

// Throws where a phone would normally return a failed Result, to drive the toolbox's exception
// path.
class ThrowingPhone : public MemoryPhone {
 public:
  base::Result<std::string> GetClipboard(const base::ContextPtr&) override { throw std::runtime_error("boom"); }
};

TEST(ToolboxRunTest, AFaultInsideAHandlerReleasesLocksAndTheCallCount) {
  auto box = NewToolbox("conv-1", std::make_unique<ThrowingPhone>(), nullptr, nullptr, "/tmp/ws", kDefaultPolicy);
  auto bg = base::Context::Background();
  box->BeginRun(base::Context::WithCancel(bg));
  for (int i = 0; i < 2; ++i) {  // a held lock would hang the second call
    ToolOutcome out = box->Call(bg, "phone_get_clipboard", Json::object(), nullptr);
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.result, Json({{"error", "phone tool failed: boom"}}));
  }
  // Succeeds only if both faulted calls were taken off the count of active calls; the timeout
  // turns a leaked count into a failure instead of a hang.
  EXPECT_TRUE(box->WaitIdle(base::Context::WithTimeout(bg, std::chrono::seconds(1))).has_value());
}

// ---- the guard ----

struct GuardCase {
  const char* name;
  // Puts the phone or the gate into the state under test, after the Rig has bound its run.
  std::function<void(Rig&)> arrange;
  std::string refusal;
};

// Several cases give the guard two reasons to refuse, and the expected text shows which one wins:
// a human holder over a dark screen, a dark screen over the lock, a foreign user over a denied
// package.
TEST(ToolboxGuardTest, RefusesInOrder) {
  // Turns a change of phone state into an arrange step. The change is captured by value because
  // the returned lambda outlives this call.
  auto ready = [](auto change) {
    return [change](Rig& rig) {
      auto state = rig.phone->Get();
      change(state);
      rig.phone->Set(state);
    };
  };
  const std::vector<GuardCase> cases = {
      {"holder before everything",
       [](Rig& rig) {
         rig.gate->SetBlockedBy("human");
         auto state = rig.phone->Get();
         state.readiness.awake = false;
         rig.phone->Set(state);
       },
       "the screen is under human control right now; wait for them to hand it back"},
      {"readiness failure", ready([](MemoryPhone::State& s) {
         s.ready_error = base::Error(base::ErrorKind::kDeviceFailure, "adb: device offline");
       }),
       "adb: device offline"},
      {"screen off before lock", ready([](MemoryPhone::State& s) {
         s.readiness.awake = false;
         s.readiness.locked = true;
       }),
       "the phone screen is off and could not be turned on"},
      {"secure lock", ready([](MemoryPhone::State& s) {
         s.readiness.locked = true;
         s.readiness.secure = true;
       }),
       "the phone is locked with a PIN, pattern or password; a human must unlock it"},
      {"plain lock", ready([](MemoryPhone::State& s) { s.readiness.locked = true; }),
       "the phone is on the lock screen; a human must unlock it"},
      {"user before package", [](Rig& rig) { rig.SetForeground("com.bad", 10); },
       "the foreground app runs as Android user 10, which is not allowed by this conversation policy"},
      {"denied package", [](Rig& rig) { rig.SetForeground("com.bad"); }, "com.bad is blocked by policy"},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each case keeps state from leaking into the next. The deny rule is present
    // throughout but matters only once com.bad is in the foreground.
    Rig rig(Json{{"deny", {"com.bad"}}});
    c.arrange(rig);
    EXPECT_EQ(rig.Error("phone_get_ui_hierarchy"), c.refusal);
    // A name outside the catalogue meets the same guard first.
    EXPECT_EQ(rig.Error("phone_nonsense"), c.refusal);
    // Looks for the hierarchy read alone, so the guard's own phone commands may appear in the log.
    for (const auto& entry : rig.phone->Log()) EXPECT_NE(entry, "Hierarchy");
  }
}

TEST(ToolboxGuardTest, UnknownToolOnAUsablePhone) {
  Rig rig;
  // Tool names are matched with their case, so this spelling passes the guard and is then refused
  // as unknown.
  EXPECT_EQ(rig.Error("Phone_Get_Clipboard"), "unknown phone tool: Phone_Get_Clipboard");
}

// The phone is dark, locked and held by a human, each of which would make the guard refuse. A
// locked phone needs a person, so a request for one that had to pass the guard could not be made
// when it is needed.
TEST(ToolboxGuardTest, ClipboardAndHumanRequestSkipTheGuard) {
  Rig rig;
  auto state = rig.phone->Get();
  state.readiness.awake = false;
  state.readiness.locked = true;
  rig.phone->Set(state);
  rig.gate->SetBlockedBy("human");
  EXPECT_FALSE(rig.Call("phone_get_clipboard").is_error);
  EXPECT_FALSE(rig.Call("phone_request_human", {{"reason", "x"}}).is_error);
  EXPECT_EQ(rig.phone->Log(), std::vector<std::string>{"GetClipboard"});
}

TEST(ToolboxGuardTest, KeyboardWarningIsOnlyProgress) {
  Rig rig;
  auto state = rig.phone->Get();
  state.readiness.keyboard_warning = "静默输入法未启用";
  rig.phone->Set(state);
  std::vector<std::string> texts;
  ToolOutcome out =
      rig.Call("phone_get_ui_hierarchy", Json::object(), [&](const std::string& t) { texts.push_back(t); });
  EXPECT_FALSE(out.is_error);
  // The guard's warning comes before the tool's own progress text, and the call still succeeds.
  EXPECT_EQ(texts, (std::vector<std::string>{"警告：静默输入法未启用", "正在读取手机界面"}));
}

// An empty list allows no known user, while a value that is not a list falls back to user 0.
// Numbers are cut toward zero, so 10.9 admits user 10.
TEST(ToolboxGuardTest, PolicyUsers) {
  struct Case {
    Json policy;
    std::optional<int> user;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {Json::object(), 0, true},
      {Json::object(), 10, false},
      {Json{{"users", Json::array()}}, 0, false},
      {Json{{"users", {0, 10.9}}}, 10, true},
      {Json{{"users", "all"}}, 0, true},
      {Json{{"users", Json::array()}}, std::nullopt, true},  // unknown user: no user test
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.dump() + " user " + (c.user ? std::to_string(*c.user) : "none"));
    Rig rig(c.policy);
    rig.SetForeground("com.example.notes", c.user);
    EXPECT_EQ(!rig.Call("phone_get_ui_hierarchy").is_error, c.allowed);
  }
}

TEST(ToolboxGuardTest, PackageRules) {
  struct Case {
    Json policy;
    std::string package;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {Json{{"allow", Json::array()}}, "com.example.notes",
       "com.example.notes is not in the allowed apps for this conversation"},
      {Json{{"allow", Json::array()}}, "com.miui.home", ""},
      {Json{{"allow", Json::array()}}, "", ""},
      {Json{{"allow", nullptr}}, "com.example.notes", ""},
      {Json{{"allow", {"com.example.notes", 7}}}, "com.example.notes", ""},
      {Json{{"allow", {"com.example.notes"}}, {"deny", {"com.example.notes"}}}, "com.example.notes",
       "com.example.notes is blocked by policy"},
      {Json{{"deny", {"com.android.systemui"}}}, "com.android.systemui", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.dump() + " " + c.package);
    Rig rig(c.policy);
    EXPECT_EQ(rig.box->PackageRefusal(c.package), c.refusal);
  }
}

// Without an "approve" key a built-in set applies. Null switches approval off, and a list replaces
// the built-in set instead of adding to it: com.whatsapp, which needs approval by default, no
// longer does in the last case.
TEST(ToolboxGuardTest, SensitivePackages) {
  EXPECT_TRUE(SensitivePackage(Json::object(), "com.tencent.mm"));
  EXPECT_FALSE(SensitivePackage(Json::object(), "com.example.notes"));
  EXPECT_FALSE(SensitivePackage(Json{{"approve", nullptr}}, "com.tencent.mm"));
  EXPECT_TRUE(SensitivePackage(Json{{"approve", {"com.example.notes"}}}, "com.example.notes"));
  EXPECT_FALSE(SensitivePackage(Json{{"approve", {"com.example.notes"}}}, "com.whatsapp"));
}

TEST(ToolboxGuardTest, ApprovalIsAskedOnceAndRememberedAcrossRuns) {
  Rig rig;
  rig.SetForeground("com.tencent.mm");
  std::vector<std::string> texts;
  EXPECT_FALSE(
      rig.Call("phone_get_ui_hierarchy", Json::object(), [&](const std::string& t) { texts.push_back(t); }).is_error);
  // An ASSERT, because the next check indexes the first approval.
  ASSERT_EQ(rig.gate->Approvals(), 1);
  EXPECT_EQ(rig.gate->ApprovalDetails()[0],
            Json({{"kind", "app"},
                  {"detail",
                   {{"package", "com.tencent.mm"},
                    {"reason", "com.tencent.mm needs approval before the agent may use it"}}}}));
  EXPECT_EQ(texts.front(), "等待用户批准：com.tencent.mm");

  // A new run resets the counters but not the approved apps, which belong to the toolbox; the
  // count of approvals therefore stays at 1.
  rig.box->BeginRun(base::Context::WithCancel(base::Context::Background()));
  EXPECT_FALSE(rig.Call("phone_get_ui_hierarchy").is_error);
  EXPECT_EQ(rig.gate->Approvals(), 1);
}

// A yes is remembered but a no is not, so the second call puts the question again and takes the
// next queued answer.
TEST(ToolboxGuardTest, ARefusalIsAskedAgain) {
  Rig rig;
  rig.SetForeground("com.whatsapp");
  rig.gate->QueueApprovals({false, true});
  EXPECT_EQ(rig.Error("phone_get_ui_hierarchy"), "a human declined access to com.whatsapp");
  EXPECT_FALSE(rig.Call("phone_get_ui_hierarchy").is_error);
  EXPECT_EQ(rig.gate->Approvals(), 2);
}

// Answers an approval with an error instead of a yes or a no.
class FailingApprovalGate : public ScriptedGate {
 public:
  base::Result<bool> Approve(const base::ContextPtr&, const std::string&, const Json&, const Progress&) override {
    return base::Fail(base::ErrorKind::kConflict, "conflict: a human request is already pending");
  }
};

// A missing gate gets the toolbox's own refusal, while a gate's error is passed on unchanged and
// not reported as a decline.
TEST(ToolboxGuardTest, ApprovalWithoutAGateOrWithAFailingOne) {
  Rig bare(kDefaultPolicy, /*with_gate=*/false);
  bare.SetForeground("com.tencent.mm");
  EXPECT_EQ(bare.Error("phone_get_ui_hierarchy"),
            "com.tencent.mm needs human approval before the agent may use it; no approval bridge is available");
  // This tool skips the guard, so the sensitive app in the foreground plays no part and the
  // missing gate is reported by the handler itself.
  EXPECT_EQ(bare.Error("phone_request_human", {{"reason", "x"}}), "当前会话没有可用的人工接管通道");

  Rig failing;
  failing.box->SetHumanGate(std::make_shared<FailingApprovalGate>());
  failing.SetForeground("com.tencent.mm");
  EXPECT_EQ(failing.Error("phone_get_ui_hierarchy"), "conflict: a human request is already pending");
}

// ---- counters ----

TEST(ToolboxCountersTest, ActionLimitAndStepsRestartWithTheRun) {
  Rig rig;
  // Actions 1 to 200 pass and number 201 is refused. ASSERT stops at the first wrong answer
  // instead of reporting up to 200.
  for (int i = 0; i < kActionLimit; ++i) ASSERT_EQ(rig.box->CountAction(), "");
  EXPECT_EQ(rig.box->CountAction(),
            "this run has used its limit of 200 phone actions; stop operating the phone and report what is left");
  Json a = Json::object(), b = Json::object();
  // Steps are counted apart from actions, so numbering goes on after the action limit is used up.
  rig.box->NumberStep(a);
  rig.box->NumberStep(b);
  EXPECT_EQ(a["step"], 1);
  EXPECT_EQ(b["step"], 2);

  // BeginRun alone restarts both counters; no EndRun is needed in between.
  rig.box->BeginRun(base::Context::WithCancel(base::Context::Background()));
  EXPECT_EQ(rig.box->CountAction(), "");
  Json c = Json::object();
  rig.box->NumberStep(c);
  EXPECT_EQ(c["step"], 1);
}

// Cutting toward zero makes -3.7 into -3, where rounding down would give -4. Values beyond the
// range stop at its ends, so the largest unsigned number becomes INT64_MAX and does not wrap to
// -1. The text "100" is not parsed.
TEST(ToolboxArgsTest, NumberCutsTowardZeroAndReadsOtherKindsAsZero) {
  const std::vector<std::pair<Json, int64_t>> cases = {
      {12.9, 12},
      {-3.7, -3},
      {"100", 0},
      {true, 0},
      {nullptr, 0},
      {Json::array({1}), 0},
      {42, 42},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {18446744073709551615ull, INT64_MAX},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(Number(&value), want) << value.dump();
  // A null pointer stands for an argument that was not given.
  EXPECT_EQ(Number(nullptr), 0);
  EXPECT_EQ(Number(&*Json::parse("[NaN]", nullptr, false, true).begin()), 0);
  EXPECT_EQ(StringArg(Json{{"k", 5}}, "k"), "");
  EXPECT_EQ(StringArg(Json{{"k", "v"}}, "k"), "v");
}

// ---- clipboard, human requests, hierarchy ----

TEST(ToolboxClipboardTest, CutsLongTextsByCodePoints) {
  struct Case {
    std::string text;
    size_t want_runes;
    bool truncated;
  };
  std::string chinese;
  // 7000 characters of three bytes make 21000 bytes, above 20000 in bytes but well below it in
  // code points, so a cut by bytes would show up here.
  for (int i = 0; i < 7000; ++i) chinese += "字";
  const std::vector<Case> cases = {
      {std::string(20000, 'a'), 20000, false},
      {std::string(20001, 'a'), 20000, true},
      {chinese, 7000, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    auto state = rig.phone->Get();
    state.clipboard = c.text;
    rig.phone->Set(state);
    ToolOutcome out = rig.Call("phone_get_clipboard");
    ASSERT_FALSE(out.is_error);
    EXPECT_EQ(base::RuneCount(out.result["text"].get<std::string>()), c.want_runes);
    // The length is that of the whole clipboard, so the second case reports 20001 beside a text of
    // 20000.
    EXPECT_EQ(out.result["length"], base::RuneCount(c.text));
    // The key is left out, not set to false, when nothing was cut.
    EXPECT_EQ(out.result.contains("truncated"), c.truncated);
  }
}

TEST(ToolboxClipboardTest, EmptyAndFailingReads) {
  Rig rig;
  // An empty clipboard is a normal result with a note for the agent, not an error.
  ToolOutcome empty = rig.Call("phone_get_clipboard");
  EXPECT_EQ(empty.result, Json({{"text", ""},
                                {"empty", true},
                                {"note",
                                 "the clipboard has no text: nothing was copied yet, or what was copied is not "
                                 "text (an image, a file)"}}));
  auto state = rig.phone->Get();
  state.clipboard_error =
      base::Error(base::ErrorKind::kDeviceFailure, "could not reach scrcpy-server to read the clipboard");
  rig.phone->Set(state);
  // The clipboard handler puts its own words before the device's message; the hierarchy handler
  // passes such a message on as it is.
  EXPECT_EQ(rig.Error("phone_get_clipboard"),
            "could not read the phone's clipboard: could not reach scrcpy-server to read the clipboard");
}

TEST(ToolboxHumanTest, RequestHumanReturnsTheOutcome) {
  Rig rig;
  // The gate's outcome comes back unchanged under a "human" key.
  rig.gate->SetRequestOutcome(Json{{"actions", {{"tap", 2}}}, {"summary", "done"}});
  ToolOutcome out = rig.Call("phone_request_human", {{"reason", "请输入密码"}});
  EXPECT_EQ(out.result, Json({{"human", {{"actions", {{"tap", 2}}}, {"summary", "done"}}}}));
  EXPECT_EQ(rig.gate->Requests(), std::vector<std::string>{"请输入密码"});

  rig.gate->SetRequestOutcome(base::Fail(base::ErrorKind::kConflict, "conflict: a human request is already pending"));
  // A reason that is not a string is read as empty and still sent to the gate, as the last
  // recorded request shows.
  EXPECT_EQ(rig.Error("phone_request_human", {{"reason", 5}}), "conflict: a human request is already pending");
  EXPECT_EQ(rig.gate->Requests().back(), "");
}

// These nodes start out clickable: secret is listed as clickable without setting it, and plain has
// to clear the flag to drop out.
Node MakeNode(int left, int top, int right, int bottom) { return toolfakes::BoundedNode(left, top, right, bottom); }

TEST(ToolboxHierarchyTest, SummaryInDeviceOrPreviewPixels) {
  Rig rig;
  // Given first but listed second, since the nodes are sorted by top and 2280 comes after 100.
  Node bar = MakeNode(0, 2280, 1080, 2400);
  bar.resource_id = "com.example:id/title";
  // Longer than the 80 characters a listed text may keep.
  bar.text = std::string(100, 'x');
  Node secret = MakeNode(10, 100, 500, 200);
  secret.password = true;
  secret.desc = "pin";
  Node flat = MakeNode(5, 5, 5, 50);  // zero width: never listed
  Node plain = MakeNode(0, 0, 10, 10);
  plain.clickable = false;  // nothing to say: not listed
  auto state = rig.phone->Get();
  state.nodes = {bar, secret, flat, plain};
  rig.phone->Set(state);

  ToolOutcome out = rig.Call("phone_get_ui_hierarchy");
  ASSERT_FALSE(out.is_error) << out.result.dump();
  EXPECT_EQ(out.result["note"], "bounds are device pixels (no screenshot taken yet)");
  EXPECT_EQ(out.result["truncated"], false);
  ASSERT_EQ(out.result["nodes"].size(), 2u);
  EXPECT_EQ(out.result["nodes"][0],
            Json({{"bounds", {10, 100, 500, 200}}, {"password", true}, {"desc", "pin"}, {"clickable", true}}));
  EXPECT_EQ(out.result["nodes"][1]["id"], "title");
  EXPECT_EQ(out.result["nodes"][1]["text"], std::string(80, 'x'));

  // Gives the summary a preview to scale to: 461 by 1024 for a screen of 1080 by 2400.
  auto shot = std::make_shared<Shot>();
  shot->width = 461;
  shot->height = 1024;
  shot->native_w = 1080;
  shot->native_h = 2400;
  rig.box->SetShot(shot);
  out = rig.Call("phone_get_ui_hierarchy");
  EXPECT_EQ(out.result["note"], "bounds are [left, top, right, bottom] in screenshot pixels");
  // The top edge is 2280 * 1024 / 2400 = 972.8, rounded to 973; cutting would give 972. The right
  // and bottom edges land exactly on the preview's size.
  EXPECT_EQ(out.result["nodes"][1]["bounds"], Json({0, 973, 461, 1024}));
}

TEST(ToolboxHierarchyTest, SixtyOneNodesAreTruncatedAndFailuresPassThrough) {
  std::vector<Node> nodes;
  // The tops run from 61 down to 1, the reverse of the listed order, and each node keeps some
  // height above its bottom of 100.
  for (int i = 0; i < 61; ++i) nodes.push_back(MakeNode(0, 61 - i, 10, 100));
  CompactHierarchy summary = CompactNodes(nodes, nullptr);
  EXPECT_EQ(summary.nodes.size(), 60u);
  EXPECT_TRUE(summary.truncated);
  // The node with top 1 was added last, as number 61. Finding it first shows that sorting comes
  // before the cut to 60; cutting first would have dropped it and left top 2 in front.
  EXPECT_EQ(summary.nodes[0]["bounds"][1], 1);  // sorted by top

  Rig rig;
  auto state = rig.phone->Get();
  state.hierarchy_error = base::Error(base::ErrorKind::kInvalidInput,
                                      "UI hierarchy is not available on a background screen; use the screenshot");
  rig.phone->Set(state);
  EXPECT_EQ(rig.Error("phone_get_ui_hierarchy"),
            "UI hierarchy is not available on a background screen; use the screenshot");
}

}  // namespace
}  // namespace tarvio::gateway
