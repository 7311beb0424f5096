// Background screens: virtual displays the scrcpy server creates, one
// session each, kept in the hub's background-screen table.

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/log.h"
#include "server/internal/base/random.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/device/adb.h"
#include "server/internal/device/hub.h"

namespace tarvio::device {

using base::ContextPtr;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Creates, finds and tears down virtual displays, with virtual_ as the table from session key to
// screen. EnsureVirtualScreen reads the phone's size and density, acquires a session and stores
// it. The video and control paths call it first, then look the screen up again under virtualMu_
// before they subscribe or take a lease. These lookups treat a screen whose session has raised
// done() as closed, even while its entry is still in the table. ReleaseVirtualScreen takes the
// entry out, stops the session and restores the phone's keyboards once no live screen is left on
// it.
constexpr int kDefaultWidth = 1080, kDefaultHeight = 2340, kDefaultDensity = 440;
// Bounds the keyboard restore in ReleaseVirtualScreen, which has no caller's context to limit it.
constexpr auto kRestoreLimit = std::chrono::seconds(10);

// Decides whether Quiet and Restore run for a phone. SDK 31 and up get the "hide" IME policy in
// screenSpec instead.
bool KeyboardSDK(int sdk) { return sdk == 29 || sdk == 30; }

// The override line wins over the physical one.
bool FindPair(const std::string& text, const char* what, int& a, int* b) {
  // With "size" and b set this becomes "Override size: (\d+)x(\d+)", so "Override size: 720x1600"
  // gives a=720 and b=1600. With b null the second group is left out, as "density" needs.
  std::string override_re = fmt::format(R"(Override {}: (\d+){})", what, b ? R"(x(\d+))" : "");
  std::string either_re = fmt::format(R"((?:Physical|Override) {}: (\d+){})", what, b ? R"(x(\d+))" : "");
  // Trying the override pattern over the whole text first is what gives it precedence: the
  // physical line comes earlier in the text and would win with the second pattern alone.
  for (const auto& pattern : {override_re, either_re}) {
    RE2 re(pattern);
    if (b ? RE2::PartialMatch(text, re, &a, b) : RE2::PartialMatch(text, re, &a)) return true;
  }
  return false;
}

// The shorter side goes first, so a landscape reading of 2340x1080 at 440 still yields
// "1080x2340/440".
std::string Format(int w, int h, int density) {
  return fmt::format("{}x{}/{}", std::min(w, h), std::max(w, h), density);
}

}  // namespace

// SDK, DisplayWidth, DisplayHeight and the session itself are left out of the report.
base::OrderedJson ToJson(const VirtualScreen& s) {
  return {{"serial", s.Serial},  {"name", s.Name},      {"display_id", s.DisplayID},
          {"width", s.Width},    {"height", s.Height},  {"created_at", s.CreatedAt}};
}

// One to 32 characters, starting with a lowercase letter or digit. EnsureVirtualScreen relies on
// this before the name goes into a session key.
bool ValidVirtualScreenName(const std::string& name) {
  static const RE2 pattern("^[a-z0-9][a-z0-9_-]{0,31}$");
  return RE2::FullMatch(name, pattern);
}

Result<std::string> NewVirtualScreenName() {
  // Three bytes give six hex digits, so a generated name is eight characters long including "v-".
  auto bytes = base::RandomBytes(3);
  if (!bytes) return Fail(base::Error::Wrap(bytes.error(), "生成后台屏幕名称：" + bytes.error().message()));
  return "v-" + base::HexEncode(*bytes);
}

// Only a failure to set up adb is returned. Each of the three shell commands may fail, and the
// values it would have supplied then keep their defaults.
Result<ScreenSpecification> screenSpec(const ContextPtr& ctx, const std::string& serial, const std::string& adb_path) {
  auto adb = NewADB(serial, adb_path);
  if (!adb) return Fail(adb.error());
  auto sdk_out = adb->RunWithTimeout(ctx, kRunLimit, {"shell", "getprop", "ro.build.version.sdk"});
  auto size_out = adb->RunWithTimeout(ctx, kRunLimit, {"shell", "wm", "size"});
  auto density_out = adb->RunWithTimeout(ctx, kRunLimit, {"shell", "wm", "density"});
  ScreenSpecification out;
  if (sdk_out) {
    auto n = base::ParseInt(base::TrimSpace(*sdk_out));
    // The range check keeps the narrowing cast exact; anything outside it leaves sdk as it was
    // initialised.
    if (n && *n >= 0 && *n < 1000) out.sdk = static_cast<int>(*n);
  }
  if (out.sdk >= 31) out.imePolicy = "hide";
  int w = kDefaultWidth, h = kDefaultHeight, density = kDefaultDensity;
  // If either command failed, both readings are dropped and the defaults stand together. If both
  // ran, a text that does not parse falls back on its own.
  if (size_out && density_out) {
    // A failed match can already have written w, for instance when only the height overflows an
    // int, so both are reset.
    if (!FindPair(*size_out, "size", w, &h)) w = kDefaultWidth, h = kDefaultHeight;
    if (!FindPair(*density_out, "density", density, nullptr)) density = kDefaultDensity;
  }
  out.spec = Format(w, h, density);
  out.width = std::min(w, h);
  out.height = std::max(w, h);
  return out;
}

