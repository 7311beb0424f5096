/*
 * Tests runs and artifacts through the store's public calls, on a database and an artifacts folder
 * supplied by the fixture. Each test first makes its conversations, because runs and artifacts
 * refer to one by foreign key, then acts and reads the rows or files back. Advance moves the
 * store's clock, so exact times can be compared: they count from 1'700'000'000.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "testing/storefixture/store_fixture.h"

namespace tarvio::persistence {
namespace {
namespace fs = std::filesystem;
using base::Json;
using storefixture::StoreTest;

using RunTest = StoreTest;

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(RunTest, StartCutsPromptInCharactersAndUsageAdds) {
  MakeConversation("c1");
  // A character of this prompt takes three bytes, so a cut counted in bytes would fail here. 501
  // characters lose one, and 500 is the boundary that stays whole.
  struct Case {
    std::string prompt, stored;
  } cases[] = {
      {Repeat("好", 501), Repeat("好", 500)},
      {Repeat("好", 500), Repeat("好", 500)},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    auto id = store_->StartRun("c1", c.prompt, 3);
    ASSERT_TRUE(id) << id.error().message();
    // One star opens the Result, the next the optional row inside it.
    EXPECT_EQ((**store_->Run(*id))["prompt"], c.stored);
  }

  auto id = store_->StartRun("c1", "go", 4);
  ASSERT_TRUE(id->starts_with("run-"));
  auto run = **store_->Run(*id);
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["seq_start"], 4);
  // The end fields stay null until FinishRun, while the counters start at the schema's default of
  // 0.
  EXPECT_TRUE(run["seq_end"].is_null());
  EXPECT_TRUE(run["finished_at"].is_null());
  for (const char* k : {"input_tokens", "output_tokens", "tool_calls"}) EXPECT_EQ(run[k], 0) << k;
  EXPECT_EQ(run["cost"], 0.0);

  // Two calls show that usage adds up and doesn't replace: 10 + 10 = 20, 3 + 4 = 7 and 1 + 2 = 3.
  // The costs 0.25 and 0.5 are exact in binary, so their sum can be compared with ==.
  ASSERT_TRUE(store_->AddRunUsage(*id, 10, 3, 1, 0.25));
  ASSERT_TRUE(store_->AddRunUsage(*id, 10, 4, 2, 0.5));
  Advance(2);
  ASSERT_TRUE(store_->FinishRun(*id, "settled", 9));
  run = **store_->Run(*id);
  EXPECT_EQ(run["input_tokens"], 20);
  EXPECT_EQ(run["output_tokens"], 7);
  EXPECT_EQ(run["tool_calls"], 3);
  EXPECT_EQ(run["cost"], 0.75);
  EXPECT_EQ(run["status"], "settled");
  EXPECT_EQ(run["seq_end"], 9);
  EXPECT_EQ(run["finished_at"], 1'700'000'002.0);

  EXPECT_FALSE(*store_->Run("run-none"));
  // An update that matches no row is not an error.
  EXPECT_TRUE(store_->FinishRun("run-none", "x", 1));
  EXPECT_TRUE(store_->AddRunUsage("run-none", 1, 1, 1, 1));
  EXPECT_FALSE(store_->StartRun("no-conversation", "p", 1));  // foreign key
}

TEST_F(RunTest, ListJoinsConversationNewestFirst) {
  MakeConversation("c1");
  MakeConversation("c2");
  ASSERT_TRUE(store_->UpdateConversation("c2", Json{{"title", "Second"}}, false));
  auto a = store_->StartRun("c1", "a", 1);
  auto b = store_->StartRun("c2", "b", 1);  // same start time: later insert first
  Advance(1);
  auto c = store_->StartRun("c1", "c", 2);
  // An empty id lists all conversations, and a limit of 0 stands for the default of 200.
  auto all = store_->ListRuns("", 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["id"], *c);
  EXPECT_EQ((*all)[1]["id"], *b);
  EXPECT_EQ((*all)[1]["conversation_title"], "Second");
  // The serial and display were not set in this test; they come from MakeConversation through the
  // join.
  EXPECT_EQ((*all)[1]["serial"], "SER1");
  EXPECT_EQ((*all)[1]["display"], "main");
  EXPECT_TRUE((*all)[1].contains("tool_calls"));
  EXPECT_EQ((*all)[2]["id"], *a);
  EXPECT_EQ(store_->ListRuns("c1", 0)->size(), 2u);
  EXPECT_EQ(store_->ListRuns("", 1)->size(), 1u);

  // The recursion counts i from 1 to 250, which makes 253 runs with the three above and so exceeds
  // the default limit. The bulk rows are inserted last but start at time 1, so run c must still
  // come first: start time outranks insertion order.
  ASSERT_TRUE(store_->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO agent_runs (id, conversation_id, status, started_at) SELECT 'bulk' || i, 'c2', 'x', 1 FROM n"));
  EXPECT_EQ(store_->ListRuns("", 0)->size(), 200u);
  EXPECT_EQ((*store_->ListRuns("", 0))[0]["id"], *c);
}

TEST_F(RunTest, InterruptOpenRunsEndsLeftoverWork) {
  MakeConversation("c1");
  MakeConversation("c2");
  // A status other than 'running' shows that conversations are reset from whatever they hold, not
  // just from one value.
  ASSERT_TRUE(store_->UpdateConversation("c1", Json{{"status", "waiting"}}, false));
  auto open = store_->StartRun("c1", "p", 1);
  auto done = store_->StartRun("c2", "p", 1);
  ASSERT_TRUE(store_->FinishRun(*done, "settled", 2));
  // Each table gets one running row and one finished row; the finished one must come through
  // unchanged.
  ASSERT_TRUE(store_->Exec(
      "INSERT INTO flow_runs (id, flow, serial, status, started_at) VALUES ('f1', 'x', 's', 'running', 1), "
      "('f2', 'x', 's', 'passed', 1)"));
  ASSERT_TRUE(store_->Exec(
      "INSERT INTO flow_extractions (id, run_id, status, started_at) VALUES ('x1', 'r', 'running', 1), "
      "('x2', 'r', 'done', 1)"));
  // Taken before the clock moves, so a clean-up that touched updated_at would show as a difference
  // of 30 seconds.
  double updated = store_->GetConversation("c1")->updated_at;
  Advance(30);

  auto runs = store_->InterruptOpenRuns();
  ASSERT_TRUE(runs) << runs.error().message();
  // Only the run that was open is reported, with just its id and conversation.
  EXPECT_EQ(Json(*runs), (Json{{{"id", *open}, {"conversation_id", "c1"}}}));
  auto run = **store_->Run(*open);
  EXPECT_EQ(run["status"], "interrupted");
  EXPECT_EQ(run["finished_at"], 1'700'000'030.0);
  EXPECT_EQ((**store_->Run(*done))["status"], "settled");
  auto conv = store_->GetConversation("c1");
  EXPECT_EQ(conv->status, "idle");
  EXPECT_EQ(conv->updated_at, updated);

  auto flows = store_->QueryMany("SELECT id, status, message, finished_at, duration FROM flow_runs ORDER BY id");
  // The clean-up sets an end time but no duration, which stays null.
  EXPECT_EQ((*flows)[0], (Json{{"id", "f1"}, {"status", "error"}, {"message", "控制台重启，运行被中断"},
                               {"finished_at", 1'700'000'030.0}, {"duration", nullptr}}));
  EXPECT_EQ((*flows)[1]["status"], "passed");
  auto fx = store_->QueryMany("SELECT id, status, error, finished_at FROM flow_extractions ORDER BY id");
  EXPECT_EQ((*fx)[0], (Json{{"id", "x1"}, {"status", "interrupted"}, {"error", "控制台重启，提炼被中断"},
                            {"finished_at", 1'700'000'030.0}}));
  EXPECT_EQ((*fx)[1]["status"], "done");

  // A second call finds nothing running, so it reports no runs.
  EXPECT_TRUE(store_->InterruptOpenRuns()->empty());
}

TEST_F(RunTest, SaveArtifactWritesFileAndRow) {
  MakeConversation("c1");
  // The last three cases fall back to "bin": an unlisted type, another letter case, and a type
  // with a parameter.
  struct Case {
    std::string mime, extension;
  } cases[] = {{"image/png", "png"},       {"image/jpeg", "jpg"}, {"application/json", "json"},
               {"text/plain", "txt"},      {"text/xml", "xml"},   {"image/webp", "bin"},
               {"image/PNG", "bin"},       {"image/png; q=1", "bin"}};
  for (const auto& c : cases) {
    auto id = store_->SaveArtifact("c1", "screenshot", c.mime, Json{{"w", 10}}, "data");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(id->starts_with("art-"));
    fs::path file = fs::path(ArtifactsDir()) / "c1" / (*id + "." + c.extension);
    EXPECT_TRUE(fs::exists(file)) << c.mime;
    auto row = **store_->GetArtifact(*id);
    EXPECT_EQ(row["path"], fs::absolute(file).string());
    // GetArtifact returns the metadata as the stored text, not decoded.
    EXPECT_EQ(row["meta"], "{\"w\":10}");
    EXPECT_EQ(row["bytes"], 4);
    EXPECT_EQ(row["mime"], c.mime);
  }
  // The data starts with a NUL byte, so its length of 5 is given explicitly; a C string would end
  // before the first byte.
  auto id = store_->SaveArtifact("c1", "crop", "image/png", std::nullopt, std::string("\0\x89PNG", 5));
  ASSERT_TRUE(id);
  auto row = **store_->GetArtifact(*id);
  EXPECT_EQ(row["meta"], "{}");
  struct stat st {};
  // The mask drops the file type bits and leaves the permissions: the file is open to its owner
  // alone, and so is the folder.
  ASSERT_EQ(::stat(row["path"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((fs::path(ArtifactsDir()) / "c1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto bytes = store_->ArtifactBytes(*id);
  EXPECT_EQ(bytes->data, std::string("\0\x89PNG", 5));
  EXPECT_EQ(bytes->mime, "image/png");
  EXPECT_TRUE(bytes->found);

  // No conversation row: the insert fails and the file goes again.
  auto orphan = store_->SaveArtifact("ghost", "screenshot", "image/png", std::nullopt, "x");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message().starts_with("record artifact: ")) << orphan.error().message();
  // The folder made for the failed save stays; only the file is removed.
  EXPECT_TRUE(fs::is_empty(fs::path(ArtifactsDir()) / "ghost"));
}

TEST_F(RunTest, MissingArtifactsReadAsNotFound) {
  MakeConversation("c1");
  MakeConversation("c2");
  auto none = store_->ArtifactBytes("art-none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);

  auto shot = store_->SaveArtifact("c1", "screenshot", "image/png", std::nullopt, "shot");
  auto crop = store_->SaveArtifact("c1", "crop", "image/png", std::nullopt, "crop");
  auto foreign = store_->SaveArtifact("c2", "screenshot", "image/png", std::nullopt, "other");
  ConversationArtifactSink sink{store_, "c1"};
  auto own = sink.Load(*shot);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->found);
  EXPECT_EQ(own->data, "shot");
  // The crop has the wrong kind, the second belongs to c2 and the third doesn't exist. The sink
  // answers all three alike, with no error and nothing found.
  for (const auto& hidden : {*crop, *foreign, std::string("art-none")}) {
    auto got = sink.Load(hidden);
    ASSERT_TRUE(got) << hidden;
    EXPECT_FALSE(got->found) << hidden;
    EXPECT_TRUE(got->data.empty()) << hidden;
  }

  // Removes the file but keeps the row, so the type is still known while found is false.
  fs::remove(std::string((**store_->GetArtifact(*shot))["path"]));
  auto gone = store_->ArtifactBytes(*shot);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->found);
  EXPECT_EQ(gone->mime, "image/png");
  EXPECT_FALSE(sink.Load(*shot)->found);
}

}  // namespace
}  // namespace tarvio::persistence
