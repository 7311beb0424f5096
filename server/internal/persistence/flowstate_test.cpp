/*
 * Checks how a flow's state is read, written and moved between unverified, draft, verified and
 * disabled as its runs are counted. A table drives single transitions from a prepared row, and a
 * later test repeats counting on the same flow to show that the streak carries over. Time comes
 * from the fixture's clock, so times are compared exactly.
 */
#include <gtest/gtest.h>

#include "server/internal/base/text.h"

#include "testing/storefixture/store_fixture.h"

namespace tarvio::persistence {
namespace {
using base::Json;
using storefixture::StoreTest;

class FlowStateTest : public StoreTest {
 protected:
  // Asks the table directly, because FlowState answers with defaults for a missing row and cannot
  // show whether one exists.
  int64_t Rows(const std::string& name) {
    auto n = store_->QueryOne("SELECT count(*) AS n FROM flow_state WHERE name = ?", {name});
    return (**n)["n"].get<int64_t>();
  }
};

// Compares the whole record, so a field added to or dropped from the defaults is noticed.
TEST_F(FlowStateTest, UnknownFlowReadsDefaultsWithoutWriting) {
  auto state = store_->FlowState("never");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, (Json{{"name", "never"}, {"status", "unverified"}, {"created_by", "person"},
                          {"source_run_id", nullptr}, {"source_steps", nullptr}, {"reason", nullptr},
                          {"created_at", nullptr}, {"verified_at", nullptr}, {"runs", 0}, {"passes", 0},
                          {"fails", 0}, {"fail_streak", 0}, {"steps_done", 0}, {"last_run", nullptr}}));
  // Reading must not create the row.
  EXPECT_EQ(Rows("never"), 0);
}

// Three runs start one second apart. The third has the newest start but is still running, so the
// second is the expected last run.
TEST_F(FlowStateTest, LastRunIsNewestFinishedByStart) {
  auto first = store_->CreateFlowRun("f", "s", "manual", "", std::nullopt);
  Advance(1);
  auto second = store_->CreateFlowRun("f", "s", "agent", "", std::nullopt);
  Advance(1);
  auto running = store_->CreateFlowRun("f", "s", "manual", "", std::nullopt);
  // The older run finishes last; start time decides.
  ASSERT_TRUE(store_->FinishFlowRun(*second, {.status = "failed", .message = "no", .duration = 1.5}));
  ASSERT_TRUE(store_->FinishFlowRun(*first, {.status = "passed"}));
  auto state = store_->FlowState("f");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["last_run"], (Json{{"id", *second}, {"status", "failed"}, {"at", 1'700'000'001.0},
                                        {"duration", 1.5}, {"message", "no"}, {"trigger", "agent"}}));
}

// Covers creating the row, writing fields, refusing unknown ones and deleting.
TEST_F(FlowStateTest, SetCreatesRowWritesFieldsAndRefusesOthers) {
  ASSERT_TRUE(store_->SetFlowState("f", Json::object()));
  auto state = *store_->FlowState("f");
  EXPECT_EQ(state["created_at"], 1'700'000'000.0);
  EXPECT_EQ(state["status"], "unverified");
  Advance(5);
  // The row exists by now, so the second call five seconds later must leave created_at alone.
  ASSERT_TRUE(store_->SetFlowState("f", nullptr));
  EXPECT_EQ((*store_->FlowState("f"))["created_at"], 1'700'000'000.0);

  // The steps are given as a JSON array, and are read below once decoded and once as the stored
  // text.
  ASSERT_TRUE(store_->SetFlowState("f", Json{{"status", "draft"},
                                             {"created_by", "agent"},
                                             {"source_run_id", "run-1"},
                                             {"source_steps", {1, 3}},
                                             {"reason", "from a run"},
                                             {"runs", 4}}));
  state = *store_->FlowState("f");
  EXPECT_EQ(state["status"], "draft");
  EXPECT_EQ(state["source_steps"], (Json{1, 3}));
  EXPECT_EQ(state["runs"], 4);
  auto raw = store_->QueryOne("SELECT source_steps FROM flow_state WHERE name = 'f'");
  EXPECT_EQ((**raw)["source_steps"], "[1,3]");
  // A null clears the column, and the decoded field is null again.
  ASSERT_TRUE(store_->SetFlowState("f", Json{{"source_steps", nullptr}, {"reason", nullptr}}));
  state = *store_->FlowState("f");
  EXPECT_TRUE(state["source_steps"].is_null());
  EXPECT_TRUE(state["reason"].is_null());

  // Each call pairs a valid field with a refused key. The name and last_run do appear in a state
  // that is read, but they cannot be set. No row for "g" may be left behind by the valid half.
  for (const char* key : {"name", "last_run", "status; DROP TABLE flow_state"}) {
    auto refused = store_->SetFlowState("g", Json{{"status", "draft"}, {key, "x"}});
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().message(), std::string("cannot update flow state field ") + base::Quote(key));
    EXPECT_EQ(Rows("g"), 0) << key;
  }

  ASSERT_TRUE(store_->DeleteFlowState("f"));
  EXPECT_EQ(Rows("f"), 0);
  // Deleting a state that is already gone succeeds.
  EXPECT_TRUE(store_->DeleteFlowState("f"));

  // The broken steps make FlowState fail. An "error" run is not counted but reads its status
  // through FlowState, so it fails as well.
  ASSERT_TRUE(store_->Exec("INSERT INTO flow_state (name, source_steps) VALUES ('bad', '[1,')"));
  EXPECT_FALSE(store_->FlowState("bad"));
  EXPECT_FALSE(store_->CountFlowRun("bad", "error", 0, false));
}

// Each case prepares its own flow, counts one run and compares both the returned status and the
// stored row.
TEST_F(FlowStateTest, CountFollowsTheStateMachine) {
  // The streak is the value before the run, and the two want fields are the values after it.
  struct Case {
    std::string status, created_by;
    int64_t streak;
    std::string run;
    bool verified;
    std::string want_status;
    int64_t want_streak;
  } cases[] = {
      // passed and verified
      {"unverified", "person", 1, "passed", true, "verified", 0},
      {"draft", "agent", 0, "passed", true, "verified", 0},
      {"verified", "person", 1, "passed", true, "verified", 0},
      {"disabled", "agent", 3, "passed", true, "disabled", 0},
      // passed, not verified
      {"unverified", "person", 1, "passed", false, "unverified", 0},
      {"draft", "extracted", 1, "passed", false, "draft", 0},
      {"verified", "person", 0, "passed", false, "verified", 0},
      {"disabled", "agent", 2, "passed", false, "disabled", 0},
      // failed, streak becomes 1
      {"unverified", "person", 0, "failed", false, "unverified", 1},
      {"draft", "agent", 0, "timeout", false, "draft", 1},
      {"verified", "agent", 0, "postcondition_failed", true, "verified", 1},
      {"disabled", "agent", 0, "failed", false, "disabled", 1},
      // failed, streak becomes 2 or more
      {"unverified", "person", 1, "failed", false, "unverified", 2},
      {"draft", "agent", 1, "failed", false, "disabled", 2},
      {"disabled", "agent", 2, "failed", false, "disabled", 3},
      {"verified", "person", 1, "failed", false, "unverified", 0},
      {"verified", "agent", 1, "timeout", false, "draft", 0},
      {"verified", "extracted", 4, "whatever", false, "draft", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case keeps the counters of one case out of the next.
    std::string name = "flow" + std::to_string(n++);
    // The counters start above zero, so the checks tell adding from overwriting: runs go from 5 to
    // 6 and steps from 10 to 14.
    ASSERT_TRUE(store_->SetFlowState(name, Json{{"status", c.status},
                                                {"created_by", c.created_by},
                                                {"fail_streak", c.streak},
                                                {"runs", 5},
                                                {"passes", 2},
                                                {"fails", 3},
                                                {"steps_done", 10}}));
    // Moves the clock past the creation time, so verified_at must come from the moment of
    // counting.
    Advance(1);
    auto got = store_->CountFlowRun(name, c.run, 4, c.verified);
    ASSERT_TRUE(got) << got.error().message();
    // Names the failing case in the output, as all cases share the same checks.
    std::string where = c.status + "/" + c.created_by + "/" + c.run;
    EXPECT_EQ(*got, c.want_status) << where;
    auto state = *store_->FlowState(name);
    bool passed = c.run == "passed";
    EXPECT_EQ(state["status"], c.want_status) << where;
    EXPECT_EQ(state["fail_streak"], c.want_streak) << where;
    EXPECT_EQ(state["runs"], 6) << where;
    EXPECT_EQ(state["passes"], passed ? 3 : 2) << where;
    EXPECT_EQ(state["fails"], passed ? 3 : 4) << where;
    EXPECT_EQ(state["steps_done"], 14) << where;
    // Only a pass that is also verified sets the time. The prepared rows have none, so in the
    // other cases it must still be null.
    if (passed && c.verified) {
      EXPECT_EQ(state["verified_at"], base::UnixSeconds(clock_->Now())) << where;
    } else {
      EXPECT_TRUE(state["verified_at"].is_null()) << where;
    }
  }
}

TEST_F(FlowStateTest, CountingOverSeveralRuns) {
  // A fresh flow gets its row; a fail, a pass and a fail leave a streak of 1.
  EXPECT_EQ(*store_->CountFlowRun("f", "failed", 0, false), "unverified");
  // The pass between the two failures clears the streak. Otherwise the third run would leave it at
  // 2.
  EXPECT_EQ(*store_->CountFlowRun("f", "passed", 3, false), "unverified");
  EXPECT_EQ(*store_->CountFlowRun("f", "failed", 1, false), "unverified");
  auto state = *store_->FlowState("f");
  EXPECT_EQ(state["fail_streak"], 1);
  EXPECT_EQ(state["runs"], 3);
  // The three runs add 0, 3 and 1 steps; those of failed runs count too.
  EXPECT_EQ(state["steps_done"], 4);

  // Not counted at all, but the row is still made.
  for (const char* status : {"error", "precondition_failed"}) {
    // Nine steps and a verified flag are passed along, and neither may have an effect.
    EXPECT_EQ(*store_->CountFlowRun("f", status, 9, true), "unverified");
    EXPECT_EQ((*store_->FlowState("f"))["runs"], 3) << status;
  }
  EXPECT_EQ(*store_->CountFlowRun("new", "error", 0, false), "unverified");
  EXPECT_EQ(Rows("new"), 1);

  // A draft failing three times: disabled with streak 3.
  ASSERT_TRUE(store_->SetFlowState("d", Json{{"status", "draft"}, {"created_by", "agent"}}));
  // The first failure leaves a draft with streak 1, the second disables it with 2, and the third
  // only raises the streak.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->CountFlowRun("d", "failed", 0, false));
  state = *store_->FlowState("d");
  EXPECT_EQ(state["status"], "disabled");
  EXPECT_EQ(state["fail_streak"], 3);
}

}  // namespace
}  // namespace tarvio::persistence
