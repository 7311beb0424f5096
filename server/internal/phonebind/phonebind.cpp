/*
 * Wraps a phone::Session in two classes, one for each interface, so that the tools and the flow
 * interpreter can drive a phone through their own record types. Actions such as taps and launches
 * go to the session with their arguments unchanged, and its status is handed straight back. Calls
 * that return records pass on the session's error if there is one and otherwise copy the fields
 * across. ToolsPhone holds its session alone and can close it, while FlowsPhone shares it and
 * offers no way to close it.
 */
#include "server/internal/phonebind/phonebind.h"

namespace tarvio::phonebind {
namespace {

// Fills F by position, so both target records must keep the package first and the user second. An
// empty optional stays empty rather than becoming a record with a blank package.
template <class F>
std::optional<F> ConvertForeground(const std::optional<phone::Foreground>& f) {
  if (!f) return std::nullopt;
  return F{f->Package, f->User};
}

class ToolsPhone : public gateway::Phone {
 public:
  explicit ToolsPhone(std::unique_ptr<phone::Session> s) : s_(std::move(s)) {}

  base::Result<gateway::Readiness> EnsureReady(const base::ContextPtr& ctx) override {
    auto r = s_->EnsureReady(ctx);
    if (!r) return base::Fail(r.error());
    // Braces fill the record by position: swapping two of the flags in gateway::Readiness would
    // still compile and would silently mix up, say, locked and secure.
    return gateway::Readiness{r->Awake, r->Locked, r->Secure, ConvertForeground<gateway::Foreground>(r->Foreground),
                              r->KeyboardWarning};
  }
  std::optional<gateway::Foreground> Foreground(const base::ContextPtr& ctx) override {
    return ConvertForeground<gateway::Foreground>(s_->Foreground(ctx));
  }
  // Nodes keep the session's order, and index, depth and parent are copied unchanged. Dropping or
  // reordering nodes here would break the links between children and parents.
  base::Result<std::vector<gateway::Node>> Hierarchy(const base::ContextPtr& ctx) override {
    auto nodes = s_->Hierarchy(ctx);
    if (!nodes) return base::Fail(nodes.error());
    std::vector<gateway::Node> out;
    for (const auto& n : *nodes) {
      gateway::Node g;
      g.index = n.Index;
      g.depth = n.Depth;
      g.parent = n.Parent;
      g.class_name = n.Class;
      g.package = n.Package;
      g.text = n.Text;
      g.desc = n.Desc;
      g.resource_id = n.ResourceID;
      // The rectangle becomes a flat array in the order left, top, right, bottom, so [1,2][3,4] is
      // stored as 1, 2, 3, 4.
      g.bounds[0] = n.Bounds.Left;
      g.bounds[1] = n.Bounds.Top;
      g.bounds[2] = n.Bounds.Right;
      g.bounds[3] = n.Bounds.Bottom;
      g.clickable = n.Clickable;
      g.enabled = n.Enabled;
      g.scrollable = n.Scrollable;
      g.focused = n.Focused;
      g.checked = n.Checked;
      g.password = n.Password;
      out.push_back(std::move(g));
    }
    return out;
  }
  base::Result<gateway::Picture> Screenshot(const base::ContextPtr& ctx) override {
    auto shot = s_->Screenshot(ctx);
    if (!shot) return base::Fail(shot.error());
    // The result is local to this call, so the PNG bytes can be moved out of it instead of being
    // copied.
    return gateway::Picture{std::move(shot->Png), shot->Width, shot->Height};
  }
  base::Status Tap(const base::ContextPtr& ctx, int x, int y) override { return s_->Tap(ctx, x, y); }
  base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) override {
    return s_->LongPress(ctx, x, y, ms);
  }
  base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) override {
    return s_->Swipe(ctx, x1, y1, x2, y2, ms);
  }
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) override {
    return s_->TypeText(ctx, text);
  }
  base::Status ClearText(const base::ContextPtr& ctx) override { return s_->ClearText(ctx); }
  base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) override {
    return s_->PressKey(ctx, key);
  }
  base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) override {
    return s_->ResolveApp(ctx, app);
  }
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override {
    return s_->Launch(ctx, package);
  }
  base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) override {
    return s_->StopApp(ctx, package);
  }
  base::Result<std::vector<gateway::AppEntry>> FindApps(const base::ContextPtr& ctx, const std::string& query) override {
    return Entries(s_->FindApps(ctx, query));
  }
  base::Result<std::vector<gateway::AppEntry>> Apps(const base::ContextPtr& ctx, bool all) override {
    return Entries(s_->Apps(ctx, all));
  }
  base::Result<base::Json> PushMedia(const base::ContextPtr& ctx, const std::string& local_path,
                                     const std::string& folder, const std::string& name) override {
    auto r = s_->PushMedia(ctx, local_path, folder, name);
    if (!r) return base::Fail(r.error());
    // Goes through the text form, so the caller gets a freshly built value that depends on the
    // JSON text alone and not on the type the session returned.
    return base::Json::parse(r->dump());
  }
  base::Result<std::string> GetClipboard(const base::ContextPtr& ctx) override { return s_->GetClipboard(ctx); }
  std::string Serial() const override { return s_->Serial(); }
  // Closing leaves s_ in place; the session object itself lives until this adapter is destroyed.
  base::Status Close(const base::ContextPtr& ctx) override { return s_->Close(ctx); }

 private:
  // Shared tail of FindApps and Apps. It takes the result by value, keeps the order and any
  // duplicates, and turns an empty list into an empty success, not an error.
  static base::Result<std::vector<gateway::AppEntry>> Entries(base::Result<std::vector<phone::App>> apps) {
    if (!apps) return base::Fail(apps.error());
    std::vector<gateway::AppEntry> out;
    for (auto& a : *apps) out.push_back(gateway::AppEntry{a.Package, a.Name, a.ThirdParty});
    return out;
  }

  std::unique_ptr<phone::Session> s_;
};

