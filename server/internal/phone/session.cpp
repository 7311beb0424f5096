/*
 * Drives one phone through two channels. A session without a display id runs adb shell commands
 * against the main display; one with a display id sends touch, key and clipboard events through a
 * control lease, while screenshots and state reads still go over adb. The public actions check
 * their input, choose the channel with OnBackground, and on a background screen go through
 * SendTouch, SendKey or PasteText. Close gives up the lease but keeps the display id, so later
 * background input fails instead of landing on the main display.
 */
#include "server/internal/phone/session.h"

#include <cmath>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/keyed_locks.h"
#include "server/internal/base/text.h"
#include "server/internal/device/control.h"
#include "server/internal/device/image.h"
#include "server/internal/phone/text_util.h"

namespace tarvio::phone {

using base::ContextPtr;
using base::Error;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr const char* kNoControl = "后台屏幕控制通道不可用";

// Sleeps on the context's clock. A sleep cut short returns the context's own error, or a plain
// cancellation when it has none.
Status Wait(const ContextPtr& ctx, base::Duration d) {
  if (!ctx->Sleep(d)) return Fail(ctx->Err().value_or(base::CancelledError()));
  return base::Ok();
}

// Either line is enough, so a dump that carries only one of them still counts as awake.
bool IsAwake(const std::string& power) {
  return power.find("mWakefulness=Awake") != std::string::npos ||
         power.find("Display Power: state=ON") != std::string::npos;
}

// The paste lock of each phone, for the whole process.
std::shared_ptr<std::mutex> PasteLock(const std::string& serial) {
  static base::KeyedLocks locks;
  return locks.For(serial);
}

// Shared by all sessions, so no two pastes in this process carry the same number; the first one
// gets 1.
std::atomic<uint64_t> paste_sequence{0};

struct MainKey {
  const char* name;
  const char* keycode;  // for `input keyevent`
  int background;       // Android key code; 0 when refused on a background screen
};

// The error messages in PressKey spell out these names by hand, so a key added here must be added
// there too.
constexpr MainKey kKeys[] = {
    {"back", "KEYCODE_BACK", 4},      {"home", "KEYCODE_HOME", 0},     {"recents", "KEYCODE_APP_SWITCH", 0},
    {"enter", "KEYCODE_ENTER", 66},   {"delete", "KEYCODE_DEL", 67},   {"tab", "KEYCODE_TAB", 61},
    {"search", "KEYCODE_SEARCH", 84},
};

// Matches exactly; PressKey trims and lowercases the name first.
const MainKey* FindKey(const std::string& name) {
  for (const auto& k : kKeys) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

}  // namespace

base::OrderedJson ToJson(const Foreground& f) {
  base::OrderedJson j{{"package", f.Package}};
  if (f.User) j["user"] = *f.User;
  return j;
}

// Builds a main-display session: display_id_ stays empty, which is what OnBackground tests. An
// empty clipboard reader is replaced by device::ReadClipboard.
Result<std::unique_ptr<Session>> NewSession(const std::string& serial, const std::string& adb_path,
                                            const std::string& scrcpy_server_path, ClipboardReader clipboard) {
  auto adb = device::NewADB(serial, adb_path);
  if (!adb) return Fail(adb.error());
  std::unique_ptr<Session> s(new Session());
  s->serial_ = serial;
  s->adb_ = std::move(*adb);
  s->scrcpy_server_path_ = scrcpy_server_path;
  s->clipboard_ = clipboard ? std::move(clipboard) : ClipboardReader(device::ReadClipboard);
  return s;
}

// Starts from a main-display session and turns it into a background one by setting display_id_.
// The lease is taken after the other steps that can fail, so no error path has to give it back.
// The hub must outlive the session, because EnsureReady calls it later.
Result<std::unique_ptr<Session>> NewDisplaySession(const ContextPtr& ctx, const std::string& serial,
                                                   const std::string& screen_name, const std::string& adb_path,
                                                   const std::string& scrcpy_server_path, ScreenHub* hub,
                                                   const BackgroundScreen& screen, ClipboardReader clipboard) {
  auto s = NewSession(serial, adb_path, scrcpy_server_path, std::move(clipboard));
  if (!s) return Fail(s.error());
  if (!hub) return Fail(ErrorKind::kUnavailable, kNoControl);
  auto lease = hub->AttachScreenControl(ctx, serial, screen_name);
  if (!lease) return Fail(lease.error());
  Session& session = **s;
  session.display_id_ = screen.DisplayID;
  session.display_name_ = screen_name;
  session.control_ = std::shared_ptr<ControlSender>(std::move(*lease));
  session.screen_hub_ = hub;
  session.screen_width_ = screen.Width;
  session.screen_height_ = screen.Height;
  // A display size of 0 means the same as the stream. Filling it in here makes the scaling in
  // SendTouch a no-op and keeps its divisor above zero whenever the stream size is.
  session.display_width_ = screen.DisplayWidth > 0 ? screen.DisplayWidth : screen.Width;
  session.display_height_ = screen.DisplayHeight > 0 ? screen.DisplayHeight : screen.Height;
  return s;
}

// Gives the lease back when the owner did not call Close; after an explicit Close this does
// nothing.
Session::~Session() { (void)Close(base::Context::Background()); }

Status Session::Close(const ContextPtr&) {
  std::call_once(close_once_, [this] {
    std::shared_ptr<ControlSender> lease;
    {
      // The lock covers only the move, so a slow Close on the lease does not hold up callers of
      // Control. From here on Control returns null and background input fails as unavailable.
      std::lock_guard lock(control_mu_);
      lease = std::move(control_);
    }
    if (lease) lease->Close();
  });
  return base::Ok();
}

// Returns a shared copy, so a sender already fetched stays alive until its caller is done, even if
// Close runs in the meantime.
std::shared_ptr<ControlSender> Session::Control() const {
  std::lock_guard lock(control_mu_);
  return control_;
}

ContextPtr Session::Unstoppable(const ContextPtr& ctx) const { return base::Context::Background(ctx->clock_ptr()); }

Result<std::string> Session::Input(const ContextPtr& ctx, std::vector<std::string> words) {
  words.insert(words.begin(), "input");
  return adb_.Shell(ctx, words);
}

Result<std::vector<device::ShellOutcome>> Session::ReadReadiness(const ContextPtr& ctx) const {
  // Fixed commands only: nothing from outside reaches this command line.
  static const std::vector<std::vector<std::string>> kMain = {
      {"dumpsys", "power"}, {"dumpsys", "window", "policy"}, {"dumpsys", "window", "windows"}};
  // EnsureReady picks the outcomes by position: power, then policy, then listing. Both lists must
  // keep that order. Only the third command differs, because the background lookup needs the
  // activity dump with its display sections.
  static const std::vector<std::vector<std::string>> kBackground = {
      {"dumpsys", "power"}, {"dumpsys", "window", "policy"}, {"dumpsys", "activity", "activities"}};
  return adb_.ShellBatch(ctx, OnBackground() ? kBackground : kMain);
}

// Reads the phone's state and wakes it if needed, but does not unlock it. Only the power read is
// required: if the policy or the listing fails, its fields keep their defaults. Awake can still be
// false on success, when the phone did not wake within the wait.
Result<Readiness> Session::EnsureReady(const ContextPtr& ctx) {
  auto reads = ReadReadiness(ctx);
  if (!reads) return Fail(reads.error());
  const device::ShellOutcome* power = &(*reads)[0];
  if (power->ExitCode != 0) return Fail(adb_.ShellFailure({"dumpsys", "power"}, *power));
  Readiness r;
  r.Awake = IsAwake(power->Output);
  if (!r.Awake) {
    // WAKEUP has no effect on a phone that is already awake, whereas the power key would toggle it
    // off if the screen came on after the first read.
    if (auto woke = adb_.Shell(ctx, {"input", "keyevent", "KEYCODE_WAKEUP"}); !woke) return Fail(woke.error());
    if (auto waited = Wait(ctx, std::chrono::milliseconds(700)); !waited) return Fail(waited.error());
    // The lock and the app in front may have changed with the wake-up.
    reads = ReadReadiness(ctx);
    if (!reads) return Fail(reads.error());
    // The assignment to reads replaced the outcomes power pointed into, so the pointer has to be
    // taken again.
    power = &(*reads)[0];
    if (power->ExitCode != 0) return Fail(adb_.ShellFailure({"dumpsys", "power"}, *power));
    r.Awake = IsAwake(power->Output);
  }
  if (OnBackground() && screen_hub_) r.KeyboardWarning = screen_hub_->QuietKeyboard(ctx, serial_);
  // An unreadable policy leaves the phone counted as unlocked.
  if (const auto& policy = (*reads)[1]; policy.ExitCode == 0) {
    r.Locked = policy.Output.find("mShowingLockscreen=true") != std::string::npos ||
               policy.Output.find("mKeyguardShowing=true") != std::string::npos;
    r.Secure = policy.Output.find("mKeyguardSecure=true") != std::string::npos ||
               policy.Output.find("isSecure=true") != std::string::npos;
  }
  if (const auto& front = (*reads)[2]; front.ExitCode == 0) r.Foreground = ForegroundFrom(front.Output);
  return r;
}

// Captures the bound display as PNG. The size is taken from the image itself, which also rejects
// output that is not an image.
Result<ScreenImage> Session::Screenshot(const ContextPtr& ctx) {
  std::vector<std::string> words{"screencap"};
  // Without -d, screencap captures the default display.
  if (display_id_) {
    words.push_back("-d");
    words.push_back(std::to_string(*display_id_));
  }
  words.push_back("-p");
  auto png = adb_.ExecOut(ctx, words);
  if (!png) return Fail(png.error());
  auto size = device::DecodeImageSize(*png);
  if (!size) {
    return Fail(Error::Wrap(size.error(), ErrorKind::kDeviceFailure,
                            fmt::format("设备截图不是有效 PNG：{}", size.error().message())));
  }
  return ScreenImage{std::move(*png), size->width, size->height};
}

// Sends one touch event to the background screen, always as pointer 0, so a gesture is a "down",
// any number of "move" and an "up". Coordinates arrive in display pixels and are scaled to the
// stream.
Status Session::SendTouch(const ContextPtr& ctx, const char* action, int x, int y) {
  auto control = Control();
  if (!control || screen_width_ <= 0 || screen_height_ <= 0) return Fail(ErrorKind::kUnavailable, kNoControl);
  bool up = std::string_view(action) == "up";
  // The server reads touches as pixels of the stream, which is smaller than
  // the display the caller's coordinates are in.
  auto scale = [](int v, int stream, int display) {
    // With a display 1080 wide and a stream 720 wide, x = 540 becomes 540 * 720 / 1080 = 360.
    // Working in double avoids integer overflow and lets the result round to the nearest pixel.
    return static_cast<int>(std::round(static_cast<double>(v) * stream / display));
  };
  base::Json event{{"type", "touch"},
                   {"action", action},
                   {"pointer_id", 0},
                   {"x", scale(x, screen_width_, display_width_)},
                   {"y", scale(y, screen_height_, display_height_)},
                   {"pressure", up ? 0.0 : 1.0},
                   {"screen_width", screen_width_},
                   {"screen_height", screen_height_}};
  return control->Send(ctx, event);
}

Status Session::SendKey(const ContextPtr& ctx, int keycode, int meta) {
  auto control = Control();
  if (!control) return Fail(ErrorKind::kUnavailable, kNoControl);
  auto event = [&](const char* action) {
    return base::Json{{"type", "key"}, {"action", action}, {"keycode", keycode}, {"meta_state", meta}};
  };
  // A failed "down" may still have reached the phone, so the "up" is sent regardless, on a context
  // that cannot be cancelled. The first error is the one reported.
  if (auto down = control->Send(ctx, event("down")); !down) {
    (void)control->Send(Unstoppable(ctx), event("up"));
    return down;
  }
  return control->Send(ctx, event("up"));
}

// Holds a touch for ms. Once the "down" is sent the "up" follows even if the wait is cancelled,
// because otherwise the finger would stay on the screen.
Status Session::PressAndRelease(const ContextPtr& ctx, int x, int y, int ms) {
  if (auto down = SendTouch(ctx, "down", x, y); !down) return down;
  Status waited = Wait(ctx, std::chrono::milliseconds(ms));
  Status up = SendTouch(Unstoppable(ctx), "up", x, y);
  // A cancelled wait takes precedence over the result of the "up": the press was shorter than
  // asked.
  if (!waited) return waited;
  return up;
}

Status Session::Tap(const ContextPtr& ctx, int x, int y) {
  if (x < 0 || y < 0) return Fail(ErrorKind::kInvalidInput, "坐标不能小于 0");
  // The background path needs a hold time of its own, here 50 ms; `input tap` takes none.
  if (OnBackground()) return PressAndRelease(ctx, x, y, 50);
  auto r = Input(ctx, {"tap", std::to_string(x), std::to_string(y)});
  if (!r) return Fail(r.error());
  return base::Ok();
}

Status Session::LongPress(const ContextPtr& ctx, int x, int y, int ms) {
  if (x < 0 || y < 0 || ms < 1 || ms > 60000) return Fail(ErrorKind::kInvalidInput, "坐标或按压时长无效");
  if (OnBackground()) return PressAndRelease(ctx, x, y, ms);
  auto xs = std::to_string(x), ys = std::to_string(y);
  // `input` gets a swipe that starts and ends at the same point, which Android sees as a press
  // lasting ms.
  auto r = Input(ctx, {"swipe", xs, ys, xs, ys, std::to_string(ms)});
  if (!r) return Fail(r.error());
  return base::Ok();
}

// On the main display one `input swipe` does the whole gesture. On a background screen it is built
// from single touches, and after a successful "down" each way out of the loop leads to the "up".
Status Session::Swipe(const ContextPtr& ctx, int x1, int y1, int x2, int y2, int ms) {
  if (x1 < 0 || y1 < 0 || x2 < 0 || y2 < 0 || ms < 1 || ms > 60000) {
    return Fail(ErrorKind::kInvalidInput, "坐标或滑动时长无效");
  }
  if (!OnBackground()) {
    auto r = Input(ctx, {"swipe", std::to_string(x1), std::to_string(y1), std::to_string(x2), std::to_string(y2),
                         std::to_string(ms)});
    if (!r) return Fail(r.error());
    return base::Ok();
  }
  if (auto down = SendTouch(ctx, "down", x1, y1); !down) return down;
  // Aims at one move about every 16 ms, with at least five. For 300 ms that is 18 steps of about
  // 16.7 ms; for 40 ms, 40 / 16 = 2 is raised to 5 steps of 8 ms. The range check on ms keeps the
  // product below within 64 bits.
  int steps = std::max(5, ms / 16);
  auto step_wait = std::chrono::nanoseconds(static_cast<int64_t>(ms) * 1'000'000 / steps);
  Status result = base::Ok();
  for (int i = 1; i <= steps; ++i) {
    if (result = Wait(ctx, step_wait); !result) break;
    // Each point is computed from the start, so rounding does not add up, and the last step lands
    // exactly on x2, y2. From 100 to 400 in 18 steps, step 9 gives 100 + 9 * 300 / 18 = 250.
    double fx = x1 + static_cast<double>(i) * (x2 - x1) / steps;
    double fy = y1 + static_cast<double>(i) * (y2 - y1) / steps;
    int x = static_cast<int>(std::round(fx)), y = static_cast<int>(std::round(fy));
    if (result = SendTouch(ctx, "move", x, y); !result) break;
  }
  (void)SendTouch(Unstoppable(ctx), "up", x2, y2);
  // Reports the first failed wait or move; the result of the closing "up" is not passed on.
  return result;
}

// Enters text by setting the phone's clipboard and pasting it in one event, which replaces what
// the clipboard held.
Status Session::PasteText(const ContextPtr& ctx, const std::string& text) {
  auto control = Control();
  if (!control) return Fail(ErrorKind::kUnavailable, kNoControl);
  auto lock_ptr = PasteLock(serial_);
  // The phone has one clipboard, so pastes from different sessions must take turns. The lock is
  // held through the wait below, which gives the app time to take this text before the next paste
  // replaces it.
  std::lock_guard lock(*lock_ptr);
  uint64_t sequence = ++paste_sequence;
  base::Json event{{"type", "clipboard"}, {"text", text}, {"paste", true}, {"sequence", sequence}};
  if (auto sent = control->Send(ctx, event); !sent) return sent;
  // A cancellation during this wait is returned as an error although the event has already been
  // sent, so a retry may paste the text twice.
  return Wait(ctx, std::chrono::milliseconds(300));
}

Status Session::TypeText(const ContextPtr& ctx, const std::string& text) {
  // The explicit length of 3 is needed: without it the view would end at the leading NUL and hold
  // no characters.
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return Fail(ErrorKind::kInvalidInput, "暂不支持包含换行或控制字符的输入");
  }
  if (OnBackground()) return PasteText(ctx, text);
  std::string typed;
  for (char c : text) {
    if (c == ' ') {
      // `input text` reads %s as a space, so "a b" is sent as "a%sb".
      typed += "%s";
    } else {
      typed.push_back(c);
    }
  }
  auto r = Input(ctx, {"text", typed});
  if (!r) return Fail(r.error());
  return base::Ok();
}

