// phone_list_flows and phone_run_flow on the in-memory phone, a temporary
// flows folder and a real store.

#include <fstream>

#include <gtest/gtest.h>

#include "server/internal/flows/repository.h"
#include "server/internal/gateway/flow_tools.h"
#include "server/internal/gateway/tools.h"
#include "testing/toolfakes/tools_fixture.h"

namespace tarvio::gateway {
namespace {

using base::Json;

// The four numbers are edges, not a width and height: TextAt("保存", 10, 10, 10, 50) has left equal
// to right, so it is a node of zero width.
Node TextAt(std::string text, int left, int top, int right, int bottom) {
  return toolfakes::BoundedNode(left, top, right, bottom, std::move(text));
}

// Gives each test a flow repository over dir_/flows that shares the fixture's store, so flow files
// and their run state can be set up separately. The base SetUp has to run first, since dir_ and
// store_ are used to build the repository. flows_ is only a plain pointer; repo_ owns the object.
class FlowToolsTest : public toolfakes::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    repo_ = std::make_unique<flows::Repository>(dir_ / "flows", store_);
    flows_ = repo_.get();
    MakeBox(Json::object());
    phone_->SetScreen(200, 400);
    phone_->SetNodes({TextAt("保存", 0, 0, 100, 50), TextAt("已保存", 0, 100, 100, 150)});
  }

  // Writes straight to disk, so a second Write with the same name replaces the flow's text. The
  // approval test relies on this to change a flow between two runs.
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_ / "flows");
    std::ofstream(dir_ / "flows" / (name + ".yaml")) << text;
  }
  // Runs the real tool on each call, so every use judges the conditions against the phone as it is
  // at that moment. The check also means an unreadable screen must not turn the listing into an
  // error.
  Json Listed(const std::string& app = "com.example.notes") {
    ToolOutcome out = Call("phone_list_flows", {{"app", app}});
    EXPECT_FALSE(out.is_error) << out.result.dump();
    return out.result;
  }
  // Keeps the order of the listing, which lets a test check the sorting and the filtering with one
  // comparison.
  static std::vector<std::string> Names(const Json& listing) {
    std::vector<std::string> names;
    for (const Json& f : listing["flows"]) names.push_back(f["name"]);
    return names;
  }
  // Shows whether a call got as far as recording a run; a refused or declined flow must leave this
  // at 0.
  int FlowRuns() { return static_cast<int>(store_->ListFlowRuns("", 100)->size()); }

  std::unique_ptr<flows::Repository> repo_;
};

// The fixture's screen shows both 保存 and 已保存 from the start, so the requires and the ensures hold
// without the tap changing anything. side_effects: false lets it run without an approval.
const char* const kSave =
    "appId: com.example.notes\nside_effects: false\n"
    "requires:\n  - visible: 保存\nensures:\n  - visible: 已保存\n---\n- tapOn: 保存\n";

