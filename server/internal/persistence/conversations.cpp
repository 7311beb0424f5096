// Conversations and their numbered events.

#include <fmt/format.h>

#include "server/internal/persistence/internal.h"
#include "server/internal/persistence/store.h"

namespace tarvio::persistence {
namespace fs = std::filesystem;
using base::Json;
using base::OrderedJson;
using base::Result;
using base::Status;
using internal::IntOf;
using internal::TextOf;

namespace {

// Shared by the single read and the list, so both hand ScanConversation the same columns. Values
// are looked up by name, so the order is free, but a name left out may go unnoticed: created_at,
// for one, would read as 0.
constexpr const char* kConversationColumns =
    "id, title, serial, display, owns_display, provider, model, thinking, policy_json, status, last_seq, "
    "created_at, updated_at, kind, task_id";

// The columns UpdateConversation may write. last_seq is not among them because AppendEvent keeps
// the numbering, and updated_at is reached through the touch argument instead.
const char* const kConversationFields[] = {"title", "status", "provider", "model", "thinking"};

// A missing key, a null or a non-number reads as 0 instead of failing. Whole numbers are accepted
// too and widened, so 5 becomes 5.0.
double RealOf(const Record& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// Absent text becomes "" except in thinking and task_id, which stay optional so that "not set" can
// be told from empty. The policy is the one column that can make the scan fail.
Result<Conversation> ScanConversation(const Record& row) {
  Conversation c;
  c.id = TextOf(row, "id").value_or("");
  c.title = TextOf(row, "title").value_or("");
  c.serial = TextOf(row, "serial").value_or("");
  c.display = TextOf(row, "display").value_or("");
  c.owns_display = IntOf(row, "owns_display") != 0;
  c.provider = TextOf(row, "provider").value_or("");
  c.model = TextOf(row, "model").value_or("");
  c.thinking = TextOf(row, "thinking");
  // An absent value, empty text and the JSON word null all leave the policy unset. Text that does
  // not parse, or parses to something like [1], fails the whole conversation, so the caller does
  // not mistake a damaged policy for none.
  if (auto policy = TextOf(row, "policy_json"); policy && !policy->empty()) {
    auto parsed = base::ParseJson(*policy);
    if (!parsed) return base::Fail(parsed.error());
    if (!parsed->is_null() && !parsed->is_object()) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("conversation {}: policy is not a JSON object", c.id));
    }
    if (parsed->is_object()) c.policy = std::move(*parsed);
  }
  c.status = TextOf(row, "status").value_or("");
  c.last_seq = IntOf(row, "last_seq");
  c.created_at = RealOf(row, "created_at");
  c.updated_at = RealOf(row, "updated_at");
  c.kind = TextOf(row, "kind").value_or("");
  c.task_id = TextOf(row, "task_id");
  return c;
}

// An unset value is written as null, so its key is still present in the output.
OrderedJson OptionalText(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// The same mapping for statement parameters, where null stores SQL NULL.
Json OptionalArg(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// OrderedJson keeps insertion order, so the order of these assignments is the order of keys in the
// output.
OrderedJson ToJson(const Conversation& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["serial"] = c.serial;
  j["display"] = c.display;
  j["owns_display"] = c.owns_display;
  j["provider"] = c.provider;
  j["model"] = c.model;
  j["thinking"] = OptionalText(c.thinking);
  j["policy"] = c.policy ? OrderedJson(*c.policy) : OrderedJson(nullptr);
  j["status"] = c.status;
  j["last_seq"] = c.last_seq;
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
  j["kind"] = c.kind;
  j["task_id"] = OptionalText(c.task_id);
  return j;
}

// Numbers are counted per conversation, so seq identifies an event only together with
// conversation_id.
OrderedJson ToJson(const Event& e) {
  OrderedJson j = OrderedJson::object();
  j["seq"] = e.seq;
  j["ts"] = e.ts;
  j["conversation_id"] = e.conversation_id;
  j["run_id"] = OptionalText(e.run_id);
  j["actor"] = e.actor;
  j["type"] = e.type;
  j["payload"] = OrderedJson(e.payload);
  return j;
}

// The insert leaves out status and last_seq, so the table's defaults fill them. The row is then
// read back, which gives the caller those values too. One clock reading serves both times, so a
// new conversation has created_at equal to updated_at. An id already in use fails at the insert.
Result<Conversation> Store::CreateConversation(const NewConversation& c) {
  double now = Now();
  std::string id = c.id.empty() ? NewID("conv") : c.id;
  Json policy = nullptr;
  if (c.policy) policy = base::DumpJson(*c.policy);
  auto st = Exec(
      "INSERT INTO conversations (id, title, serial, display, owns_display, provider, model, thinking, "
      "policy_json, kind, task_id, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {id, c.title.empty() ? std::string("新对话") : c.title, c.serial, c.display, c.owns_display ? 1 : 0,
       c.provider, c.model, OptionalArg(c.thinking), policy, c.kind.empty() ? std::string("chat") : c.kind,
       OptionalArg(c.task_id), now, now});
  if (!st) return base::FailWrap(st.error(), "create conversation: " + st.error().message());
  return GetConversation(id);
}

// The result has two layers: the outer one carries a database error, the inner one is empty when
// no row matched. The latter becomes ErrRowNotFound, so callers can tell absence from failure.
Result<Conversation> Store::GetConversation(std::string_view id) {
  auto row = QueryOne(fmt::format("SELECT {} FROM conversations WHERE id = ?", kConversationColumns),
                      {std::string(id)});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrRowNotFound);
  return ScanConversation(**row);
}

// Conversations with the same updated_at are ordered by rowid, latest insert first, which keeps
// the order stable. One row that cannot be decoded fails the whole list.
Result<std::vector<Conversation>> Store::ListConversations(int limit, bool exclude_tasks) {
  if (limit <= 0) limit = 200;
  // The trailing space separates the clause from ORDER BY, which follows it directly in the format
  // text.
  std::string where = exclude_tasks ? "WHERE kind NOT IN ('task', 'trial') " : "";
  auto rows = QueryMany(fmt::format("SELECT {} FROM conversations {}ORDER BY updated_at DESC, rowid DESC LIMIT ?",
                                    kConversationColumns, where),
                        {limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<Conversation> out;
  for (const auto& row : *rows) {
    auto c = ScanConversation(row);
    if (!c) return base::Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// All keys are checked before the statement runs, so one unknown key means that nothing is
// written. An id without a row changes nothing and still succeeds.
Status Store::UpdateConversation(std::string_view id, const Json& fields, bool touch) {
  // With no fields there is nothing to set, and touch is ignored as well. Going on would build a
  // broken statement: an empty SET list, or with touch one that starts with a comma.
  if (fields.is_null() || fields.empty()) return base::Ok();
  if (!fields.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "update conversation: fields must be an object");
  }
  std::string sets;
  std::vector<Json> args;
  // Placeholders and arguments grow in step. {"title": "new"} with touch gives "title = ?,
  // updated_at = ?" and the arguments "new", the time and, last, the id for the WHERE clause.
  for (const auto& [key, value] : fields.items()) {
    auto known = std::find(std::begin(kConversationFields), std::end(kConversationFields), key);
    if (known == std::end(kConversationFields)) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        fmt::format("cannot update conversation field {}", internal::Quote(key)));
    }
    // The column name is the fixed list's own text, never the caller's.
    sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", *known);
    args.push_back(value);
  }
  if (touch) {
    sets += ", updated_at = ?";
    args.push_back(Now());
  }
  args.push_back(std::string(id));
  return Exec(fmt::format("UPDATE conversations SET {} WHERE id = ?", sets), args);
}

// File paths are read first because the artifact rows disappear along with the conversation row.
// The result counts the listed files removed here, not those already gone nor what the folder
// removal finds. A file error comes after the row was deleted, so it does not mean that the
// conversation still exists.
Result<int> Store::DeleteConversation(std::string_view id) {
  std::vector<std::string> paths;
  bool deleted = false;
  {
    auto rows = QueryMany("SELECT path FROM artifacts WHERE conversation_id = ? ORDER BY rowid", {std::string(id)});
    if (!rows) return base::Fail(rows.error());
    for (const auto& r : *rows) {
      if (auto p = TextOf(r, "path")) paths.push_back(*p);
    }
    // The lock spans the delete and the change count, since the count belongs to the latest
    // statement and another thread's write in between would replace it.
    std::lock_guard lock(mu_);
    if (auto st = ExecLocked("DELETE FROM conversations WHERE id = ?", {std::string(id)}); !st) {
      return base::Fail(st.error());
    }
    deleted = ChangesLocked() > 0;
  }
  int removed = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    // A file that is already gone makes remove return false without an error, so it is neither
    // counted nor reported.
    if (fs::remove(p, ec)) {
      ++removed;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("remove {}: {}", p, ec.message()));
    }
  }
  // Only an id that is one plain name may lead to a folder removal: "..",
  // "_flows" or a path would reach outside this conversation's folder.
  if (deleted && internal::IsPlainFolderName(id)) {
    // Requiring a deleted row means that an id without one, such as in a second delete, leaves any
    // folder of that name alone. Whatever the artifact rows did not list goes with the folder.
    std::error_code ec;
    fs::remove_all(fs::path(artifacts_dir_) / std::string(id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("remove artifacts of {}: {}", id, ec.message()));
    }
  }
  return removed;
}

