/*
 * Plays a phone from memory: reads are answered from a scripted screen, and actions are written to
 * a log as text lines. Current picks the screen from the active mode, using the count of tree
 * reads or the clock. Actions go through Act, which logs, checks for an injected failure and then
 * runs the test's hook, and that hook can switch the screen. One mutex guards all the scripted
 * state and must be free whenever the hook runs.
 */
#include "testing/fakephone/fake_phone.h"

#include <fmt/format.h>

namespace tarvio::fakephone {

Screen MakeScreen(std::string name, std::vector<flows::Node> nodes, std::string foreground, int width,
                  int height) {
  Screen s{std::move(name), {}, std::move(foreground), width, height};
  flows::Node root;
  root.Class = "android.widget.FrameLayout";
  root.Bounds = {0, 0, width, height};
  s.nodes.push_back(root);
  for (auto& n : nodes) {
    // The root already sits at 0, so the given nodes are numbered from 1 in the order given.
    n.Index = static_cast<int>(s.nodes.size());
    n.Depth = 1;
    s.nodes.push_back(std::move(n));
  }
  return s;
}

flows::Node TextNode(std::string text, flows::Bounds bounds, bool clickable) {
  flows::Node n;
  n.Text = std::move(text);
  n.Bounds = bounds;
  n.Clickable = clickable;
  return n;
}

flows::Node IdNode(std::string id, flows::Bounds bounds, bool clickable) {
  flows::Node n;
  n.ResourceID = std::move(id);
  n.Bounds = bounds;
  n.Clickable = clickable;
  return n;
}

flows::Readiness AwakeAndUnlocked() {
  flows::Readiness r;
  r.Awake = true;
  return r;
}

FakePhone::FakePhone(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)) {
  fixed_ = MakeScreen("empty", {});
}

void FakePhone::Show(Screen screen) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kFixed;
  fixed_ = std::move(screen);
}

void FakePhone::ShowByReads(std::vector<std::pair<Screen, int>> screens) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kByReads;
  by_reads_ = std::move(screens);
  // Counts start from this call, so reads made on earlier screens do not use up the new script.
  reads_at_show_ = reads_;
}

void FakePhone::ShowByTime(std::vector<std::pair<base::Duration, Screen>> screens) {
  std::lock_guard lock(mu_);
  mode_ = Mode::kByTime;
  by_time_ = std::move(screens);
  // Without a clock the elapsed time stays zero, and the script never moves on.
  time_origin_ = clock_ ? clock_->Now() : base::TimePoint{};
}

