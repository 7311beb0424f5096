// Agent runs, artifacts and the clean-up of work a former process left open.

#include <fmt/format.h>

#include "server/internal/base/files.h"
#include "server/internal/base/utf8.h"
#include "server/internal/persistence/internal.h"
#include "server/internal/persistence/store.h"

namespace tarvio::persistence {
namespace fs = std::filesystem;
using base::Json;
using base::Result;
using base::Status;
using internal::TextOf;

namespace {

// Counted in characters, not bytes: 500 times "好" is 1500 bytes of UTF-8 and is stored whole.
constexpr size_t kPromptLimit = 500;

// Compares exactly, so "image/PNG" or a type with parameters gives "bin". Only the file name
// depends on this; ArtifactBytes takes the type from the row.
std::string_view ExtensionFor(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "application/json") return "json";
  if (mime == "text/plain") return "txt";
  if (mime == "text/xml") return "xml";
  return "bin";
}

}  // namespace

// The conversation must exist, or the foreign key refuses the row. The run stays 'running' until
// FinishRun or InterruptOpenRuns changes it.
Result<std::string> Store::StartRun(std::string_view conversation_id, std::string_view prompt, int64_t seq_start) {
  std::string id = NewID("run");
  auto st = Exec(
      "INSERT INTO agent_runs (id, conversation_id, status, prompt, seq_start, started_at) "
      "VALUES (?, ?, 'running', ?, ?, ?)",
      {id, std::string(conversation_id), std::string(base::TruncateRunes(prompt, kPromptLimit)), seq_start, Now()});
  if (!st) return base::Fail(st.error());
  return id;
}

// An unknown run id matches no row and still returns Ok; the status text is stored as given.
Status Store::FinishRun(std::string_view run_id, std::string_view status, int64_t seq_end) {
  return Exec("UPDATE agent_runs SET status = ?, seq_end = ?, finished_at = ? WHERE id = ?",
              {std::string(status), seq_end, Now(), std::string(run_id)});
}

Status Store::AddRunUsage(std::string_view run_id, int64_t input_tokens, int64_t output_tokens, int64_t tool_calls,
                          double cost) {
  // The sums are made inside SQL, so no caller has to read the old totals first. The arguments
  // follow the placeholders, with cost before tool_calls, unlike the parameter list.
  return Exec(
      "UPDATE agent_runs SET input_tokens = input_tokens + ?, output_tokens = output_tokens + ?, "
      "cost = cost + ?, tool_calls = tool_calls + ? WHERE id = ?",
      {input_tokens, output_tokens, cost, tool_calls, std::string(run_id)});
}

Result<std::optional<Record>> Store::Run(std::string_view run_id) {
  return QueryOne("SELECT * FROM agent_runs WHERE id = ?", {std::string(run_id)});
}

Result<std::vector<Record>> Store::ListRuns(std::string_view conversation_id, int limit) {
  if (limit < 1) limit = 200;
  // Records are keyed by column name, so the conversation's columns are picked one by one: a c.*
  // would overwrite the run's own id and status.
  std::string sql =
      "SELECT r.*, c.title AS conversation_title, c.serial AS serial, c.display AS display "
      "FROM agent_runs r JOIN conversations c ON c.id = r.conversation_id ";
  std::vector<Json> args;
  if (!conversation_id.empty()) {
    sql += "WHERE r.conversation_id = ? ";
    args.push_back(std::string(conversation_id));
  }
  // The rowid settles equal start times, with the later insert first.
  sql += "ORDER BY r.started_at DESC, r.rowid DESC LIMIT ?";
  args.push_back(limit);
  return QueryMany(sql, args);
}