// Accepts any case and surrounding spaces. The main display takes every key in kKeys; a background
// screen takes only those with a nonzero background code.
Status Session::PressKey(const ContextPtr& ctx, const std::string& name) {
  std::string key = ToLowerAscii(TrimSpaceCopy(name));
  const MainKey* found = FindKey(key);
  if (!OnBackground()) {
    if (!found) {
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("不支持按键 {}，可选：back、home、recents、enter、delete、tab、search", base::Quote(name)));
    }
    auto r = Input(ctx, {"keyevent", found->keycode});
    if (!r) return Fail(r.error());
    return base::Ok();
  }
  if (found && found->background != 0) return SendKey(ctx, found->background, 0);
  std::string lowered = ToLowerAscii(name);
  // These two are known keys with background code 0, so they get a message that says why they are
  // refused.
  if (lowered == "home" || lowered == "recents") {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("后台屏幕没有 {} 键：Android 会把它作用到手机自己的屏幕上", lowered));
  }
  return Fail(ErrorKind::kInvalidInput,
              fmt::format("后台屏幕不支持按键 {}，可选：back、enter、delete、tab、search", base::Quote(name)));
}

// Selects everything in the focused field, then deletes the selection. If selecting fails the
// delete is not sent, since alone it would remove a single character.
Status Session::ClearText(const ContextPtr& ctx) {
  if (OnBackground()) {
    if (auto all = SendKey(ctx, 29, 0x3000); !all) return all;
    // 67 is the code of the "delete" entry in kKeys.
    return SendKey(ctx, 67, 0);
  }
  if (auto all = Input(ctx, {"keycombination", "KEYCODE_CTRL_LEFT", "KEYCODE_A"}); !all) {
    return Fail(Error::Wrap(all.error(), fmt::format("当前设备不支持通过 ADB 清空输入框：{}", all.error().message())));
  }
  auto del = Input(ctx, {"keyevent", "KEYCODE_DEL"});
  if (!del) return Fail(del.error());
  return base::Ok();
}