// Returns the live screen of that name or creates one. virtualMu_ is held across the adb reads and
// the acquire, so two callers asking for the same name cannot both create it.
Result<VirtualScreen> ScrcpyHub::EnsureVirtualScreen(const ContextPtr& ctx, const std::string& serial,
                                                     const std::string& name) {
  if (!ValidVirtualScreenName(name)) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("invalid background screen name {}", base::Quote(name)));
  }
  std::lock_guard lock(virtualMu_);
  std::string key = screenSessionKey(serial, name);
  if (auto it = virtual_.find(key); it != virtual_.end()) {
    if (!it->second.session->done().Raised()) return it->second;
    // Moved out before the erase, which destroys the element; releaseVirtual still needs the
    // session to give back the table's hold.
    VirtualScreen ended = std::move(it->second);
    virtual_.erase(it);
    (void)releaseVirtual(ended);
  }
  auto spec = screenSpec(ctx, serial, ADBPath);
  if (!spec) return Fail(spec.error());
  // The hold taken here belongs to the table entry, not to the caller, who gets only a copy of the
  // screen.
  auto session = acquire(ctx, serial, name, spec->spec, spec->imePolicy);
  if (!session) return Fail(session.error());
  // Width and Height come from the session's video, while DisplayWidth and DisplayHeight are the
  // phone's own size with the shorter side first.
  VideoMetadata meta = (*session)->videoMetadata();
  VirtualScreen screen{.Serial = serial,
                       .Name = name,
                       .DisplayID = (*session)->displayID(),
                       .Width = meta.Width,
                       .Height = meta.Height,
                       .CreatedAt = base::UnixSeconds(ctx->clock().Now()),
                       .SDK = spec->sdk,
                       .DisplayWidth = spec->width,
                       .DisplayHeight = spec->height,
                       .session = *session};
  virtual_[key] = screen;
  // The screen is already stored, so trouble with the keyboards is only logged and does not undo
  // it.
  if (keyboards_ && KeyboardSDK(spec->sdk)) {
    if (auto warning = keyboards_->Quiet(ctx, serial, spec->sdk); !warning.empty()) {
      base::Logf("{}: {}", serial, warning);
    }
  }
  return screen;
}

// The caller holds virtualMu_. The result is a copy that shares the session pointer with the
// table.
Result<VirtualScreen> ScrcpyHub::liveScreenLocked(const std::string& serial, const std::string& name) {
  auto it = virtual_.find(screenSessionKey(serial, name));
  // A screen whose session ended in between counts as closed too: acquiring
  // under its key would start a server the screen does not know of.
  if (it == virtual_.end() || it->second.session->done().Raised()) {
    return Fail(ErrorKind::kNotFound, "后台屏幕已经关闭");
  }
  return it->second;
}

Result<std::unique_ptr<VideoSubscription>> ScrcpyHub::SubscribeScreenVideoBuffer(const ContextPtr& ctx,
                                                                                 const std::string& serial,
                                                                                 const std::string& name,
                                                                                 size_t buffer) {
  // EnsureVirtualScreen locks virtualMu_ itself, so it has to return before the lock below. The
  // screen may be closed in between, hence the second lookup.
  if (auto ensured = EnsureVirtualScreen(ctx, serial, name); !ensured) return Fail(ensured.error());
  std::lock_guard lock(virtualMu_);
  auto screen = liveScreenLocked(serial, name);
  if (!screen) return Fail(screen.error());
  // The running session's own spec is reused instead of reading the phone again, so a resolution
  // changed there since creation does not alter the request. The reference stays valid because
  // screen shares ownership of the session.
  const SessionSpec& spec = screen->session->spec();
  auto session = acquire(ctx, serial, name, spec.displaySpec, spec.displayIMEPolicy);
  if (!session) return Fail(session.error());
  return subscribe(*session, buffer);
}