Result<std::vector<Record>> Store::InterruptOpenRuns() {
  // An early return below destroys the transaction uncommitted, which rolls every step back.
  auto tx = Tx::Begin(*this);
  if (!tx) return base::Fail(tx.error());
  double now = Now();
  // Read before the updates, since the first of them removes the 'running' status that this query
  // looks for.
  auto runs = (*tx)->QueryMany("SELECT id, conversation_id FROM agent_runs WHERE status = 'running' ORDER BY rowid");
  if (!runs) return base::Fail(runs.error());
  const std::vector<std::pair<const char*, std::vector<Json>>> steps = {
      {"UPDATE agent_runs SET status = 'interrupted', finished_at = ? WHERE status = 'running'", {now}},
      {"UPDATE conversations SET status = 'idle' WHERE status <> 'idle'", {}},
      {"UPDATE flow_runs SET status = 'error', finished_at = ?, message = ? WHERE status = 'running'",
       {now, "控制台重启，运行被中断"}},
      {"UPDATE flow_extractions SET status = 'interrupted', finished_at = ?, error = ? WHERE status = 'running'",
       {now, "控制台重启，提炼被中断"}},
  };
  // One value of now serves all steps. The conversations' updated_at is left alone, so the
  // clean-up does not count as activity.
  for (const auto& [sql, args] : steps) {
    if (auto st = (*tx)->Exec(sql, args); !st) return base::Fail(st.error());
  }
  if (auto st = (*tx)->Commit(); !st) return base::Fail(st.error());
  return std::move(*runs);
}

Result<std::string> Store::SaveArtifact(std::string_view conversation_id, std::string_view kind,
                                        std::string_view mime, const std::optional<Json>& meta,
                                        std::string_view data) {
  // The folder is named by the conversation id; only a plain name keeps the
  // file inside that conversation's own folder.
  if (!internal::IsPlainFolderName(conversation_id)) {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      fmt::format("invalid conversation id for artifacts: {}", internal::Quote(conversation_id)));
  }
  std::string id = NewID("art");
  fs::path folder = fs::path(artifacts_dir_) / std::string(conversation_id);
  // The file is written before its row, so a failed write leaves no row pointing at nothing.
  if (auto st = base::MakeDirs(folder); !st) return base::Fail(st.error());
  fs::path file = folder / fmt::format("{}.{}", id, ExtensionFor(mime));
  if (auto st = base::WriteFileAtomic(file, data, {.temp_pattern = {}, .mode = 0600, .sync = false}); !st) {
    return base::Fail(st.error());
  }
  // The meta column is NOT NULL, so absent and null metadata are both stored as an empty object.
  std::string meta_text = meta && !meta->is_null() ? base::DumpJson(*meta) : "{}";
  std::error_code ec;
  // Stored as an absolute path, so that a later start from another working directory still finds
  // the file; if it can't be resolved, the path is kept as built.
  fs::path full = fs::absolute(file, ec);
  if (ec) full = file;
  auto st = Exec(
      "INSERT INTO artifacts (id, conversation_id, kind, mime, path, meta, bytes, created_at) "
      "VALUES (?,?,?,?,?,?,?,?)",
      {id, std::string(conversation_id), std::string(kind), std::string(mime), full.string(), meta_text,
       static_cast<int64_t>(data.size()), Now()});
  if (!st) {
    // Takes back the file that now has no row. The error code overload doesn't throw, and its
    // result is ignored so that the insert's error is the one returned.
    fs::remove(file, ec);
    return base::FailWrap(st.error(), "record artifact: " + st.error().message());
  }
  return id;
}

Result<std::optional<Record>> Store::GetArtifact(std::string_view id) {
  return QueryOne("SELECT * FROM artifacts WHERE id = ?", {std::string(id)});
}

// An unknown id gives an empty result, a row whose file is gone gives its type with found still
// false, and an error is kept for real failures.
Result<ArtifactData> Store::ArtifactBytes(std::string_view id) {
  auto row = GetArtifact(id);
  if (!row) return base::Fail(row.error());
  if (!*row) return ArtifactData{};
  ArtifactData out;
  out.mime = TextOf(**row, "mime").value_or("");
  std::string path = TextOf(**row, "path").value_or("");
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // exists returns false for a failed check too; only the error code tells that from a file that
    // is simply missing.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("stat {}: {}", path, ec.message()));
    }
    return out;
  }
  auto data = base::ReadFile(path);
  if (!data) {
    // The file can vanish between the check and the read, which counts as missing as well.
    if (data.error().Is(base::ErrorKind::kNotFound)) return out;
    return base::Fail(data.error());
  }
  out.data = std::move(*data);
  out.found = true;
  return out;
}

}  // namespace tarvio::persistence
