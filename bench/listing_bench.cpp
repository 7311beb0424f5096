// The conversation listing: the work of "GET /api/conversations" (the
// manager's snapshots of the 200 most recently updated conversations,
// written as JSON) against raw SQLite doing the same listing (one prepared
// statement, the same rows into the same JSON), at 10, 100 and 1,000 stored,
// in alternating rounds. The SQL statements of one
// listing are counted by an observer on every connection.

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/harness.h"
#include "server/internal/conversations/manager.h"
#include "server/internal/persistence/store.h"

namespace tarvio::bench {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr int kListed = 200;
constexpr int kRepeats = 20;  // listings per side in one round

std::atomic<int64_t> statements{0};

int CountStatement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

int ObserveConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &CountStatement, nullptr);
}

// The listing with one prepared statement on a connection of its own.
class RawListing {
 public:
  static std::unique_ptr<RawListing> Open(const fs::path& file) {
    auto raw = std::make_unique<RawListing>();
    if (sqlite3_open_v2(file.c_str(), &raw->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      return nullptr;
    }
    const char* sql =
        "SELECT id, title, serial, display, owns_display, provider, model, thinking, policy_json, status, last_seq, "
        "created_at, updated_at, kind, task_id FROM conversations WHERE kind NOT IN ('task', 'trial') "
        "ORDER BY updated_at DESC, rowid DESC LIMIT ?";
    if (sqlite3_prepare_v2(raw->db_, sql, -1, &raw->stmt_, nullptr) != SQLITE_OK) return nullptr;
    return raw;
  }
  ~RawListing() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

  // The same JSON text the route writes, live state as for a conversation
  // that has never run.
  std::string List() {
    Json list = Json::array();
    sqlite3_bind_int(stmt_, 1, kListed);
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      auto text = [&](int col) -> Json {
        const unsigned char* t = sqlite3_column_text(stmt_, col);
        return t ? Json(reinterpret_cast<const char*>(t)) : Json();
      };
      std::string serial = text(2), display = text(3);
      Json policy = text(8);
      list.push_back(Json{{"id", text(0)},
                          {"title", text(1)},
                          {"serial", serial},
                          {"display", display},
                          {"provider", text(5)},
                          {"model", text(6)},
                          {"status", text(9)},
                          {"kind", text(13)},
                          {"owns_display", sqlite3_column_int(stmt_, 4) != 0},
                          {"thinking", text(7)},
                          {"task_id", text(14)},
                          {"policy", policy.is_string() ? Json::parse(policy.get<std::string>()) : Json()},
                          {"last_seq", sqlite3_column_int64(stmt_, 10)},
                          {"created_at", sqlite3_column_double(stmt_, 11)},
                          {"updated_at", sqlite3_column_double(stmt_, 12)},
                          {"environment", {{"serial", serial}, {"display", display}}},
                          {"live", conversations::IdleLiveState()}});
    }
    sqlite3_reset(stmt_);
    return base::DumpJson(list) + "\n";
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

int Run() {
  PrintHeader("listing (the conversations route's work against raw SQLite doing the same listing)");
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&ObserveConnection));
  ScratchDir scratch("tarvio-bench-listing");
  auto store = persistence::Open(scratch.path() / "conversations.sqlite3", (scratch.path() / "artifacts").string());
  if (!store) {
    std::fprintf(stderr, "listing: %s\n", store.error().message().c_str());
    return 1;
  }
  conversations::ManagerDeps deps;
  deps.store = *store;
  conversations::SessionManager manager(std::move(deps));
  auto raw = RawListing::Open(scratch.path() / "conversations.sqlite3");
  if (!raw) {
    std::fprintf(stderr, "listing: cannot open raw SQLite\n");
    return 1;
  }
  int stored = 0;
  for (int size : {10, 100, 1000}) {
    for (; stored < size; ++stored) {
      auto created = manager.Create({.Serial = "SER1", .Provider = "fake", .Model = "m",
                                     .Title = fmt::format("conversation {}", stored),
                                     .Kind = stored % 10 == 9 ? "task" : ""});
      if (!created) {
        std::fprintf(stderr, "listing: %s\n", created.error().message().c_str());
        return 1;
      }
    }
    std::vector<double> product_us, raw_us, ratio;
    int64_t per_listing = 0;
    size_t product_bytes = 0, raw_bytes = 0;
    for (int r = 0; r < Rounds(15); ++r) {
      statements = 0;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRepeats; ++i) {
        auto listed = manager.Snapshots(kListed);
        if (!listed) return 1;
        product_bytes = (base::DumpJson(Json(std::move(*listed))) + "\n").size();
      }
      double product_s = SecondsSince(start);
      per_listing = statements / kRepeats;
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRepeats; ++i) raw_bytes = raw->List().size();
      double raw_s = SecondsSince(start);
      product_us.push_back(product_s * 1e6 / kRepeats);
      raw_us.push_back(raw_s * 1e6 / kRepeats);
      ratio.push_back(product_s / raw_s);
    }
    if (product_bytes != raw_bytes) {
      std::fprintf(stderr, "listing: the two sides wrote different listings (%zu and %zu bytes)\n", product_bytes,
                   raw_bytes);
      return 1;
    }
    PrintFigure(fmt::format("listing {} stored: snapshots as JSON ({} SQL statements per listing)", size, per_listing),
                product_us, "µs");
    PrintFigure(fmt::format("listing {} stored: raw SQLite, same listing", size), raw_us, "µs");
    PrintFigure(fmt::format("listing {} stored: ratio (target <= 2)", size), ratio, "x");
  }
  return 0;
}

}  // namespace
}  // namespace tarvio::bench

int main() { return tarvio::bench::Run(); }
