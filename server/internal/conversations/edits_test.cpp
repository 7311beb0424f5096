// Renames, model changes, message edits and deletion, on the fake agent,
// its session files and the fake phone.

#include <signal.h>

#include <future>

#include "server/internal/base/files.h"
#include "server/internal/conversations/agent_fixture_test.h"

namespace tarvio::conversations {

// Reads a session's private stopping mark under the manager's lock, so a test can act exactly
// while ReleasePi waits for the agent to exit.
class EditTestPeer {
 public:
  static bool StoppingAgent(SessionManager& m, const std::string& id) {
    std::lock_guard lock(m.mu_);
    auto it = m.sessions_.find(id);
    return it != m.sessions_.end() && it->second->stopping;
  }
};

namespace {

using base::Json;
using persistence::Event;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Background screens that are all there; a release can be held up to catch
// a deletion half way.
class RecordingHub : public ScreenHub {
 public:
  // A fixed name, so a test can predict the release record: serial SER1 gives "SER1#v-000001".
  base::Result<std::string> NewVirtualScreenName() override { return std::string("v-000001"); }
  base::Status EnsureVirtualScreen(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  bool HasVirtualScreen(const std::string&, const std::string&) override { return true; }
  bool ReleaseVirtualScreen(const std::string& serial, const std::string& name) override {
    {
      // Held only for the record, not for the wait below, so the list stays readable while a
      // release is being held up.
      std::lock_guard lock(mu);
      released.push_back(serial + "#" + name);
    }
    // Tells the test that the deletion has come this far. The wait after it ends after 20 seconds
    // at the latest, so a test that forgets proceed does not hang.
    entered.Raise();
    (void)proceed.Wait(*base::Context::WithTimeout(base::Context::Background(), 20s));
    return true;
  }
  std::mutex mu;
  std::vector<std::string> released;
  base::Signal entered;
  base::Signal proceed;
};

class EditTest : public AgentFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp runs, so the hub is already there for whatever that builds.
    screens_ = &hub_;
    // Raised from the start, so releases pass straight through unless a test puts in a fresh
    // signal.
    hub_.proceed.Raise();
    AgentFixture::SetUp();
  }

  // Sends a message, waits until its run has settled and returns the id of that message, which the
  // edit tests need as their target.
  std::string Settled(const std::string& id, const std::string& text) {
    auto sent = manager_->Send(id, text, "");
    EXPECT_TRUE(sent) << sent.error().message();
    Json run = WaitRunEnd(LatestRunID(id));
    EXPECT_EQ(run["status"], "settled") << LastReason(id);
    return MessageID(id, text);
  }

  // Returns the first message with exactly this text, or an empty string, so a test that needs a
  // certain message has to give it a text of its own.
  std::string MessageID(const std::string& id, const std::string& text) {
    auto events = manager_->Events(id, 0, 0);
    for (const Event& e : *events) {
      if (e.type == "message" && e.payload.value("text", "") == text) return e.payload["id"];
    }
    return "";
  }


  // The marker may stand anywhere in the name, so edit backups are listed along with the session
  // file.
  std::vector<fs::path> AgentFiles(const std::string& id) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_.SessionsDir, ec)) {
      if (entry.path().filename().string().find("_" + id + ".jsonl") != std::string::npos) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Backups carry a suffix after ".jsonl", so the ending alone picks out the session file. The
  // path is empty while the agent has written none.
  fs::path SessionFile(const std::string& id) {
    for (const fs::path& p : AgentFiles(id)) {
      if (p.string().ends_with(".jsonl")) return p;
    }
    return {};
  }

  static base::ContextPtr Limited() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

  RecordingHub hub_;
};