// Nine flows are written and six are listed: f-other-app and g-case drop out by appId, h-disabled
// by its status.
TEST_F(FlowToolsTest, ListingFiltersJudgesAndSorts) {
  Write("a-page", "appId: com.example.notes\nrequires:\n  - page: 列表\n---\n- back\n");
  // B comes before A in the file, but the params are expected as A, then B. The empty default
  // makes A required, while B is optional with default x.
  Write("c-plain", "appId: com.example.notes\ndescription: 返回\nenv:\n  B: x\n  A: ''\n"
                   "param_notes:\n  A: 名字\n---\n- back\n");
  Write("d-visible", kSave);
  Write("e-missing", "appId: com.example.notes\nrequires:\n  - visible: 删除\n---\n- back\n");
  Write("f-other-app", "appId: com.example.mail\nrequires:\n  - app: com.example.mail\n---\n- back\n");
  Write("g-case", "appId: com.Example.Notes\n---\n- back\n");
  Write("h-disabled", "appId: com.example.notes\n---\n- back\n");
  // Has the same empty state as c-plain and no conditions either, so the two tie and must keep
  // their file order.
  Write("i-tie", "appId: com.example.notes\n---\n- back\n");
  Write("j-wrong-app", "appId: com.example.notes\nrequires:\n  - app: com.example.mail\n---\n- back\n");
  ASSERT_TRUE(store_->SetFlowState("h-disabled", {{"status", "disabled"}}));
  // The counts are set by hand to get "2 of 3 passed" without running anything; the verified
  // status puts d-visible ahead of the other ready flows.
  ASSERT_TRUE(store_->SetFlowState("d-visible", {{"status", "verified"}, {"runs", 3}, {"passes", 2}}));

  Json listing = Listed();
  EXPECT_EQ(listing["app"], "com.example.notes");
  // ready yes first (verified, then by passes, ties in file order), unknown,
  // then no; the other app, the other letter case and the disabled flow are
  // not listed.
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"d-visible", "c-plain", "i-tie", "a-page",
                                                      "e-missing", "j-wrong-app"}));
  // d-visible and e-missing both have a visible condition, yet the hierarchy is read once and
  // shared by the whole listing.
  EXPECT_EQ(phone_->Count("Hierarchy"), 1);

  std::map<std::string, Json> by_name;
  for (const Json& f : listing["flows"]) by_name[f["name"]] = f;
  // A condition that holds carries no detail key; the whole object is compared, so an added key
  // would fail here.
  EXPECT_EQ(by_name["d-visible"]["requires"], Json::parse(R"([{"condition":"界面上能看到文字“保存”","state":"ok"}])"));
  EXPECT_EQ(by_name["d-visible"]["ensures"], Json::parse(R"(["界面上能看到文字“已保存”"])"));
  EXPECT_EQ(by_name["d-visible"]["runs"], "2 of 3 passed");
  EXPECT_EQ(by_name["d-visible"]["side_effects"], false);
  EXPECT_EQ(by_name["c-plain"]["params"],
            Json::parse(R"([{"name":"A","required":true,"describe":"名字"},{"name":"B","required":false,"default":"x"}])"));
  EXPECT_EQ(by_name["c-plain"]["status"], "unverified");
  // A flow that never ran leaves these keys out instead of reporting zero runs.
  EXPECT_FALSE(by_name["c-plain"].contains("runs"));
  EXPECT_FALSE(by_name["c-plain"].contains("last_run"));
  // A page condition needs someone to look at the screenshot, so it stays unknown, and that one
  // unknown makes the whole flow's ready unknown.
  EXPECT_EQ(by_name["a-page"]["requires"][0]["detail"], "要看截图判断");
  EXPECT_EQ(by_name["a-page"]["ready"], "unknown");
  // A condition the reader would not take still gets a report.
  Json invalid = CheckFlowCondition(*box_, base::Context::Background(), flows::Value(yamlvalue::Map{{"colour", "red"}}),
                                    std::nullopt, true, {});
  EXPECT_EQ(invalid["condition"], "");
  EXPECT_EQ(invalid["state"], "unknown");
  EXPECT_NE(invalid["detail"], "");
  // A failed text condition names the texts that are on the screen, so the agent can see what is
  // there instead.
  EXPECT_EQ(by_name["e-missing"]["requires"][0]["detail"], "屏幕上有：保存、已保存");
  EXPECT_EQ(by_name["e-missing"]["ready"], "no");
  EXPECT_EQ(by_name["j-wrong-app"]["requires"][0]["detail"], "现在在前台的是 com.example.notes");
  // Compares just the first 27 characters, so the rest of the note can be reworded without
  // breaking this test.
  EXPECT_EQ(listing["note"].get<std::string>().substr(0, 27), "candidates, not a choice: r");

  // An app without flows gets an ordinary result with a note, not an error; Listed would fail
  // otherwise.
  EXPECT_EQ(Listed("com.example.none")["note"], "no saved Flow for this app");
}

