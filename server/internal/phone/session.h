#pragma once
// The phone Session: the one object through which tools, flow runs and
// conversations act on a phone, either on its main display (adb shell input)
// or bound to a background screen (scrcpy control events). Coordinates are
// device pixels of the bound display; durations are milliseconds.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/device/adb.h"

namespace tarvio::phone {

struct Foreground {
  std::string Package;
  std::optional<int> User;  // Android user id, when reported
};

struct Readiness {
  bool Awake = false;
  bool Locked = false;
  bool Secure = false;
  std::optional<phone::Foreground> Foreground;
  std::string KeyboardWarning;
};

struct Bounds {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

struct Node {
  int Index = 0;
  int Depth = 0;
  std::optional<int> Parent;
  std::string Class;
  std::string Package;
  std::string Text;  // empty on password fields
  std::string Desc;
  std::string ResourceID;
  phone::Bounds Bounds;
  bool Clickable = false;
  bool Enabled = false;
  bool Scrollable = false;
  bool Focused = false;
  bool Checked = false;
  bool Password = false;
};

struct ScreenImage {
  std::string Png;
  int Width = 0;
  int Height = 0;
};

// An entry of Apps: "package", "name" (the package again), "third_party".
struct App {
  std::string Package;
  std::string Name;
  bool ThirdParty = false;
};

base::OrderedJson ToJson(const Foreground& f);
base::OrderedJson ToJson(const Node& n);
base::OrderedJson ToJson(const App& a);

// Sends one control event record (see the scrcpy control encoder for the
// keys) to a background screen. The screen hub's control lease implements
// it; Send may be called from any thread.
class ControlSender {
 public:
  virtual ~ControlSender() = default;
  virtual base::Status Send(const base::ContextPtr& ctx, const base::Json& event) = 0;
  virtual void Close() = 0;
};

// What a background-screen session needs of the screen hub.
class ScreenHub {
 public:
  virtual ~ScreenHub() = default;
  virtual base::Result<std::unique_ptr<ControlSender>> AttachScreenControl(const base::ContextPtr& ctx,
                                                                            const std::string& serial,
                                                                            const std::string& name) = 0;
  // A warning for the user about the phone's keyboard, empty when none.
  virtual std::string QuietKeyboard(const base::ContextPtr& ctx, const std::string& serial) = 0;
};

// The background screen a session binds to. Width and Height are the video
// stream's (what control events are measured in); the display's own size,
// which screenshots have, is DisplayWidth and DisplayHeight (0: the same).
struct BackgroundScreen {
  std::string Name;
  int DisplayID = 0;
  int Width = 0;
  int Height = 0;
  int DisplayWidth = 0;
  int DisplayHeight = 0;
};

// Reads the phone's clipboard (serial, adb path, scrcpy server path); the
// default is device::ReadClipboard.
using ClipboardReader = std::function<base::Result<std::string>(const base::ContextPtr&, const std::string&,
                                                                 const std::string&, const std::string&)>;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Result<Readiness> EnsureReady(const base::ContextPtr& ctx);
  base::Result<ScreenImage> Screenshot(const base::ContextPtr& ctx);
  base::Status Tap(const base::ContextPtr& ctx, int x, int y);
  base::Status LongPress(const base::ContextPtr& ctx, int x, int y, int ms);
  base::Status Swipe(const base::ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms);
  base::Status TypeText(const base::ContextPtr& ctx, const std::string& text);
  base::Status PressKey(const base::ContextPtr& ctx, const std::string& name);
  base::Status ClearText(const base::ContextPtr& ctx);
  // The app in front; nothing when it cannot be told (never an error).
  std::optional<phone::Foreground> Foreground(const base::ContextPtr& ctx);
  base::Result<std::vector<Node>> Hierarchy(const base::ContextPtr& ctx);
  const std::string& Serial() const { return serial_; }
  base::Result<std::string> GetClipboard(const base::ContextPtr& ctx);
  // Gives back the control lease; always succeeds, any number of times.
  base::Status Close(const base::ContextPtr& ctx);

