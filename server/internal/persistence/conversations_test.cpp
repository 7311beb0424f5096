/*
 * Exercises conversation and event storage through the store's own calls, with raw SQL to plant
 * states those calls would not produce, such as damaged JSON. Time comes from the fixture: it
 * starts at 1'700'000'000 and the tests move it with Advance, so timestamps can be compared
 * exactly. Tests on deletion also look at the artifact folder, because rows and files have to go
 * together.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/storefixture/store_fixture.h"

namespace tarvio::persistence {
namespace {
namespace fs = std::filesystem;
using base::Json;
using storefixture::StoreTest;

using ConversationTest = StoreTest;

// The first conversation leaves the optional values out and shows the defaults, the second sets
// them and must get each one back unchanged.
TEST_F(ConversationTest, CreateAppliesDefaultsAndKeepsGivenValues) {
  Conversation plain = MakeConversation();
  EXPECT_TRUE(plain.id.starts_with("conv-"));
  EXPECT_EQ(plain.title, "新对话");
  EXPECT_EQ(plain.kind, "chat");
  EXPECT_EQ(plain.status, "idle");
  EXPECT_EQ(plain.last_seq, 0);
  EXPECT_FALSE(plain.thinking);
  EXPECT_FALSE(plain.policy);
  EXPECT_FALSE(plain.task_id);
  EXPECT_FALSE(plain.owns_display);
  EXPECT_EQ(plain.created_at, 1'700'000'000.0);
  EXPECT_EQ(plain.updated_at, plain.created_at);

  // Designated initializers have to follow the order in which the struct declares its fields,
  // which is why title comes after thinking.
  auto full = store_->CreateConversation({.id = "given", .serial = "S", .display = "bg1", .provider = "p",
                                          .model = "m", .thinking = "high", .title = "Hi",
                                          .policy = Json{{"deny", {"com.x"}}}, .owns_display = true,
                                          .kind = "task", .task_id = "task-1"});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->id, "given");
  EXPECT_EQ(full->thinking, "high");
  EXPECT_EQ(full->policy, (Json{{"deny", {"com.x"}}}));
  EXPECT_TRUE(full->owns_display);
  EXPECT_EQ(full->kind, "task");
  EXPECT_EQ(full->task_id, "task-1");

  // A second insert under the same id must fail. Only the prefix is compared, as the rest is the
  // database's own wording.
  auto dup = store_->CreateConversation({.id = "given", .serial = "S", .display = "main", .provider = "p",
                                         .model = "m"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message().starts_with("create conversation: ")) << dup.error().message();

  auto missing = store_->GetConversation("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRowNotFound));
}

TEST_F(ConversationTest, JsonFormsHaveFixedKeysInOrder) {
  Conversation c = MakeConversation("c1");
  std::vector<std::string> keys;
  // The object needs a name of its own: items() refers to it, and a temporary made inside the loop
  // header could be destroyed before the first pass.
  base::OrderedJson json = ToJson(c);
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "serial", "display", "owns_display", "provider", "model",
                                            "thinking", "policy", "status", "last_seq", "created_at", "updated_at",
                                            "kind", "task_id"}));
  EXPECT_TRUE(ToJson(c)["thinking"].is_null());

  auto e = store_->AppendEvent("c1", "chat", Json{{"text", "hi"}}, "human", "run-1");
  ASSERT_TRUE(e);
  // Comparing the whole text checks key order as well as values, and shows that a whole-second
  // time is still written as a real, with ".0".
  EXPECT_EQ(base::DumpJson(ToJson(*e)),
            R"({"seq":1,"ts":1700000000.0,"conversation_id":"c1","run_id":"run-1","actor":"human",)"
            R"("type":"chat","payload":{"text":"hi"}})");
}

TEST_F(ConversationTest, AppendNumbersEventsAndMovesConversation) {
  MakeConversation("c1");
  // Moves the clock off the creation time, so that the append visibly changes updated_at from
  // ...000 to ...005.
  Advance(5);
  auto first = store_->AppendEvent("c1", "chat", Json{{"n", 1}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->seq, 1);
  EXPECT_EQ(first->actor, "agent");
  EXPECT_FALSE(first->run_id);
  auto c = store_->GetConversation("c1");
  EXPECT_EQ(c->last_seq, 1);
  EXPECT_EQ(c->updated_at, first->ts);
  EXPECT_EQ(first->ts, 1'700'000'005.0);

  // A null payload is valid and must come back as null, not as an empty object.
  ASSERT_TRUE(store_->AppendEvent("c1", "state", nullptr, "system"));
  // Invalid UTF-8 from an agent is kept (replaced), never lost.
  ASSERT_TRUE(store_->AppendEvent("c1", "tool_call", Json{{"text", "bad \xff byte"}}));
  // Starting after 0 with limit 0 reads from the first event under the default limit.
  auto events = store_->EventsSince("c1", 0, 0);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].actor, "agent");
  EXPECT_EQ((*events)[0].payload, (Json{{"n", 1}}));
  EXPECT_TRUE((*events)[1].payload.is_null());
  EXPECT_EQ((*events)[1].actor, "system");
  // The single byte \xff comes back as U+FFFD, which is the three bytes EF BF BD in UTF-8. The
  // space after each escape matters, since a following hex digit such as "b" would be read as part
  // of it.
  EXPECT_EQ((*events)[2].payload["text"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ((*events)[2].seq, 3);

  // Asking beyond the last number is the normal case for a caller that is up to date, so it gives
  // an empty list and no error.
  auto after_last = store_->EventsSince("c1", 3, 0);
  ASSERT_TRUE(after_last);
  EXPECT_TRUE(after_last->empty());

  auto missing = store_->AppendEvent("nope", "chat", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRowNotFound));
  // The refused append must not leave an event behind that belongs to no conversation.
  auto stored = store_->QueryOne("SELECT count(*) AS n FROM events WHERE conversation_id = 'nope'");
  EXPECT_EQ((**stored)["n"], 0);
}

// Threads 1, 3 and 5 write to "a" and threads 0, 2 and 4 to "b", so each conversation gets 3 * 25
// = 75 events while both are being written at once.
TEST_F(ConversationTest, ConcurrentAppendsGetConsecutiveNumbers) {
  MakeConversation("a");
  MakeConversation("b");
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = store_->AppendEvent(t % 2 ? "a" : "b", "chat", Json{{"t", t}, {"i", i}});
        // EXPECT lets the thread go on after a failure, whereas ASSERT would just leave the lambda
        // and cut its appends short.
        EXPECT_TRUE(e) << e.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const char* id : {"a", "b"}) {
    auto events = store_->EventsSince(id, 0, 0);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), size_t(kThreads / 2 * kEach));
    // Events arrive sorted by number, so finding i + 1 at each position rules out both gaps and
    // duplicates.
    for (size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].seq, int64_t(i + 1));
    EXPECT_EQ(store_->GetConversation(id)->last_seq, kThreads / 2 * kEach);
  }
}

// The planted rows bypass AppendEvent and leave last_seq behind, which does no harm here because
// EventsSince reads the events table alone.
TEST_F(ConversationTest, EventsSinceLimitsAndReportsUndecodablePayload) {
  MakeConversation("c1");
  // 5001 events written in one statement: the default limit is 5000.
  ASSERT_TRUE(store_->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
      "INSERT INTO events (conversation_id, seq, ts, actor, type, payload) "
      "SELECT 'c1', i, 1, 'agent', 'chat', '{}' FROM n"));
  EXPECT_EQ(store_->EventsSince("c1", 0, 0)->size(), 5000u);
  EXPECT_EQ(store_->EventsSince("c1", 0, -1)->size(), 5000u);
  // The start is exclusive, so after 10 with limit 2 means events 11 and 12.
  auto two = store_->EventsSince("c1", 10, 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].seq, 11);

  // Event 12 lies inside the next read, which starts at 11. Event 11 still decodes, yet the call
  // returns the error and no partial list.
  ASSERT_TRUE(store_->Exec("UPDATE events SET payload = '{broken' WHERE seq = 12"));
  auto bad = store_->EventsSince("c1", 10, 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode event c1/12: ")) << bad.error().message();
}

TEST_F(ConversationTest, EventsForRunStartsAtRunAndRunsOn) {
  MakeConversation("c1");
  // The payload number equals the event number, 1 to 10, and the run below is set to start at 7.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_->AppendEvent("c1", "chat", Json{{"i", i + 1}}));
  auto run = store_->StartRun("c1", "go", 7);
  ASSERT_TRUE(run);
  auto events = store_->EventsForRun(*run, 0);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 4u);  // 7..10, not stopped at the run's end
  EXPECT_EQ(events->front().seq, 7);
  // The limit counts from the run's start, giving events 7 and 8.
  EXPECT_EQ(store_->EventsForRun(*run, 2)->size(), 2u);

  // A start stored as a real is cut; no start means from the first event.
  ASSERT_TRUE(store_->Exec("UPDATE agent_runs SET seq_start = 9.7 WHERE id = ?", {*run}));
  EXPECT_EQ(store_->EventsForRun(*run, 0)->front().seq, 9);
  ASSERT_TRUE(store_->Exec("UPDATE agent_runs SET seq_start = NULL WHERE id = ?", {*run}));
  // A NULL start reads as 0, so the search begins after -1 and finds all ten events.
  EXPECT_EQ(store_->EventsForRun(*run, 0)->size(), 10u);

  auto missing = store_->EventsForRun("run-none", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrRowNotFound));
}

TEST_F(ConversationTest, UpdateWritesOnlyItsOwnFields) {
  Conversation c = MakeConversation("c1");
  Advance(10);
  // "title" alone would be allowed. Together with "serial" the whole update is refused, and the
  // title read back must still be the old one.
  auto refused = store_->UpdateConversation("c1", Json{{"title", "new"}, {"serial", "X"}}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot update conversation field \"serial\"");
  EXPECT_EQ(store_->GetConversation("c1")->title, c.title);

  ASSERT_TRUE(store_->UpdateConversation("c1", Json{{"title", "new"}, {"thinking", "low"}}, false));
  auto after = store_->GetConversation("c1");
  EXPECT_EQ(after->title, "new");
  EXPECT_EQ(after->thinking, "low");
  // The clock has moved by 10 since creation, so an unchanged time shows that touch = false was
  // respected.
  EXPECT_EQ(after->updated_at, c.updated_at);

  // With no fields given, even touch = true leaves the time as it was.
  ASSERT_TRUE(store_->UpdateConversation("c1", Json::object(), true));
  EXPECT_EQ(store_->GetConversation("c1")->updated_at, c.updated_at);

  // A JSON null clears the column, and thinking then reads back as unset.
  ASSERT_TRUE(store_->UpdateConversation("c1", Json{{"thinking", nullptr}, {"status", "running"}}, true));
  after = store_->GetConversation("c1");
  EXPECT_FALSE(after->thinking);
  EXPECT_EQ(after->status, "running");
  EXPECT_EQ(after->updated_at, c.updated_at + 10);

  // No row matches this id, and the update still reports success.
  EXPECT_TRUE(store_->UpdateConversation("missing", Json{{"title", "x"}}, true));
}

TEST_F(ConversationTest, ListOrdersByUpdateAndLeavesOutTaskKinds) {
  MakeConversation("chat1");
  MakeConversation("task1", "task");
  MakeConversation("trial1", "trial");
  MakeConversation("chat2");  // same time as the others: later insert first
  Advance(1);
  // The append moves chat1 to a later updated_at, so it comes first although it was inserted
  // first. The other three share one time and follow in reverse order of insertion.
  ASSERT_TRUE(store_->AppendEvent("chat1", "chat", nullptr));
  auto ids = [](const std::vector<Conversation>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(*store_->ListConversations(0, false)),
            (std::vector<std::string>{"chat1", "chat2", "trial1", "task1"}));
  EXPECT_EQ(ids(*store_->ListConversations(0, true)), (std::vector<std::string>{"chat1", "chat2"}));
  // The kind filter applies before the limit, so task rows do not use up places in a short list.
  EXPECT_EQ(ids(*store_->ListConversations(1, true)), (std::vector<std::string>{"chat1"}));

  // Damages one row's policy. The full list fails because of it, although the other three rows are
  // sound.
  ASSERT_TRUE(store_->Exec("UPDATE conversations SET policy_json = 'nope' WHERE id = 'task1'"));
  EXPECT_FALSE(store_->ListConversations(0, false));
  EXPECT_FALSE(store_->GetConversation("task1"));
}

// Three files are saved and one is deleted by hand beforehand, so the expected count is 2 and the
// missing file is no error.
TEST_F(ConversationTest, DeleteRemovesRowsFilesAndFolder) {
  MakeConversation("c1");
  MakeConversation("other");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = store_->SaveArtifact("c1", "screenshot", "image/png", std::nullopt, "png");
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  auto kept = store_->SaveArtifact("other", "screenshot", "image/png", std::nullopt, "png");
  ASSERT_TRUE(store_->AppendEvent("c1", "chat", nullptr));
  ASSERT_TRUE(store_->StartRun("c1", "p", 1));
  // An artifact's file lies in a folder named after its conversation and is called by its id plus
  // the extension.
  fs::remove(fs::path(ArtifactsDir()) / "c1" / (ids[1] + ".png"));

  auto removed = store_->DeleteConversation("c1");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(fs::exists(fs::path(ArtifactsDir()) / "c1"));
  // Rows in these tables must go with the conversation, as the delete itself names just the
  // conversations table.
  for (const char* table : {"events", "agent_runs", "artifacts"}) {
    auto n = store_->QueryOne(std::string("SELECT count(*) AS n FROM ") + table + " WHERE conversation_id = 'c1'");
    EXPECT_EQ((**n)["n"], 0) << table;
  }
  // The other conversation's artifact must still be readable.
  EXPECT_TRUE(store_->ArtifactBytes(*kept)->found);
  // Deleting again finds no row and no files, which counts as success with 0 removed.
  EXPECT_EQ(*store_->DeleteConversation("c1"), 0);
}

// An id that is not one plain folder name must never steer a removal or a
// write outside that conversation's own folder.
TEST_F(ConversationTest, UnsafeIdsNeverTouchOtherFolders) {
  MakeConversation("keep");
  ASSERT_TRUE(store_->SaveArtifact("keep", "screenshot", "image/png", std::nullopt, "png"));
  fs::create_directories(fs::path(ArtifactsDir()) / "_flows");
  // Joined to the artifacts folder, these ids would lead to its parent, to itself, to a folder
  // that belongs to no conversation, or through a separator to another place. The backslash is in
  // the list because Windows treats it as a separator.
  for (std::string id : {"..", ".", "_flows", "a/b", "../keep", "a\\b"}) {
    auto saved = store_->SaveArtifact(id, "screenshot", "image/png", std::nullopt, "x");
    ASSERT_FALSE(saved) << id;
    EXPECT_TRUE(saved.error().Is(base::ErrorKind::kInvalidInput)) << id;
    // The row can exist even though saving files under its id is refused. Deleting must then
    // remove the row, succeed, and leave the folders checked below in place.
    MakeConversation(id);
    auto removed = store_->DeleteConversation(id);
    ASSERT_TRUE(removed) << id << ": " << removed.error().message();
    EXPECT_FALSE(store_->GetConversation(id)) << id;
  }
  // An empty id would name the artifacts folder itself.
  EXPECT_FALSE(store_->SaveArtifact("", "screenshot", "image/png", std::nullopt, "x"));
  EXPECT_TRUE(fs::is_directory(ArtifactsDir()));
  EXPECT_TRUE(fs::is_directory(fs::path(ArtifactsDir()) / "_flows"));
  EXPECT_TRUE(fs::is_directory(fs::path(ArtifactsDir()) / "keep"));

  // A folder of a conversation that has no row stays too.
  fs::create_directories(fs::path(ArtifactsDir()) / "ghost");
  // The count alone would be 0 even if the folder had been removed, so the folder is checked as
  // well.
  EXPECT_EQ(*store_->DeleteConversation("ghost"), 0);
  EXPECT_TRUE(fs::is_directory(fs::path(ArtifactsDir()) / "ghost"));
}

}  // namespace
}  // namespace tarvio::persistence