Result<std::unique_ptr<VideoSubscription>> ScrcpyHub::SubscribeScreenVideo(const ContextPtr& ctx,
                                                                           const std::string& serial,
                                                                           const std::string& name) {
  return SubscribeScreenVideoBuffer(ctx, serial, name, kVideoSocketBuffer);
}

Result<std::unique_ptr<ControlLease>> ScrcpyHub::AttachScreenControl(const ContextPtr& ctx, const std::string& serial,
                                                                     const std::string& name) {
  if (auto ensured = EnsureVirtualScreen(ctx, serial, name); !ensured) return Fail(ensured.error());
  std::lock_guard lock(virtualMu_);
  auto screen = liveScreenLocked(serial, name);
  if (!screen) return Fail(screen.error());
  return acquireLease(ctx, *screen);
}

// Returns false only when the table has no such entry. The entry leaves both tables before the
// session stops, so a new request for the name does not pick up a session that is being stopped.
bool ScrcpyHub::ReleaseVirtualScreen(const std::string& serial, const std::string& name) {
  std::string key = screenSessionKey(serial, name);
  VirtualScreen screen;
  {
    std::lock_guard lock(virtualMu_);
    auto it = virtual_.find(key);
    if (it == virtual_.end()) return false;
    screen = std::move(it->second);
    virtual_.erase(it);
  }
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    // The key may already belong to a newer session, so only the very session of this screen is
    // erased.
    if (it != sessions_.end() && it->second == screen.session) sessions_.erase(it);
  }
  // Whatever holds remain: viewers see their stream end, leases fail, and
  // their later releases only find a stopped session.
  (void)screen.session->stop();
  // Looked at after the stop and under a fresh lock, since screens may have come or gone
  // meanwhile. One live screen on the same phone is enough to leave its keyboards quiet.
  bool others_ended = true;
  std::shared_ptr<SilentKeyboards> keyboards;
  {
    std::lock_guard lock(virtualMu_);
    for (const auto& [k, other] : virtual_) {
      if (other.Serial == serial && !other.session->done().Raised()) others_ended = false;
    }
    // Copying the shared pointer keeps the object alive for Restore, which runs without the lock.
    keyboards = keyboards_;
  }
  if (others_ended && keyboards && KeyboardSDK(screen.SDK)) {
    auto limit = base::Context::WithTimeout(base::Context::Background(), kRestoreLimit);
    (void)keyboards->Restore(limit, serial);
  }
  return true;
}

// Gives back the hold that EnsureVirtualScreen acquired for the table.
Status ScrcpyHub::releaseVirtual(const VirtualScreen& screen) { return dropHold(screen.session); }

std::vector<VirtualScreen> ScrcpyHub::ListVirtualScreens(const std::string& serial) {
  std::vector<VirtualScreen> out;
  {
    std::lock_guard lock(virtualMu_);
    for (const auto& [key, screen] : virtual_) {
      // An empty serial selects the screens of all phones.
      if ((serial.empty() || screen.Serial == serial) && !screen.session->done().Raised()) out.push_back(screen);
    }
  }
  // Orders by serial, then by name: S1/v-b comes before S2/v-a.
  std::sort(out.begin(), out.end(), [](const VirtualScreen& a, const VirtualScreen& b) {
    return std::tie(a.Serial, a.Name) < std::tie(b.Serial, b.Name);
  });
  return out;
}

bool ScrcpyHub::HasVirtualScreen(const std::string& serial, const std::string& name) {
  std::lock_guard lock(virtualMu_);
  auto it = virtual_.find(screenSessionKey(serial, name));
  return it != virtual_.end() && !it->second.session->done().Raised();
}

// Quiets the keyboards again for a phone that has a screen on SDK 29 or 30. An empty result means
// there was no warning or nothing to do.
std::string ScrcpyHub::QuietKeyboard(const ContextPtr& ctx, const std::string& serial) {
  int sdk = 0;
  std::shared_ptr<SilentKeyboards> keyboards;
  {
    std::lock_guard lock(virtualMu_);
    for (const auto& [key, screen] : virtual_) {
      // Zero stays as the mark for "no such screen", which the check below relies on.
      if (screen.Serial == serial && KeyboardSDK(screen.SDK)) sdk = screen.SDK;
    }
    keyboards = keyboards_;
  }
  if (sdk == 0 || !keyboards) return {};
  return keyboards->Quiet(ctx, serial, sdk);
}

}  // namespace tarvio::device
