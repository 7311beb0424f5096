#pragma once
// phone_list_flows and phone_run_flow: the agent reuses saved flows on the
// conversation's phone. Toolbox::Call holds the operation lock and has run
// the guard without the foreground test before these handlers start.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/json.h"
#include "server/internal/flows/definition.h"
#include "server/internal/flows/phone.h"
#include "server/internal/flows/target.h"
#include "server/internal/gateway/phone.h"
#include "server/internal/gateway/toolbox.h"

namespace tarvio::gateway {

ToolOutcome ListFlows(Toolbox& box, const base::ContextPtr& ctx, const std::string& app);
ToolOutcome RunFlow(Toolbox& box, const base::ContextPtr& ctx, const base::Json& args, const Progress& progress);
// phone_save_flow: numbered steps of the current run as the agent's draft
// flow. It never touches the phone.
ToolOutcome SaveFlow(Toolbox& box, const base::Json& args);

// Whether a stored flow already has the draft's commands; parameter names
// do not count.
bool SameFlowCommands(const std::vector<flows::Command>& stored, const base::Json& draft);

// Whether the screen may be read to judge conditions (asks no one).
bool FlowScreenReadable(Toolbox& box, const std::optional<Foreground>& foreground);

// The hierarchy read for the listing: nodes, or the error of the read.
struct ScreenRead {
  std::vector<Node> nodes;
  std::optional<std::string> error;
};
// {"condition", "state", "detail"} for one requires condition.
base::Json CheckFlowCondition(Toolbox& box, const base::ContextPtr& ctx, const flows::Value& condition,
                              const std::optional<Foreground>& foreground, bool readable, const ScreenRead& screen);

// Whole-text, case-insensitive matches on nodes of positive size; true once
// index + 1 nodes match.
bool FlowScreenHas(const std::vector<Node>& nodes, const std::string& text_pattern, const std::string& id_pattern,
                   int64_t index);
bool HasReadableHierarchy(const std::vector<Node>& nodes);

// The tools' phone as the flow interpreter's phone.
std::unique_ptr<flows::Phone> FlowPhone(Phone& phone);

// The guard of a flow run the agent started: the full tool guard before each
// command, the app policy before each launch.
class FlowToolGuard : public flows::Guard {
 public:
  FlowToolGuard(Toolbox& box, Progress progress) : box_(box), progress_(std::move(progress)) {}
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override;
  base::Status Step(const base::ContextPtr& ctx, const std::string& command) override;

 private:
  Toolbox& box_;
  Progress progress_;
};

}  // namespace tarvio::gateway
