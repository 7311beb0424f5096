/*
 * Runs SessionManager against a real SQLite store in a temporary directory, with no phone and no
 * agent process. Conversations go in through Create, and results are read back through snapshots,
 * events, queue views and the store. Where the public calls do not reach, SessionManagerTestPeer
 * puts a session into a wanted state, such as an open run or a starting takeover, under the
 * manager's own lock. A fake screen hub and an SQLite statement counter cover background screens
 * and the cost of listing. Waiting for the phone blocks, so the queue tests put each waiter on its
 * own thread and poll until it shows up.
 */
#include "server/internal/conversations/manager.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/internal/base/random.h"
#include "testing/waits/waits.h"

namespace tarvio::conversations {

// Reaches the conversation slots that runs and takeovers take.
class SessionManagerTestPeer {
 public:
  // The lock covers the lookup alone. Tests that write fields through the returned pointer do so
  // while no other thread is using the manager.
  static SessionPtr Session(SessionManager& m, const std::string& id) {
    std::lock_guard lock(m.mu_);
    return m.SessionLocked(id);
  }
  // Blocks until the place is granted or the wait fails, and takes no lock here, since
  // AcquireDevice must not be entered with mu_ held. The serial matches the one NewConversation
  // uses, so all conversation slots meet in one queue.
  static base::Status Acquire(SessionManager& m, const base::ContextPtr& ctx, const SessionPtr& s, bool front) {
    return m.AcquireDevice(ctx, s, "SER1", "do it", front);
  }
  // A non-empty run id is enough for Running() to be true, so this opens a run without starting an
  // agent.
  static void SetRun(SessionManager& m, const SessionPtr& s, const std::string& run_id, base::ContextPtr ctx) {
    std::lock_guard lock(m.mu_);
    s->run_id = run_id;
    s->run_ctx = std::move(ctx);
  }
  static void StartTakeover(SessionManager& m, const SessionPtr& s) {
    std::lock_guard lock(m.mu_);
    s->takeover_starting = true;
  }
  static void Publish(SessionManager& m, const persistence::Event& e) { m.Publish(e); }
  // Gives back only the run's place in `slot`; a takeover's place in `human_slot` is left alone. A
  // session without a slot is a no-op.
  static void Release(SessionManager& m, const SessionPtr& s) {
    std::lock_guard lock(m.mu_);
    if (s->slot) m.ReleaseDeviceLocked(s, s->slot);
  }
};

namespace {

using base::Json;
namespace fs = std::filesystem;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give a twelve-digit hex suffix, so test processes running side by side do
    // not share a database.
    dir_ = fs::temp_directory_path() / ("tarvio-conv-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    // Only the store is set. With screens null, a conversation can use the display "main" only,
    // which the refusal of "new" below depends on.
    ManagerDeps deps;
    deps.store = store_;
    manager_ = std::make_unique<SessionManager>(std::move(deps));
  }
  void TearDown() override {
    // The manager goes first because it still uses the store; the files are removed only after the
    // store has closed them.
    manager_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // Leaves the display empty, which Create turns into "main". Without a policy the conversation
  // takes the manager's default policy of that moment.
  persistence::Conversation NewConversation(std::optional<Json> policy = std::nullopt) {
    CreateRequest req;
    req.Serial = "SER1";
    req.Provider = "p";
    req.Model = "m";
    req.Policy = policy;
    auto c = manager_->Create(req);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  fs::path dir_;
  std::shared_ptr<persistence::Store> store_;
  std::unique_ptr<SessionManager> manager_;
};

// Checks the refusals by their exact message, then that a conversation's policy is fixed when it
// is created.
TEST_F(ManagerTest, CreateValidatesAndKeepsItsPolicy) {
  struct Case {
    const char* serial;
    const char* provider;
    const char* model;
    const char* display;
    // A serial or provider made only of spaces counts as missing, just like an empty one.
    const char* error;
  } cases[] = {
      {"  ", "p", "m", "", "需要选择设备"},
      {"S", "p", "", "", "需要选择模型"},
      {"S", " ", "m", "", "需要选择模型"},
      {"S", "p", "m", "new", "后台屏幕不可用"},
  };
  for (const auto& c : cases) {
    CreateRequest req{.Serial = c.serial, .Display = c.display, .Provider = c.provider, .Model = c.model};
    auto got = manager_->Create(req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto bad = manager_->Create({.Serial = "S", .Provider = "p", .Model = "m", .Policy = Json{{"users", 1}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid policy: users must be an array of non-negative integers");

  auto first = NewConversation();
  EXPECT_EQ(first.display, "main");
  // Changing the default reaches only later conversations: the second one gets the new deny list,
  // while the first keeps its empty list, also when it is read again through Get.
  ASSERT_TRUE(manager_->SetDefaultPolicy(Json{{"deny", {"com.x.y"}}}));
  auto second = NewConversation();
  EXPECT_EQ((*first.policy)["deny"], Json::array());
  EXPECT_EQ((*second.policy)["deny"], Json::array({"com.x.y"}));
  EXPECT_EQ((*manager_->Get(first.id)->policy)["deny"], Json::array());
  EXPECT_TRUE(manager_->Get("conv-none").error().Is(ErrConversationNotFound));
}

// Records each call as "serial#name" and hands out one fixed name, so tests can compare whole call
// lists. Only the screen "work" exists for it.
class FakeHub : public ScreenHub {
 public:
  base::Result<std::string> NewVirtualScreenName() override { return std::string("v-0a1b2c"); }
  base::Status EnsureVirtualScreen(const base::ContextPtr&, const std::string& serial, const std::string& name) override {
    ensured.push_back(serial + "#" + name);
    return base::Ok();
  }
  bool HasVirtualScreen(const std::string&, const std::string& name) override { return name == "work"; }
  bool ReleaseVirtualScreen(const std::string& serial, const std::string& name) override {
    released.push_back(serial + "#" + name);
    return true;
  }
  std::vector<std::string> ensured, released;
};

TEST_F(ManagerTest, CreateOnBackgroundScreens) {
  // The manager keeps a plain pointer to the hub, so the hub is declared first and outlives it.
  FakeHub hub;
  ManagerDeps deps;
  deps.store = store_;
  deps.screens = &hub;
  SessionManager manager(std::move(deps));
  // "new" asks the hub for a name, has that screen made and marks the conversation as its owner.
  auto created = manager.Create({.Serial = "S", .Display = "new", .Provider = "p", .Model = "m"});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->display, "v-0a1b2c");
  EXPECT_TRUE(created->owns_display);
  EXPECT_EQ(hub.ensured, std::vector<std::string>{"S#v-0a1b2c"});
  // This name is refused for its form, while "gone" below is well formed but unknown to the hub.
  EXPECT_EQ(manager.Create({.Serial = "S", .Display = "Work!", .Provider = "p", .Model = "m"}).error().message(),
            "后台屏幕名称不合法");
  EXPECT_EQ(manager.Create({.Serial = "S", .Display = "gone", .Provider = "p", .Model = "m"}).error().message(),
            "这个后台屏幕已经关闭");
  EXPECT_EQ(manager.Create({.Serial = "S", .Display = "work", .Provider = "p", .Model = "m"})->display, "work");

  // A screen made for a conversation that cannot be stored is given back.
  ASSERT_TRUE(manager.Create({.ID = "conv-dup", .Serial = "S", .Provider = "p", .Model = "m"}));
  // The id is already taken, so storing fails after the screen was made. The single entry in
  // `released` also shows that none of the earlier calls gave a screen back.
  EXPECT_FALSE(manager.Create({.ID = "conv-dup", .Serial = "S", .Display = "new", .Provider = "p", .Model = "m"}));
  EXPECT_EQ(hub.released, std::vector<std::string>{"S#v-0a1b2c"});
}

TEST_F(ManagerTest, SnapshotShowsLiveState) {
  auto c = NewConversation();
  auto snap = manager_->Snapshot(c.id);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["live"], Json::parse(R"({"running":false,"owner":null,"pi_alive":false,"pending_approvals":[],
                                             "waiting_for_human":false,"asks":[],"env_owner":null})"));
  EXPECT_EQ((*snap)["environment"], Json({{"serial", "SER1"}, {"display", "main"}}));
  // Sets the live fields by hand to see how the snapshot derives its view from them; no run is
  // started.
  SessionPtr s = SessionManagerTestPeer::Session(*manager_, c.id);
  s->starting = true;
  s->asks["appr-2"] = {{"kind", "app"}};
  s->asks["human"] = {{"kind", "human"}};
  snap = manager_->Snapshot(c.id);
  EXPECT_EQ((*snap)["live"]["running"], true);
  // The session's own `owner` is still empty here; a running conversation is reported as held by
  // the agent.
  EXPECT_EQ((*snap)["live"]["owner"], "agent");
  // The "human" request is left out of the approvals and shows up as waiting_for_human instead.
  EXPECT_EQ((*snap)["live"]["pending_approvals"], Json::array({"appr-2"}));
  EXPECT_EQ((*snap)["live"]["waiting_for_human"], true);
  // `asks` is a map ordered by key, so "appr-2" comes at index 0 and "human" at index 1.
  EXPECT_EQ((*snap)["live"]["asks"][1]["id"], "human");
  EXPECT_EQ((*snap)["live"]["env_owner"]["who"], "agent");
}

// Counts the statements run on every SQLite connection opened while it
// lives: an observer hooked onto each new connection, outside the store.
class StatementCounter {
 public:
  // SQLite calls a registered extension for every connection opened afterwards, so the counter
  // must exist before the store is opened.
  StatementCounter() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach)); }
  // Later connections are no longer hooked. One that is already open keeps its callback, which
  // touches only static state and so does not need this object.
  ~StatementCounter() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Attach)); }
  static void Reset() { count_ = 0; }
  static int64_t Count() { return count_; }

