#pragma once
// Per-phone switches kept in device-settings.json: muted (the four main sound
// streams at 0, their levels saved for unmuting), screen off (a keeper holds
// a control lease on the main display and switches its power off every 5 s
// while the server runs) and take apps (stored and reported only).
//
// Threads: one keeper per screen-off phone. mu_ guards the settings, the
// active flags and the keepers; it is held while the file is written, never
// across an adb command, a control send or a wait for a keeper. A keeper
// follows the screen-off list: it is started and stopped only when the list,
// read under mu_, still says so.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/device/hub.h"

namespace tarvio::device {

// Stream name to level, of "system", "ring", "music" and "notification".
using Volumes = std::map<std::string, int>;

Volumes parseVolumes(std::string_view dumpsys_audio);

class DeviceSettings {
 public:
  // Missing or unreadable file: empty settings. No hub: no keeper starts.
  static std::shared_ptr<DeviceSettings> NewDeviceSettings(std::string path, std::string adb_path,
                                                           std::shared_ptr<ScrcpyHub> hub,
                                                           std::shared_ptr<base::Clock> clock = base::RealClock());
  ~DeviceSettings() { Close(); }

  // Starts a keeper for every phone whose screen stays off.
  void Resume();
  // {"screen_off", "screen_off_active", "take_apps", "muted", "can_restore", "volumes"}.
  base::Result<base::OrderedJson> Get(const base::ContextPtr& ctx, const std::string& serial);
  // Changes among "muted", "take_apps" and "screen_off", applied in that order;
  // the report afterwards.
  base::Result<base::OrderedJson> Set(const base::ContextPtr& ctx, const std::string& serial,
                                      const std::map<std::string, bool>& changes);
  // Stops every keeper (each turns its display back on) and waits for them.
  void Close();

  DeviceSettings(std::string path, std::string adb_path, std::shared_ptr<ScrcpyHub> hub,
                 std::shared_ptr<base::Clock> clock);

 private:
  friend class DeviceSettingsPeer;
  struct Keeper {
    base::ContextPtr ctx;
    base::Signal done;
    std::thread thread;
  };

  base::Status setMuted(const base::ContextPtr& ctx, const std::string& serial, bool muted);
  base::Result<Volumes> volumes(const base::ContextPtr& ctx, const std::string& serial);
  void startKeeper(const std::string& serial);
  void stopKeeper(const std::string& serial);
  void keepDark(const base::ContextPtr& ctx, const std::string& serial, Keeper* self);
  static void Finish(const std::shared_ptr<Keeper>& keeper);
  base::Status saveLocked() const;
  base::Status setListed(const std::string& serial, std::vector<std::string>& list, bool on);

  const std::string path_;
  const std::string adbPath_;
  const std::shared_ptr<ScrcpyHub> hub_;
  const std::shared_ptr<base::Clock> clock_;
  std::mutex mu_;
  std::vector<std::string> screenOff_;
  std::vector<std::string> takeApps_;
  std::map<std::string, Volumes> savedVolumes_;
  std::map<std::string, bool> active_;
  std::map<std::string, std::shared_ptr<Keeper>> keepers_;
};

}  // namespace tarvio::device