TEST_F(FlowToolsTest, ListingWithoutAReadableScreen) {
  // The order matters below: requires[0] depends on reading the screen, requires[1] only on the
  // foreground record.
  Write("v", "appId: com.example.notes\nrequires:\n  - visible: 保存\n  - app: com.example.notes\n---\n- back\n");

  // A sensitive app in front that no one approved: its screen is not read.
  SetReadiness([](Readiness& r) { r.foreground = Foreground{"com.tencent.mm", 0}; });
  Json listing = Listed();
  EXPECT_EQ(listing["flows"][0]["requires"][0]["detail"], "当前前台应用未获批准，不能读取界面");
  // The app condition still gets a definite answer, because it is judged from the foreground
  // record and needs no screen read.
  EXPECT_EQ(listing["flows"][0]["requires"][1]["state"], "failed");
  // Zero reads show that the refusal comes before the hierarchy is fetched, not after it was read
  // and thrown away.
  EXPECT_EQ(phone_->Count("Hierarchy"), 0);

  // An app in front as an Android user the policy leaves out: not read either.
  SetReadiness([](Readiness& r) { r.foreground = Foreground{"com.example.notes", 10}; });
  listing = Listed();
  EXPECT_EQ(listing["flows"][0]["requires"][0]["detail"], "当前前台应用未获批准，不能读取界面");
  EXPECT_EQ(phone_->Count("Hierarchy"), 0);

  // No foreground record: readable, but app conditions cannot tell.
  SetReadiness([](Readiness& r) { r.foreground.reset(); });
  listing = Listed();
  EXPECT_EQ(listing["flows"][0]["requires"][0]["state"], "ok");
  EXPECT_EQ(listing["flows"][0]["requires"][1], Json({{"condition", "前台应用是 com.example.notes"},
                                                      {"state", "unknown"},
                                                      {"detail", "读不到前台应用"}}));

  // Blank texts only: a self-drawn screen; a zero-size text is never matched
  // but is named in the detail.
  phone_->SetNodes({TextAt("  ", 0, 0, 100, 100)});
  // The node has a positive size, but its text is only spaces, so it does not count as readable
  // text. The condition cannot be judged, which is different from the text being absent.
  EXPECT_EQ(Listed()["flows"][0]["requires"][0]["detail"], "界面上读不到文字（自绘界面），无法判断");
  phone_->SetNodes({TextAt("保存", 10, 10, 10, 50)});
  EXPECT_EQ(Listed()["flows"][0]["requires"][0]["detail"], "屏幕上有：保存");

  // Changes a copy of the whole phone state and sets it back, so that only the hierarchy error
  // differs from before.
  auto state = phone_->Get();
  state.hierarchy_error = base::Error(base::ErrorKind::kDeviceFailure, "dump failed");
  phone_->Set(state);
  // The failed read ends up in the detail of the condition that needed it, and the listing itself
  // still succeeds.
  EXPECT_EQ(Listed()["flows"][0]["requires"][0]["detail"], "读不到界面元素（dump failed)");
}

TEST(FlowScreenHasTest, MatchesWholeTextsCaseInsensitively) {
  std::vector<Node> nodes = {TextAt("Save\nnow", 0, 0, 10, 10), TextAt("", 0, 0, 10, 10), TextAt("ok", 0, 0, 10, 10)};
  // This node has an empty text, so the BACK match below can only come from its desc.
  nodes[1].desc = "Back";
  nodes[1].resource_id = "com.x:id/back_button";
  nodes[2].resource_id = "plain";
  // The dot has to match the line break in "Save\nnow"; a pattern dot that stops at newlines would
  // fail here.
  EXPECT_TRUE(FlowScreenHas(nodes, "save.now", "", 0));
  // "save" covers only part of "Save\nnow", and a partial match does not count.
  EXPECT_FALSE(FlowScreenHas(nodes, "save", "", 0));
  EXPECT_TRUE(FlowScreenHas(nodes, "BACK", "", 0));
  // An id pattern may leave out the package part: back_button matches com.x:id/back_button, as
  // does the full id on the next line. Plain "back" still fails, since the name must match whole.
  EXPECT_TRUE(FlowScreenHas(nodes, "", "back_button", 0));
  EXPECT_TRUE(FlowScreenHas(nodes, "", "com.x:id/back_button", 0));
  EXPECT_TRUE(FlowScreenHas(nodes, "", "plain", 0));
  EXPECT_FALSE(FlowScreenHas(nodes, "", "back", 0));
  // The index counts from 0: all three nodes match ".*", so index 2 is the last one that exists
  // and index 3 needs a fourth match.
  EXPECT_TRUE(FlowScreenHas(nodes, ".*", "", 2));
  EXPECT_FALSE(FlowScreenHas(nodes, ".*", "", 3));
}

