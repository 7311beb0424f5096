/*
 * Exercises the store's flow runs, extractions and launched apps through its public calls, using
 * the database, artifacts directory and hand-driven clock of the shared fixture. Tests usually
 * create a row, move the clock, finish the row and read it back, so expected times are the start
 * value 1700000000 plus the seconds advanced. Where a state cannot be reached through the calls,
 * such as broken JSON or a chosen start time, raw SQL sets it up. The screenshot tests check the
 * database column and the file on disk side by side, since the two must change together.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/storefixture/store_fixture.h"

namespace tarvio::persistence {
namespace {
namespace fs = std::filesystem;
using base::Json;
using storefixture::StoreTest;

class FlowRunTest : public StoreTest {
 protected:
  // Uses EXPECT because ASSERT cannot return from a function with a result. A failed creation
  // gives an empty id, and the test goes on.
  std::string NewRun(const std::string& flow) {
    auto id = store_->CreateFlowRun(flow, "SER1", "manual", "interpreter", std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void FinishWithShot(const std::string& id, const std::string& bytes = "jpeg") {
    auto st = store_->FinishFlowRun(id, {.status = "passed", .screenshot = bytes});
    ASSERT_TRUE(st) << st.error().message();
  }
  fs::path ShotFile(const std::string& id) const { return fs::path(ArtifactsDir()) / "_flows" / (id + ".jpg"); }
  // Dereferences both the result and the optional unchecked, so the run must exist.
  bool HasShot(const std::string& id) { return (**store_->GetFlowRun(id))["has_shot"].get<bool>(); }
  // The directory iterator throws when "_flows" does not exist, so call this only after a first
  // screenshot was stored.
  size_t ShotFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(ArtifactsDir()) / "_flows")) n += e.is_regular_file();
    return n;
  }
};

// Empty trigger and engine strings take their defaults, and absent params read back as an empty
// object. The stored path must not appear in the record, only the has_shot flag.
TEST_F(FlowRunTest, CreateDefaultsAndReadBack) {
  auto id = store_->CreateFlowRun("login", "SER1", "", "", std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->starts_with("flow-"));
  auto run = store_->GetFlowRun(*id);
  ASSERT_TRUE(run && *run) << run.error().message();
  const Record& r = **run;
  EXPECT_EQ(r["trigger"], "manual");
  EXPECT_EQ(r["engine"], "interpreter");
  EXPECT_EQ(r["params"], Json::object());
  EXPECT_EQ(r["status"], "running");
  EXPECT_TRUE(r["steps"].is_null());
  EXPECT_EQ(r["has_shot"], false);
  EXPECT_FALSE(r.contains("shot"));

  auto given = store_->CreateFlowRun("login", "SER1", "agent", "interpreter", Json{{"user", "me"}, {"n", 2}});
  EXPECT_EQ((**store_->GetFlowRun(*given))["params"], (Json{{"user", "me"}, {"n", 2}}));
  // An unknown id is a successful lookup with nothing in it: the single dereference opens the
  // result and tests the optional.
  EXPECT_FALSE(*store_->GetFlowRun("flow-none"));
}

TEST_F(FlowRunTest, FinishStoresResultAndCutsLogInCharacters) {
  std::string chinese;
  // The first character differs from the rest, so the stored text shows which end was cut. Each
  // character takes three bytes in UTF-8, which makes a cut by bytes visible.
  for (int i = 0; i < 20001; ++i) chinese += i == 0 ? "首" : "字";
  // A log exactly at the limit is kept whole, and one character more drops the first. In the last
  // case substr(3) removes the three bytes of that first character and leaves 20000 characters.
  struct Case {
    std::string log, stored;
  } cases[] = {
      {std::string(20000, 'a'), std::string(20000, 'a')},
      {"b" + std::string(20000, 'a'), std::string(20000, 'a')},
      {chinese, chinese.substr(3)},
  };
  for (const auto& c : cases) {
    std::string id = NewRun("f");
    ASSERT_TRUE(store_->FinishFlowRun(id, {.status = "failed", .log = c.log}));
    EXPECT_EQ((**store_->GetFlowRun(id))["log"], c.stored);
  }

  std::string id = NewRun("f");
  // Separates the finish from the start, so finished_at must be 1700000003.
  Advance(3);
  Json steps = {{"status", "passed"}, {"steps", Json::array({{{"n", 1}}})}};
  ASSERT_TRUE(store_->FinishFlowRun(
      id, {.status = "passed", .message = "done", .log = "log", .duration = 2.5, .steps = steps}));
  auto r = **store_->GetFlowRun(id);
  EXPECT_EQ(r["status"], "passed");
  EXPECT_EQ(r["message"], "done");
  EXPECT_EQ(r["duration"], 2.5);
  EXPECT_EQ(r["finished_at"], 1'700'000'003.0);
  EXPECT_EQ(r["steps"], steps);
  EXPECT_TRUE(r["junit"].is_null());
  EXPECT_EQ(r["has_shot"], false);
  EXPECT_FALSE(fs::exists(fs::path(ArtifactsDir()) / "_flows"));  // no bytes, no file

  // Steps that do not parse make the single read fail.
  ASSERT_TRUE(store_->Exec("UPDATE flow_runs SET steps = '{bad' WHERE id = ?", {id}));
  EXPECT_FALSE(store_->GetFlowRun(id));
  EXPECT_TRUE(store_->ListFlowRuns("f", 0));  // the list decodes nothing
}

// Follows one picture from no file, through storing and reading, to a file lost from disk, and
// then tries an id that is no plain name.
TEST_F(FlowRunTest, ScreenshotIsStoredAndReadBack) {
  std::string id = NewRun("f");
  EXPECT_FALSE(*store_->FlowRunShot(id));
  // These bytes are not valid UTF-8, so they come back unchanged only if nothing treats them as
  // text.
  FinishWithShot(id, "\xff\xd8jpeg");
  EXPECT_TRUE(HasShot(id));
  EXPECT_EQ(*store_->FlowRunShot(id), std::optional<std::string>("\xff\xd8jpeg"));
  struct stat st {};
  ASSERT_EQ(::stat(ShotFile(id).c_str(), &st), 0);
  // Both the picture and its folder are open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((fs::path(ArtifactsDir()) / "_flows").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The row still names the file here, and the read must report no picture instead of an error.
  fs::remove(ShotFile(id));
  auto gone = store_->FlowRunShot(id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(*store_->FlowRunShot("flow-none"));

  // Joined to "_flows", this id would name a file one level up, in the artifacts directory itself.
  // It is refused before anything is written.
  auto unsafe = store_->FinishFlowRun("../escape", {.status = "passed", .screenshot = "x"});
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().Is(base::ErrorKind::kInvalidInput));
  EXPECT_FALSE(fs::exists(fs::path(ArtifactsDir()) / "escape.jpg"));
}

// Start time decides which pictures stay, and each flow has its own twenty.
TEST_F(FlowRunTest, OnlyTwentyNewestByStartKeepScreenshots) {
  std::vector<std::string> runs;
  for (int i = 0; i < 21; ++i) {
    runs.push_back(NewRun("a"));
    // Gives every run its own start time, so rowid plays no part in the order.
    Advance(1);
  }
  std::string other = NewRun("b");
  FinishWithShot(other);
  // The oldest start finishes first: it loses its picture when the 21st comes.
  for (const auto& id : runs) FinishWithShot(id);
  EXPECT_FALSE(HasShot(runs[0]));
  EXPECT_FALSE(fs::exists(ShotFile(runs[0])));
  for (int i = 1; i < 21; ++i) EXPECT_TRUE(HasShot(runs[i])) << i;
  EXPECT_TRUE(HasShot(other));
  EXPECT_EQ(ShotFiles(), 21u);  // 20 of "a" and the one of "b"

  // A run older than the 20 kept ones loses its own picture in its finish.
  ASSERT_TRUE(store_->Exec("UPDATE flow_runs SET started_at = 1 WHERE id = ?", {runs[0]}));
  std::string late = NewRun("a");
  // The twenty kept pictures belong to runs 1 to 20, all started far later than 2. The late run
  // therefore comes 21st and is the one row past the offset.
  ASSERT_TRUE(store_->Exec("UPDATE flow_runs SET started_at = 2 WHERE id = ?", {late}));
  FinishWithShot(late);
  EXPECT_FALSE(HasShot(late));
  EXPECT_FALSE(fs::exists(ShotFile(late)));
  EXPECT_EQ(ShotFiles(), 21u);
}

// With equal start times the rowid decides, so the first inserted run counts as the oldest.
TEST_F(FlowRunTest, EqualStartTimesPruneTheEarlierInserted) {
  std::vector<std::string> runs;
  for (int i = 0; i < 21; ++i) runs.push_back(NewRun("a"));  // the clock stands still
  // Finishing in reverse makes runs[0] the last to get a picture, yet it is the one pruned: the
  // order of finishing has no influence.
  for (int i = 20; i >= 0; --i) FinishWithShot(runs[i]);
  EXPECT_FALSE(HasShot(runs[0]));
  EXPECT_EQ(ShotFiles(), 20u);
}

// Files may be deleted only after the commit, so a failure halfway through the pruning must leave
// every file and every row as it was.
TEST_F(FlowRunTest, RolledBackFinishDeletesNoFiles) {
  // 21 runs of "a" with pictures (the oldest comes over from "b"), so the
  // next finish prunes two.
  std::string oldest = NewRun("b");
  // Kept under another flow for now. Under "a" its picture would be pruned by the twentieth of the
  // runs below.
  FinishWithShot(oldest);
  Advance(1);
  std::vector<std::string> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(NewRun("a"));
    FinishWithShot(runs.back());
    Advance(1);
  }
  // Plain SQL does no pruning, so "a" now holds 21 pictures, one more than finishes alone would
  // leave.
  ASSERT_TRUE(store_->Exec("UPDATE flow_runs SET flow = 'a' WHERE id = ?", {oldest}));
  runs.push_back(oldest);
  // Clearing the second picture fails inside the transaction, which rolls
  // back the first one's clearing too: its file must still be there.
  ASSERT_TRUE(store_->Exec(
      "CREATE TRIGGER refuse_prune BEFORE UPDATE OF shot ON flow_runs WHEN NEW.shot IS NULL AND OLD.id = '" +
      oldest + "' BEGIN SELECT RAISE(ABORT, 'prune refused'); END"));
  // Its picture would be the 22nd. The rows past the twentieth come newest first, so runs[0] is
  // cleared and then the oldest run hits the trigger.
  std::string last = NewRun("a");
  auto st = store_->FinishFlowRun(last, {.status = "passed", .screenshot = "new"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("prune refused"), std::string::npos) << st.error().message();
  for (const auto& id : runs) {
    EXPECT_TRUE(HasShot(id)) << id;
    EXPECT_TRUE(fs::exists(ShotFile(id))) << id;
  }
  // The update of the finishing run itself is rolled back along with the pruning.
  EXPECT_EQ((**store_->GetFlowRun(last))["status"], "running");
  EXPECT_FALSE(HasShot(last));

  // A missing run fails once a picture was written, and changes no row.
  auto missing = store_->FinishFlowRun("flow-none", {.status = "passed", .screenshot = "x"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRowNotFound));
  // Without a picture there is no lookup of the row, and an update that matches nothing counts as
  // success.
  EXPECT_TRUE(store_->FinishFlowRun("flow-none", {.status = "passed"}));
}

TEST_F(FlowRunTest, ListIsNewestFirstWithListColumnsOnly) {
  // Makes 105 rows with start times 1 to 105, so the expected order can be read from the ids.
  ASSERT_TRUE(store_->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
      "INSERT INTO flow_runs (id, flow, serial, status, params, started_at, log, engine) "
      "SELECT 'r' || i, CASE WHEN i % 2 THEN 'odd' ELSE 'even' END, 's', 'passed', '{}', i, 'log', 'interpreter' "
      "FROM n"));
  // An empty flow name means all flows, and the limit of 0 becomes 100, which leaves out the five
  // oldest.
  auto all = store_->ListFlowRuns("", 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 100u);
  EXPECT_EQ((*all)[0]["id"], "r105");
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*all)[0].items()) keys.push_back(k);
  // Sorted so that the comparison does not depend on the order of keys in a record.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"duration", "engine", "finished_at", "flow", "id", "message", "serial",
                                            "started_at", "status", "trigger"}));
  // The even rows from the newest are r104, r102 and r100.
  auto even = store_->ListFlowRuns("even", 3);
  ASSERT_EQ(even->size(), 3u);
  EXPECT_EQ((*even)[0]["id"], "r104");
  EXPECT_EQ((*even)[2]["id"], "r100");
}

using ExtractionTest = StoreTest;

// Takes one extraction from running to done to failed, then breaks its stored result to show that
// reads report it.
TEST_F(ExtractionTest, LifecycleAndDecoding) {
  auto id = store_->CreateExtraction("run-1", "c1", "Title");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(id->starts_with("fx-"));
  auto x = **store_->GetExtraction(*id);
  EXPECT_EQ(x["status"], "running");
  EXPECT_EQ(x["dismissed"], false);
  EXPECT_TRUE(x["result"].is_null());
  EXPECT_EQ(x["title"], "Title");
  EXPECT_EQ((**store_->RunningExtraction("run-1"))["id"], *id);

  Advance(4);
  Json result = {{"drafts", Json::array({"a"})}};
  ASSERT_TRUE(store_->FinishExtraction(*id, "done", result, std::nullopt));
  x = **store_->GetExtraction(*id);
  EXPECT_EQ(x["status"], "done");
  EXPECT_EQ(x["result"], result);
  EXPECT_EQ(x["finished_at"], 1'700'000'004.0);
  EXPECT_TRUE(x["error"].is_null());
  EXPECT_FALSE(*store_->RunningExtraction("run-1"));

  // This stores the text "null", which must read back as a plain null.
  ASSERT_TRUE(store_->SetExtractionResult(*id, std::nullopt));
  EXPECT_TRUE((**store_->GetExtraction(*id))["result"].is_null());
  // Finishing a second time is allowed and replaces the earlier outcome.
  ASSERT_TRUE(store_->FinishExtraction(*id, "failed", std::nullopt, "model down"));
  EXPECT_EQ((**store_->GetExtraction(*id))["error"], "model down");

  EXPECT_FALSE(*store_->GetExtraction("fx-none"));
  // Dismissing an unknown id changes no row and still succeeds.
  EXPECT_TRUE(store_->DismissExtraction("fx-none"));
  ASSERT_TRUE(store_->Exec("UPDATE flow_extractions SET result = '{bad' WHERE id = ?", {*id}));
  EXPECT_FALSE(store_->GetExtraction(*id));
  EXPECT_FALSE(store_->ListExtractions(0, true));
}

// Two extractions share a start time, so the later insert must win as the running one.
TEST_F(ExtractionTest, RunningPicksNewestAndListHonoursDismissed) {
  auto older = store_->CreateExtraction("run-1", std::nullopt, std::nullopt);
  auto newer = store_->CreateExtraction("run-1", std::nullopt, std::nullopt);  // same start time
  EXPECT_EQ((**store_->RunningExtraction("run-1"))["id"], *newer);
  Advance(1);
  // Brings the total to 25, above the default limit of 20. With one dismissed, 24 stay visible.
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(store_->CreateExtraction("run-2", std::nullopt, std::nullopt));
  ASSERT_TRUE(store_->DismissExtraction(*older));
  EXPECT_EQ((**store_->GetExtraction(*older))["dismissed"], true);

  EXPECT_EQ(store_->ListExtractions(0, false)->size(), 20u);
  auto everything = store_->ListExtractions(100, true);
  EXPECT_EQ(everything->size(), 25u);
  // The dismissed one shares the oldest start time with its neighbour and has the lower rowid,
  // which puts it last.
  EXPECT_EQ(everything->back()["id"], *older);
  auto visible = store_->ListExtractions(100, false);
  EXPECT_EQ(visible->size(), 24u);
  for (const auto& x : *visible) EXPECT_NE(x["id"], *older);
}

// The first three entries count for com.a: r1 twice and r2 once give 2 runs, and the upper-case
// name matches because LIKE folds ASCII case. The com.b launch has no run, so it counts 0 runs but
// keeps its time. The other entries fail one condition each: status, null app, tool name or event
// type.
TEST_F(ExtractionTest, LaunchedAppsCountsRunsOfSuccessfulLaunches) {
  MakeConversation("c1");
  struct Launch {
    std::string type;
    Json payload;
    std::optional<std::string> run;
  } launches[] = {
      {"tool_call", {{"name", "phone_launch"}, {"status", "ok"}, {"result", {{"launched", "com.a"}}}}, "r1"},
      {"tool_call", {{"name", "phone_launch"}, {"status", "ok"}, {"result", {{"launched", "com.a"}}}}, "r1"},
      {"tool_call", {{"name", "PHONE_LAUNCH"}, {"status", "ok"}, {"result", {{"launched", "com.a"}}}}, "r2"},
      {"tool_call", {{"name", "phone_launch"}, {"status", "ok"}, {"result", {{"launched", "com.b"}}}}, std::nullopt},
      {"tool_call", {{"name", "phone_launch"}, {"status", "error"}, {"result", {{"launched", "com.c"}}}}, "r3"},
      {"tool_call", {{"name", "phone_launch"}, {"status", "ok"}, {"result", {{"launched", nullptr}}}}, "r3"},
      {"tool_call", {{"name", "phone_tap"}, {"status", "ok"}, {"result", {{"launched", "com.d"}}}}, "r3"},
      {"chat", {{"name", "phone_launch"}, {"status", "ok"}, {"result", {{"launched", "com.e"}}}}, "r3"},
  };
  for (const auto& l : launches) {
    // Advancing before each event puts the third at 1700000003 and the fourth at 1700000004, the
    // times expected below.
    Advance(1);
    ASSERT_TRUE(store_->AppendEvent("c1", l.type, l.payload, "agent", l.run));
  }
  auto apps = store_->LaunchedApps();
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(*apps, (Json{{"com.a", {{"runs", 2}, {"last", 1'700'000'003.0}}},
                         {"com.b", {{"runs", 0}, {"last", 1'700'000'004.0}}}}));
}

}  // namespace
}  // namespace tarvio::persistence