// Reading last_seq, raising it and inserting the event share one transaction, so the counter and
// the events move together and no number is given twice. With last_seq at 4 the event gets 5 and
// last_seq becomes 5. Every failure returns before Commit.
Result<Event> Store::AppendEvent(std::string_view conversation_id, std::string_view type, const Json& payload,
                                 std::string_view actor, const std::optional<std::string>& run_id) {
  // The encoder replaces invalid UTF-8, so an agent's odd bytes never lose an event.
  std::string text = base::DumpJson(payload);
  Event e;
  e.conversation_id = std::string(conversation_id);
  e.run_id = run_id;
  e.actor = actor.empty() ? "agent" : std::string(actor);
  e.type = std::string(type);
  // The returned event holds the payload as given. If bytes were replaced in the stored text, a
  // later read differs from it.
  e.payload = payload;
  auto tx = Tx::Begin(*this);
  if (!tx) return base::Fail(tx.error());
  auto row = (*tx)->QueryOne("SELECT last_seq FROM conversations WHERE id = ?", {e.conversation_id});
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail(ErrRowNotFound);
  e.seq = IntOf(**row, "last_seq") + 1;
  // The event and the conversation's updated_at share this one reading.
  e.ts = Now();
  if (auto st = (*tx)->Exec("UPDATE conversations SET last_seq = ?, updated_at = ? WHERE id = ?",
                            {e.seq, e.ts, e.conversation_id});
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = (*tx)->Exec(
          "INSERT INTO events (conversation_id, seq, ts, run_id, actor, type, payload) VALUES (?,?,?,?,?,?,?)",
          {e.conversation_id, e.seq, e.ts, OptionalArg(e.run_id), e.actor, e.type, text});
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = (*tx)->Commit(); !st) return base::Fail(st.error());
  return e;
}