 private:
  // The result is passed on because SQLite fails the opening of a connection whose extension
  // reports an error.
  static int Attach(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Counted, nullptr);
  }
  static int Counted(unsigned, void*, void*, void*) {
    ++count_;
    return 0;
  }
  // Static because the C callbacks get no object, and atomic because connections may run
  // statements on different threads.
  static inline std::atomic<int64_t> count_{0};
};

// Guards against a listing that queries once per row: the statement count for 3 conversations must
// equal the count for 40.
TEST(SnapshotsTest, ListingRunsTheSameStatementsHoweverManyAreStored) {
  StatementCounter counter;
  fs::path dir = fs::temp_directory_path() / ("tarvio-conv-" + base::HexEncode(*base::RandomBytes(6)));
  auto store = persistence::Open(dir / "db.sqlite3", (dir / "artifacts").string());
  ASSERT_TRUE(store) << store.error().message();
  ManagerDeps deps;
  deps.store = *store;
  SessionManager manager(std::move(deps));
  std::map<int, int64_t> statements;
  int stored = 0;
  for (int size : {3, 40}) {
    // `stored` carries over between the sizes, so the second pass adds 37 conversations to the
    // first 3.
    for (; stored < size; ++stored) {
      ASSERT_TRUE(manager.Create({.Serial = "SER1", .Provider = "p", .Model = "m",
                                  .Policy = Json{{"deny", {"com.example.bank"}}}}));
    }
    auto newest = (*store)->ListConversations(1, true);
    ASSERT_TRUE(newest && newest->size() == 1);
    // Done before the reset, so that neither this lookup nor the one for the newest conversation
    // is counted. The last listed row is never marked and must still show the idle state.
    SessionManagerTestPeer::Session(manager, newest->front().id)->owner = "human";
    StatementCounter::Reset();
    auto listed = manager.Snapshots(200);
    statements[size] = StatementCounter::Count();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), static_cast<size_t>(size));
    // Live state and the stored policy still come with each listed row.
    EXPECT_EQ(listed->front()["live"]["owner"], "human");
    EXPECT_EQ(listed->back()["live"], IdleLiveState());
    EXPECT_EQ(listed->back()["policy"]["deny"], Json::array({"com.example.bank"}));
  }
  EXPECT_GT(statements[3], 0);  // the observer saw the listing at all
  EXPECT_EQ(statements[3], statements[40]);
  (void)(*store)->Close();
  fs::remove_all(dir);
}

