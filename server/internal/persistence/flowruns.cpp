// Flow runs with their final screenshots, flow extractions, and the apps
// the agent has launched.

#include <map>
#include <set>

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

// Counted in characters, not bytes, and taken from the end of the log: one of 20001 characters
// loses only its first.
constexpr size_t kLogLimit = 20000;
// Used as the offset of the pruning query in FinishFlowRun, so the rows past the 20 newest
// pictures of one flow are the ones that lose theirs.
constexpr int kShotsPerFlow = 20;

// Nullopt is bound as SQL NULL, while an empty string stays an empty string, so readers can tell
// the two apart.
Json OptionalArg(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Changes the record in place: the stored result text becomes JSON and the 0 or 1 of dismissed
// becomes a bool. Text that does not parse is returned as an error.
Status DecodeExtraction(Record& rec) {
  if (auto st = internal::DecodeJsonColumn(rec, "result"); !st) return st;
  if (auto it = rec.find("dismissed"); it != rec.end() && it->is_number_integer()) {
    *it = it->get<int64_t>() != 0;
  }
  return base::Ok();
}

// A failed query and a missing row pass through untouched. Only a found row is decoded, and a
// decoding error then turns the whole lookup into a failure.
Result<std::optional<Record>> DecodedOne(Result<std::optional<Record>> row) {
  if (!row || !*row) return row;
  if (auto st = DecodeExtraction(**row); !st) return base::Fail(st.error());
  return row;
}

}  // namespace

// The row starts as 'running' and stays so until FinishFlowRun sets another status. Absent or null
// params are stored as "{}", so the column holds an object that GetFlowRun can parse.
Result<std::string> Store::CreateFlowRun(std::string_view flow, std::string_view serial, std::string_view trigger,
                                         std::string_view engine, const std::optional<Json>& params) {
  std::string id = NewID("flow");
  std::string params_text = params && !params->is_null() ? base::DumpJson(*params) : "{}";
  auto st = Exec(
      "INSERT INTO flow_runs (id, flow, serial, trigger, status, params, started_at, engine) "
      "VALUES (?, ?, ?, ?, 'running', ?, ?, ?)",
      {id, std::string(flow), std::string(serial), trigger.empty() ? "manual" : std::string(trigger), params_text,
       Now(), engine.empty() ? "interpreter" : std::string(engine)});
  if (!st) return base::Fail(st.error());
  return id;
}

// Works in three steps whose order matters: write the picture, commit the row that names it
// together with the pruning, then delete the pruned files. A committed path thus refers to a file
// that was already written.
Status Store::FinishFlowRun(std::string_view run_id, const FlowRunFinish& finish) {
  // Stays null when no screenshot is given. The update then stores NULL in the column, and the
  // pruning is skipped.
  Json shot = nullptr;
  if (!finish.screenshot.empty()) {
    // The run id names the file; only a plain name keeps it inside "_flows".
    if (!internal::IsPlainFolderName(run_id)) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        fmt::format("invalid flow run id for a screenshot: {}", internal::Quote(run_id)));
    }
    fs::path folder = fs::path(artifacts_dir_) / "_flows";
    if (auto st = base::MakeDirs(folder); !st) return st;
    fs::path file = folder / (std::string(run_id) + ".jpg");
    if (auto st = base::WriteFileAtomic(file, finish.screenshot, {.temp_pattern = {}, .mode = 0600, .sync = false});
        !st) {
      return st;
    }
    // The column holds an absolute path so that a later read does not depend on the working
    // directory. If it cannot be resolved, the path is stored as built.
    std::error_code ec;
    fs::path full = fs::absolute(file, ec);
    shot = (ec ? file : full).string();
  }
  Json steps = finish.steps ? Json(base::DumpJson(*finish.steps)) : Json(nullptr);
  std::string log(base::LastRunes(finish.log, kLogLimit));

  // Files of pruned screenshots go only after the commit: a finish that
  // rolls back must leave every remaining row's file in place.
  std::vector<std::string> prune;
  {
    // Every return before Commit leaves the transaction uncommitted, so the finished status, the
    // new path and all cleared paths take effect together or not at all.
    auto tx = Tx::Begin(*this);
    if (!tx) return base::Fail(tx.error());
    if (auto st = (*tx)->Exec(
            "UPDATE flow_runs SET status = ?, finished_at = ?, duration = ?, message = ?, log = ?, junit = ?, "
            "steps = ?, shot = ? WHERE id = ?",
            {finish.status, Now(), finish.duration, OptionalArg(finish.message), log, OptionalArg(finish.junit),
             steps, shot, std::string(run_id)});
        !st) {
      return st;
    }
    // A finish without a picture cannot push its flow over the limit, so there is nothing to
    // prune.
    if (!shot.is_null()) {
      // An update that matches no row is not an error in SQL, so this lookup is what reports an
      // unknown run id. It also supplies the flow name, which the caller does not pass.
      auto row = (*tx)->QueryOne("SELECT flow FROM flow_runs WHERE id = ?", {std::string(run_id)});
      if (!row) return base::Fail(row.error());
      if (!*row) return base::Fail(ErrRowNotFound);
      // SQLite accepts OFFSET only after a LIMIT, and -1 means no limit. With 21 pictures in the
      // flow, the offset of 20 returns the one with the oldest start. The run being finished is
      // counted too, so it can be pruned itself. Equal start times are ordered by rowid, the later
      // insert counting as newer.
      auto older = (*tx)->QueryMany(
          "SELECT id, shot FROM flow_runs WHERE flow = ? AND shot IS NOT NULL "
          "ORDER BY started_at DESC, rowid DESC LIMIT -1 OFFSET ?",
          {(**row)["flow"], kShotsPerFlow});
      if (!older) return base::Fail(older.error());
      for (const auto& r : *older) {
        if (auto st = (*tx)->Exec("UPDATE flow_runs SET shot = NULL WHERE id = ?", {r["id"]}); !st) return st;
        if (auto p = TextOf(r, "shot")) prune.push_back(*p);
      }
    }
    if (auto st = (*tx)->Commit(); !st) return st;
  }
  // The rows no longer name these files, so a failed removal leaves a stray file but does not fail
  // the finish.
  for (const auto& p : prune) {
    std::error_code ec;
    fs::remove(p, ec);  // a file already gone is fine
  }
  return base::Ok();
}

