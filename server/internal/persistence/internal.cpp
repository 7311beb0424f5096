/*
 * Turns SQLite's C results into the store's records and errors, and holds a few text checks.
 * ReadMaps steps a statement that is already prepared and bound, and makes one JSON object per
 * row; TextOf, IntOf and IsNull then read such a record without trusting the column's stored type.
 * DbError reads the connection's latest error, so it has to run before the next call on that
 * connection.
 */
#include "server/internal/persistence/internal.h"

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <sqlite3.h>

#include "server/internal/base/text.h"

namespace tarvio::persistence::internal {
using base::Json;

base::Error DbError(sqlite3* db) {
  // The low byte of an extended code is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  int code = sqlite3_extended_errcode(db);
  base::ErrorKind kind = base::ErrorKind::kOther;
  if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED) kind = base::ErrorKind::kUnavailable;
  return base::Error(kind, sqlite3_errmsg(db));
}

base::Error ClosedError() { return base::Error(base::ErrorKind::kOther, "sql: database is closed"); }

base::Result<std::vector<Record>> ReadMaps(sqlite3* db, sqlite3_stmt* stmt) {
  int n = 0;
  std::vector<std::string> names;
  std::vector<Record> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::Fail(DbError(db));
    if (rows.empty()) {
      // Named after the first step: a kept statement is prepared anew there
      // when the schema changed, and its columns may have changed with it.
      n = sqlite3_column_count(stmt);
      names.reserve(n);
      for (int i = 0; i < n; ++i) names.emplace_back(sqlite3_column_name(stmt, i));
    }
    Record row = Json::object();
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          row[names[i]] = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
          break;
        case SQLITE_FLOAT:
          row[names[i]] = sqlite3_column_double(stmt, i);
          break;
        case SQLITE_TEXT: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          // The text is fetched before its size, because fetching may convert the value and the
          // size must be that of the converted form. The explicit length keeps embedded NUL bytes.
          row[names[i]] = std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
          size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
          row[names[i]] = Json::binary(std::vector<uint8_t>(data, data + size));
          break;
        }
        default:
          row[names[i]] = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Knows nothing of quotes, so a script must keep "--" and ";" out of its string literals.
std::vector<std::string> SplitSQL(std::string_view script) {
  std::string joined;
  std::istringstream lines{std::string(script)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto dash = line.find("--"); dash != std::string::npos) line.erase(dash);
    joined += line;
    joined += '\n';
  }
  std::vector<std::string> out;
  size_t start = 0;
  // For "a; b" the pieces are "a" and "b"; the last one ends at the size, which puts start past it
  // and stops the loop. Blank pieces are dropped.
  while (start <= joined.size()) {
    size_t end = joined.find(';', start);
    if (end == std::string::npos) end = joined.size();
    std::string piece = joined.substr(start, end - start);
    size_t a = piece.find_first_not_of(" \t\r\n");
    size_t b = piece.find_last_not_of(" \t\r\n");
    if (a != std::string::npos) out.push_back(piece.substr(a, b - a + 1));
    start = end + 1;
  }
  return out;
}

std::optional<std::string> TextOf(const Record& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_binary()) return std::string(it->get_binary().begin(), it->get_binary().end());
  // Numbers and booleans come back as their JSON text, 5 as "5".
  return base::DumpJson(*it);
}

int64_t IntOf(const Record& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Text such as "12" is not parsed and gives 0.
  if (it->is_number_float()) return static_cast<int64_t>(std::trunc(it->get<double>()));
  return 0;
}

bool IsNull(const Record& rec, const char* key) {
  auto it = rec.find(key);
  return it == rec.end() || it->is_null();
}

base::Status DecodeJsonColumn(Record& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return base::Ok();
  // The column is replaced only after a successful parse; on failure the record keeps its text.
  auto parsed = base::ParseJson(it->get_ref<const std::string&>());
  if (!parsed) return base::FailWrap(parsed.error(), fmt::format("decode {}: {}", key, parsed.error().message()));
  *it = std::move(*parsed);
  return base::Ok();
}

bool IsPlainFolderName(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id == "_flows") return false;
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos && id.find(':') == std::string_view::npos;
}

}  // namespace tarvio::persistence::internal
