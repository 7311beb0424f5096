// Verification state of flows: who made them and how their runs went.

#include <fmt/format.h>

#include "server/internal/persistence/internal.h"
#include "server/internal/persistence/store.h"

namespace tarvio::persistence {
using base::Json;
using base::Result;
using base::Status;
using internal::IntOf;
using internal::TextOf;

namespace {

// The columns SetFlowState accepts. The name is missing because it is the key of the row, and
// last_run because FlowState works it out on each read.
const char* const kFlowStateFields[] = {"status",   "created_by", "source_run_id", "source_steps",
                                        "reason",   "created_at", "verified_at",   "runs",
                                        "passes",   "fails",      "fail_streak",   "steps_done"};

// What FlowState reports for a flow that has no row yet; nothing is written. Its fields must keep
// matching the columns of the table, or a flow would change shape once its row is made.
Record DefaultFlowState(std::string_view name) {
  return Record{{"name", std::string(name)},
                {"status", "unverified"},
                {"created_by", "person"},
                {"source_run_id", nullptr},
                {"source_steps", nullptr},
                {"reason", nullptr},
                {"created_at", nullptr},
                {"verified_at", nullptr},
                {"runs", 0},
                {"passes", 0},
                {"fails", 0},
                {"fail_streak", 0},
                {"steps_done", 0}};
}

// The values CountFlowRun stores after a run: the new status and the new fail streak.
struct Counted {
  std::string status;
  int64_t streak;
};

// The state machine of a counted run. `streak` is the fail streak before it.
Counted Count(const std::string& status, const std::string& created_by, int64_t streak, bool passed,
              bool verified) {
  // A pass clears the streak whatever the status. Only a verified pass promotes, and only from
  // unverified or draft, so a disabled flow stays disabled.
  if (passed) {
    bool promote = verified && (status == "unverified" || status == "draft");
    return {promote ? "verified" : status, 0};
  }
  ++streak;
  // A single failure never changes the status, only the streak.
  if (streak < 2) return {status, streak};
  // A draft is disabled at its second failure in a row, and the streak is kept: draft with 1
  // becomes disabled with 2.
  if (status == "draft") return {"disabled", streak};
  // A verified flow is demoted, not disabled, and its streak starts again at 0. One made by an
  // agent therefore becomes a draft that needs two more failures in a row before it is disabled.
  if (status == "verified") {
    return {created_by == "agent" || created_by == "extracted" ? "draft" : "unverified", 0};
  }
  return {status, streak};
}

}  // namespace

// Joins the stored or default state with the newest run that is no longer running. "Newest" goes
// by start time, so a run that started earlier but finished later does not replace it.
Result<Record> Store::FlowState(std::string_view name) {
  auto row = QueryOne("SELECT * FROM flow_state WHERE name = ?", {std::string(name)});
  if (!row) return base::Fail(row.error());
  Record rec = *row ? std::move(**row) : DefaultFlowState(name);
  if (auto st = internal::DecodeJsonColumn(rec, "source_steps"); !st) return base::Fail(st.error());
  auto last = QueryOne(
      "SELECT id, status, started_at AS at, duration, message, trigger FROM flow_runs "
      "WHERE flow = ? AND status <> 'running' ORDER BY started_at DESC, rowid DESC LIMIT 1",
      {std::string(name)});
  if (!last) return base::Fail(last.error());
  rec["last_run"] = *last ? std::move(**last) : Json(nullptr);
  return rec;
}

// Creates the row if needed and then updates the given fields. Null or an empty object only makes
// sure that the row exists.
Status Store::SetFlowState(std::string_view name, const Json& fields) {
  if (!fields.is_null() && !fields.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "set flow state: fields must be an object");
  }
  // All keys are checked before the transaction begins, so one unknown key means that no row is
  // created and no field is written.
  std::string sets;
  std::vector<Json> args;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      auto known = std::find(std::begin(kFlowStateFields), std::end(kFlowStateFields), key);
      if (known == std::end(kFlowStateFields)) {
        return base::Fail(base::ErrorKind::kInvalidInput,
                          fmt::format("cannot update flow state field {}", internal::Quote(key)));
      }
      // The column name is the fixed list's own text, never the caller's.
      sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", *known);
      // Only source_steps is stored as JSON text. A null is passed on as it is, so the column
      // becomes NULL and not the text "null".
      bool encode = key == "source_steps" && !value.is_null();
      args.push_back(encode ? Json(base::DumpJson(value)) : value);
    }
  }
  auto tx = Tx::Begin(*this);
  if (!tx) return base::Fail(tx.error());
  // An existing row is left alone, which keeps its first created_at.
  if (auto st = (*tx)->Exec("INSERT OR IGNORE INTO flow_state (name, created_at) VALUES (?, ?)",
                            {std::string(name), Now()});
      !st) {
    return st;
  }
  if (!sets.empty()) {
    // The name fills the WHERE placeholder, so it must come after the values of all fields.
    args.push_back(std::string(name));
    if (auto st = (*tx)->Exec(fmt::format("UPDATE flow_state SET {} WHERE name = ?", sets), args); !st) return st;
  }
  return (*tx)->Commit();
}

Status Store::DeleteFlowState(std::string_view name) {
  return Exec("DELETE FROM flow_state WHERE name = ?", {std::string(name)});
}

// Returns the status the flow has after the run. A run_status other than "passed" and the two
// excluded below counts as a failure.
Result<std::string> Store::CountFlowRun(std::string_view name, std::string_view run_status, int64_t steps_passed,
                                        bool verified) {
  // Commits the row on its own first, so the flow has one even when the run is not counted.
  if (auto st = SetFlowState(name, nullptr); !st) return base::Fail(st.error());
  // These runs change no counter, no streak and no step total; the current status is returned
  // unchanged.
  if (run_status == "precondition_failed" || run_status == "error") {
    auto state = FlowState(name);
    if (!state) return base::Fail(state.error());
    return TextOf(*state, "status").value_or("");
  }
  auto tx = Tx::Begin(*this);
  if (!tx) return base::Fail(tx.error());
  // The streak is read in the same transaction that writes it back, so the new value is based on
  // the row being updated.
  auto row = (*tx)->QueryOne("SELECT status, created_by, fail_streak FROM flow_state WHERE name = ?",
                             {std::string(name)});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrRowNotFound);  // deleted between the two steps
  bool passed = run_status == "passed";
  Counted next = Count(TextOf(**row, "status").value_or(""), TextOf(**row, "created_by").value_or(""),
                       IntOf(**row, "fail_streak"), passed, verified);
  // Without a verified pass the column is assigned to itself and keeps its old time. The extra
  // argument is pushed under the same condition, so placeholders and arguments stay in step.
  std::string verified_at = passed && verified ? "?" : "verified_at";
  std::vector<Json> args = {next.status, passed ? 1 : 0, passed ? 0 : 1, next.streak, steps_passed};
  if (passed && verified) args.push_back(Now());
  args.push_back(std::string(name));
  auto st = (*tx)->Exec(fmt::format("UPDATE flow_state SET status = ?, runs = runs + 1, passes = passes + ?, "
                                    "fails = fails + ?, fail_streak = ?, steps_done = steps_done + ?, "
                                    "verified_at = {} WHERE name = ?",
                                    verified_at),
                        args);
  if (!st) return base::Fail(st.error());
  if (auto committed = (*tx)->Commit(); !committed) return base::Fail(committed.error());
  return next.status;
}

}  // namespace tarvio::persistence
