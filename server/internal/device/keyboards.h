#pragma once
// The silent input method for background screens on Android 10 and 11: a
// phone with a background screen is switched to an input method that shows
// no keyboard, and gets its previous one back afterwards. Each phone's
// previous input method is kept in keyboards.json, so a phone left switched
// by a crash is restored at the next start.
//
// One lock, mu_, serialises every operation and is held across the phone
// commands (an install included). Callers may hold the screen hub's
// background-screen lock when they call Quiet, never the reverse: nothing
// here takes a lock of the hub.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/device/adb.h"

namespace tarvio::device {

inline constexpr const char* kSilentIME = "dev.selvane.ime/.SilentInputMethod";
inline constexpr const char* kSilentIMEPackage = "dev.selvane.ime";

class SilentKeyboards {
 public:
  // `record_path` empty keeps the record in memory only; a missing or
  // unreadable record starts empty.
  SilentKeyboards(std::string adb_path, std::string apk_path, std::string record_path);

  // Switches an SDK 29 or 30 phone to the silent input method (installing it
  // when missing). Never fails: problems come back as the user's warning,
  // empty when all is well.
  std::string Quiet(const base::ContextPtr& ctx, const std::string& serial, int sdk);
  // Gives the phone its previous input method back; the record forgets the
  // phone first, whatever the phone commands give.
  base::Status Restore(const base::ContextPtr& ctx, const std::string& serial);
  // Restores the phones a former run left on the silent input method.
  void RestoreLeftovers(const base::ContextPtr& ctx, const std::vector<std::string>& serials);

  // The phones now switched and their previous input methods.
  std::map<std::string, std::string> Previous() const;

 private:
  bool installed(const base::ContextPtr& ctx, const ADB& adb) const;
  std::string install(const base::ContextPtr& ctx, const ADB& adb, const std::string& serial);
  base::Status saveLocked() const;

  const std::string adbPath_;
  const std::string apkPath_;
  const std::string statePath_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> previous_;
  std::set<std::string> installTried_;
};

std::shared_ptr<SilentKeyboards> NewSilentKeyboards(std::string adb_path, std::string apk_path,
                                                    std::string record_path);

}  // namespace tarvio::device
