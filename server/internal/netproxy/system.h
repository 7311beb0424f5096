#pragma once
// The current user's Windows Internet settings, read through a small
// interface so that the rules over them run (and are tested) everywhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvio::netproxy {

// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings
inline constexpr char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The key's values; a missing or unreadable value is absent or empty.
struct InternetSettings {
  std::optional<uint32_t> proxy_enable;  // "ProxyEnable"
  std::string proxy_server;              // "ProxyServer"
  std::string proxy_override;            // "ProxyOverride"
  std::string auto_config_url;           // "AutoConfigURL"
};

class InternetSettingsReader {
 public:
  virtual ~InternetSettingsReader() = default;
  // nullopt when the key cannot be opened.
  virtual std::optional<InternetSettings> Read() = 0;
};

// The platform's reader. Off Windows there is no such key: it never has a setting.
std::shared_ptr<InternetSettingsReader> PlatformInternetSettings();

// The Windows setting as read: normalised addresses or empty.
struct SystemProxy {
  std::string http_proxy;
  std::string https_proxy;
  std::string socks_proxy;
  std::vector<std::string> no_proxy;
  bool pac_enabled = false;
  std::string pac_url;
};

SystemProxy ParseWindowsProxy(const std::optional<InternetSettings>& settings);

}  // namespace tarvio::netproxy
