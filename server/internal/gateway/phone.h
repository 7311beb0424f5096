/*
 * Sets out an abstract phone and the plain records it hands back, so that callers depend on no
 * concrete device. Every operation except Serial takes a context. Failures come back as Result or
 * Status values, apart from Foreground, whose empty optional gives no reason.
 */
#pragma once
// What the phone tools need of one phone display. The device layer's Session
// implements it (through an adapter); tests use an in-memory phone.
// Coordinates are device pixels.

#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::gateway {

// user stays empty rather than 0 when unknown, because 0 is a real Android user id; ForegroundJson
// then leaves the key out.
struct Foreground {
  std::string package;
  std::optional<int> user;  // Android user id, when reported
};

struct Readiness {
  bool awake = false;
  bool locked = false;
  bool secure = false;
  std::optional<gateway::Foreground> foreground;
  std::string keyboard_warning;
};

// parent is optional so that a node without a parent differs from one whose parent is number 0.
struct Node {
  int index = 0;
  int depth = 0;
  std::optional<int> parent;
  std::string class_name;
  std::string package;
  std::string text;  // empty for a password field
  std::string desc;
  std::string resource_id;
  int bounds[4] = {0, 0, 0, 0};  // left, top, right, bottom
  bool clickable = false;
  bool enabled = false;
  bool scrollable = false;
  bool focused = false;
  bool checked = false;
  bool password = false;
};

// png holds encoded bytes, not text, and may contain zero bytes, so go by its size(). The screen
// tools compare width and height with the latest shot to notice a changed resolution.
struct Picture {
  std::string png;
  int width = 0;
  int height = 0;
};

struct AppEntry {
  std::string package;
  std::string name;
  bool third_party = false;
};

class Phone {
 public:
  virtual ~Phone() = default;

  virtual base::Result<Readiness> EnsureReady(const base::ContextPtr& ctx) = 0;
  // The return type needs its namespace: inside this class the plain name means the method, not
  // the struct.
  virtual std::optional<gateway::Foreground> Foreground(const base::ContextPtr& ctx) = 0;
  virtual base::Result<std::vector<Node>> Hierarchy(const base::ContextPtr& ctx) = 0;
  virtual base::Result<Picture> Screenshot(const base::ContextPtr& ctx) = 0;

  virtual base::Status Tap(const base::ContextPtr& ctx, int x, int y) = 0;
  virtual base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) = 0;
  virtual base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) = 0;
  virtual base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) = 0;
  virtual base::Status ClearText(const base::ContextPtr& ctx) = 0;
  virtual base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) = 0;

  virtual base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) = 0;
  virtual base::Status Launch(const base::ContextPtr& ctx, const std::string& package) = 0;
  virtual base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) = 0;
  virtual base::Result<std::vector<AppEntry>> FindApps(const base::ContextPtr& ctx, const std::string& query) = 0;
  virtual base::Result<std::vector<AppEntry>> Apps(const base::ContextPtr& ctx, bool include_without_icon) = 0;
  virtual base::Result<base::Json> PushMedia(const base::ContextPtr& ctx, const std::string& local_path,
                                             const std::string& folder, const std::string& name) = 0;
  virtual base::Result<std::string> GetClipboard(const base::ContextPtr& ctx) = 0;

  virtual std::string Serial() const = 0;
  // Separate from the destructor, so a caller can pass a context and see a failure.
  virtual base::Status Close(const base::ContextPtr& ctx) = 0;
};

}  // namespace tarvio::gateway
