/*
 * Drives the conversation, queue, run and artifact routes against a real store in a temporary
 * directory and a real session manager. Most requests go straight to the handler in process; the
 * events socket and the client that hangs up need a listening server, which starts on first use.
 * Tests also write to the store or take the phone through the manager directly, to set up states
 * the routes alone would not reach at a known moment. Refusals are mostly tables of request,
 * status and the start of the error detail, followed by the calls that succeed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/internal/base/json.h"
#include "server/internal/base/random.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"
#include "server/internal/web/api.h"
#include "server/internal/web/route_deps_test.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"
#include "testing/waits/waits.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// Store, manager and handler are built in that order, each on the one before, and TearDown undoes
// them from the other end.
class ConversationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hex digits, so tests running at the same time do not share a
    // database.
    dir_ = fs::temp_directory_path() / ("tarvio-web-conv-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_ / "work");
    auto store = persistence::Open(dir_ / "db.sqlite3", (dir_ / "artifacts").string());
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
    auto deps = InstalledLookingDeps(store_, dir_);
    StartManager(std::move(deps));
  }

  // Also replaces a running manager: the old one is shut down first because both work on the same
  // store. The handler is rebuilt each time, since its routes hold the manager they were
  // registered with.
  void StartManager(conversations::ManagerDeps deps) {
    if (manager_) (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s));
    manager_ = std::make_shared<conversations::SessionManager>(std::move(deps));
    Services services;
    services.sessions = manager_;
    handler_ = httpserver::AsHandler(NewHandler(services));
  }

  // The fake agent as the runtime, answering the model list with `models`.
  void UseFakeAgent(const std::string& models) {
    conversations::ManagerDeps deps;
    deps.store = store_;
    deps.runtime.Node = fakes::FakeAgentPath();
    deps.runtime.CLI = (dir_ / "cli.js").string();
    // Node points at the fake agent program, so the script itself needs no working code.
    std::ofstream(deps.runtime.CLI) << "// the agent script\n";
    deps.runtime.AgentDir = (dir_ / "agent").string();
    deps.runtime.WorkDir = (dir_ / "work").string();
    deps.runtime.SessionsDir = (dir_ / "sessions").string();
    // The models text is pasted in unescaped, so it must be a valid JSON array. The closing braces
    // end data, respond and the entry, then the list, commands and the whole object.
    fakes::WriteAgentScenario(deps.runtime.AgentDir, fakes::kNoModel,
                              R"({"commands": {"get_available_models": [{"respond": {"success": true, "data": {"models": )" +
                                  models + "}}}]}}");
    StartManager(std::move(deps));
  }
  // The server goes first so that no request is still using the manager, the manager before the
  // store it writes to, and the directory last, once the database is closed.
  void TearDown() override {
    server_.reset();
    (void)manager_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 5s));
    // Drops the fixture's reference only; the routes inside handler_ still share the manager, so
    // the Shutdown call above is what really stops it.
    manager_.reset();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // Runs the handler without a socket and returns its whole reply. The events socket cannot be
  // tested this way and goes through server().
  httptest::Reply Call(std::string method, std::string target, std::string body = {}) {
    return httptest::Serve(handler_, method, target, body);
  }
  // Text that does not parse fails the test but still returns a null value, so the caller does not
  // read through an empty result.
  static Json Parse(const std::string& text) {
    auto value = base::ParseJson(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
  }
  static Json Body(const httptest::Reply& reply) { return Parse(reply.body); }
  static std::string Detail(const httptest::Reply& reply) { return Body(reply).value("detail", ""); }

  // Each conversation made here is on the phone SER1, so two of them in one test share a queue.
  // The model p/m is not checked against the agent's list on creation.
  std::string NewConversation() {
    auto reply = Call("POST", "/api/conversations", R"({"serial": "SER1", "provider": "p", "model": "m"})");
    EXPECT_EQ(reply.status, 201) << reply.body;
    return Body(reply)["id"].get<std::string>();
  }

  // Started on first use with the handler of that moment, so a test that replaces the manager
  // should do so before calling this.
  httptest::TestServer& server() {
    if (!server_) server_ = std::make_unique<httptest::TestServer>(handler_);
    return *server_;
  }

  fs::path dir_;
  std::shared_ptr<persistence::Store> store_;
  std::shared_ptr<conversations::SessionManager> manager_;
  httpserver::Handler handler_;
  std::unique_ptr<httptest::TestServer> server_;
};

TEST_F(ConversationRoutesTest, CreateValidatesAndAnswersTheNewSnapshot) {
  // The details are compared as prefixes, because after "invalid request body: " comes the
  // decoder's own wording.
  struct Case {
    std::string body;
    std::string detail;
  } refused[] = {
      {R"({"provider": "p", "model": "m"})", "需要选择设备"},
      {R"({"serial": "SER1", "provider": "p"})", "需要选择模型"},
      {R"({"serial": "SER1", "provider": "p", "model": "m", "policy": {"users": [-1]}})", "invalid policy"},
      {R"({"serial": 5})", "invalid request body: "},
      // A policy that is no object must not fall back to the default policy.
      {R"({"serial": "SER1", "provider": "p", "model": "m", "policy": [1]})", "invalid request body: "},
      {R"({"serial": "SER1", "provider": "p", "model": "m", "policy": "x"})", "invalid request body: "},
      {R"({"serial": "SER1", "provider": "p", "model": "m", "policy": 5})", "invalid request body: "},
      {R"({"serial": "SER1", "provider": "p", "model": "m", "policy": true})", "invalid request body: "},
      {"", "invalid request body: "},
  };
  for (const auto& c : refused) {
    auto reply = Call("POST", "/api/conversations", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_TRUE(Detail(reply).starts_with(c.detail)) << c.body << " -> " << reply.body;
  }

  auto created = Call("POST", "/api/conversations",
                      R"({"serial": "SER1", "provider": "p", "model": "m", "thinking": "high", "title": "Hello"})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json snap = Body(created);
  EXPECT_TRUE(snap["id"].get<std::string>().starts_with("conv-"));
  EXPECT_EQ(snap["title"], "Hello");
  // The request named no display, so this is the default.
  EXPECT_EQ(snap["display"], "main");
  EXPECT_EQ(snap["kind"], "chat");
  EXPECT_EQ(snap["thinking"], "high");
  EXPECT_EQ(snap["task_id"], nullptr);
  EXPECT_TRUE(snap["policy"].is_object());
  EXPECT_EQ(snap["environment"], (Json{{"serial", "SER1"}, {"display", "main"}}));
  // Compares the whole object, so a live field that is added, lost or renamed fails here as well.
  EXPECT_EQ(snap["live"], (Json{{"owner", nullptr},
                                {"env_owner", nullptr},
                                {"running", false},
                                {"pi_alive", false},
                                {"pending_approvals", Json::array()},
                                {"waiting_for_human", false},
                                {"asks", Json::array()}}));

  // The manager's own snapshot of it reads the same.
  auto got = Call("GET", "/api/conversations/" + snap["id"].get<std::string>());
  EXPECT_EQ(got.status, 200);
  // Creation answers with a snapshot built from an idle state, this one comes from the manager;
  // clients may treat the two alike.
  EXPECT_EQ(Body(got), snap);
  auto list = Body(Call("GET", "/api/conversations"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], snap["id"]);

  // An id of the right form that was never given out, so the 404 comes from the lookup and not
  // from the shape of the id.
  auto missing = Call("GET", "/api/conversations/conv-000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Detail(missing), "conversation not found");
}

TEST_F(ConversationRoutesTest, MessageStartsARunThatTheRunRoutesShow) {
  std::string id = NewConversation();
  // Covers a text of nothing but whitespace, an unknown conversation and a text of the wrong type.
  // None of them may leave a run behind, since the loop below expects exactly one.
  struct Case {
    std::string target, body;
    int status;
    std::string detail;
  } refused[] = {
      {"/api/conversations/" + id + "/messages", R"({"text": " \n\t "})", 400, "消息不能为空"},
      {"/api/conversations/conv-000000000000/messages", R"({"text": "hi"})", 404, "conversation not found"},
      {"/api/conversations/" + id + "/messages", R"({"text": 1})", 400, "invalid request body: "},
  };
  for (const auto& c : refused) {
    auto reply = Call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body;
    EXPECT_TRUE(Detail(reply).starts_with(c.detail)) << reply.body;
  }

  auto sent = Call("POST", "/api/conversations/" + id + "/messages", R"({"text": "open the settings"})");
  ASSERT_EQ(sent.status, 202) << sent.body;
  // The phone is free, so the message starts its run at once and does not queue.
  EXPECT_EQ(Body(sent), (Json{{"disposition", "started"}}));

  // Without a phone the run fails at once; wait for it to settle.
  Json run;
  // Waits up to 500 x 10 ms = 5 seconds. The run must be listed from the first round on, so its
  // record exists by the time the 202 is answered.
  for (int i = 0; i < 500; ++i) {
    Json runs = Body(Call("GET", "/api/runs?conversation_id=" + id));
    ASSERT_EQ(runs.size(), 1u);
    run = runs[0];
    if (run["status"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  // Also catches a run that is still "running" when the wait gives up.
  ASSERT_EQ(run["status"], "failed") << run.dump();
  EXPECT_EQ(run["conversation_id"], id);
  EXPECT_EQ(run["serial"], "SER1");
  EXPECT_EQ(run["display"], "main");

  Json detail = Body(Call("GET", "/api/runs/" + run["id"].get<std::string>()));
  ASSERT_TRUE(detail["events"].is_array()) << detail.dump();
  // At least the message and the final state; how many events stand between them is left open.
  ASSERT_GE(detail["events"].size(), 2u);
  // The range begins with the message that started the run, so the record shows what was asked as
  // well as what happened.
  EXPECT_EQ(detail["events"][0]["type"], "message");
  EXPECT_EQ(detail["events"][0]["payload"]["text"], "open the settings");
  EXPECT_EQ(detail["events"].back()["type"], "run_state");
  // The end of the range is inclusive: the closing run_state event is the run's last one.
  EXPECT_EQ(detail["events"].back()["seq"], detail["seq_end"]);

  // The conversation has had just this one run, so its events are the run's. Leaving out seq 1
  // makes the list one shorter.
  auto events = Call("GET", "/api/conversations/" + id + "/events?since=1");
  EXPECT_EQ(Body(events).size(), detail["events"].size() - 1);
  // Events keep their documented key order.
  EXPECT_TRUE(events.body.starts_with("[{\"seq\":2,\"ts\":")) << events.body;

  EXPECT_EQ(Call("GET", "/api/runs/run-000000000000").status, 404);
  // Nothing runs in a new conversation: nothing to stop.
  EXPECT_EQ(Body(Call("POST", "/api/conversations/" + NewConversation() + "/abort")), (Json{{"aborted", false}}));
}

TEST_F(ConversationRoutesTest, RunEventsFollowTheRunsSequenceRange) {
  std::string id = NewConversation();
  // Written straight to the store, so the sequence numbers are known: the message is 1 and the
  // three notices below are 2, 3 and 4.
  auto first = store_->AppendEvent(id, "message", Json{{"text", "a"}}, "human");
  ASSERT_TRUE(first);
  auto open_run = store_->StartRun(id, "a", first->seq);
  ASSERT_TRUE(open_run);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->AppendEvent(id, "notice", Json{{"i", i}}, "system", *open_run));
  // An open run (seq_end 0) reaches to the latest event.
  Json open = Body(Call("GET", "/api/runs/" + *open_run));
  EXPECT_EQ(open["events"].size(), 4u);

  // Ends the run at seq 3 while event 4 is already stored under it. The record must then hold 1, 2
  // and 3 and leave 4 out, even though that event names this run.
  ASSERT_TRUE(store_->FinishRun(*open_run, "ok", first->seq + 2));
  Json closed = Body(Call("GET", "/api/runs/" + *open_run));
  ASSERT_EQ(closed["events"].size(), 3u);
  EXPECT_EQ(closed["events"][0]["seq"], first->seq);
  EXPECT_EQ(closed["events"][2]["seq"], first->seq + 2);

  // Several runs: newest first, the limit holds, other conversations left out.
  std::string other = NewConversation();
  // A run in a second conversation, so that the filter by conversation has something to leave out:
  // two runs in total, one per conversation.
  ASSERT_TRUE(store_->StartRun(other, "b", 0));
  EXPECT_EQ(Body(Call("GET", "/api/runs")).size(), 2u);
  EXPECT_EQ(Body(Call("GET", "/api/runs?limit=1")).size(), 1u);
  EXPECT_EQ(Body(Call("GET", "/api/runs?conversation_id=" + id)).size(), 1u);
}

TEST_F(ConversationRoutesTest, EventListLimits) {
  std::string id = NewConversation();
  // Many events at once, written beside the store in one statement.
  sqlite3* db = nullptr;
  // A second connection to the file the store has open; adding thousands of events one call at a
  // time would be slow.
  ASSERT_EQ(sqlite3_open((dir_ / "db.sqlite3").c_str(), &db), SQLITE_OK);
  // The recursive query counts i from 1 to 10001, one more than the largest limit, so a cut at
  // 10000 can be told from a list that simply ended.
  std::string insert =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
      "INSERT INTO events (conversation_id, seq, ts, run_id, actor, type, payload) "
      "SELECT '" + id + "', i, 1.5, NULL, 'system', 'notice', '{}' FROM n";
  // EXPECT and not ASSERT, so that the connection is closed even when the insert fails.
  EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  // No limit gives 2000 and 50000 is cut to 10000. Zero takes the store's own default of 5000,
  // while -3 falls back to 2000. since=9990 with limit 5 returns 9991 to 9995, and since=10001
  // leaves nothing.
  struct Case {
    std::string query;
    size_t count;
    int64_t first_seq;
  } cases[] = {
      {"", 2000, 1},
      {"?limit=50000", 10000, 1},
      {"?limit=0", 5000, 1},
      {"?limit=-3", 2000, 1},
      {"?since=9990&limit=5", 5, 9991},
      {"?since=10001", 0, 0},
  };
  for (const auto& c : cases) {
    Json events = Body(Call("GET", "/api/conversations/" + id + "/events" + c.query));
    ASSERT_EQ(events.size(), c.count) << c.query;
    // An empty list has no first event to look at; the first_seq of that case is unused.
    if (c.count) {
      EXPECT_EQ(events[0]["seq"], c.first_seq) << c.query;
    }
  }
  // An unknown conversation is an error, unlike a known one with no events left to send, which
  // answers an empty list.
  EXPECT_EQ(Call("GET", "/api/conversations/conv-000000000000/events").status, 404);
}

TEST_F(ConversationRoutesTest, ArtifactsAreServedAsStoredOrNotFoundInPlainText) {
  std::string id = NewConversation();
  // The length is given because the data contains zero bytes, where a plain C string would stop: 8
  // bytes of PNG signature, 2 zeros and 4 letters make 14.
  const std::string png("\x89PNG\r\n\x1a\n\0\0data", 14);
  auto art = store_->SaveArtifact(id, "screenshot", "image/png", std::nullopt, png);
  ASSERT_TRUE(art);
  auto reply = Call("GET", "/api/artifacts/" + *art);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, png);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(reply.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");

  auto missing = Call("GET", "/api/artifacts/art-000000000000");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // Removes the stored files but not the record, so the next request finds the artifact known and
  // its bytes gone. It must look the same as an unknown id.
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "artifacts")) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  auto gone = Call("GET", "/api/artifacts/" + *art);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
}

TEST_F(ConversationRoutesTest, QueueRoutes) {
  // The 400 rows are refused on their body alone, before the slot is looked up. The 404 rows have
  // a valid request, but no slot q-1 exists.
  struct Case {
    std::string method, target, body;
    int status;
    std::string detail;
  } refused[] = {
      {"PUT", "/api/queue/SER1", "{}", 400, "send paused: true or false"},
      {"PUT", "/api/queue/SER1", R"({"paused": null})", 400, "send paused: true or false"},
      {"PUT", "/api/queue/SER1", R"({"paused": "yes"})", 400, "invalid request body: "},
      {"POST", "/api/queue/SER1/q-1/move", R"({"to": "back"})", 400, "to must be front, up or down"},
      {"POST", "/api/queue/SER1/q-1/move", "{}", 400, "to must be front, up or down"},
      {"POST", "/api/queue/SER1/q-1/move", R"({"to": "up"})", 404, "conversation not found"},
      {"DELETE", "/api/queue/SER1/q-1", "", 404, "conversation not found"},
  };
  for (const auto& c : refused) {
    auto reply = Call(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_TRUE(Detail(reply).starts_with(c.detail)) << reply.body;
  }

  auto paused = Call("PUT", "/api/queue/SER1", R"({"paused": true})");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(Body(paused)["paused"], true);
  // Resumed again, so that the pause plays no part in the waiting set up below.
  ASSERT_EQ(Call("PUT", "/api/queue/SER1", R"({"paused": false})").status, 200);

  // A reboot holds the phone; two flow runs wait behind it.
  auto bg = base::Context::WithCancel(base::Context::Background());
  // Keeps the phone until the returned function is called at the end of the test.
  auto holder = manager_->AcquireDeviceOperation(bg, "SER1", "reboot", "reboot", "重启", "");
  ASSERT_TRUE(holder);
  std::vector<std::future<void>> waiters;
  // The owner is copied into each thread because the loop variable is gone before the thread is
  // done with it. A waiter that does get the phone gives it straight back.
  for (std::string owner : {"flow-a", "flow-b"}) {
    waiters.push_back(std::async(std::launch::async, [&, owner] {
      auto release = manager_->AcquireDeviceOperation(bg, "SER1", "flow", owner, owner, "");
      if (release) (*release)();
    }));
  }
  Json view;
  // The two threads join the queue in their own time, so the view is read again until both are in
  // it, for at most 5 seconds.
  for (int i = 0; i < 500; ++i) {
    Json list = Body(Call("GET", "/api/queue?serial=SER1"));
    ASSERT_EQ(list.size(), 1u);
    view = list[0];
    if (view["waiting"].size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(view["waiting"].size(), 2u) << view.dump();
  EXPECT_EQ(view["running"]["kind"], "reboot");
  // Taken by position, because either flow may have arrived first.
  std::string second = view["waiting"][1]["id"];
  auto moved = Call("POST", "/api/queue/SER1/" + second + "/move", R"({"to": "front"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The answer to a move is the new view of the queue, so the moved slot must already stand first
  // in it.
  EXPECT_EQ(Body(moved)["waiting"][0]["id"], second);
  // Only a conversation's own waiting run can be taken out of the queue.
  auto cancel = Call("DELETE", "/api/queue/SER1/" + second);
  EXPECT_EQ(cancel.status, 409);
  EXPECT_TRUE(Detail(cancel).starts_with("conflict: ")) << cancel.body;
  EXPECT_EQ(Body(Call("GET", "/api/queue")).size(), 1u);

  // Cancelling ends the waits, then the reboot gives up the phone. Joining the threads last makes
  // sure that none of them still uses the manager when TearDown shuts it down.
  bg->Cancel();
  (*holder)();
  for (auto& w : waiters) w.wait();
}

TEST_F(ConversationRoutesTest, EventsSocketSendsBacklogThenLiveEvents) {
  std::string id = NewConversation();
  // Stored before the client connects, so these are backlog. With since=1 the socket must send 2
  // and 3 and leave out 1.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store_->AppendEvent(id, "notice", Json{{"n", i}}, "system"));
  auto ws = httptest::WsClient::Connect(server().address(), "/api/conversations/" + id + "/ws?since=1");
  ASSERT_TRUE(ws) << ws.error().message();
  for (int64_t seq : {2, 3}) {
    auto frame = (*ws)->Read();
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_TRUE(frame->text);
    // A frame is one JSON object followed by a line break.
    EXPECT_TRUE(frame->data.ends_with("}\n"));
    EXPECT_EQ(Parse(frame->data)["seq"], seq);
  }
  // The two backlog frames have arrived, so the server is already subscribed and this event cannot
  // slip by before it listens.
  manager_->EmitConversationEvent(id, "notice", Json{{"n", 4}});
  auto live = (*ws)->Read();
  ASSERT_TRUE(live) << live.error().message();
  Json event = Parse(live->data);
  // Live events carry on the stored numbering, so a client can reconnect with the last seq it saw.
  EXPECT_EQ(event["seq"], 4);
  EXPECT_EQ(event["payload"]["n"], 4);
  EXPECT_TRUE(live->data.starts_with("{\"seq\":4,\"ts\":")) << live->data;

  // The client has nothing to say on this socket.
  ASSERT_TRUE((*ws)->WriteText("hello"));
  EXPECT_FALSE((*ws)->Read());
  // 1008 is the WebSocket code for a policy violation: data from the client ends the connection.
  EXPECT_EQ((*ws)->close_code(), 1008);
  EXPECT_EQ((*ws)->close_reason(), "unexpected data message");
}

// A client that sends its close frame but keeps its connection open gives
// its subscription and the server's end back all the same.
TEST_F(ConversationRoutesTest, AFollowerThatClosesButKeepsItsConnectionOpenIsLetGo) {
  std::string id = NewConversation();
  std::string target = "/api/conversations/" + id + "/ws";
  {
    // The first connection also starts what the process keeps.
    auto first = httptest::WsClient::Connect(server().address(), target).value();
    ASSERT_TRUE(first->Close());
    // Waits for the first subscription to be given back, so that it is not counted with the three
    // that follow.
    ASSERT_TRUE(waits::Eventually([&] { return manager_->Subscribers(id) == 0; }));
  }
  size_t before = waits::OpenDescriptors();
  std::vector<std::unique_ptr<httptest::RawWsClient>> followers;
  // These clients send the close frame and then leave their connection open, so the server cannot
  // rely on seeing the connection drop.
  for (int i = 0; i < 3; ++i) {
    auto follower = httptest::RawWsClient::Connect(server().address(), target).value();
    ASSERT_TRUE(follower->SendClose(1000));
    followers.push_back(std::move(follower));
  }
  ASSERT_TRUE(waits::Eventually([&] { return manager_->Subscribers(id) == 0; }))
      << manager_->Subscribers(id) << " subscriptions outlived their close handshakes";
  // Client and server share this process, so both ends count. The three clients keep one
  // descriptor each, which gives before + 3; if the server held on to its ends it would be before
  // + 6.
  EXPECT_TRUE(waits::Eventually([&] { return waits::OpenDescriptors() == before + followers.size(); }))
      << waits::OpenDescriptors() - before << " descriptors for " << followers.size() << " followers";
}

TEST_F(ConversationRoutesTest, EventsSocketRefusals) {
  auto missing = httptest::WsClient::Connect(server().address(), "/api/conversations/conv-000000000000/ws");
  ASSERT_TRUE(missing) << "the handshake completes before the refusal";
  // No event comes before the close, so the first read already fails and the code and reason can
  // be checked.
  EXPECT_FALSE((*missing)->Read());
  EXPECT_EQ((*missing)->close_code(), 4404);
  EXPECT_EQ((*missing)->close_reason(), "conversation not found");

  std::string id = NewConversation();
  // A page from another origin is turned away during the handshake, so here Connect itself fails
  // and there is no close code to read.
  auto foreign = httptest::WsClient::Connect(server().address(), "/api/conversations/" + id + "/ws",
                                             {{"Origin", "http://evil.example"}});
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("status 403"), std::string::npos) << foreign.error().message();
}

TEST_F(ConversationRoutesTest, PeopleRoutesAnswerTheirRefusals) {
  std::string id = NewConversation();
  // An approval without "approved" is a valid body and gets as far as the lookup, hence 404, while
  // "yes" is the wrong type and stops at 400. An unknown approval in a known conversation has the
  // same detail as an unknown conversation.
  struct Case {
    std::string target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"/api/conversations/conv-000000000000/takeover", "", 404, "conversation not found"},
      {"/api/conversations/" + id + "/release", "", 409, "conflict: 当前不是用户接管状态"},
      {"/api/conversations/" + id + "/human-done", "", 409, "conflict: Agent 当前没有在等待人工处理"},
      {"/api/conversations/" + id + "/approvals/appr-12345678", R"({"approved": true})", 404,
       "conversation not found"},
      {"/api/conversations/" + id + "/approvals/appr-12345678", "{}", 404, "conversation not found"},
      {"/api/conversations/" + id + "/approvals/appr-12345678", R"({"approved": "yes"})", 400,
       "invalid request body: "},
  };
  for (const auto& c : cases) {
    auto reply = Call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    EXPECT_TRUE(Detail(reply).starts_with(c.detail)) << c.target << " " << reply.body;
  }

  auto taken = Call("POST", "/api/conversations/" + id + "/takeover");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(Body(taken), (Json{{"owner", "human"}}));
  EXPECT_EQ(Body(Call("GET", "/api/conversations/" + id))["status"], "human");
  auto released = Call("POST", "/api/conversations/" + id + "/release");
  ASSERT_EQ(released.status, 200) << released.body;
  // "resumed" is false because no run was under way when the person took over.
  EXPECT_EQ(Body(released), (Json{{"owner", nullptr}, {"resumed", false}}));
}

TEST_F(ConversationRoutesTest, ATakeoverWhoseClientLeavesDoesNotTakeThePhone) {
  // With the phone held by a reboot, the takeover cannot be granted and has to wait in the queue,
  // where its client can leave it.
  std::string id = NewConversation();
  auto holder = manager_->AcquireDeviceOperation(base::Context::Background(), "SER1", "reboot", "reboot:SER1",
                                                 "重启手机", "重启手机");
  ASSERT_TRUE(holder);
  {
    // A connection of its own, closed at the end of this block while the takeover is still
    // unanswered. The reply is never read, since none comes during the wait.
    auto client = httptest::Client::Connect(server().address());
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->SendRequest("POST", "/api/conversations/" + id + "/takeover"));
    // Leaving before the takeover is in the queue would prove nothing, so the test first sees the
    // conversation waiting, for up to 1000 x 10 ms = 10 seconds.
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      waiting = Body(Call("GET", "/api/conversations/" + id))["status"] == "waiting";
      if (!waiting) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting);
  }
  Json view;
  // The server notices the closed connection in its own time, so the queue is read until the place
  // is gone.
  for (int i = 0; i < 1000; ++i) {
    view = Body(Call("GET", "/api/queue?serial=SER1"))[0];
    if (view["waiting"].empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Compared with an array, because empty() in the loop would also be true for a missing or null
  // member.
  EXPECT_EQ(view["waiting"], Json::array()) << view.dump();
  EXPECT_EQ(Body(Call("GET", "/api/conversations/" + id))["status"], "idle");
  (*holder)();
  // With the reboot over the phone is free, and the abandoned takeover must not have received it.
  EXPECT_TRUE(Body(Call("GET", "/api/queue?serial=SER1"))[0]["running"].is_null());
  EXPECT_EQ(Body(Call("GET", "/api/conversations/" + id))["live"]["owner"], nullptr);
}

TEST_F(ConversationRoutesTest, PatchChecksTheModelAgainstTheAgentsListFirst) {
  // Two models that differ in what matters: "vision" takes images and can reason, "blind" takes
  // text only. The conversation itself starts on p/m, which is not in this list.
  UseFakeAgent(R"([{"provider": "gw", "id": "vision", "input": ["text", "image"], "reasoning": true},
                   {"provider": "gw", "id": "blind", "input": ["text"]}])");
  std::string id = NewConversation();
  // The same unknown conversation appears twice: with an unlisted model it gets 400, with a good
  // model and level 404, which shows that the model is checked first. The rows without "model" are
  // renames, and a title of 7 counts as no title.
  struct Case {
    std::string id, body;
    int status;
    std::string detail;
  } cases[] = {
      {id, R"({"provider": "gw", "model": "nope"})", 400, "没有这个模型：gw/nope"},
      {id, R"({"provider": 5, "model": "vision"})", 400, "没有这个模型：/vision"},
      {id, R"({"provider": "gw", "model": "blind"})", 400, "blind 不支持图片，看不到手机截图，不能用来操作手机"},
      {id, R"({"provider": "gw", "model": "vision", "thinking": "turbo"})", 400, "vision 不支持思考强度 turbo"},
      {"conv-000000000000", R"({"provider": "gw", "model": "nope"})", 400, "没有这个模型：gw/nope"},
      {"conv-000000000000", R"({"provider": "gw", "model": "vision", "thinking": "high"})", 404,
       "conversation not found"},
      {id, R"({"title": "   "})", 400, "title is required"},
      {id, R"({"title": 7})", 400, "title is required"},
      {id, "[1]", 400, "invalid request body: "},
  };
  for (const auto& c : cases) {
    auto reply = Call("PATCH", "/api/conversations/" + c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_TRUE(Detail(reply).starts_with(c.detail)) << c.body << " " << reply.body;
  }

  auto changed = Call("PATCH", "/api/conversations/" + id, R"({"provider": "gw", "model": "vision", "thinking": "high"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Body(changed)["model"], "vision");
  EXPECT_EQ(Body(changed)["thinking"], "high");
  auto renamed = Call("PATCH", "/api/conversations/" + id, R"({"title": " 整理相册 "})");
  // The spaces around the title are trimmed, which is also why a title of spaces alone is refused
  // above.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Body(renamed)["title"], "整理相册");
}

TEST_F(ConversationRoutesTest, DeleteAndEditRoutes) {
  std::string id = NewConversation();
  auto edit = Call("POST", "/api/conversations/" + id + "/messages/u-none/edit", R"({"text": "x"})");
  EXPECT_EQ(edit.status, 404) << edit.body;
  // The same unknown message, but with a blank text: the text is checked before the message is
  // looked up, so this is 400 and not 404.
  edit = Call("POST", "/api/conversations/" + id + "/messages/u-none/edit", R"({"text": " "})");
  EXPECT_EQ(edit.status, 400) << edit.body;
  EXPECT_EQ(Detail(edit), "消息不能为空");

  auto follower = httptest::WsClient::Connect(server().address(), "/api/conversations/" + id + "/ws");
  ASSERT_TRUE(follower) << follower.error().message();
  (*follower)->SetReadTimeout(10s);
  // Once this event came through, the follower is subscribed.
  manager_->EmitConversationEvent(id, "notice", Json{{"n", 1}});
  // Other frames may come first, so it reads on until the payload matches; the read timeout set
  // above keeps a lost event from hanging the test.
  for (;;) {
    auto frame = (*follower)->Read();
    ASSERT_TRUE(frame) << frame.error().message();
    if (Parse(frame->data)["payload"] == Json{{"n", 1}}) break;
  }
  auto deleted = Call("DELETE", "/api/conversations/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The conversation had no artifacts and held no display, so there was nothing further to clean
  // up.
  EXPECT_EQ(Body(deleted), (Json{{"deleted", id}, {"artifact_files", 0}, {"display_released", false}}));
  // The follower is told the conversation is over, not cut off. An event
  // published while it subscribed comes again in its backlog, so frames may
  // still stand before the close.
  for (int frames = 0; (*follower)->Read(); ++frames) ASSERT_LT(frames, 10) << "no close after deletion";
  // A normal close (1000), unlike the 4404 a client gets when it connects to a conversation that
  // does not exist.
  EXPECT_EQ((*follower)->close_code(), 1000);
  // Deleting is not repeatable: the second call finds nothing and says so.
  EXPECT_EQ(Call("DELETE", "/api/conversations/" + id).status, 404);
  EXPECT_EQ(Call("GET", "/api/conversations/" + id).status, 404);
}

}  // namespace
}  // namespace tarvio::web