class FlowsPhone : public flows::Phone {
 public:
  explicit FlowsPhone(std::shared_ptr<phone::Session> s) : s_(std::move(s)) {}

  base::Status ClearText(const base::ContextPtr& ctx) override { return s_->ClearText(ctx); }
  base::Result<flows::Readiness> EnsureReady(const base::ContextPtr& ctx) override {
    auto r = s_->EnsureReady(ctx);
    if (!r) return base::Fail(r.error());
    // Flows get the three power flags only; the foreground app and the keyboard warning that
    // ToolsPhone passes on are left out.
    return flows::Readiness{r->Awake, r->Locked, r->Secure};
  }
  std::optional<flows::Foreground> Foreground(const base::ContextPtr& ctx) override {
    return ConvertForeground<flows::Foreground>(s_->Foreground(ctx));
  }
  base::Result<std::vector<flows::Node>> Hierarchy(const base::ContextPtr& ctx) override {
    auto nodes = s_->Hierarchy(ctx);
    if (!nodes) return base::Fail(nodes.error());
    std::vector<flows::Node> out;
    for (const auto& n : *nodes) {
      // Filled by position, so the argument order must follow the fields of flows::Node. Parent
      // and the enabled, scrollable, focused, checked and password flags are not carried over.
      out.push_back(flows::Node{n.Index, n.Depth, n.Class, n.Package, n.Text, n.Desc, n.ResourceID,
                                flows::Bounds{n.Bounds.Left, n.Bounds.Top, n.Bounds.Right, n.Bounds.Bottom},
                                n.Clickable});
    }
    return out;
  }
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package) override {
    return s_->Launch(ctx, package);
  }
  base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms) override {
    return s_->LongPress(ctx, x, y, ms);
  }
  base::Status PressKey(const base::ContextPtr& ctx, const std::string& key) override {
    return s_->PressKey(ctx, key);
  }
  base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& app) override {
    return s_->ResolveApp(ctx, app);
  }
  base::Result<flows::Screenshot> Screenshot(const base::ContextPtr& ctx) override {
    auto shot = s_->Screenshot(ctx);
    if (!shot) return base::Fail(shot.error());
    return flows::Screenshot{std::move(shot->Png), shot->Width, shot->Height};
  }
  std::string Serial() const override { return s_->Serial(); }
  base::Status StopApp(const base::ContextPtr& ctx, const std::string& package) override {
    return s_->StopApp(ctx, package);
  }
  base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) override {
    return s_->Swipe(ctx, x1, y1, x2, y2, ms);
  }
  base::Status Tap(const base::ContextPtr& ctx, int x, int y) override { return s_->Tap(ctx, x, y); }
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text) override {
    return s_->TypeText(ctx, text);
  }

 private:
  // Shared with the caller, so the session stays alive at least as long as this adapter, even if
  // the caller drops its own pointer first.
  std::shared_ptr<phone::Session> s_;
};

}  // namespace

// The session must not be null, since the adapter's methods use it without a check. Ownership
// passes to the returned object.
std::unique_ptr<gateway::Phone> ForTools(std::unique_ptr<phone::Session> session) {
  return std::make_unique<ToolsPhone>(std::move(session));
}

// Also needs a non-null session. Moving the pointer in spares a count update; copies the caller
// kept stay valid.
std::unique_ptr<flows::Phone> ForFlows(std::shared_ptr<phone::Session> session) {
  return std::make_unique<FlowsPhone>(std::move(session));
}

}  // namespace tarvio::phonebind