// Two exchanges are made and the first is edited, so both must vanish from the agent's file while
// the backup keeps them.
TEST_F(EditTest, AnEditCutsTheAgentsHistoryBeforeTheMessageAndStartsOver) {
  std::string id = NewConversation("answer");
  std::string first = Settled(id, "first");
  Settled(id, "second");
  fs::path file = SessionFile(id);
  ASSERT_FALSE(file.empty());
  std::string before = *base::ReadFile(file);
  // Shows that the second message did reach the file; otherwise its absence later would prove
  // nothing.
  ASSERT_NE(before.find("second"), std::string::npos);
  // This second's backup name is taken: the edit's backup gets a name of its own.
  int64_t now = static_cast<int64_t>(base::UnixSeconds(base::RealClock()->Now()));
  // Takes five seconds' worth of names: with now at 100, those ending in 100 to 104. The edit may
  // fall in a later second than the one read here.
  for (int64_t t = now; t < now + 5; ++t) std::ofstream(file.string() + ".before-edit-" + std::to_string(t)) << "x";

  auto edited = manager_->EditMessage(id, first, "  first, again  ");
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ((*edited)["disposition"], "started");
  EXPECT_EQ(WaitRunEnd(LatestRunID(id))["status"], "settled") << LastReason(id);

  auto rewinds = EventsOf(id, "rewind");
  ASSERT_EQ(rewinds.size(), 1u);
  EXPECT_EQ(rewinds[0].actor, "human");
  EXPECT_EQ(rewinds[0].payload, (Json{{"message_id", first}, {"from_seq", EventsOf(id, "message")[0].seq}}));
  // One start served the first two messages, the other the edited one.
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 2u);  // the old agent was stopped

  std::string after = *base::ReadFile(file);
  EXPECT_EQ(after.substr(0, after.find('\n') + 1), before.substr(0, before.find('\n') + 1));  // the header stays
  EXPECT_EQ(after.find("\"second\""), std::string::npos) << after;
  // The closing quote matters: the new text "first, again" has a comma after the word, so only the
  // old message would match.
  EXPECT_EQ(after.find("\"first\""), std::string::npos) << after;
  EXPECT_NE(after.find("first, again"), std::string::npos) << after;
  int backups = 0;
  for (const fs::path& p : AgentFiles(id)) {
    std::string name = p.filename().string();
    std::string prefix = file.filename().string() + ".before-edit-";
    // The files made above have nothing but digits after the prefix. The search starts behind the
    // prefix because that itself contains "-edit-".
    if (!name.starts_with(prefix) || name.substr(prefix.size()).find("-edit-") == std::string::npos) continue;
    ++backups;
    // The whole file as it was before the cut, not just the removed part.
    EXPECT_EQ(*base::ReadFile(p), before);
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(backups, 1);
}

// Covers each refusal: a message that may not be edited, cannot be found or never reached the
// agent, an empty text, an unknown conversation and an agent that is busy.
TEST_F(EditTest, EditsThatCannotBeMade) {
  std::string id = NewConversation("answer");
  Settled(id, "first");
  // Has the user role but was sent by the system, so it cannot be edited and counts as not found.
  ASSERT_TRUE(store_->AppendEvent(id, "message", Json{{"id", "u-task"}, {"role", "user"}, {"text", "task"}}, "system"));
  // Sent by a human but written only to the store, so it is found among the events and then missed
  // in the agent's file.
  ASSERT_TRUE(store_->AppendEvent(id, "message", Json{{"id", "u-lost"}, {"role", "user"}, {"text", "lost"}}, "human"));
  const std::string not_there =
      "conflict: Agent 的记录里没有这条消息（可能没送到就停止了），没法从这里重新开始";
  struct Case {
    std::string conversation, message, text, error;
  } cases[] = {
      {id, "u-task", "x", "conversation not found"},
      {id, "u-none", "x", "conversation not found"},
      {id, "u-lost", "x", not_there},
      {id, MessageID(id, "first"), "   ", "消息不能为空"},
      {"conv-000000000000", "u-task", "x", "conversation not found"},
  };
  for (const auto& c : cases) {
    auto edited = manager_->EditMessage(c.conversation, c.message, c.text);
    ASSERT_FALSE(edited) << c.message;
    EXPECT_EQ(edited.error().message(), c.error) << c.message;
  }
  // Every case failed before the file was touched, so no rewind was recorded and no new run was
  // started.
  EXPECT_TRUE(EventsOf(id, "rewind").empty());
  EXPECT_EQ((*manager_->Snapshot(id))["live"]["running"], false);

  // Nor while its idle agent is being stopped.
  std::string stopping = NewConversation("ignore-eof");  // it outlasts its input: the stop takes its grace
  std::string said = Settled(stopping, "first");
  // Runs on its own thread because the call blocks until the agent is gone or its grace is over.
  auto release = std::async(std::launch::async, [&] { return manager_->ReleasePi(stopping); });
  // Waits for the mark itself. Without this the edit below could come before the release had begun
  // and be accepted.
  ASSERT_TRUE(waits::Eventually([&] { return EditTestPeer::StoppingAgent(*manager_, stopping); }, 5s));
  auto edited = manager_->EditMessage(stopping, said, "x");
  ASSERT_FALSE(edited) << "edited while the agent was being stopped";
  // A stopping agent gives the same text as a running one, since RefuseChangeLocked treats both
  // alike.
  EXPECT_EQ(edited.error().message(), "conflict: 任务正在运行，先停止再编辑之前的消息");
  auto changed = manager_->ChangeModel(stopping, "fake", "hier", std::nullopt);
  ASSERT_FALSE(changed) << "model changed while the agent was being stopped";
  EXPECT_EQ(changed.error().message(), "conflict: 任务正在运行，先停止再切换模型");
  EXPECT_TRUE(release.get());
  EXPECT_TRUE(EventsOf(stopping, "rewind").empty());
  // The refused change did not reach the store either.
  EXPECT_EQ(manager_->Get(stopping)->model, "ignore-eof");

  std::string busy = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(busy, "work", ""));
  // The run is still open here, so the edit is refused before the message is looked up in the
  // agent's file.
  auto refused = manager_->EditMessage(busy, MessageID(busy, "work"), "x");
  EXPECT_EQ(refused.error().message(), "conflict: 任务正在运行，先停止再编辑之前的消息");
}

