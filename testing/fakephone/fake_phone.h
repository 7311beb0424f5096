#pragma once
// An in-memory phone for flow and tool tests: scripted screens (fixed, by
// read count or by time), the app in front, screenshots, app names, injected
// failures and a log of every action.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/flows/phone.h"

namespace tarvio::fakephone {

struct Screen {
  std::string name;                // also what its screenshot holds
  std::vector<flows::Node> nodes;  // the UI tree in tree order
  std::string foreground;          // the package in front; empty: the last launched
  int width = 1080;
  int height = 2400;
};

// A root node covering the screen, then the given nodes (indexes and depth 1
// filled in).
Screen MakeScreen(std::string name, std::vector<flows::Node> nodes, std::string foreground = "",
                  int width = 1080, int height = 2400);
flows::Node TextNode(std::string text, flows::Bounds bounds, bool clickable = false);
flows::Node IdNode(std::string id, flows::Bounds bounds, bool clickable = false);

flows::Readiness AwakeAndUnlocked();

class FakePhone : public flows::Phone {
 public:
  // The clock is needed only by ShowByTime.
  explicit FakePhone(std::shared_ptr<base::Clock> clock = nullptr);

  void Show(Screen screen);
  // Each screen for that many UI-tree reads; the last one stays.
  void ShowByReads(std::vector<std::pair<Screen, int>> screens);
  // Each screen from its offset after this call on.
  void ShowByTime(std::vector<std::pair<base::Duration, Screen>> screens);
  // Runs after every action with its log line; may Show another screen.
  void OnAction(std::function<void(FakePhone&, const std::string&)> fn);

  void SetReadiness(flows::Readiness r);
  // ResolveApp answers for these names; any other name is an error.
  void AddApp(const std::string& name, const std::string& package);
  // Makes one operation ("tap", "launch", "hierarchy", "screenshot", "ready",
  // "key", "swipe", "type", "clear", "stop", "longpress") fail from now on.
  void FailOn(const std::string& op, base::Error error);
  // Forces the app in front (empty optional: cannot be read).
  void SetForeground(std::optional<std::string> package);
  // Back to the screen's own app (or the last launched one).
  void ClearForeground();

  std::vector<std::string> Calls() const;
  int HierarchyReads() const;
  int ScreenshotReads() const;

  base::Status ClearText(const base::ContextPtr& ctx) override;
  base::Result<flows::Readiness> EnsureReady(const base::ContextPtr& ctx) override;
  std::optional<flows::Foreground> Foreground(const base::ContextPtr& ctx) override;
  base::Result<std::vector<flows::Node>> Hierarchy(const base::ContextPtr& ctx) override;
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override;
  base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) override;
  base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) override;
  base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) override;
  base::Result<flows::Screenshot> Screenshot(const base::ContextPtr& ctx) override;
  std::string Serial() const override { return "fake-serial"; }
  base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) override;
  base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) override;
  base::Status Tap(const base::ContextPtr& ctx, int x, int y) override;
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) override;

 private:
  enum class Mode { kFixed, kByReads, kByTime };
  const Screen& Current() const;  // mu_ held
  base::Status Act(const std::string& op, const std::string& line);
  std::optional<base::Error> Failure(const std::string& op) const;  // mu_ held

  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  Mode mode_ = Mode::kFixed;
  std::vector<std::pair<Screen, int>> by_reads_;
  std::vector<std::pair<base::Duration, Screen>> by_time_;
  base::TimePoint time_origin_;
  Screen fixed_;
  int reads_ = 0;
  int reads_at_show_ = 0;
  int shots_ = 0;
  flows::Readiness readiness_ = AwakeAndUnlocked();
  std::map<std::string, std::string> apps_;
  std::map<std::string, base::Error> failures_;
  std::optional<std::optional<std::string>> foreground_;
  std::string launched_;
  std::vector<std::string> calls_;
  std::function<void(FakePhone&, const std::string&)> on_action_;
};

}  // namespace tarvio::fakephone
