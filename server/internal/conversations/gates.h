#pragma once
// The pieces of a human gate that know nothing of sessions: one pending
// request with its one-answer place, the wait for that answer, the ask view
// the interface shows and the summary of what a person did on the phone.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/gateway/human_gate.h"

namespace tarvio::conversations {

// The id of the agent's request for a person; approvals get RandomApprovalID.
inline constexpr const char* kHumanGateID = "human";
inline constexpr auto kApprovalLimit = std::chrono::seconds(600);
inline constexpr auto kGateProgressEvery = std::chrono::seconds(4);

struct GateAnswer {
  bool approved = false;
  base::Json outcome{};  // the person's outcome; null for approvals
  bool timed_out = false;
};

// One pending approval or request for a person. Answers never block: the
// request has room for exactly one.
class GateRequest {
 public:
  GateRequest(std::string id, std::string kind, base::Json detail)
      : id(std::move(id)), kind(std::move(kind)), detail(std::move(detail)) {}

  const std::string id;
  const std::string kind;  // "app", "flow" or "human"
  const base::Json detail;

  // False when the request already holds (or has claimed) an answer.
  bool Offer(GateAnswer answer);
  // Takes the one place for an answer that Deliver gives later, so that what
  // is said about the answer can be stored before the waiter goes on.
  bool Claim();
  void Deliver(GateAnswer answer);

  // For the wait's timers and context.
  void Tick();
  void TimeOut();
  void Wake();

 private:
  friend base::Result<GateAnswer> WaitForGate(const base::ContextPtr&, const std::shared_ptr<base::Clock>&,
                                              const std::shared_ptr<GateRequest>&, const gateway::Progress&,
                                              const std::string&, base::Duration);
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<GateAnswer> answer_;
  bool claimed_ = false;
  int64_t ticks_ = 0;
  bool timed_out_ = false;
};

// Waits for the request's answer, reporting `text` at once and every 4 s.
// A positive limit that runs out gives an answer with timed_out set; the end
// of ctx gives its error. Times are the clock's.
base::Result<GateAnswer> WaitForGate(const base::ContextPtr& ctx, const std::shared_ptr<base::Clock>& clock,
                                     const std::shared_ptr<GateRequest>& request, const gateway::Progress& progress,
                                     const std::string& text, base::Duration limit);

// {"kind"} plus the detail's non-empty "package", "label" and "reason".
base::Json AskView(const GateRequest& request);

// "appr-" and 8 lower-case hexadecimal digits.
base::Result<std::string> RandomApprovalID();

// Action name -> times, from the records' "action".
base::Json HumanActionCounts(const std::vector<base::Json>& actions);
// "点击 2 次，滑动 1 次", in order of first occurrence; empty without actions.
std::string HumanActionSummary(const std::vector<base::Json>& actions);

}  // namespace tarvio::conversations
