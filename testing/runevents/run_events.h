#pragma once
// Stored agent runs for the drafting and extraction tests: events as the
// conversation's translator stores them, written into a real store.

#include <cstdint>
#include <string>

#include "server/internal/base/json.h"
#include "server/internal/persistence/store.h"

namespace tarvio::runevents {

class RunBuilder {
 public:
  // Starts a run of the conversation; an id given replaces the store's.
  RunBuilder(persistence::Store& store, std::string conversation_id, std::string run_id = {});

  const std::string& id() const { return run_id_; }

  // A phone tool call: preparing, requested with args, running, then "ok" or
  // "error" with its result. Returns the sequence number of its first event.
  int64_t Tool(const std::string& tool, const base::Json& args, const base::Json& result, bool ok = true);
  // A numbered action: the result gains "step" (the next number).
  int64_t Step(const std::string& tool, const base::Json& args, base::Json result = base::Json::object());
  // phone_get_screen seeing a preview of width x height with app in front.
  int64_t Screen(int width, int height, const std::string& app);
  int64_t Human(const base::Json& payload);
  // Other events of the run (messages and the like).
  int64_t Event(const std::string& type, const base::Json& payload, const std::string& actor = "agent");
  // Records the run's end with its last sequence number.
  void Finish(const std::string& status = "settled");

  int64_t steps() const { return step_; }

 private:
  persistence::Store& store_;
  std::string conversation_id_;
  std::string run_id_;
  int calls_ = 0;
  int64_t step_ = 0;
  int64_t last_seq_ = 0;
};

}  // namespace tarvio::runevents