TEST_F(FlowToolsTest, RunRefusalsTouchNothing) {
  Write("off", "appId: com.example.notes\nside_effects: false\n---\n- back\n");
  // COUNT and NAME have empty defaults and must be given; X has a value and is never asked for. An
  // empty string passed for NAME counts as not given, so with COUNT set to 3 only NAME is
  // reported.
  Write("needs", "appId: com.example.notes\nside_effects: false\nenv:\n  COUNT: ''\n  NAME: ''\n  X: x\n---\n- back\n");
  // The case below passes page_matches as the string "yes", which is not accepted as the agent's
  // confirmation. Both pages are named in the refusal.
  Write("paged", "appId: com.example.notes\nside_effects: false\nrequires:\n  - page: 列表\n  - page: 详情\n---\n- back\n");
  // Without a side_effects line a flow is taken to act for real, so it needs an approval.
  Write("real", "appId: com.example.notes\n---\n- back\n");
  ASSERT_TRUE(store_->SetFlowState("off", {{"status", "disabled"}}));
  // With no gate there is no one to ask, so the flow "real" is refused outright instead of waiting
  // for an answer.
  MakeBox(Json::object(), /*with_gate=*/false);
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"name", "nope"}}, R"(there is no Flow named "nope"; phone_list_flows(app) lists the Flows of an app)"},
      {{{"name", 7}}, R"(there is no Flow named ""; phone_list_flows(app) lists the Flows of an app)"},
      {{{"name", "off"}}, R"(the Flow "off" is disabled after failing repeatedly; do this part of the task step by step)"},
      {{{"name", "needs"}, {"params", {{"COUNT", 3}, {"NAME", ""}}}}, "give a value for NAME in params"},
      {{{"name", "needs"}}, "give a value for COUNT, NAME in params"},
      {{{"name", "paged"}, {"page_matches", "yes"}},
       R"(nothing was done: the Flow "paged" starts on the page “列表”、“详情”, and only you can tell)"},
      {{{"name", "real"}},
       R"(the Flow "real" acts on the phone for real and needs a person's approval, and no one is here to give it)"},
  };
  for (const Case& c : cases) {
    std::string error = Error("phone_run_flow", c.args);
    // Compares only the start of each message, as long as the expected text, so any advice that
    // follows is left open.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.args.dump();
  }
  EXPECT_EQ(FlowRuns(), 0);
  for (const char* op : {"Tap", "PressKey", "Launch", "Screenshot"}) EXPECT_EQ(phone_->Count(op), 0) << op;
  // Refusals take no step number.
  EXPECT_EQ(Call("phone_tap", {{"x", 1}, {"y", 1}}).result.value("error", ""), kNoScreenshot);
  // The tap before this was refused for lack of a screenshot. After one is seen, the same tap gets
  // step 1, so neither that refusal nor the seven flow refusals used up a number.
  SeeScreen(200, 400);
  EXPECT_EQ(Call("phone_tap", {{"x", 1}, {"y", 1}}).result["step"], 1);
}

TEST_F(FlowToolsTest, APassedRunIsRecordedCountedAndNumbered) {
  Write("save", kSave);
  ToolOutcome out = Call("phone_run_flow", {{"name", "save"}});
  ASSERT_FALSE(out.is_error) << out.result.dump();
  EXPECT_EQ(out.result["status"], "passed");
  EXPECT_EQ(out.result["completed_steps"], Json::parse(R"(["点击 文字“保存”"])"));
  EXPECT_EQ(out.result["step"], 1);
  EXPECT_EQ(out.result["next"], "the Flow is done and its result was confirmed; the screen below is where it ended");
  EXPECT_FALSE(out.result.contains("unconfirmed"));
  EXPECT_FALSE(out.result.contains("error"));
  EXPECT_FALSE(out.result.contains("conditions"));
  // This screenshot also counts as the agent having seen the screen: the tap at the end of the
  // test works without a SeeScreen call.
  EXPECT_TRUE(out.result.contains("artifact_id"));  // the closing screenshot's keys
  EXPECT_EQ(out.mime, "image/jpeg");
  EXPECT_EQ(phone_->Count("Tap"), 1);
  EXPECT_EQ(gate_->Approvals(), 0);  // no side effects

  auto row = store_->GetFlowRun(out.result["flow_run_id"].get<std::string>());
  // Two checks: the lookup itself succeeded, and it found a row. Only then is the double
  // dereference below valid.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)["trigger"], "agent");
  EXPECT_EQ((**row)["engine"], "interpreter");
  EXPECT_EQ((**row)["status"], "passed");
  auto shot = store_->FlowRunShot(out.result["flow_run_id"].get<std::string>());
  ASSERT_TRUE(shot && *shot);
  auto state = store_->FlowState("save");
  EXPECT_EQ((*state)["runs"], 1);
  // One pass is enough to move a flow to verified, because its ensures condition was seen to hold.
  EXPECT_EQ((*state)["status"], "verified");

  // The next tool takes the next number.
  EXPECT_EQ(Call("phone_tap", {{"x", 1}, {"y", 1}}).result["step"], 2);
}

