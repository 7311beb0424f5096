#pragma once
// Turns the agent's JSON records into conversation events.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/json.h"

namespace tarvio::conversations {

using base::Json;

// One event produced from an agent record, not yet stored.
struct Outgoing {
  std::string type;
  Json payload;
  std::string actor;  // "agent", "human" or "system"

  bool operator==(const Outgoing&) const = default;
};

// Token and cost totals of one run.
struct PiUsage {
  int64_t input = 0;  // includes cache reads and writes
  int64_t output = 0;
  int64_t tools = 0;
  double cost = 0;
};

// One per conversation session; all operations are serialised by its lock.
class Translator {
 public:
  std::vector<Outgoing> Translate(const Json& record);
  void SkipNextUserEcho();
  void ClearUserEchoes();
  void SetModel(const Json& model);
  PiUsage TakeUsage();
  // Set by an abort request; cleared by the next agent_settled.
  void SetAborting(bool on);

 private:
  std::vector<Outgoing> TranslateRecord(const std::string& type, const Json& record);
  std::vector<Outgoing> MessageUpdate(const Json& record);
  std::vector<Outgoing> MessageEnd(const Json& message);
  std::vector<Outgoing> CompactionEnd(const Json& record);
  void AddUsage(const Json& usage);

  std::mutex mu_;
  int64_t message_n_ = 0;
  std::string current_id_;
  std::string current_text_;
  int64_t skip_user_echo_ = 0;
  Json model_;  // null until set
  PiUsage usage_;
  bool aborting_ = false;
  std::vector<Outgoing> held_;
};

// Shared helpers for reading agent records.
std::string TextValue(const Json& value);
std::string TextContent(const Json& value);
double FloatValue(const Json& value);
// Integer part of a real, saturated to the 64-bit range (NaN gives 0).
int64_t IntegerPart(double value);
std::string CompactTokens(int64_t n);

struct ModelErrorCause {
  std::string cause;
  std::string cause_text;
  std::string hint;
};
ModelErrorCause ModelError(const std::string& message);

}  // namespace tarvio::conversations