// An unknown run, a run without a picture and a picture whose file is gone all give an empty
// optional. Other read errors are returned as failures.
Result<std::optional<std::string>> Store::FlowRunShot(std::string_view run_id) {
  auto row = QueryOne("SELECT shot FROM flow_runs WHERE id = ?", {std::string(run_id)});
  if (!row) return base::Fail(row.error());
  std::optional<std::string> path = *row ? TextOf(**row, "shot") : std::nullopt;
  if (!path) return std::optional<std::string>();
  std::error_code ec;
  // When the check itself fails, control goes on to ReadFile, whose error tells the cause.
  if (!fs::exists(*path, ec) && !ec) return std::optional<std::string>();
  auto data = base::ReadFile(*path);
  if (!data) {
    // The file can vanish between the check and the read, for example when another finish prunes
    // it.
    if (data.error().Is(base::ErrorKind::kNotFound)) return std::optional<std::string>();
    return base::Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// The file path stays inside the store: callers get has_shot instead and fetch the bytes through
// FlowRunShot. The flag reflects the column only and does not check the disk.
Result<std::optional<Record>> Store::GetFlowRun(std::string_view run_id) {
  auto row = QueryOne("SELECT * FROM flow_runs WHERE id = ?", {std::string(run_id)});
  if (!row || !*row) return row;
  Record& rec = **row;
  for (const char* key : {"params", "steps"}) {
    if (auto st = internal::DecodeJsonColumn(rec, key); !st) return base::Fail(st.error());
    // NULL or empty text: params reads as an empty object, steps as null.
    if (rec[key].is_null() || (rec[key].is_string() && rec[key].get_ref<const std::string&>().empty())) {
      rec[key] = std::string_view(key) == "params" ? Json::object() : Json(nullptr);
    }
  }
  rec["has_shot"] = !internal::IsNull(rec, "shot");
  rec.erase("shot");
  return row;
}

// Leaves out params, steps and log, so a row with broken JSON can still be listed. A limit of zero
// or less means 100.
Result<std::vector<Record>> Store::ListFlowRuns(std::string_view flow, int limit) {
  if (limit <= 0) limit = 100;
  std::string sql =
      "SELECT id, flow, serial, trigger, status, started_at, finished_at, duration, message, engine FROM flow_runs ";
  std::vector<Json> args;
  if (!flow.empty()) {
    // The arguments are bound by position, so the flow must be pushed before the limit.
    sql += "WHERE flow = ? ";
    args.push_back(std::string(flow));
  }
  sql += "ORDER BY started_at DESC, rowid DESC LIMIT ?";
  args.push_back(limit);
  return QueryMany(sql, args);
}

Result<std::string> Store::CreateExtraction(std::string_view run_id, const std::optional<std::string>& conversation_id,
                                            const std::optional<std::string>& title) {
  std::string id = NewID("fx");
  auto st = Exec(
      "INSERT INTO flow_extractions (id, run_id, conversation_id, title, status, started_at) "
      "VALUES (?, ?, ?, ?, 'running', ?)",
      {id, std::string(run_id), OptionalArg(conversation_id), OptionalArg(title), Now()});
  if (!st) return base::Fail(st.error());
  return id;
}

// Overwrites result and error together; passing nullopt for either one clears what was stored. The
// current status is not checked, so an extraction can be finished again.
Status Store::FinishExtraction(std::string_view id, std::string_view status, const std::optional<Json>& result,
                               const std::optional<std::string>& error) {
  Json text = result ? Json(base::DumpJson(*result)) : Json(nullptr);
  return Exec("UPDATE flow_extractions SET status = ?, finished_at = ?, result = ?, error = ? WHERE id = ?",
              {std::string(status), Now(), text, OptionalArg(error), std::string(id)});
}

// Nullopt is stored as the JSON text "null" here, not as SQL NULL as in FinishExtraction. After
// decoding both read as null.
Status Store::SetExtractionResult(std::string_view id, const std::optional<Json>& result) {
  return Exec("UPDATE flow_extractions SET result = ? WHERE id = ?",
              {base::DumpJson(result.value_or(nullptr)), std::string(id)});
}

Result<std::optional<Record>> Store::GetExtraction(std::string_view id) {
  return DecodedOne(QueryOne("SELECT * FROM flow_extractions WHERE id = ?", {std::string(id)}));
}

Result<std::optional<Record>> Store::RunningExtraction(std::string_view run_id) {
  return DecodedOne(QueryOne(
      "SELECT * FROM flow_extractions WHERE run_id = ? AND status = 'running' "
      "ORDER BY started_at DESC, rowid DESC LIMIT 1",
      {std::string(run_id)}));
}

// One row whose result does not parse fails the whole list. A limit of zero or less means 20.
Result<std::vector<Record>> Store::ListExtractions(int limit, bool include_dismissed) {
  if (limit <= 0) limit = 20;
  auto rows = QueryMany(fmt::format("SELECT * FROM flow_extractions {}ORDER BY started_at DESC, rowid DESC LIMIT ?",
                                    include_dismissed ? "" : "WHERE dismissed = 0 "),
                        {limit});
  if (!rows) return rows;
  for (auto& r : *rows) {
    if (auto st = DecodeExtraction(r); !st) return base::Fail(st.error());
  }
  return rows;
}

Status Store::DismissExtraction(std::string_view id) {
  return Exec("UPDATE flow_extractions SET dismissed = 1 WHERE id = ?", {std::string(id)});
}

// The query only narrows the events by their text; the parsed payload then decides. Gives one
// entry per launched value, with the number of distinct runs and the latest event time.
Result<Json> Store::LaunchedApps() {
  // LIKE as SQLite does it: ASCII case folded, "_" matching any character.
  auto rows = QueryMany(
      "SELECT run_id, ts, payload FROM events WHERE type = 'tool_call' AND payload LIKE '%phone_launch%' "
      "ORDER BY rowid");
  if (!rows) return base::Fail(rows.error());
  struct Seen {
    std::set<std::string> runs;
    double last = 0;
    // Lets the first event set the time even when its timestamp is not above the initial 0.
    bool any = false;
  };
  std::map<std::string, Seen> apps;
  for (const auto& row : *rows) {
    // A payload that is missing or does not parse skips that event instead of failing the whole
    // call.
    auto payload = base::ParseJson(TextOf(row, "payload").value_or(""));
    if (!payload || !payload->is_object()) continue;
    auto status = payload->find("status");
    if (status == payload->end() || *status != "ok") continue;
    auto result = payload->find("result");
    if (result == payload->end() || !result->is_object()) continue;
    auto launched = result->find("launched");
    if (launched == result->end() || launched->is_null()) continue;
    // A launched value that is not a string is keyed by its JSON text.
    std::string package = launched->is_string() ? launched->get<std::string>() : base::DumpJson(*launched);
    Seen& seen = apps[package];
    // The set counts a run once however often it launched the app. An event without a run still
    // updates the time, so an app can have 0 runs.
    if (auto run = TextOf(row, "run_id")) seen.runs.insert(*run);
    double ts = row["ts"].is_number() ? row["ts"].get<double>() : 0;
    if (!seen.any || ts > seen.last) seen.last = ts;
    seen.any = true;
  }
  Json out = Json::object();
  for (const auto& [package, seen] : apps) {
    out[package] = {{"runs", static_cast<int64_t>(seen.runs.size())}, {"last", seen.last}};
  }
  return out;
}

}  // namespace tarvio::persistence
