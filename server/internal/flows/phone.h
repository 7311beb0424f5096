#pragma once
// What a flow run needs from a phone and from its caller.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"

namespace tarvio::flows {

// The phone session's records, as far as a run reads them.
struct Bounds {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct Node {
  int Index = 0;
  int Depth = 0;
  std::string Class = {};
  std::string Package = {};
  std::string Text = {};
  std::string Desc = {};
  std::string ResourceID = {};
  flows::Bounds Bounds = {};
  bool Clickable = false;
};

struct Readiness {
  bool Awake = false;
  bool Locked = false;
  bool Secure = false;
};

struct Foreground {
  std::string Package;
  std::optional<int> User;
};

struct Screenshot {
  std::string Png;  // encoded image bytes
  int Width = 0;
  int Height = 0;
};

// Coordinates are device pixels of the screen the phone object is bound to;
// every operation takes the run's context.
class Phone {
 public:
  virtual ~Phone() = default;
  virtual base::Status ClearText(const base::ContextPtr& ctx) = 0;
  virtual base::Result<Readiness> EnsureReady(const base::ContextPtr& ctx) = 0;
  // Nothing when the app in front cannot be read.
  virtual std::optional<flows::Foreground> Foreground(const base::ContextPtr& ctx) = 0;
  virtual base::Result<std::vector<Node>> Hierarchy(const base::ContextPtr& ctx) = 0;
  virtual base::Status Launch(const base::ContextPtr& ctx, const std::string& package) = 0;
  virtual base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) = 0;
  // key is one of home, back, enter, delete, tab, search.
  virtual base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) = 0;
  // An app label or package to exactly one installed package.
  virtual base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) = 0;
  virtual base::Result<flows::Screenshot> Screenshot(const base::ContextPtr& ctx) = 0;
  virtual std::string Serial() const = 0;
  virtual base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) = 0;
  virtual base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) = 0;
  virtual base::Status Tap(const base::ContextPtr& ctx, int x, int y) = 0;
  virtual base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) = 0;
};

// The caller's permission hook: an error refuses, and its message becomes the
// failed step's message.
class Guard {
 public:
  virtual ~Guard() = default;
  // Before every app launch, after the package is resolved.
  virtual base::Status Launch(const base::ContextPtr& ctx, const std::string& package) = 0;
  // Before every command at every nesting level.
  virtual base::Status Step(const base::ContextPtr& ctx, const std::string& command) = 0;
};

// A guard that allows everything.
class AllowAll : public Guard {
 public:
  base::Status Launch(const base::ContextPtr&, const std::string&) override { return base::Ok(); }
  base::Status Step(const base::ContextPtr&, const std::string&) override { return base::Ok(); }
};

}  // namespace tarvio::flows
