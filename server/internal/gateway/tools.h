#pragma once
// The handlers of the screen, action, lookup, element-check and media tools.
// Toolbox::Call dispatches to them after it took the phone-operation lock and
// ran the guard where the tool needs it; they use the Toolbox's services.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/gateway/phone.h"
#include "server/internal/gateway/toolbox.h"

namespace tarvio::gateway {

inline constexpr const char* kNoScreenshot =
    "no screenshot yet: call phone_get_screen first; coordinates are pixels of the latest screenshot";
inline constexpr const char* kRunStoppedText = "cancelled: this conversation run has stopped";

// ---- screen tools ----

// phone_get_screen; also the screenshot after an action or a flow run.
ToolOutcome GetScreen(Toolbox& box, const base::ContextPtr& ctx, const Progress& progress);

// A stored screenshot that became the latest one.
struct Kept {
  base::Json result;  // {"screenshot", "artifact_id", "foreground"}
  std::string image;  // the preview
  std::string mime;
  std::string artifact;
};
base::Result<Kept> Keep(Toolbox& box, const std::string& png, int width, int height, const base::ContextPtr& ctx);

ToolOutcome Zoom(Toolbox& box, const base::ContextPtr& ctx, const base::Json& args);
ToolOutcome SaveScreenshot(Toolbox& box, const base::ContextPtr& ctx, const base::Json& args,
                           const Progress& progress);
ToolOutcome ViewScreenshot(Toolbox& box, const std::string& artifact_id);

// The node's centre in preview pixels (device pixels without a usable shot).
std::array<int64_t, 2> NodeCenter(const Node& node, const Shot* shot);

// ---- action tools ----

// phone_tap, phone_long_press, phone_swipe, phone_type, phone_clear_text,
// phone_press_key and phone_launch.
ToolOutcome Act(Toolbox& box, const base::ContextPtr& ctx, const std::string& tool, const base::Json& args,
                const Progress& progress);

struct DevicePoint {
  int x = 0;
  int y = 0;
};
// A preview point in device pixels.
base::Result<DevicePoint> NativePoint(const Shot* shot, int64_t x, int64_t y);
// What lies under a device point, with a selector to find it again.
base::Json TargetAt(const std::vector<Node>& nodes, int x, int y);

struct FocusedField {
  std::string text;
  bool password = false;
  bool found = false;
};
FocusedField FocusedTextField(const std::vector<Node>& nodes);
bool IsInputNode(const Node& node);

// ---- lookups, element checks and media ----

// phone_find_app and phone_list_apps.
ToolOutcome Apps(Toolbox& box, const base::ContextPtr& ctx, const std::string& tool, const base::Json& args);
// phone_assert_visible and phone_wait_until.
ToolOutcome Visible(Toolbox& box, const base::ContextPtr& ctx, const std::string& tool, const base::Json& args,
                    const Progress& progress);
// phone_push_media after its progress text: a file of the working folder into
// the phone's album.
ToolOutcome PushMedia(Toolbox& box, const base::ContextPtr& ctx, const std::string& path,
                      const std::string& folder);
// ASCII letters, digits, ".", "_" and "-"; anything else becomes "_".
std::string SafeName(std::string_view name);

// {"package", "user"} (no "user" when unknown), or null.
base::Json ForegroundJson(const std::optional<Foreground>& foreground);

}  // namespace tarvio::gateway