std::optional<Foreground> Session::Foreground(const ContextPtr& ctx) {
  auto listing = OnBackground() ? adb_.Shell(ctx, {"dumpsys", "activity", "activities"})
                                : adb_.Shell(ctx, {"dumpsys", "window", "windows"});
  // A failed command becomes "nothing", so callers cannot tell it from a listing with no app in
  // front.
  if (!listing) return std::nullopt;
  return ForegroundFrom(*listing);
}

// The listing must come from the command that fits the session: the activity dump on a background
// screen, the window dump otherwise.
std::optional<Foreground> Session::ForegroundFrom(const std::string& listing) const {
  if (OnBackground()) return ForegroundForDisplay(listing);
  // From "mCurrentFocus=Window{1a2b u0 com.example.app/.Main}" this takes user 0 and package
  // com.example.app. A focus line without such a pair is passed over and the search goes on.
  static const RE2 focus(R"((?:u|user)(\d+)\s+([A-Za-z][\w.]+)(?:/|\s|}))");
  for (const auto& line : SplitLines(listing)) {
    if (line.find("mCurrentFocus") == std::string::npos && line.find("mFocusedApp") == std::string::npos) continue;
    std::string user, package;
    if (RE2::PartialMatch(line, focus, &user, &package)) {
      return phone::Foreground{package, ParseSmallInt(user)};
    }
  }
  return std::nullopt;
}

