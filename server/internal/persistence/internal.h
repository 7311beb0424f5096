#pragma once
// Helpers shared by the store's source files; not for other packages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/base/text.h"
#include "server/internal/persistence/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvio::persistence::internal {

// The database layer's error for the connection's last failure.
base::Error DbError(sqlite3* db);
base::Error ClosedError();

// Reads every row of a prepared, bound statement as records.
base::Result<std::vector<Record>> ReadMaps(sqlite3* db, sqlite3_stmt* stmt);

// The statements of a script: "--" comments dropped, split at ";".
std::vector<std::string> SplitSQL(std::string_view script);

// Go's %q for the texts the store puts in its messages.
inline std::string Quote(std::string_view text) { return base::Quote(text); }

// Record accessors tolerant of SQLite's dynamic types.
std::optional<std::string> TextOf(const Record& rec, const char* key);
int64_t IntOf(const Record& rec, const char* key);  // integer, real cut, else 0
bool IsNull(const Record& rec, const char* key);

// Decodes a JSON column in place when it holds non-empty text.
base::Status DecodeJsonColumn(Record& rec, const char* key);

// True for a conversation id that names exactly one folder of its own inside
// the artifacts folder: not empty, ".", "..", "_flows", and no separator.
bool IsPlainFolderName(std::string_view id);

}  // namespace tarvio::persistence::internal