TEST_F(FlowToolsTest, OutcomesWithoutConfirmationAndWithoutScreenshot) {
  // There is no ensures block, so nothing can confirm the result, even when every step succeeds.
  Write("plain", "appId: com.example.notes\nside_effects: false\nenv:\n  N: ''\n---\n- inputText: ${N}\n");
  Write("broken", "appId: com.example.notes\nside_effects: false\n---\n- tapOn: 删除\n");

  ToolOutcome plain = Call("phone_run_flow", {{"name", "plain"}, {"params", {{"N", 3}}}, {"screenshot", false}});
  EXPECT_FALSE(plain.is_error);
  EXPECT_TRUE(plain.image.empty());
  EXPECT_EQ(plain.result["unconfirmed"], true);
  EXPECT_EQ(phone_->Count("TypeText 3"), 1);
  auto row = store_->GetFlowRun(plain.result["flow_run_id"].get<std::string>());
  // The number 3 from the arguments is turned into the string "3", both for the typed text and in
  // the stored run.
  EXPECT_EQ((**row)["params"], Json({{"N", "3"}}));
  EXPECT_EQ((*store_->FlowState("plain"))["status"], "unverified");  // passed but not confirmed

  ToolOutcome failed = Call("phone_run_flow", {{"name", "broken"}, {"screenshot", false}});
  // Without a screenshot, a failed run is reported as a tool error; the same flow with its
  // screenshot, below, is not.
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.result["status"], "failed");
  EXPECT_EQ(failed.result["failed_step"]["n"], "1");
  // A failed run uses up a step number like a passed one: the plain run took 1, this one 2.
  EXPECT_EQ(failed.result["step"], 2);
  EXPECT_TRUE(failed.result.contains("error"));
  EXPECT_EQ(failed.result["next"].get<std::string>().substr(0, 16), "the Flow stopped");

  // With its screenshot a failed run is not flagged.
  ToolOutcome shown = Call("phone_run_flow", {{"name", "broken"}});
  EXPECT_FALSE(shown.is_error);
  EXPECT_FALSE(shown.image.empty());
  EXPECT_EQ(shown.result["status"], "failed");
}

TEST_F(FlowToolsTest, ApprovalHoldsForTheTextsThatWereApproved) {
  // send does not declare side_effects: false, so it needs approval even though the flow it runs
  // does declare it.
  Write("send", "appId: com.example.notes\ndescription: 发消息\n---\n- runFlow: inner\n");
  Write("inner", "appId: com.example.notes\nside_effects: false\n---\n- back\n");
  std::vector<std::string> events;
  box_->SetEventSink([&](const std::string& kind, const Json& payload) { events.push_back(kind + payload.dump()); });

  // Queues one refusal only; the later questions in this test are answered with yes.
  gate_->QueueApprovals({false});
  EXPECT_EQ(Error("phone_run_flow", {{"name", "send"}}),
            R"(the user declined running the Flow "send"; do this part step by step, or ask them)");
  EXPECT_EQ(FlowRuns(), 0);
  EXPECT_FALSE(Call("phone_run_flow", {{"name", "send"}}).is_error);  // asked again, approved
  EXPECT_FALSE(Call("phone_run_flow", {{"name", "send"}}).is_error);  // remembered
  // Three calls, two questions: the refusal was not remembered, so the second call asked again,
  // and the third reused the approval from the second.
  EXPECT_EQ(gate_->Approvals(), 2);
  EXPECT_EQ(gate_->ApprovalDetails()[0],
            Json({{"kind", "flow"},
                  {"detail",
                   {{"package", "send"},
                    {"label", "发消息"},
                    {"reason", "Agent 想运行 Flow “send”：发消息。它会真实地操作手机（可能发送、提交或修改内容）。"}}}}));
  // The event goes out when the question is asked, so it is there even though the first answer was
  // no.
  EXPECT_EQ(events.front(), R"(approval_needed{"package":"send","reason":"flow"})");

  // A changed nested flow, or a changed top flow, asks again.
  Write("inner", "appId: com.example.notes\nside_effects: false\n---\n- back\n- back\n");
  EXPECT_FALSE(Call("phone_run_flow", {{"name", "send"}}).is_error);
  // The approval is tied to the texts of the flow and of the flows it runs. Only inner changed
  // here, and send has to be approved again.
  EXPECT_EQ(gate_->Approvals(), 3);
  Write("send", "appId: com.example.notes\ndescription: 发消息\n---\n- runFlow: inner\n- back\n");
  EXPECT_FALSE(Call("phone_run_flow", {{"name", "send"}}).is_error);
  EXPECT_EQ(gate_->Approvals(), 4);
}