  // Apps and media.
  base::Result<std::vector<App>> Apps(const base::ContextPtr& ctx, bool all);
  base::Result<std::vector<App>> FindApps(const base::ContextPtr& ctx, const std::string& query);
  base::Result<std::string> ResolveApp(const base::ContextPtr& ctx, const std::string& name);
  base::Status Launch(const base::ContextPtr& ctx, const std::string& package);
  base::Status StopApp(const base::ContextPtr& ctx, const std::string& package);
  // Copies a picture or video into a gallery folder and waits for the media
  // index; the result has "file", "folder", "path", "indexed" and, once
  // indexed, "kind", "width", "height", "duration_ms", "size", "taken_ms",
  // "newer".
  base::Result<base::OrderedJson> PushMedia(const base::ContextPtr& ctx, const std::string& local_path,
                                            const std::string& folder, const std::string& name);

  const device::ADB& adb() const { return adb_; }
  std::optional<int> DisplayID() const { return display_id_; }
  const std::string& DisplayName() const { return display_name_; }

 private:
  friend base::Result<std::unique_ptr<Session>> NewSession(const std::string&, const std::string&,
                                                           const std::string&, ClipboardReader);
  friend base::Result<std::unique_ptr<Session>> NewDisplaySession(const base::ContextPtr&, const std::string&,
                                                                  const std::string&, const std::string&,
                                                                  const std::string&, ScreenHub*,
                                                                  const BackgroundScreen&, ClipboardReader);
  Session() = default;

  bool OnBackground() const { return display_id_.has_value(); }
  base::Result<std::string> Input(const base::ContextPtr& ctx, std::vector<std::string> words);
  std::shared_ptr<ControlSender> Control() const;
  base::Status SendTouch(const base::ContextPtr& ctx, const char* action, int x, int y);
  base::Status SendKey(const base::ContextPtr& ctx, int keycode, int meta);
  base::Status PasteText(const base::ContextPtr& ctx, const std::string& text);
  base::Status PressAndRelease(const base::ContextPtr& ctx, int x, int y, int ms);
  std::optional<phone::Foreground> ForegroundForDisplay(const std::string& activities) const;
  // The app in front from the display's listing (window or activity dump).
  std::optional<phone::Foreground> ForegroundFrom(const std::string& listing) const;
  // Power, lock policy and the display's listing, in one adb round trip.
  base::Result<std::vector<device::ShellOutcome>> ReadReadiness(const base::ContextPtr& ctx) const;
  base::Result<std::string> LauncherComponent(const base::ContextPtr& ctx, const std::string& package);
  std::optional<base::OrderedJson> IndexedMedia(const base::ContextPtr& ctx, const std::string& folder,
                                                const std::string& name, base::Duration limit);
  // Never ends, on the same clock: for the "up" that must follow a "down".
  base::ContextPtr Unstoppable(const base::ContextPtr& ctx) const;

  std::string serial_;
  device::ADB adb_;
  std::string scrcpy_server_path_;
  ClipboardReader clipboard_;
  ScreenHub* screen_hub_ = nullptr;  // shared, not owned
  std::optional<int> display_id_;
  std::string display_name_;
  mutable std::mutex control_mu_;
  std::shared_ptr<ControlSender> control_;
  int screen_width_ = 0;  // of the stream
  int screen_height_ = 0;
  int display_width_ = 0;  // of the display, which coordinates are in
  int display_height_ = 0;
  std::once_flag close_once_;
};

base::Result<std::unique_ptr<Session>> NewSession(const std::string& serial, const std::string& adb_path,
                                                  const std::string& scrcpy_server_path,
                                                  ClipboardReader clipboard = nullptr);
base::Result<std::unique_ptr<Session>> NewDisplaySession(const base::ContextPtr& ctx, const std::string& serial,
                                                         const std::string& screen_name, const std::string& adb_path,
                                                         const std::string& scrcpy_server_path, ScreenHub* hub,
                                                         const BackgroundScreen& screen,
                                                         ClipboardReader clipboard = nullptr);

// Parses a uiautomator dump into nodes (exposed for tests and tools).
base::Result<std::vector<Node>> ParseHierarchy(std::string_view xml);

// Cleans a file name for the phone: ASCII letters, digits, ".", "_" and "-"
// kept, "_" for every other character, leading dots removed.
std::string SafeName(std::string_view name);

}  // namespace tarvio::phone