// Neither an edit nor a model change restarts the agent under a person's hands.
TEST_F(EditTest, APersonHoldingThePhoneKeepsTheAgentAsItIs) {
  std::string id = NewConversation("answer");
  std::string first = Settled(id, "first");
  // The first exchange has settled, so the agent is idle and only the human owner stands in the
  // way of the two calls below.
  ASSERT_EQ(*manager_->Takeover(Limited(), id), (Json{{"owner", "human"}}));
  const std::string held = "conflict: 人工控制中，请先交还控制权";
  EXPECT_EQ(manager_->EditMessage(id, first, "again").error().message(), held);
  EXPECT_EQ(manager_->ChangeModel(id, "fake", "hier", std::nullopt).error().message(), held);
  EXPECT_TRUE(EventsOf(id, "rewind").empty());
  EXPECT_TRUE(EventsOf(id, "notice").empty());
  EXPECT_EQ(manager_->Get(id)->model, "answer");
  // Still the one start from the first message, so neither refused call led to a new agent.
  EXPECT_EQ(fakes::AgentStarts(runtime_.AgentDir).size(), 1u);
}

TEST_F(EditTest, ModelChangesStopTheIdleAgentAndSayWhatChanged) {
  auto created = manager_->Create(CreateRequest{.Serial = "SER1", .Provider = "fake", .Model = "answer", .Thinking = "low"});
  ASSERT_TRUE(created);
  std::string id = created->id;
  Settled(id, "hi");
  ASSERT_EQ((*manager_->Snapshot(id))["live"]["pi_alive"], true);

  // Same model and same level: the call succeeds without a notice and without stopping the agent.
  ASSERT_TRUE(manager_->ChangeModel(id, "fake", "answer", "low"));
  EXPECT_TRUE(EventsOf(id, "notice").empty());
  EXPECT_EQ((*manager_->Snapshot(id))["live"]["pi_alive"], true);

  // Each step starts from what the one before left. The second clears the level, so nothing
  // follows the arrow; the third leaves it cleared, so the text names only the models.
  struct Step {
    std::string model;
    std::optional<std::string> thinking;
    std::string text;
  } steps[] = {
      {"answer", "high", "已切换思考强度（思考强度 low → high）"},
      {"answer", std::nullopt, "已切换思考强度（思考强度 high → ）"},
      {"hier", std::nullopt, "已切换模型：fake/answer → fake/hier"},
  };
  for (const auto& step : steps) {
    auto snap = manager_->ChangeModel(id, "fake", step.model, step.thinking);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ((*snap)["model"], step.model);
    EXPECT_EQ((*snap)["thinking"], step.thinking ? Json(*step.thinking) : Json());
    // The first step stops the living agent; the later ones find none and must work without it.
    EXPECT_EQ((*snap)["live"]["pi_alive"], false);
    Event notice = EventsOf(id, "notice").back();
    EXPECT_EQ(notice.payload["text"], step.text);
    EXPECT_EQ(notice.payload["model_change"]["to"], "fake/" + step.model);
    EXPECT_EQ(notice.payload["model_change"]["thinking"], step.thinking ? Json(*step.thinking) : Json());
  }
  EXPECT_EQ(EventsOf(id, "notice")[0].payload["model_change"]["from"], "fake/answer");
  EXPECT_EQ(manager_->ChangeModel(id, "", "m", std::nullopt).error().message(), "需要选择模型");

  Settled(id, "again");
  auto starts = fakes::AgentStarts(runtime_.AgentDir);
  // Three changes but only two starts: a change stops the agent, and a new one starts with the
  // next message.
  ASSERT_EQ(starts.size(), 2u);
  auto argv = starts.back()["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "hier"), argv.end());

  std::string busy = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(busy, "work", ""));
  // Accepted during a run, because equal values return before the busy check.
  EXPECT_TRUE(manager_->ChangeModel(busy, "fake", "slow", std::nullopt));  // nothing to change
  EXPECT_EQ(manager_->ChangeModel(busy, "fake", "answer", std::nullopt).error().message(),
            "conflict: 任务正在运行，先停止再切换模型");
  EXPECT_EQ(manager_->Rename(busy, "   ").error().message(), "title is required");
  auto renamed = manager_->Rename(busy, "  " + std::string(100, 'x') + "  ");
  ASSERT_TRUE(renamed);
  // The spaces go first and do not count towards the limit: 104 characters become 100, then 80.
  EXPECT_EQ((*renamed)["title"], std::string(80, 'x'));
}