TEST_F(ManagerTest, SubscribeGivesBacklogThenLiveEvents) {
  auto c = NewConversation();
  // Written straight to the store, these events get sequence numbers 1 to 3 and reach nobody live;
  // a subscriber can get them only as backlog.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->AppendEvent(c.id, "message", Json{{"n", i}}, "agent"));
  // Since 1 means after number 1: the backlog is 2 and 3, and the live notice becomes 4.
  auto sub = manager_->Subscribe(c.id, 1);
  ASSERT_TRUE(sub);
  auto [channel, cancel] = *sub;
  manager_->EmitConversationEvent(c.id, "notice", Json{{"text", "live"}});
  // The deadline turns an event that never arrives into a failed assertion instead of a hang.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  std::vector<int64_t> seqs;
  for (int i = 0; i < 3; ++i) {
    auto event = channel->Pop(*ctx);
    ASSERT_TRUE(event) << "event " << i << " never came";
    seqs.push_back((*event)->event().seq);
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{2, 3, 4}));
  cancel();
  manager_->EmitConversationEvent(c.id, "notice", Json{{"text", "after"}});
  EXPECT_EQ(channel->Size(), 0u);
  EXPECT_TRUE(manager_->Subscribe("conv-missing", 0).error().Is(ErrConversationNotFound));
}

