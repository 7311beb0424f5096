// Events: the store's AppendEvent against the same statements on raw SQLite
// with the same settings, in alternating rounds; then events through the
// built server to WebSocket subscribers, each of which must get every event
// once and in order.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "bench/harness.h"
#include "server/internal/persistence/store.h"
#include "testing/fake-adb/harness.h"
#include "testing/fake-agent/fake_agent.h"
#include "testing/httptest/httptest.h"

namespace tarvio::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// Both halves rest on this number: it sizes the store's rounds and the fake agent's scenario, and
// it is the count at which a Subscriber calls itself done.
constexpr int kEvents = 20000;
constexpr int kSubscribers = 10;

// AppendEvent's statements, prepared once, on a connection of our own with
// the store's settings.
class RawAppender {
 public:
  // The database file must already hold the schema and the conversation.
  static std::unique_ptr<RawAppender> Open(const fs::path& file, std::string conversation_id) {
    // Held by unique_ptr from the start, so each early return below runs the destructor, which
    // closes the connection and finalizes whatever was prepared by then.
    auto raw = std::make_unique<RawAppender>();
    raw->conversation_id_ = std::move(conversation_id);
    // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty database.
    // NOMUTEX drops SQLite's own locking, so one RawAppender must not be used by two threads at
    // once.
    if (sqlite3_open_v2(file.c_str(), &raw->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    // foreign_keys, busy_timeout and synchronous belong to the connection, not the file, so they
    // have to be set here even though a store created the database.
    for (const char* pragma : {"PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000", "PRAGMA journal_mode=WAL",
                               "PRAGMA synchronous=NORMAL"}) {
      if (sqlite3_exec(raw->db_, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return nullptr;
    }
    // Append picks these by index, so their order and the size of stmts_ must change together with
    // it.
    const char* texts[] = {"BEGIN IMMEDIATE", "SELECT last_seq FROM conversations WHERE id = ?",
                           "UPDATE conversations SET last_seq = ?, updated_at = ? WHERE id = ?",
                           "INSERT INTO events (conversation_id, seq, ts, run_id, actor, type, payload) "
                           "VALUES (?,?,?,?,?,?,?)",
                           "COMMIT"};
    for (int i = 0; i < 5; ++i) {
      // Preparing compiles against the schema, which is why the tables must exist before Open is
      // called.
      if (sqlite3_prepare_v2(raw->db_, texts[i], -1, &raw->stmts_[i], nullptr) != SQLITE_OK) return nullptr;
    }
    return raw;
  }
  ~RawAppender() {
    // Statements go before the connection, because sqlite3_close refuses with SQLITE_BUSY while
    // one is left. Entries never prepared are null, which sqlite3_finalize ignores.
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // One event is one transaction: read last_seq, store it raised by one, insert the event under
  // that number, commit. A false return can leave the transaction open, so the caller must give up
  // on this object, as StoreAgainstRawSqlite does.
  bool Append(int n) {
    // The reset readies the statement for its next use, since SQLite rejects new bindings on one
    // that was stepped and not reset. Bound values survive the reset.
    auto run = [](sqlite3_stmt* s) {
      int rc = sqlite3_step(s);
      sqlite3_reset(s);
      return rc == SQLITE_DONE || rc == SQLITE_ROW;
    };
    const std::string& id = conversation_id_;
    if (!run(stmts_[0])) return false;
    // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds because
    // conversation_id_ lives as long as the statements and is not changed after Open.
    sqlite3_bind_text(stmts_[1], 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(stmts_[1]) != SQLITE_ROW) return false;
    // The column is read before the reset, which ends access to the row. A last_seq of 41 gives
    // this event 42; BEGIN IMMEDIATE already holds the write lock, so no other connection can take
    // the same number.
    int64_t seq = sqlite3_column_int64(stmts_[1], 0) + 1;
    sqlite3_reset(stmts_[1]);
    double ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite3_bind_int64(stmts_[2], 1, seq);
    sqlite3_bind_double(stmts_[2], 2, ts);
    sqlite3_bind_text(stmts_[2], 3, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (!run(stmts_[2])) return false;
    std::string payload = UpdateText(n);
    sqlite3_bind_text(stmts_[3], 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(stmts_[3], 2, seq);
    sqlite3_bind_double(stmts_[3], 3, ts);
    sqlite3_bind_null(stmts_[3], 4);
    sqlite3_bind_text(stmts_[3], 5, "agent", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmts_[3], 6, "tool_call", -1, SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite copy the text, because payload dies with this call while the
    // binding stays until the next one replaces it.
    sqlite3_bind_text(stmts_[3], 7, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    if (!run(stmts_[3])) return false;
    return run(stmts_[4]);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmts_[5] = {};
  std::string conversation_id_;
};

// Gives null if either the store or the conversation cannot be made, and writes *id only on
// success.
std::shared_ptr<persistence::Store> OpenWithConversation(const fs::path& dir, std::string* id) {
  auto store = persistence::Open(dir / "conversations.sqlite3", (dir / "artifacts").string());
  if (!store) return nullptr;
  auto c = (*store)->CreateConversation({.serial = "SER1", .display = "main", .provider = "fake", .model = "m"});
  if (!c) return nullptr;
  *id = c->id;
  return *store;
}

int StoreAgainstRawSqlite() {
  ScratchDir scratch("tarvio-bench-events");
  std::string store_conv, raw_conv;
  auto store = OpenWithConversation(scratch.path() / "store", &store_conv);
  // This store exists only to create the schema and the conversation for the raw side. It is
  // closed before RawAppender opens the file, so the raw connection has no second one beside it.
  auto schema_only = OpenWithConversation(scratch.path() / "raw", &raw_conv);
  if (!store || !schema_only || !schema_only->Close()) {
    std::fprintf(stderr, "events: cannot open the stores\n");
    return 1;
  }
  auto raw = RawAppender::Open(scratch.path() / "raw" / "conversations.sqlite3", raw_conv);
  if (!raw) {
    std::fprintf(stderr, "events: cannot open raw SQLite\n");
    return 1;
  }
  // Alternating slices of the 20,000 appends, so both sides meet the same
  // disk and the same neighbours.
  constexpr int kSlice = 50;
  int rounds = Rounds(10);
  // Rounded down to whole slices: 10 rounds give 20000 / 10 = 2000 appends, or 40 slices. With 3
  // rounds, 6666 becomes 6650 and 19950 are appended in all, so the check and the printed total
  // use n, not kEvents.
  int per_round = kEvents / rounds / kSlice * kSlice;
  std::vector<double> store_us, raw_us, ratio;
  int n = 0;
  for (int r = 0; r < rounds; ++r) {
    double store_s = 0, raw_s = 0;
    for (int slice = 0; slice < per_round / kSlice; ++slice) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kSlice; ++i) {
        // The payload is built inside the timed part because Append builds its own text there too,
        // so both sides pay for it.
        Json payload = {{"text", fmt::format("event {}", n + i)}, {"n", n + i}};
        if (!store->AppendEvent(store_conv, "tool_call", payload)) return 1;
      }
      store_s += SecondsSince(start);
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kSlice; ++i) {
        if (!raw->Append(n + i)) return 1;
      }
      raw_s += SecondsSince(start);
      // Advanced only after both sides have finished the slice, so they append the same event
      // numbers.
      n += kSlice;
    }
    store_us.push_back(store_s * 1e6 / per_round);
    raw_us.push_back(raw_s * 1e6 / per_round);
    // Each ratio compares the two sides within one round, so a slow spell of the disk tends to
    // fall on both.
    ratio.push_back(store_s / raw_s);
  }
  auto stored = store->EventsSince(store_conv, 0, kEvents + 1);
  // The size is checked before back() is read. The last seq must also equal n, so numbering has to
  // start at 1 and the new conversation must hold no events of its own.
  if (!stored || static_cast<int>(stored->size()) != n || stored->back().seq != n) {
    std::fprintf(stderr, "events: the store did not keep every event\n");
    return 1;
  }
  PrintFigure(fmt::format("events store AppendEvent ({} in all)", n), store_us, "µs each");
  PrintFigure("events raw SQLite, same statements", raw_us, "µs each");
  PrintFigure("events store/raw ratio (target <= 1.10)", ratio, "x");
  return 0;
}

// A subscriber's record of what its socket brought.
struct Subscriber {
  std::unique_ptr<httptest::WsClient> ws;
  std::thread reader;
  // Filled by the reader thread without a lock, as is finished, so other threads may look at them
  // only after joining it. Only done may be polled while it runs.
  std::vector<int64_t> seqs;  // of the run's tool updates
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point finished;

  // Runs on the subscriber's own thread until the socket gives no more frames. It goes on after
  // the last expected update so that a surplus one lengthens seqs and fails GotEachOnce.
  void Read() {
    while (auto frame = ws->Read()) {
      auto event = base::ParseJson(frame->data);
      if (!event || (*event)["type"] != "tool_call") continue;
      seqs.push_back((*event).value("seq", int64_t{0}));
      // Equality, not at least: a surplus update must not move the finishing time.
      if (seqs.size() == static_cast<size_t>(kEvents)) {
        finished = std::chrono::steady_clock::now();
        done = true;
      }
    }
    // Also set when the socket ends early, so the waiting side does not sit out its limit. Hence
    // done does not mean complete; GotEachOnce decides that.
    done = true;
  }
  // Every update once, in order.
  bool GotEachOnce() const {
    // The first number is free, since other events may come before the updates; after it each must
    // be one higher. 7, 8, 9 passes, while 7, 9 and 7, 7 fail.
    if (seqs.size() != static_cast<size_t>(kEvents)) return false;
    for (size_t i = 1; i < seqs.size(); ++i) {
      if (seqs[i] != seqs[i - 1] + 1) return false;
    }
    return true;
  }
};


// Seconds from sending the message until every subscriber has every update;
// a negative value when one missed, doubled or reordered an update.
base::Result<double> OneRunThroughTheServer(const RunningServer& server) {
  auto created = CallJson(server.address(), "POST", "/api/conversations",
                          R"({"serial": "SER1", "provider": "fake", "model": "many-updates"})");
  if (!created) return base::Fail(created.error());
  std::string id = (*created)["id"];
  std::vector<std::unique_ptr<Subscriber>> subscribers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto ws = httptest::WsClient::Connect(server.address(), "/api/conversations/" + id + "/ws");
    if (!ws) return base::Fail(ws.error());
    // Allocated singly because the reader thread keeps the address, which must hold while the
    // vector grows.
    subscribers.push_back(std::make_unique<Subscriber>());
    subscribers.back()->ws = std::move(*ws);
  }
  // Started only once every connection stands: an error return above would otherwise destroy a
  // joinable thread, which ends the program.
  for (auto& s : subscribers) s->reader = std::thread([sp = s.get()] { sp->Read(); });
  auto start = std::chrono::steady_clock::now();
  auto sent = CallJson(server.address(), "POST", "/api/conversations/" + id + "/messages", R"({"text": "go"})");
  // A failed send skips the wait. A timeout leaves all false, which ends in the negative result.
  bool all = sent && WaitUntil(
                         [&] {
                           return std::all_of(subscribers.begin(), subscribers.end(),
                                              [](const auto& s) { return s->done.load(); });
                         },
                         180s);
  double seconds = 0;
  bool each_once = all;
  for (auto& s : subscribers) {
    (void)s->ws->Close();
    // A reader that has all its updates is still waiting for frames, so the socket is closed first
    // to end its loop. The join then makes seqs and finished readable here.
    s->reader.join();
    each_once = each_once && s->GotEachOnce();
    // The slowest subscriber sets the time. One that never finished has a default time point, and
    // each_once already rules its run out.
    seconds = std::max(seconds, std::chrono::duration<double>(s->finished - start).count());
  }
  (void)CallJson(server.address(), "POST", "/api/conversations/" + id + "/abort");
  // Reported only now, after every reader is joined.
  if (!sent) return base::Fail(sent.error());
  return each_once ? seconds : -1.0;
}

int ThroughTheServer() {
  ScratchDir scratch("tarvio-bench-events-server");
  fakeadb::FakeAdb adb;
  adb.AddPhone("SER1");
  auto server =
      RunningServer::Start(scratch.path(), {"ADB_PATH=" + adb.path(), "FAKE_ADB_HOME=" + adb.home().string()});
  if (!server) {
    std::fprintf(stderr, "events: %s\n", server.error().message().c_str());
    return 1;
  }
  // The scenario's name is the model OneRunThroughTheServer asks for, and its number of updates is
  // the one each subscriber waits for.
  fakes::WriteAgentScenario((*server)->agent_dir().string(), "many-updates", ManyUpdatesScenario(kEvents));
  std::vector<double> rates;
  for (int r = 0; r < Rounds(3); ++r) {
    auto seconds = OneRunThroughTheServer(**server);
    if (!seconds) {
      std::fprintf(stderr, "events: %s\n", seconds.error().message().c_str());
      return 1;
    }
    if (*seconds < 0) {
      std::fprintf(stderr, "events: a subscriber missed, doubled or reordered an event\n");
      return 1;
    }
    // Counts events of the run, not deliveries: 20000 events in 2 seconds are 10000 events/s
    // however many subscribers there are.
    rates.push_back(kEvents / *seconds);
  }
  PrintFigure(fmt::format("events through the server to {} WebSocket subscribers (each got all {} once, in order)",
                          kSubscribers, kEvents),
              rates, "events/s");
  return 0;
}

}  // namespace
}  // namespace tarvio::bench

int main() {
  using namespace tarvio::bench;
  PrintHeader("events");
  if (int rc = StoreAgainstRawSqlite(); rc != 0) return rc;
  return ThroughTheServer();
}