// Deletes in the middle of a run and then checks each thing the conversation had: subscription,
// files, workspace, process, token, row and phone.
TEST_F(EditTest, DeletingARunningConversationLeavesNothingBehind) {
  std::string id = NewConversation("slow");
  ASSERT_TRUE(manager_->Send(id, "work", ""));
  // Waits until the run is under way and the agent has written its file, so that there is
  // something to stop and to remove.
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(id).size() >= 2 && !SessionFile(id).empty(); }));
  std::ofstream(SessionFile(id).string() + ".before-edit-1") << "old";
  fs::path workspace = fs::path(runtime_.WorkDir) / "conversations" / id;
  ASSERT_TRUE(fs::exists(workspace));
  int pid = fakes::AgentStarts(runtime_.AgentDir).back()["pid"];
  std::string token;
  for (const std::string& entry : fakes::AgentStarts(runtime_.AgentDir).back()["env"].get<std::vector<std::string>>()) {
    // The prefix "PHONE_TOKEN=" is 12 characters long, so the rest of the entry is the token.
    if (entry.starts_with("PHONE_TOKEN=")) token = entry.substr(12);
  }
  // Known before the deletion, so the failed lookup afterwards shows that Delete unregistered it.
  ASSERT_TRUE(manager_->registry()->Lookup(token)) << token;
  auto subscribed = manager_->Subscribe(id, 0);
  ASSERT_TRUE(subscribed);
  std::string other = NewConversation("slow");  // its files stay

  auto deleted = manager_->Delete(id);
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The two files are the session file and the backup written above. No screen is released, as
  // this conversation does not own one.
  EXPECT_EQ(*deleted, (Json{{"deleted", id}, {"artifact_files", 2}, {"display_released", false}}));
  EXPECT_TRUE(subscribed->first->Closed());
  EXPECT_TRUE(AgentFiles(id).empty());
  EXPECT_FALSE(fs::exists(workspace));
  // Signal 0 is not delivered and only tests whether the process exists, so a nonzero result means
  // the agent is gone.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(manager_->registry()->Lookup(token)) << "the tool endpoint still takes the deleted one's token";
  EXPECT_TRUE(manager_->Get(id).error().Is(ErrConversationNotFound));
  EXPECT_TRUE(manager_->Send(id, "more", "").error().Is(ErrConversationNotFound));
  EXPECT_TRUE(manager_->Delete(id).error().Is(ErrConversationNotFound));
  // The run gave the phone back: the other conversation gets it.
  ASSERT_TRUE(manager_->Send(other, "next", ""));
  ASSERT_TRUE(waits::Eventually([&] { return Kinds(other).size() >= 2 && Kinds(other)[1] == "run_state/started"; }));
}

