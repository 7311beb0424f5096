/*
 * Keeps prepared statements in a list ordered by last use, with a map from SQL text to list
 * position.
 */
#include "server/internal/persistence/statements.h"

#include <sqlite3.h>

#include "server/internal/persistence/internal.h"

namespace tarvio::persistence::internal {

base::Result<sqlite3_stmt*> StatementCache::Get(std::string_view sql) {
  if (!db_) return base::Fail(ClosedError());
  if (auto it = by_sql_.find(sql); it != by_sql_.end()) {
    // Splicing moves the node itself, so the iterator held in the map stays valid.
    order_.splice(order_.begin(), order_, it->second);
    sqlite3_stmt* stmt = it->second->stmt;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(DbError(db_));
  }
  if (!stmt) return base::Fail(base::ErrorKind::kInvalidInput, "sql: empty statement");
  if (order_.size() >= kCapacity) {
    // The map goes first: its key is a view into this entry's string.
    by_sql_.erase(order_.back().sql);
    sqlite3_finalize(order_.back().stmt);
    order_.pop_back();
  }
  order_.push_front(Entry{std::string(sql), stmt});
  // The key must view the stored copy, since the caller's text may not outlive the call.
  by_sql_.emplace(order_.front().sql, order_.begin());
  return stmt;
}

void StatementCache::Clear() {
  by_sql_.clear();
  for (auto& entry : order_) sqlite3_finalize(entry.stmt);
  order_.clear();
}

}  // namespace tarvio::persistence::internal
