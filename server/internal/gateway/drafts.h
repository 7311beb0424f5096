#pragma once
// Flow drafts from recorded agent runs: the phone tool calls are rebuilt from
// a run's stored events and converted into flow commands. Drafting only
// reads the store; it writes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/persistence/store.h"

namespace tarvio::flows {
class Repository;
}

namespace tarvio::gateway {

// The two messages the flow-draft route maps to 404 and 409.
inline constexpr const char* kRunNotFound = "运行记录不存在";
inline constexpr const char* kRunNotSettledPrefix = "只能从成功完成";
inline constexpr int kDraftEventLimit = 50000;

using StepRange = std::pair<int64_t, int64_t>;

// Turns a settled run of the main display (or the numbered steps [from, to]
// of it) into a draft object. The repository is not read.
base::Result<base::Json> DraftFromRun(persistence::Store& store, flows::Repository* repository,
                                      const std::string& run_id, const std::string& name,
                                      std::optional<StepRange> range);

// One phone tool call rebuilt from its events.
struct PhoneCall {
  std::string id;
  std::string tool;  // without "mcp__phone__"
  base::Json args = base::Json::object();
  std::optional<base::Json> result;  // once ended; an empty object without one
  std::string status;                // "ok" or "error" once ended
  int64_t start = 0;
  int64_t end = 0;
};

struct CollectedCalls {
  std::vector<PhoneCall> calls;      // in the order of their first event
  std::vector<int64_t> people;       // sequence numbers of people's actions
};
CollectedCalls CollectPhoneCalls(const std::vector<persistence::Event>& events);

// The step number a call's result carries (0 when none).
int64_t ResultStep(const PhoneCall& call);

struct DraftCommands {
  base::Json commands = base::Json::array();
  std::map<std::string, std::string> params;  // INPUT_n -> ""
  std::string app;
  bool coordinates = false;   // a command acts on a position
  bool launch_first = false;  // the first command opens the app
};
base::Result<DraftCommands> BuildDraftCommands(const std::vector<PhoneCall>& selected,
                                               const std::vector<persistence::Event>& events);

struct ScreenSize {
  int64_t width = 0;
  int64_t height = 0;
};
void UpdateDraftScreen(const base::Json& result, ScreenSize& size, std::string& current_app);
std::optional<double> NumericValue(const base::Json* value);
struct FieldAlternative {
  std::string kind;
  std::string value;
};
std::optional<FieldAlternative> UniqueFieldAlternative(const base::Json& target);
// The sentences of the conditions the flow language accepts, in order.
base::Json ConditionTexts(const base::Json& conditions);

// A literal for the flow language's whole-text regular expressions.
std::string EscapeLiteral(const std::string& text);
// Header, "---" and commands, as the flows folder keeps them.
std::string DraftFlowText(const base::Json& header, const base::Json& commands);

}  // namespace tarvio::gateway