// The guard holds inside a run as it does for single tools: every launch
// asks the policy and the approvals, every step asks whether a person holds
// the phone.
TEST_F(FlowToolsTest, TheRunsOwnLaunchesAndStepsAreGuarded) {
  // Both flows declare side_effects: false, so no approval is asked for the flow itself and each
  // one counted below comes from the launch.
  Write("mail", "appId: com.example.mail\nside_effects: false\n---\n- launchApp\n- back\n");
  Write("chat", "appId: com.tencent.mm\nside_effects: false\n---\n- launchApp\n- back\n");
  struct Case {
    Json policy;
    std::string flow;
    std::vector<bool> approvals;
    std::string reason;
    int launches, approvals_asked;
  } cases[] = {
      {{{"deny", {"com.example.mail"}}}, "mail", {}, "com.example.mail is blocked by policy", 0, 0},
      {{{"allow", {"com.example.notes"}}}, "mail", {}, "com.example.mail is not in the allowed apps", 0, 0},
      {Json::object(), "chat", {false}, "a human declined access to com.tencent.mm", 0, 1},
      {Json::object(), "chat", {true}, "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy.dump() + " " + c.flow);
    // A new box for each case also starts the counts over: the third and fourth cases each expect
    // one approval, not one and then two.
    MakeBox(c.policy);
    gate_->QueueApprovals(c.approvals);
    ToolOutcome out = Call("phone_run_flow", {{"name", c.flow}, {"screenshot", false}});
    EXPECT_EQ(phone_->Count("Launch"), c.launches);
    EXPECT_EQ(gate_->Approvals(), c.approvals_asked);
    if (c.reason.empty()) {
      EXPECT_EQ(out.result["status"], "passed") << out.result.dump();
      // The back command after launchApp arrives as one key press, which shows the run went on
      // past the approved launch.
      EXPECT_EQ(phone_->Count("PressKey"), 1);
    } else {
      EXPECT_EQ(out.result["status"], "failed") << out.result.dump();
      EXPECT_NE(out.result["failed_step"]["reason"].get<std::string>().find(c.reason), std::string::npos)
          << out.result.dump();
      // No key press means the back step after the refused launch did not run.
      EXPECT_EQ(phone_->Count("PressKey"), 0);
    }
  }

  // A person takes the phone after the first tap: the run stops there.
  Write("twice", "appId: com.example.notes\nside_effects: false\n---\n- tapOn: 保存\n- tapOn: 保存\n- back\n");
  // MakeBox comes before the screen and nodes are set, as in SetUp. It also clears the key press
  // left by the last case, which the final count of 0 depends on.
  MakeBox(Json::object());
  phone_->SetScreen(200, 400);
  phone_->SetNodes({TextAt("保存", 0, 0, 100, 50)});
  // The hold begins during the first tap, after that step has already passed its guard. The first
  // tap therefore still counts, and the check before the second step is the one that stops the
  // run.
  phone_->on_tap = [this](int, int) {
    gate_->SetBlockedBy("human");
    return base::Ok();
  };
  ToolOutcome taken = Call("phone_run_flow", {{"name", "twice"}, {"screenshot", false}});
  EXPECT_EQ(taken.result["status"], "failed") << taken.result.dump();
  EXPECT_EQ(taken.result["failed_step"]["reason"],
            "the screen is under human control right now; wait for them to hand it back");
  EXPECT_EQ(phone_->Count("Tap"), 1);
  EXPECT_EQ(phone_->Count("PressKey"), 0);
}

}  // namespace
}  // namespace tarvio::gateway
