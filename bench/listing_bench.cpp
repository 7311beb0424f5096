// The conversation listing: the work of "GET /api/conversations" (the
// manager's snapshots of the 200 most recently updated conversations,
// written as JSON) against two raw SQLite sides doing the same listing with
// one prepared statement: one builds the same JSON trees from the rows, the
// other appends the same JSON text straight from the rows, with no tree at
// all. At 10, 100 and 1,000 stored, in alternating rounds. The SQL statements
// of one listing are counted by an observer on every connection.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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
constexpr int kRowsPerRound = 2000;  // about this many rows listed per side in one round

std::atomic<int64_t> statements{0};

int CountStatement(unsigned, void*, void*, void*) {
  ++statements;
  return 0;
}

int ObserveConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &CountStatement, nullptr);
}

// The listing's statement on a read-only connection of its own.
class ListingStatement {
 public:
  // A listing of kind T on `file`; null when it cannot be read.
  template <class T>
  static std::unique_ptr<T> Open(const fs::path& file) {
    auto listing = std::make_unique<T>();
    if (sqlite3_open_v2(file.c_str(), &listing->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      return nullptr;
    }
    const char* sql =
        "SELECT id, title, serial, display, owns_display, provider, model, thinking, policy_json, status, last_seq, "
        "created_at, updated_at, kind, task_id FROM conversations WHERE kind NOT IN ('task', 'trial') "
        "ORDER BY updated_at DESC, rowid DESC LIMIT ?";
    if (sqlite3_prepare_v2(listing->db_, sql, -1, &listing->stmt_, nullptr) != SQLITE_OK) return nullptr;
    return listing;
  }
  ~ListingStatement() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }

 protected:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// The rows into the same JSON trees the product builds.
class RawListing : public ListingStatement {
 public:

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
};

// The rows appended as JSON text, members in the order the product's
// objects sort them; the stored policy is already compact JSON.
class DirectListing : public ListingStatement {
 public:
  std::string List() {
    std::string out = "[";
    sqlite3_bind_int(stmt_, 1, kListed);
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      if (out.size() > 1) out += ',';
      Number(out, "{\"created_at\":", 11);
      Text(out, ",\"display\":", 3);
      Text(out, ",\"environment\":{\"display\":", 3);
      Text(out, ",\"serial\":", 2);
      Text(out, "},\"id\":", 0);
      Text(out, ",\"kind\":", 13);
      out += ",\"last_seq\":" + std::to_string(sqlite3_column_int64(stmt_, 10));
      out += ",\"live\":{\"asks\":[],\"env_owner\":null,\"owner\":null,\"pending_approvals\":[],"
             "\"pi_alive\":false,\"running\":false,\"waiting_for_human\":false}";
      Text(out, ",\"model\":", 6);
      out += sqlite3_column_int(stmt_, 4) != 0 ? ",\"owns_display\":true" : ",\"owns_display\":false";
      const unsigned char* policy = sqlite3_column_text(stmt_, 8);
      out += ",\"policy\":";
      out += policy && *policy ? reinterpret_cast<const char*>(policy) : "null";
      Text(out, ",\"provider\":", 5);
      Text(out, ",\"serial\":", 2);
      Text(out, ",\"status\":", 9);
      Text(out, ",\"task_id\":", 14);
      Text(out, ",\"thinking\":", 7);
      Text(out, ",\"title\":", 1);
      Number(out, ",\"updated_at\":", 12);
      out += '}';
    }
    sqlite3_reset(stmt_);
    out += "]\n";
    return out;
  }

 private:
  // `before`, then a column's text as a JSON string, or null.
  void Text(std::string& out, std::string_view before, int col) {
    out += before;
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) {
      out += "null";
      return;
    }
    out += '"';
    for (; *t; ++t) {
      unsigned char c = *t;
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        const char* shortform = c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        char escaped[8];
        if (!shortform) std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += shortform ? shortform : escaped;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }

  // `before`, then a column's number as the shortest text that reads back as
  // the same double, with ".0" on whole numbers, as JSON writers print them.
  void Number(std::string& out, std::string_view before, int col) {
    out += before;
    double value = sqlite3_column_double(stmt_, col);
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    out.append(buffer, end);
    if (std::string_view(buffer, end).find('.') == std::string_view::npos) out += ".0";
  }
};

int Run() {
  PrintHeader(
      "listing (the conversations route's work against raw SQLite doing the same listing: into the same JSON "
      "trees, and as JSON text straight from the rows)");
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
  auto raw = ListingStatement::Open<RawListing>(scratch.path() / "conversations.sqlite3");
  auto direct = ListingStatement::Open<DirectListing>(scratch.path() / "conversations.sqlite3");
  if (!raw || !direct) {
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
    std::vector<double> product_us, raw_us, direct_us, raw_ratio, direct_ratio;
    int64_t per_listing = 0;
    std::string product_text, raw_text, direct_text;
    // A short listing is repeated more, so that a side's round is long enough
    // to ride out the machine's other work.
    const int repeats = std::max(20, kRowsPerRound / size);
    for (int r = 0; r < Rounds(15); ++r) {
      statements = 0;
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < repeats; ++i) {
        auto listed = manager.Snapshots(kListed);
        if (!listed) return 1;
        product_text = base::DumpJson(Json(std::move(*listed))) + "\n";
      }
      double product_s = SecondsSince(start);
      per_listing = statements / repeats;
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < repeats; ++i) raw_text = raw->List();
      double raw_s = SecondsSince(start);
      start = std::chrono::steady_clock::now();
      for (int i = 0; i < repeats; ++i) direct_text = direct->List();
      double direct_s = SecondsSince(start);
      product_us.push_back(product_s * 1e6 / repeats);
      raw_us.push_back(raw_s * 1e6 / repeats);
      direct_us.push_back(direct_s * 1e6 / repeats);
      raw_ratio.push_back(product_s / raw_s);
      direct_ratio.push_back(product_s / direct_s);
    }
    for (const std::string* side : {&raw_text, &direct_text}) {
      if (*side != product_text) {
        std::fprintf(stderr, "listing: a raw side wrote another listing than the product:\n%s\n%s\n",
                     product_text.substr(0, 600).c_str(), side->substr(0, 600).c_str());
        return 1;
      }
    }
    PrintFigure(fmt::format("listing {} stored: snapshots as JSON ({} SQL statements per listing)", size, per_listing),
                product_us, "µs");
    PrintFigure(fmt::format("listing {} stored: raw SQLite into the same JSON trees", size), raw_us, "µs");
    PrintFigure(fmt::format("listing {} stored: raw SQLite appending the JSON text", size), direct_us, "µs");
    PrintFigure(fmt::format("listing {} stored: ratio to the same trees (target <= 2)", size), raw_ratio, "x");
    PrintFigure(fmt::format("listing {} stored: ratio to the JSON text", size), direct_ratio, "x");
  }
  return 0;
}

}  // namespace
}  // namespace tarvio::bench

int main() { return tarvio::bench::Run(); }
