#pragma once
// Prepared statements kept for the connection's life, by SQL text. The store
// runs the same few statements over and over (every event appended, every
// event read), and preparing one costs about as much as running it.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvio::persistence::internal {

class StatementCache {
 public:
  // Enough for every fixed statement of the store; texts built from field
  // lists come in a few variants and may push out the least recently used.
  static constexpr size_t kCapacity = 64;

  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for sql, reset and with no bindings. It stays owned by the
  // cache: the caller runs it to its end (or resets it) before the next Get.
  base::Result<sqlite3_stmt*> Get(std::string_view sql);
  // Finalises every statement; the connection can close afterwards.
  void Clear();
  size_t size() const { return order_.size(); }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_sql_;
};

}  // namespace tarvio::persistence::internal
