#pragma once
// An in-memory phone and a scripted human gate for the phone tools' tests.
// The phone records every operation it is asked for; tests set its state.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/gateway/human_gate.h"
#include "server/internal/gateway/phone.h"

namespace tarvio::toolfakes {

// A clickable node with these device bounds and text.
inline gateway::Node BoundedNode(int left, int top, int right, int bottom, std::string text = {}) {
  gateway::Node n;
  n.text = std::move(text);
  n.bounds[0] = left;
  n.bounds[1] = top;
  n.bounds[2] = right;
  n.bounds[3] = bottom;
  n.clickable = true;
  return n;
}

class MemoryPhone : public gateway::Phone {
 public:
  // What the phone reports; change freely between calls.
  struct State {
    // Awake, unlocked, a notes app in front as user 0.
    gateway::Readiness readiness = DefaultReadiness();
    std::optional<base::Error> ready_error;
    std::vector<gateway::Node> nodes;
    std::optional<base::Error> hierarchy_error;
    gateway::Picture screen;
    std::string clipboard;
    std::optional<base::Error> clipboard_error;
    std::vector<gateway::AppEntry> apps;
    std::string serial = "emulator-5554";
    // Closing takes this long, as a session winding down its streams does.
    std::chrono::milliseconds close_time{0};
  };

  MemoryPhone() = default;
  explicit MemoryPhone(State state) : state_(std::move(state)) {}
  static gateway::Readiness DefaultReadiness();

  void Set(const State& state);
  State Get() const;
  // Every operation so far, as "Name" or "Name args".
  std::vector<std::string> Log() const;
  int Closes() const;

  base::Result<gateway::Readiness> EnsureReady(const base::ContextPtr& ctx) override;
  std::optional<gateway::Foreground> Foreground(const base::ContextPtr& ctx) override;
  base::Result<std::vector<gateway::Node>> Hierarchy(const base::ContextPtr& ctx) override;
  base::Result<gateway::Picture> Screenshot(const base::ContextPtr& ctx) override;
  base::Status Tap(const base::ContextPtr& ctx, int x, int y) override;
  base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) override;
  base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) override;
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) override;
  base::Status ClearText(const base::ContextPtr& ctx) override;
  base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) override;
  base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) override;
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override;
  base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) override;
  base::Result<std::vector<gateway::AppEntry>> FindApps(const base::ContextPtr& ctx, const std::string& query) override;
  base::Result<std::vector<gateway::AppEntry>> Apps(const base::ContextPtr& ctx, bool include_without_icon) override;
  base::Result<base::Json> PushMedia(const base::ContextPtr& ctx, const std::string& local_path,
                                     const std::string& folder, const std::string& name) override;
  base::Result<std::string> GetClipboard(const base::ContextPtr& ctx) override;
  std::string Serial() const override;
  base::Status Close(const base::ContextPtr& ctx) override;

 private:
  void Record(std::string entry);

  mutable std::mutex mu_;
  State state_;
  std::vector<std::string> log_;
  int closes_ = 0;
};

// A human gate whose answers the test scripts.
class ScriptedGate : public gateway::HumanGate {
 public:
  void SetBlockedBy(std::string holder);
  // Answers for the next Approve calls, in order; true once they run out.
  void QueueApprovals(std::vector<bool> answers);
  void SetRequestOutcome(base::Result<base::Json> outcome);

  int Approvals() const;
  std::vector<base::Json> ApprovalDetails() const;
  std::vector<std::string> Requests() const;

  base::Result<bool> Approve(const base::ContextPtr& ctx, const std::string& kind, const base::Json& detail,
                             const gateway::Progress& progress) override;
  std::string BlockedBy() override;
  base::Result<base::Json> RequestHuman(const base::ContextPtr& ctx, const std::string& reason,
                                        const gateway::Progress& progress) override;

 private:
  mutable std::mutex mu_;
  std::string holder_;
  std::deque<bool> answers_;
  std::vector<base::Json> details_;
  std::vector<std::string> requests_;
  base::Result<base::Json> outcome_ = base::Json{{"actions", base::Json::object()}, {"summary", "没有记录到操作"}};
};

}  // namespace tarvio::toolfakes