// Scans the dump section by section. A "Display #N" line sets the section for the lines after it,
// and the first resumed activity within this session's display wins. For display 5, a match under
// "Display #0" is ignored.
std::optional<Foreground> Session::ForegroundForDisplay(const std::string& activities) const {
  static const RE2 display_line(R"(^Display #(\d+))");
  static const RE2 resumed(R"(mResumedActivity: ActivityRecord\{\S+ u(\d+) ([\w.]+)/([\w.$]+))");
  std::optional<int> current;
  for (const auto& line : SplitLines(activities)) {
    std::string number;
    if (RE2::PartialMatch(line, display_line, &number)) {
      current = ParseSmallInt(number);
      continue;
    }
    // Skips lines before the first display header, and sections whose number could not be parsed.
    if (!current || current != display_id_) continue;
    std::string user, package, activity;
    if (RE2::PartialMatch(line, resumed, &user, &package, &activity)) {
      return phone::Foreground{package, ParseSmallInt(user)};
    }
  }
  return std::nullopt;
}

// Works on the main display only; a background session is refused before any command runs.
Result<std::vector<Node>> Session::Hierarchy(const ContextPtr& ctx) {
  if (OnBackground()) {
    return Fail(ErrorKind::kInvalidInput, "UI hierarchy is not available on a background screen; use the screenshot");
  }
  // Dump, read and remove in one round trip; the file goes even when the
  // dump or the read failed.
  static const std::vector<std::vector<std::string>> kDumpReadRemove = {
      {"uiautomator", "dump", "/sdcard/window.xml"}, {"cat", "/sdcard/window.xml"}, {"rm", "-f", "/sdcard/window.xml"}};
  auto dump_failed = [](const Error& e) {
    return Fail(Error::Wrap(e, fmt::format("读取 UI 层级失败（设备可能不支持 uiautomator dump）：{}", e.message())));
  };
  auto reads = adb_.ShellBatch(ctx, kDumpReadRemove);
  if (!reads) return dump_failed(reads.error());
  const device::ShellOutcome& dumped = (*reads)[0];
  const device::ShellOutcome& xml = (*reads)[1];
  // The dump is checked before the read, so a device that cannot dump gets the message that
  // explains this instead of an error about the file.
  if (dumped.ExitCode != 0) return dump_failed(adb_.ShellFailure(kDumpReadRemove[0], dumped));
  if (xml.ExitCode != 0) return Fail(adb_.ShellFailure(kDumpReadRemove[1], xml));
  return ParseHierarchy(xml.Output);
}

// Does not go through the control lease, so both kinds of session read the clipboard the same way.
Result<std::string> Session::GetClipboard(const ContextPtr& ctx) {
  return clipboard_(ctx, serial_, adb_.Path, scrcpy_server_path_);
}

}  // namespace tarvio::phone