// The lower bound is exclusive: pass the last number already seen to get what follows, or 0 for
// everything, as numbering starts at 1. A result as long as the limit may have more behind it.
Result<std::vector<Event>> Store::EventsSince(std::string_view conversation_id, int64_t after, int limit) {
  if (limit <= 0) limit = 5000;
  auto rows = QueryMany(
      "SELECT seq, ts, conversation_id, run_id, actor, type, payload FROM events "
      "WHERE conversation_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      {std::string(conversation_id), after, limit});
  if (!rows) return base::Fail(rows.error());
  std::vector<Event> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Event e;
    e.seq = IntOf(row, "seq");
    e.ts = RealOf(row, "ts");
    e.conversation_id = TextOf(row, "conversation_id").value_or("");
    e.run_id = TextOf(row, "run_id");
    e.actor = TextOf(row, "actor").value_or("");
    e.type = TextOf(row, "type").value_or("");
    // One payload that does not parse ends the whole call, and the message names the event, as in
    // "c1/12".
    auto payload = base::ParseJson(TextOf(row, "payload").value_or(""));
    if (!payload) {
      return base::FailWrap(payload.error(), fmt::format("decode event {}/{}: {}", e.conversation_id, e.seq,
                                                         payload.error().message()));
    }
    e.payload = std::move(*payload);
    out.push_back(std::move(e));
  }
  return out;
}

// EventsSince excludes its bound, hence start - 1: a run starting at 7 asks for events after 6.
// There is no upper bound, so events after the run's end are included up to the limit. A run that
// has no conversation counts as not found.
Result<std::vector<Event>> Store::EventsForRun(std::string_view run_id, int limit) {
  auto run = Run(run_id);
  if (!run) return base::Fail(run.error());
  if (!*run) return base::Fail(ErrRowNotFound);
  auto conversation = TextOf(**run, "conversation_id");
  if (!conversation || conversation->empty()) return base::Fail(ErrRowNotFound);
  int64_t start = IntOf(**run, "seq_start");
  return EventsSince(*conversation, start - 1, limit <= 0 ? 50000 : limit);
}

}  // namespace tarvio::persistence
