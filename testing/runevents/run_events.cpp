/*
 * Writes one run and its events into a store. The constructor starts the run and settles the id
 * that later events carry; the other methods append through Event, which remembers the last
 * sequence number for Finish, so Finish belongs at the end.
 */
#include "testing/runevents/run_events.h"

#include <fmt/format.h>

namespace tarvio::runevents {

using base::Json;

RunBuilder::RunBuilder(persistence::Store& store, std::string conversation_id, std::string run_id)
    : store_(store), conversation_id_(std::move(conversation_id)) {
  auto conversation = store_.GetConversation(conversation_id_);
  // One past the conversation's last event: 7 gives 8, and a conversation that can't be read gives
  // 1.
  int64_t next = conversation ? conversation->last_seq + 1 : 1;
  auto id = store_.StartRun(conversation_id_, "prompt", next);
  run_id_ = id ? *id : "";
  // StartRun returns an id of its own, so the wanted one is written over it.
  if (!run_id.empty() && id) {
    (void)store_.Exec("UPDATE agent_runs SET id = ? WHERE id = ?", {run_id, *id});
    run_id_ = run_id;
  }
}

int64_t RunBuilder::Event(const std::string& type, const Json& payload, const std::string& actor) {
  auto e = store_.AppendEvent(conversation_id_, type, payload, actor, run_id_);
  // A failed append returns 0 and leaves last_seq_ alone.
  if (e) last_seq_ = e->seq;
  return e ? e->seq : 0;
}

int64_t RunBuilder::Tool(const std::string& tool, const Json& args, const Json& result, bool ok) {
  std::string call_id = fmt::format("call-{}", ++calls_);
  Json base = {{"tool", "mcp__phone__" + tool}, {"call_id", call_id}};
  auto with = [&](Json extra) {
    Json payload = base;
    for (auto& [k, v] : extra.items()) payload[k] = v;
    return payload;
  };
  // The four events share one call_id; the caller gets the first one's number.
  int64_t first = Event("tool_call", with({{"status", "preparing"}}));
  Event("tool_call", with({{"status", "requested"}, {"args", args}}));
  Event("tool_call", with({{"status", "running"}, {"args", args}}));
  Event("tool_call", with({{"status", ok ? "ok" : "error"}, {"result", result}}));
  return first;
}

int64_t RunBuilder::Step(const std::string& tool, const Json& args, Json result) {
  // Only Step advances this counter. result is a copy, so the caller's value stays unchanged.
  result["step"] = ++step_;
  return Tool(tool, args, result);
}

int64_t RunBuilder::Screen(int width, int height, const std::string& app) {
  return Tool("phone_get_screen", Json::object(),
              {{"screenshot", {{"width", width}, {"height", height}}}, {"foreground", {{"package", app}, {"user", 0}}}});
}

int64_t RunBuilder::Human(const Json& payload) { return Event("human_action", payload, "human"); }

void RunBuilder::Finish(const std::string& status) { (void)store_.FinishRun(run_id_, status, last_seq_); }

}  // namespace tarvio::runevents