// Compares a conversation that was given a screen of its own with one on a shared display: only
// the first may release anything.
TEST_F(EditTest, DeletingReleasesAnOwnedBackgroundScreen) {
  auto owned = manager_->Create(CreateRequest{.Serial = "SER1", .Display = "new", .Provider = "fake", .Model = "m"});
  ASSERT_TRUE(owned);
  ASSERT_TRUE(owned->owns_display);
  EXPECT_EQ((*manager_->Delete(owned->id))["display_released"], true);
  EXPECT_EQ(hub_.released, std::vector<std::string>{"SER1#v-000001"});
  std::string on_main = NewConversation("m");
  EXPECT_EQ((*manager_->Delete(on_main))["display_released"], false);
  // Still one record: the second deletion did not call the hub at all.
  EXPECT_EQ(hub_.released.size(), 1u);
}

// Until its row is gone, a conversation being deleted takes nothing new.
TEST_F(EditTest, NothingNewStartsOnAConversationBeingDeleted) {
  auto created = manager_->Create(CreateRequest{.Serial = "SER1", .Display = "new", .Provider = "fake", .Model = "answer"});
  ASSERT_TRUE(created);
  std::string id = created->id;
  // A fresh signal in place of the one raised in SetUp makes the release wait, which stops Delete
  // after it has marked the session but before the row is removed.
  hub_.proceed = base::Signal();
  hub_.entered = base::Signal();
  // Needs its own thread, since it stays blocked in the hub until proceed is raised.
  auto deleting = std::async(std::launch::async, [&] { return manager_->Delete(id); });
  ASSERT_TRUE(hub_.entered.Wait(*Limited()));

  EXPECT_EQ(manager_->Send(id, "more", "").error().message(), "conflict: 对话正在关闭");
  EXPECT_EQ(manager_->Takeover(Limited(), id).error().message(), "conflict: 对话正在关闭");
  EXPECT_EQ(manager_->ChangeModel(id, "fake", "hier", std::nullopt).error().message(), "conflict: 对话正在关闭");
  // No such message exists, yet the answer is the conflict: the deleting check comes before the
  // lookup.
  EXPECT_EQ(manager_->EditMessage(id, "u-any", "x").error().message(), "conflict: 对话正在关闭");
  hub_.proceed.Raise();
  ASSERT_EQ(deleting.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(deleting.get());
  // Once the row is gone, the conflict turns into not found.
  EXPECT_TRUE(manager_->Send(id, "more", "").error().Is(ErrConversationNotFound));
  // No message was sent before the deletion, so any start would come from one of the refused
  // calls.
  EXPECT_TRUE(fakes::AgentStarts(runtime_.AgentDir).empty());
}

TEST_F(EditTest, ATakeoverWaitingForThePhoneFailsAtOnceWhenItsConversationIsDeleted) {
  std::string id = NewConversation("answer");
  // Something else holds the phone, so the takeover below has to queue for it.
  auto holder = manager_->AcquireDeviceOperation(Limited(), "SER1", "reboot", "reboot:SER1", "重启手机", "重启手机");
  ASSERT_TRUE(holder);
  auto taking = std::async(std::launch::async, [&] { return manager_->Takeover(Limited(), id); });
  // Makes sure the takeover is already waiting. If the deletion came first, it would merely be
  // refused at the door.
  ASSERT_TRUE(waits::Eventually([&] {
    auto c = manager_->Get(id);
    return c && c->status == "waiting";
  }));
  ASSERT_TRUE(manager_->Delete(id));
  // Ten seconds is well under the takeover's own limit of 30, so a return in time comes from the
  // deletion and not from the timeout.
  ASSERT_EQ(taking.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(taking.get());
  Json queue = (*manager_->Queues({"SER1"}))[0];
  // The waiting entry went with the conversation, while the holder still has the phone.
  EXPECT_EQ(queue["waiting"], Json::array()) << queue.dump();
  (*holder)();
  // After the holder lets go nobody has the phone, so it was not handed to the deleted
  // conversation's takeover.
  EXPECT_TRUE((*manager_->Queues({"SER1"}))[0]["running"].is_null());
}

}  // namespace
}  // namespace tarvio::conversations