TEST_F(ManagerTest, EverySubscriberSharesOneEventEncodedOnce) {
  auto c = NewConversation();
  auto [a, cancel_a] = *manager_->Subscribe(c.id, 0);
  auto [b, cancel_b] = *manager_->Subscribe(c.id, 0);
  manager_->EmitConversationEvent(c.id, "notice", Json{{"text", "hello"}});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto got_a = a->Pop(*ctx);
  auto got_b = b->Pop(*ctx);
  ASSERT_TRUE(got_a && got_b);
  // Compares addresses, not contents: both subscribers must hold the same event object and the
  // same encoded buffer. The encoding is the event's JSON followed by a newline.
  EXPECT_EQ(got_a->get(), got_b->get());
  EXPECT_EQ(EncodedBytes(*got_a).get(), EncodedBytes(*got_b).get());
  EXPECT_EQ(*EncodedBytes(*got_b), base::DumpJson(persistence::ToJson((*got_a)->event())) + "\n");
  cancel_a();
  cancel_b();
}

TEST_F(ManagerTest, SlowSubscriberLosesEventsBeyondItsRoom) {
  auto c = NewConversation();
  auto [channel, cancel] = *manager_->Subscribe(c.id, 0);
  persistence::Event e;
  e.conversation_id = c.id;
  // Publishes 10064 + 5 = 10069 events that are not in the store. The channel keeps numbers 1 to
  // 10064 and drops the last five, so the oldest event is still first.
  for (size_t i = 0; i < kSubscriberCapacity + 5; ++i) {
    e.seq = static_cast<int64_t>(i + 1);
    // Publishing never blocks, however full the channel is.
    SessionManagerTestPeer::Publish(*manager_, e);
  }
  EXPECT_EQ(channel->Size(), kSubscriberCapacity);
  auto first = channel->Pop(*base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->event().seq, 1);
  cancel();
}

TEST_F(ManagerTest, AForwardingSubscriptionHandsEventsOnInOrderAndDropsWhatTheSinkRefuses) {
  auto c = NewConversation();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->AppendEvent(c.id, "message", Json{{"n", i}}, "agent"));
  auto [channel, cancel] = *manager_->Subscribe(c.id, 0);
  std::vector<int64_t> taken;
  // The sink takes four events and refuses the rest. The backlog is handed over during this call,
  // so `taken` can be checked right after it without waiting.
  channel->ForwardTo([&taken](SharedEvent event) {
    if (taken.size() >= 4) return false;
    taken.push_back(event->event().seq);
    return true;
  });
  EXPECT_EQ(taken, (std::vector<int64_t>{1, 2, 3}));
  // Number 4 is accepted and number 5 refused.
  for (int i = 0; i < 2; ++i) manager_->EmitConversationEvent(c.id, "notice", Json{{"n", i}});
  // The refused event is gone, not queued.
  EXPECT_EQ(taken, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(channel->Size(), 0u);
  // Without a sink the channel queues again, so the next event stays in it.
  channel->ForwardTo(nullptr);
  manager_->EmitConversationEvent(c.id, "notice", Json{{"n", 2}});
  EXPECT_EQ(taken.size(), 4u);
  EXPECT_EQ(channel->Size(), 1u);
  cancel();
}

