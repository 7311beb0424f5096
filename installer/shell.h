#pragma once
// The product's links in the user's Start menu and on the desktop, the one
// hidden run of the app that registers or unregisters its notifications, and
// the scope in which shell work runs. Links here are freedesktop desktop
// entries named after the manifest's Name; the program a link starts is its
// Exec line's program.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "installer/manifest.h"
#include "installer/pathnames.h"
#include "server/internal/base/env.h"
#include "server/internal/base/error.h"

namespace tarvio::installer {

// Runs fn; shell work here needs no apartment, so it runs on this thread.
base::Status withCOM(const std::function<base::Status()>& fn);

inline constexpr std::string_view kLinkSuffix = ".desktop";
inline constexpr std::chrono::seconds kNotificationDeadline{10};

// An Exec value for one program with no arguments: quoted and escaped by
// the desktop entry rules, "%" doubled.
std::string execValue(std::string_view program);
// The program of an Exec value; nothing when it has none.
std::optional<std::string> execProgram(std::string_view exec);

// A desktop entry's text for a link to target.
std::string linkText(std::string_view name, std::string_view target);
// The program a desktop entry's text starts; "" when it names none.
std::string linkTarget(std::string_view text);

// Creates the link (its folder made as needed, an existing file replaced),
// or on remove deletes it only when it starts target. A missing link is
// nothing to remove.
base::Status shortcut(const std::string& link, const std::string& target, bool remove,
                      PathStyle style = kNativeStyle);

struct ShellSetting {
  base::EnvLookup env = base::ProcessEnv();
  PathStyle style = kNativeStyle;
  std::chrono::milliseconds notification_deadline = kNotificationDeadline;
};

// Both links (the desktop one when asked or when removing), then one run of
// the app with the notification flag; that run's outcome is ignored.
base::Status shortcuts(const std::string& dir, bool desktop, bool remove, const Manifest& manifest,
                       const ShellSetting& setting = {});

}  // namespace tarvio::installer