void FakePhone::OnAction(std::function<void(FakePhone&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_action_ = std::move(fn);
}

void FakePhone::SetReadiness(flows::Readiness r) {
  std::lock_guard lock(mu_);
  readiness_ = r;
}

void FakePhone::AddApp(const std::string& name, const std::string& package) {
  std::lock_guard lock(mu_);
  apps_[name] = package;
}

void FakePhone::FailOn(const std::string& op, base::Error error) {
  std::lock_guard lock(mu_);
  // The failure stays in force; a later call for the same operation replaces its error.
  failures_[op] = std::move(error);
}

void FakePhone::SetForeground(std::optional<std::string> package) {
  std::lock_guard lock(mu_);
  // Passing an empty optional still sets the outer one, which means "forced to unreadable". Only
  // ClearForeground empties the outer one and returns to the screen's app.
  foreground_ = std::move(package);
}

void FakePhone::ClearForeground() {
  std::lock_guard lock(mu_);
  foreground_.reset();
}

std::vector<std::string> FakePhone::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakePhone::HierarchyReads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

int FakePhone::ScreenshotReads() const {
  std::lock_guard lock(mu_);
  return shots_;
}

const Screen& FakePhone::Current() const {
  switch (mode_) {
    case Mode::kFixed:
      return fixed_;
    case Mode::kByReads: {
      // With {A, 2}, {B, 1}, reads 0 and 1 give A. At 2, A's count is subtracted, leaving 0 < 1,
      // so B is chosen. From 3 on the loop runs out and the last screen, B, stays.
      int seen = reads_ - reads_at_show_;
      for (const auto& [screen, count] : by_reads_) {
        if (seen < count) return screen;
        seen -= count;
      }
      return by_reads_.empty() ? fixed_ : by_reads_.back().first;
    }
    case Mode::kByTime: {
      base::Duration elapsed = clock_ ? clock_->Now() - time_origin_ : base::Duration::zero();
      // The first screen shows even before its own offset. The last entry whose offset has passed
      // wins, so offsets must ascend: with 0, 2 and 5 seconds, 3 seconds gives the second.
      const Screen* current = by_time_.empty() ? &fixed_ : &by_time_.front().second;
      for (const auto& [offset, screen] : by_time_) {
        if (elapsed >= offset) current = &screen;
      }
      return *current;
    }
  }
  return fixed_;
}

std::optional<base::Error> FakePhone::Failure(const std::string& op) const {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// The line is logged before the failure check, so a failed action still appears in Calls, but its
// hook does not run. The caller must not hold mu_.
base::Status FakePhone::Act(const std::string& op, const std::string& line) {
  std::function<void(FakePhone&, const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(line);
    if (auto e = Failure(op)) return base::Fail(*e);
    hook = on_action_;
  }
  // The hook runs on a copy, outside the lock, because it may call Show or other methods that take
  // mu_ themselves.
  if (hook) hook(*this, line);
  return base::Ok();
}

base::Status FakePhone::ClearText(const base::ContextPtr&) { return Act("clear", "clear"); }

base::Result<flows::Readiness> FakePhone::EnsureReady(const base::ContextPtr&) {
  std::lock_guard lock(mu_);
  if (auto e = Failure("ready")) return base::Fail(*e);
  return readiness_;
}

std::optional<flows::Foreground> FakePhone::Foreground(const base::ContextPtr&) {
  std::lock_guard lock(mu_);
  // A forced value comes first, then the screen's own package, then the last one launched; if all
  // are empty, there is no app in front.
  if (foreground_) {
    if (!*foreground_) return std::nullopt;
    return flows::Foreground{**foreground_, 0};
  }
  const Screen& s = Current();
  std::string package = s.foreground.empty() ? launched_ : s.foreground;
  if (package.empty()) return std::nullopt;
  return flows::Foreground{package, 0};
}

base::Result<std::vector<flows::Node>> FakePhone::Hierarchy(const base::ContextPtr&) {
  std::lock_guard lock(mu_);
  const Screen& s = Current();
  // Counted after the screen is chosen, so the first read sees count 0. A read that fails still
  // counts and moves a ShowByReads script on.
  ++reads_;
  if (auto e = Failure("hierarchy")) return base::Fail(*e);
  return s.nodes;
}

base::Status FakePhone::Launch(const base::ContextPtr&, const std::string& package) {
  {
    std::lock_guard lock(mu_);
    // Set before Act so that the hook already sees the new app in front, and skipped when the
    // launch is set to fail. The lock ends with this block because Act takes it again.
    if (!Failure("launch")) launched_ = package;
  }
  return Act("launch", "launch " + package);
}

base::Status FakePhone::LongPress(const base::ContextPtr&, int x, int y, int ms) {
  return Act("longpress", fmt::format("longpress {} {} {}", x, y, ms));
}

base::Status FakePhone::PressKey(const base::ContextPtr&, const std::string& key) {
  return Act("key", "key " + key);
}

// Names must match exactly. This lookup is neither logged nor affected by FailOn.
base::Result<std::string> FakePhone::ResolveApp(const base::ContextPtr&, const std::string& app) {
  std::lock_guard lock(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) {
    return base::Fail(base::ErrorKind::kNotFound, fmt::format("找不到应用 {}", app));
  }
  return it->second;
}

base::Result<flows::Screenshot> FakePhone::Screenshot(const base::ContextPtr&) {
  std::lock_guard lock(mu_);
  const Screen& s = Current();
  // Has its own counter, so screenshots do not advance a ShowByReads script.
  ++shots_;
  if (auto e = Failure("screenshot")) return base::Fail(*e);
  // The data is a text marker, not an image, so a test can tell which screen was captured.
  return flows::Screenshot{"png:" + s.name, s.width, s.height};
}

base::Status FakePhone::StopApp(const base::ContextPtr&, const std::string& package) {
  return Act("stop", "stop " + package);
}

base::Status FakePhone::Swipe(const base::ContextPtr&, int x1, int y1, int x2, int y2, int ms) {
  return Act("swipe", fmt::format("swipe {} {} {} {} {}", x1, y1, x2, y2, ms));
}

base::Status FakePhone::Tap(const base::ContextPtr&, int x, int y) {
  return Act("tap", fmt::format("tap {} {}", x, y));
}

base::Status FakePhone::TypeText(const base::ContextPtr&, const std::string& text) {
  return Act("type", "type " + text);
}

}  // namespace tarvio::fakephone