TEST_F(ManagerTest, RecoverMarksRunsInterrupted) {
  auto c = NewConversation();
  // Starting the run in the store alone leaves it open with no live session behind it, as after a
  // restart of the server. It stores no event, so the only one found below comes from Recover.
  auto run = store_->StartRun(c.id, "hello", 1);
  ASSERT_TRUE(run);
  ASSERT_TRUE(manager_->Recover());
  auto events = *manager_->Events(c.id, 0, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json({{"state", "interrupted"}, {"reason", "控制台重启，上一次运行被中断"}}));
  EXPECT_EQ(events[0].run_id, *run);
  EXPECT_EQ((*manager_->Run(*run))["status"], "interrupted");
  EXPECT_TRUE(manager_->Run("run-none").error().Is(ErrConversationNotFound));
}

// Lists the owners of the waiting slots from first to last; the holder of the phone is not among
// them.
std::vector<std::string> Order(const Json& view) {
  std::vector<std::string> out;
  for (const Json& w : view["waiting"]) out.push_back(w["owner"].get<std::string>());
  return out;
}

TEST_F(ManagerTest, QueueGrantsInOrderAndHonoursPause) {
  auto bg = base::Context::Background();
  auto release1 = manager_->AcquireDeviceOperation(bg, "SER1", "flow", "f1", "one", "运行 Flow one");
  ASSERT_TRUE(release1);
  std::vector<std::future<base::Result<std::function<void()>>>> waiters;
  for (const char* owner : {"f2", "f3", "f4"}) {
    waiters.push_back(std::async(std::launch::async, [this, bg, owner] {
      return manager_->AcquireDeviceOperation(bg, "SER1", "flow", owner, owner, "x");
    }));
    // Each waiter must be seen in the queue before the next thread starts; otherwise the threads
    // would race and the order f2, f3, f4 would not be certain.
    ASSERT_TRUE(waits::Eventually([&] { return Order((*manager_->Queues({"SER1"}))[0]).size() >= waiters.size(); }));
  }
  Json view = (*manager_->Queues({}))[0];
  EXPECT_EQ(view["running"]["owner"], "f1");
  EXPECT_EQ(Order(view), (std::vector<std::string>{"f2", "f3", "f4"}));
  std::string f4 = view["waiting"][2]["id"];
  std::string f2 = view["waiting"][0]["id"];

  // Each move starts from the order the previous one left. Moving the first slot up or the last
  // one down changes nothing and is no error.
  struct Move {
    std::string slot;
    const char* to;
    std::vector<std::string> want;
  } moves[] = {
      {f4, "up", {"f2", "f4", "f3"}},
      {f4, "front", {"f4", "f2", "f3"}},
      {f4, "up", {"f4", "f2", "f3"}},
      {f2, "down", {"f4", "f3", "f2"}},
      {f2, "down", {"f4", "f3", "f2"}},
  };
  for (const auto& m : moves) EXPECT_EQ(Order(*manager_->MoveQueue("SER1", m.slot, m.to)), m.want) << m.to;
  EXPECT_EQ(manager_->MoveQueue("SER1", f2, "back").error().message(), "to must be front, up or down");
  std::string holder = view["running"]["id"];
  // The slot that holds the phone is no longer waiting, so moving or cancelling it answers "not
  // found".
  EXPECT_TRUE(manager_->MoveQueue("SER1", holder, "up").error().Is(ErrConversationNotFound));
  EXPECT_TRUE(manager_->CancelQueue("SER1", holder).error().Is(ErrConversationNotFound));
  // A waiting Flow operation is found but refused.
  EXPECT_EQ(manager_->CancelQueue("SER1", f2).error().message(), "conflict: 这个任务不能取消排队");
  EXPECT_EQ(manager_->DeviceBusy("SER1"), "这台手机上有对话或 Flow 正在运行");
  EXPECT_EQ(manager_->DeviceInputAllowed("SER1").second, "Agent 正在操作这台手机；先点“接管”");

  // Paused before the release, so that the free phone is not granted to f4 at once.
  manager_->SetQueuePaused("SER1", true);
  (*release1)();
  (*release1)();  // a second call releases nothing more
  // Pausing again changes nothing; the call is used for the view it returns.
  view = manager_->SetQueuePaused("SER1", true);
  EXPECT_TRUE(view["running"].is_null());
  EXPECT_EQ(manager_->DeviceBusy("SER1"), "这台手机的队列里有任务在排队");
  // Waiting tasks make the phone busy but do not block a person's input; only a holder does.
  EXPECT_TRUE(manager_->DeviceInputAllowed("SER1").first);
  view = manager_->SetQueuePaused("SER1", false);
  EXPECT_EQ(view["running"]["owner"], "f4");
  // The rest follow one by one as each holder lets go.
  for (size_t done = 0; done < waiters.size();) {
    for (auto& w : waiters) {
      if (w.valid() && w.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        (*w.get())();
        ++done;
      }
    }
  }
  EXPECT_EQ(manager_->DeviceBusy("SER1"), "");
  EXPECT_TRUE(manager_->Queues({})->empty());  // an idle queue is listed only when asked for
  EXPECT_EQ((*manager_->Queues({"SER1"}))[0]["paused"], false);
}

