#pragma once
// Runs one flow text on one phone under one guard. A run has 600 s, at most
// 500 commands over all levels, and sub-flows at most three levels deep.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/flows/definition.h"
#include "server/internal/flows/entry.h"
#include "server/internal/flows/phone.h"
#include "server/internal/flows/result.h"
#include "server/internal/flows/target.h"

namespace tarvio::flows {

using Params = std::map<std::string, std::string>;

inline constexpr base::Duration kRunLimit = std::chrono::seconds(600);
inline constexpr int kMaxCommands = 500;
inline constexpr int kMaxDepth = 3;
inline constexpr base::Duration kPollInterval = std::chrono::milliseconds(400);
inline constexpr int64_t kElementWaitMs = 7000;
inline constexpr int64_t kConditionWaitMs = 1000;
inline constexpr base::Duration kSettleFirstPause = std::chrono::milliseconds(500);
inline constexpr base::Duration kSettleInterval = std::chrono::milliseconds(250);
inline constexpr base::Duration kSettleCap = std::chrono::seconds(3);
inline constexpr base::Duration kLaunchSettleCap = std::chrono::seconds(6);
inline constexpr int kScrollMs = 400;
inline constexpr size_t kLookTexts = 12;
inline constexpr size_t kDetailTexts = 8;

// The error that ends a whole run with its own status; it passes unchanged
// through every nesting level, also when wrapped.
std::unexpected<base::Error> RunStop(std::string status, std::string message);
struct RunStopInfo {
  std::string status;
  std::string message;
};
std::optional<RunStopInfo> AsRunStop(const base::Error& error);

// The matching nodes of a UI tree in match order (clickable first, each group
// in tree order), or the error of a pattern that does not compile.
base::Result<std::vector<Node>> FindTarget(const std::vector<Node>& tree, const Target& target);
bool HasScreenText(const std::vector<Node>& tree);
// "屏幕上有：a、b" with the first 8 texts, or "屏幕上没有文字".
std::string ScreenDetail(const std::vector<Node>& tree);
bool IsLauncher(std::string_view package);
// The label of a failed step, from its argument as written.
std::string LabelFor(const std::string& command, const Value& arg);
// How labels name a target: 文字“…”, id …, 位置 …; the text form when the
// value is no target.
std::string YamlTarget(const Value& arg);
std::string DescribeTarget(const Target& target);
// Replaces ${NAME} placeholders in every text of the value.
base::Result<Value> SubstituteValue(const Value& value, const Params& vars);

class Interpreter {
 public:
  // repository may be null: then every runFlow step fails.
  Interpreter(Phone& phone, const FlowLookup* repository, Guard& guard,
              std::function<void(const std::string&)> progress = nullptr);

  // Never fails: every problem becomes the result's status and message.
  RunResult Run(const base::ContextPtr& ctx, std::string_view text, const Params& params);

 private:
  struct Scope {
    std::string app_id;
    std::string current_app;
    Params vars;
    std::string prefix;
    int depth = 0;
  };
  struct Outcome {
    std::string label;
    std::string how;
    bool skipped = false;
    bool check_app = false;
  };
  struct Found {
    std::optional<Node> node;
    std::vector<Node> tree;
  };

  base::Status Body(const base::ContextPtr& ctx, const Definition& def, const Params& params);
  base::Status RunCommands(const base::ContextPtr& ctx, const std::vector<Command>& commands, Scope& scope);
  std::unexpected<base::Error> FailStep(const base::ContextPtr& ctx, const std::string& number, const Command& command,
                       base::TimePoint start, const base::Error& error);
  base::Result<Outcome> Execute(const base::ContextPtr& ctx, const std::string& name, const Value& arg,
                                Scope& scope, const std::string& number);
  base::Result<Outcome> RunNested(const base::ContextPtr& ctx, const Value& arg, Scope& scope,
                                  const std::string& number);
  base::Status Enforce(const base::ContextPtr& ctx, const std::vector<Value>& conditions,
                       const std::string& phase, const Scope& scope);
  ConditionResult CheckCondition(const base::ContextPtr& ctx, const Value& condition, const Params& vars);

  // Commands.
  base::Result<Outcome> LaunchApp(const base::ContextPtr& ctx, const Value& arg, Scope& scope);
  base::Result<Outcome> Press(const base::ContextPtr& ctx, const Value& arg, bool long_press);
  base::Result<Outcome> SwipeCommand(const base::ContextPtr& ctx, const Value& arg);
  base::Result<Outcome> AssertVisible(const base::ContextPtr& ctx, const Value& arg);
  base::Result<Outcome> AssertNotVisible(const base::ContextPtr& ctx, const Value& arg);
  base::Result<Outcome> ExtendedWait(const base::ContextPtr& ctx, const Value& arg);
  base::Result<Outcome> ScrollUntilVisible(const base::ContextPtr& ctx, const Value& arg);
  base::Result<Outcome> PressKeyCommand(const base::ContextPtr& ctx, const std::string& key);

  // Looking at the screen.
  base::Result<Found> Find(const base::ContextPtr& ctx, int64_t wait_ms, const Target& target);
  base::Result<std::optional<std::vector<Node>>> Gone(const base::ContextPtr& ctx, int64_t wait_ms,
                                                      const Target& target);
  base::Result<std::pair<int, int>> ScreenSize(const base::ContextPtr& ctx);
  base::Status Settle(const base::ContextPtr& ctx, base::Duration cap);
  base::Result<std::string> Fingerprint(const base::ContextPtr& ctx);
  base::Status ScrollDirection(const base::ContextPtr& ctx, const std::string& direction);
  base::Status StillInApp(const base::ContextPtr& ctx, const Scope& scope);
  base::Status Alive(const base::ContextPtr& ctx);
  void Look(const base::ContextPtr& ctx, RunResult& result);
  // Waits d, but never past the run's deadline.
  base::Status Sleep(const base::ContextPtr& ctx, base::Duration d);
  // now + ms, but never past the run's deadline.
  base::TimePoint WaitEnd(const base::ContextPtr& ctx, int64_t ms) const;

  Phone& phone_;
  const FlowLookup* repository_;
  Guard& guard_;
  std::function<void(const std::string&)> progress_;

  std::vector<StepResult> steps_;
  std::vector<ConditionResult> conditions_;
  base::TimePoint deadline_;
  int count_ = 0;
  int width_ = 0;
  int height_ = 0;
};

std::unique_ptr<Interpreter> NewInterpreter(Phone& phone, const FlowLookup* repository, Guard& guard,
                                            std::function<void(const std::string&)> progress = nullptr);

}  // namespace tarvio::flows
