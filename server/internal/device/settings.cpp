/*
 * Applies per-phone switches through adb volume commands and hub control leases, and mirrors them
 * in a JSON file. Set checks the names, applies the changes in a fixed order and ends with Get,
 * whose fresh volume reading can fail after the changes were already saved. Muting stores the
 * levels before it silences anything, and unmuting forgets them only after it has put them back.
 * For the screen, the saved list comes first and the keeper threads follow it: startKeeper runs
 * keepDark on a thread of its own, and Finish cancels and joins it.
 */
#include "server/internal/device/settings.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "server/internal/base/files.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"

namespace tarvio::device {

using base::ContextPtr;
using base::ErrorKind;
using base::Fail;
using base::OrderedJson;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

constexpr auto kKeeperPeriod = 5s;
constexpr auto kPowerOnLimit = 2s;

// The streams handled, with Android's stream numbers.
constexpr std::pair<const char*, int> kStreams[] = {{"system", 1}, {"ring", 2}, {"music", 3}, {"notification", 5}};

// Returns -1 for a stream that is not handled, such as "alarm"; parseVolumes and setMuted use that
// to skip it.
int StreamNumber(const std::string& name) {
  for (const auto& [n, number] : kStreams) {
    if (name == n) return number;
  }
  return -1;
}

bool Contains(const std::vector<std::string>& list, const std::string& serial) {
  return std::find(list.begin(), list.end(), serial) != list.end();
}

// A value that is no array gives an empty list and items that are no strings are skipped, so a
// partly damaged file still loads.
std::vector<std::string> TextList(const base::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// Walks the dump line by line, remembering the last heading. "- STREAM_MUSIC:" sets current to
// "music", the next "streamVolume:7" stores 7, and a later "streamVolume:9" in that section is
// ignored.
Volumes parseVolumes(std::string_view text) {
  static const RE2 heading(R"(^- STREAM_([A-Z_]+):)");
  static const RE2 level(R"(streamVolume:(\d+))");
  Volumes out;
  std::string current;
  for (const auto& line : base::SplitLines(text)) {
    std::string stream;
    // The heading pattern is anchored at the line start, so the indentation has to be trimmed
    // first.
    if (RE2::PartialMatch(std::string(base::TrimSpace(line)), heading, &stream)) {
      for (auto& c : stream) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      current = stream;
      continue;
    }
    int value = 0;
    // Before the first heading current is empty and has no stream number, so levels there are
    // skipped. The contains check keeps the first level of each stream.
    if (StreamNumber(current) >= 0 && !out.contains(current) && RE2::PartialMatch(line, level, &value)) {
      out[current] = value;
    }
  }
  return out;
}

DeviceSettings::DeviceSettings(std::string path, std::string adb_path, std::shared_ptr<ScrcpyHub> hub,
                               std::shared_ptr<base::Clock> clock)
    : path_(std::move(path)), adbPath_(std::move(adb_path)), hub_(std::move(hub)), clock_(std::move(clock)) {
  // Loading stops quietly at the first thing it cannot use and keeps what was read up to then, so
  // a file without saved_volumes still supplies both lists.
  auto text = base::ReadFile(path_);
  if (!text) return;
  auto json = base::ParseJson(*text);
  if (!json || !json->is_object()) return;
  screenOff_ = TextList(json->value("screen_off", base::Json()));
  takeApps_ = TextList(json->value("take_apps", base::Json()));
  auto saved = json->value("saved_volumes", base::Json());
  if (!saved.is_object()) return;
  for (const auto& [serial, streams] : saved.items()) {
    if (!streams.is_object()) continue;
    for (const auto& [name, level] : streams.items()) {
      if (level.is_number_integer()) savedVolumes_[serial][name] = level.get<int>();
    }
  }
}

std::shared_ptr<DeviceSettings> DeviceSettings::NewDeviceSettings(std::string path, std::string adb_path,
                                                                  std::shared_ptr<ScrcpyHub> hub,
                                                                  std::shared_ptr<base::Clock> clock) {
  return std::make_shared<DeviceSettings>(std::move(path), std::move(adb_path), std::move(hub), std::move(clock));
}

// The caller holds mu_. The whole state is written each time, so a change to one switch carries
// the others along.
Status DeviceSettings::saveLocked() const {
  OrderedJson saved = OrderedJson::object();
  for (const auto& [serial, streams] : savedVolumes_) {
    OrderedJson levels = OrderedJson::object();
    for (const auto& [name, level] : streams) levels[name] = level;
    saved[serial] = levels;
  }
  OrderedJson state{{"screen_off", screenOff_.empty() ? OrderedJson::array() : OrderedJson(screenOff_)},
                    {"take_apps", takeApps_.empty() ? OrderedJson::array() : OrderedJson(takeApps_)},
                    {"saved_volumes", saved}};
  return base::WriteJsonFileAtomic(path_, state,
                                   {.temp_pattern = ".device-settings-*.tmp", .mode = 0600, .sync = false});
}

Result<Volumes> DeviceSettings::volumes(const ContextPtr& ctx, const std::string& serial) {
  auto adb = NewADB(serial, adbPath_);
  if (!adb) return Fail(adb.error());
  auto out = adb->RunWithTimeout(ctx, kRunLimit, {"shell", "dumpsys", "audio"});
  if (!out) return Fail(out.error());
  Volumes levels = parseVolumes(*out);
  // The command can succeed without listing any levels; a missing music stream is taken as the
  // sign of that. The other streams may be absent.
  if (!levels.contains("music")) {
    return Fail(ErrorKind::kDeviceFailure, "读不到这台手机的音量（dumpsys audio 没有返回音量信息）");
  }
  return levels;
}

Result<OrderedJson> DeviceSettings::Get(const ContextPtr& ctx, const std::string& serial) {
  auto levels = volumes(ctx, serial);
  if (!levels) return Fail(levels.error());
  // Read from the phone, not from the saved levels: music 0 and ring 5 is not muted. volumes()
  // guarantees at least music, so an empty map cannot pass as muted.
  bool muted = std::none_of(levels->begin(), levels->end(), [](const auto& kv) { return kv.second > 0; });
  OrderedJson shown = OrderedJson::object();
  for (const auto& [name, level] : *levels) shown[name] = level;
  std::lock_guard lock(mu_);
  auto saved = savedVolumes_.find(serial);
  return OrderedJson{{"screen_off", Contains(screenOff_, serial)},
                     {"screen_off_active", active_.contains(serial) && active_[serial]},
                     {"take_apps", Contains(takeApps_, serial)},
                     {"muted", muted},
                     {"can_restore", saved != savedVolumes_.end() && !saved->second.empty()},
                     {"volumes", shown}};
}

// list is one of this object's own vectors, so it is touched only under mu_.
Status DeviceSettings::setListed(const std::string& serial, std::vector<std::string>& list, bool on) {
  std::lock_guard lock(mu_);
  // Removing first prevents duplicates and moves a repeated serial to the end: adding R58M to
  // [R58M, S2] gives [S2, R58M].
  std::erase(list, serial);
  if (on) list.push_back(serial);
  return saveLocked();
}

Result<OrderedJson> DeviceSettings::Set(const ContextPtr& ctx, const std::string& serial,
                                        const std::map<std::string, bool>& changes) {
  if (changes.empty()) return Fail(ErrorKind::kInvalidInput, "send screen_off, muted and/or take_apps");
  // All names are checked before anything is applied, so one unknown name leaves the phone and the
  // file untouched.
  for (const auto& [name, value] : changes) {
    if (name != "muted" && name != "take_apps" && name != "screen_off") {
      return Fail(ErrorKind::kInvalidInput, fmt::format("unsupported device setting {}", base::Quote(name)));
    }
  }
  if (auto it = changes.find("muted"); it != changes.end()) {
    if (auto st = setMuted(ctx, serial, it->second); !st) return Fail(st.error());
  }
  if (auto it = changes.find("take_apps"); it != changes.end()) {
    if (auto st = setListed(serial, takeApps_, it->second); !st) return Fail(st.error());
  }
  if (auto it = changes.find("screen_off"); it != changes.end()) {
    // The list must change before the keeper does: startKeeper and stopKeeper both read it and do
    // nothing when it disagrees with them.
    if (auto st = setListed(serial, screenOff_, it->second); !st) return Fail(st.error());
    if (it->second) {
      startKeeper(serial);
    } else {
      stopKeeper(serial);
    }
  }
  return Get(ctx, serial);
}

Status DeviceSettings::setMuted(const ContextPtr& ctx, const std::string& serial, bool muted) {
  auto levels = volumes(ctx, serial);
  if (!levels) return Fail(levels.error());
  auto adb = NewADB(serial, adbPath_);
  if (!adb) return Fail(adb.error());
  // Setting music to 7 runs "cmd media_session volume --stream 3 --set 7". Callers pass only names
  // that have a stream number.
  auto set = [&](const std::string& name, int level) {
    return adb->RunWithTimeout(ctx, kRunLimit,
                               {"shell", "cmd", "media_session", "volume", "--stream",
                                std::to_string(StreamNumber(name)), "--set", std::to_string(level)});
  };
  if (muted) {
    {
      std::lock_guard lock(mu_);
      Volumes& saved = savedVolumes_[serial];
      for (const auto& [name, level] : *levels) {
        // Streams already at 0 are not recorded, so muting twice does not replace a saved 7 with
        // 0.
        if (level > 0) saved[name] = level;
      }
      // operator[] above created the entry; without this a silent phone would keep an empty one.
      if (saved.empty()) savedVolumes_.erase(serial);
      // Written before the first stream is silenced, so the old levels survive a restart, and a
      // failed write leaves the sound as it was.
      if (auto st = saveLocked(); !st) return st;
    }
    for (const auto& [name, level] : *levels) {
      if (level <= 0) continue;
      if (auto r = set(name, 0); !r) {
        return Fail(base::Error::Wrap(r.error(), fmt::format("静音 {} 音量失败：{}", name, r.error().message())));
      }
    }
    return base::Ok();
  }
  Volumes saved;
  {
    std::lock_guard lock(mu_);
    if (auto it = savedVolumes_.find(serial); it != savedVolumes_.end()) saved = it->second;
  }
  if (saved.empty()) {
    // With nothing saved, a phone that can be heard already counts as unmuted. A silent one is an
    // error, because no level is known to go back to.
    bool audible = std::any_of(levels->begin(), levels->end(), [](const auto& kv) { return kv.second > 0; });
    if (audible) return base::Ok();
    return Fail(ErrorKind::kDeviceFailure, "不知道静音前的音量（不是在这里静音的）：请在手机上用音量键调节");
  }
  for (const auto& [name, level] : saved) {
    // Saved names come from the file and may include ones without a stream number.
    if (StreamNumber(name) < 0) continue;
    if (auto r = set(name, level); !r) {
      return Fail(base::Error::Wrap(r.error(), fmt::format("恢复 {} 音量失败：{}", name, r.error().message())));
    }
  }
  std::lock_guard lock(mu_);
  // Reached only when every level was set. After a failure the saved levels stay, so unmuting can
  // be tried again.
  savedVolumes_.erase(serial);
  return saveLocked();
}

void DeviceSettings::Resume() {
  std::vector<std::string> serials;
  {
    std::lock_guard lock(mu_);
    // Copied because startKeeper takes mu_ itself, and a std::mutex cannot be locked twice by one
    // thread.
    serials = screenOff_;
  }
  for (const auto& serial : serials) startKeeper(serial);
}

void DeviceSettings::startKeeper(const std::string& serial) {
  std::lock_guard lock(mu_);
  // A later switching off may have come first; the list decides.
  if (!hub_ || keepers_.contains(serial) || !Contains(screenOff_, serial)) return;
  auto keeper = std::make_shared<Keeper>();
  // Not derived from a caller's context: the keeper has to outlive the request that started it.
  keeper->ctx = base::Context::WithCancel(base::Context::Background(clock_));
  keepers_[serial] = keeper;
  // The thread is assigned under mu_, so whoever takes the keeper out of the map finds it set. The
  // lambda's copy of the pointer keeps the Keeper alive while keepDark uses it.
  keeper->thread = std::thread([this, serial, keeper] { keepDark(keeper->ctx, serial, keeper.get()); });
}

// Must be called without mu_, which keepDark needs to clear its active flag before it raises done.
void DeviceSettings::Finish(const std::shared_ptr<Keeper>& keeper) {
  keeper->ctx->Cancel();
  keeper->done.Wait(*base::Context::Background());
  if (keeper->thread.joinable()) keeper->thread.join();
}

void DeviceSettings::stopKeeper(const std::string& serial) {
  std::shared_ptr<Keeper> keeper;
  {
    std::lock_guard lock(mu_);
    // A later switching on may have come first; the list decides.
    auto it = keepers_.find(serial);
    if (it == keepers_.end() || Contains(screenOff_, serial)) return;
    keeper = std::move(it->second);
    // Taking the keeper out of the map under the lock leaves a single caller to finish it.
    keepers_.erase(it);
  }
  Finish(keeper);
}

void DeviceSettings::Close() {
  std::map<std::string, std::shared_ptr<Keeper>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(keepers_);
  }
  // All are cancelled before the first wait, so their final switch-ons, up to 2 s each, overlap
  // instead of adding up.
  for (auto& [serial, keeper] : taken) keeper->ctx->Cancel();
  for (auto& [serial, keeper] : taken) Finish(keeper);
}

// The outer loop attaches, retrying 5 s after a failure; the inner one repeats the switch-off
// while the session lasts. Cancelling ctx ends both.
void DeviceSettings::keepDark(const ContextPtr& ctx, const std::string& serial, Keeper* self) {
  const base::Json off{{"type", "display_power"}, {"on", false}};
  const base::Json on{{"type", "display_power"}, {"on", true}};
  while (!ctx->Done()) {
    auto lease = hub_->AttachControl(ctx, serial);
    if (!lease) {
      if (!ctx->Sleep(kKeeperPeriod)) break;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      active_[serial] = true;
    }
    base::Signal ended = (*lease)->Done();
    while (true) {
      (void)(*lease)->Send(ctx, off);
      // One wait covers three events: the period running out, the session ending and ctx being
      // cancelled.
      auto tick = base::Context::WithTimeout(ctx, kKeeperPeriod);
      if (ended.Wait(*tick)) break;  // the session ended: attach again
      if (ctx->Done()) {
        // ctx is already cancelled here, so the switch-on needs a context of its own, and it has
        // to go out before the lease is closed.
        auto limit = base::Context::WithTimeout(base::Context::Background(clock_), kPowerOnLimit);
        (void)(*lease)->Send(limit, on);
        break;
      }
    }
    (*lease)->Close();
  }
  {
    std::lock_guard lock(mu_);
    active_.erase(serial);
  }
  // Raised last, so once Finish returns the active flag is gone and Get reports the screen as
  // released.
  self->done.Raise();
}

}  // namespace tarvio::device