TEST_F(ManagerTest, ConversationSlotsWaitWithEventsAndFrontSlotsGoFirst) {
  auto bg = base::Context::Background();
  auto a = NewConversation();
  auto b = NewConversation();
  auto t = NewConversation();
  SessionPtr sa = SessionManagerTestPeer::Session(*manager_, a.id);
  SessionPtr sb = SessionManagerTestPeer::Session(*manager_, b.id);
  SessionPtr st = SessionManagerTestPeer::Session(*manager_, t.id);
  // Sets up the three roles: a run that will hold the phone, a run that will wait, and a takeover
  // that will go ahead of it.
  SessionManagerTestPeer::SetRun(*manager_, sa, "run-a", bg);
  auto ctx_b = base::Context::WithCancel(bg);
  SessionManagerTestPeer::SetRun(*manager_, sb, "run-b", ctx_b);
  SessionManagerTestPeer::StartTakeover(*manager_, st);
  ASSERT_TRUE(SessionManagerTestPeer::Acquire(*manager_, bg, sa, false));  // granted at once
  EXPECT_TRUE(manager_->Events(a.id, 0, 0)->empty());

  auto waiting_b = std::async(std::launch::async, [&] { return SessionManagerTestPeer::Acquire(*manager_, ctx_b, sb, false); });
  // The event shows that this run is already queued, so the takeover placed later really has to
  // pass it.
  ASSERT_TRUE(waits::Eventually([&] { return !manager_->Events(b.id, 0, 0)->empty(); }));
  auto event = (*manager_->Events(b.id, 0, 0))[0];
  // "ahead" counts the holder too: nobody else waits, yet it is 1.
  EXPECT_EQ(event.payload, Json::parse(R"({"state":"waiting_resource","held_by":")" + a.id + R"(","ahead":1,"paused":false})"));
  EXPECT_EQ(manager_->Get(b.id)->status, "waiting");

  auto waiting_t = std::async(std::launch::async, [&] { return SessionManagerTestPeer::Acquire(*manager_, bg, st, true); });
  ASSERT_TRUE(waits::Eventually([&] { return !manager_->Events(t.id, 0, 0)->empty(); }));
  Json view = (*manager_->Queues({"SER1"}))[0];
  EXPECT_EQ(Order(view), (std::vector<std::string>{t.id, b.id}));
  EXPECT_EQ(view["waiting"][0]["front"], true);
  EXPECT_EQ(view["running"]["conversation_id"], a.id);
  EXPECT_EQ(view["running"]["title"], "新对话");

  // After the takeover went in front, index 1 is the waiting run. Cancelling it ends its blocked
  // call with kCancelled, and the takeover stays next in line.
  ASSERT_TRUE(manager_->CancelQueue("SER1", view["waiting"][1]["id"]));
  EXPECT_TRUE(waiting_b.get().error().Is(base::ErrorKind::kCancelled));
  SessionManagerTestPeer::Release(*manager_, sa);
  // Returns only once the first run's release has passed the phone on to the takeover.
  EXPECT_TRUE(waiting_t.get());
  EXPECT_EQ((*manager_->Queues({"SER1"}))[0]["running"]["owner"], t.id);
}

}  // namespace
}  // namespace tarvio::conversations
