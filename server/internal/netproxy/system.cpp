/*
 * Turns the raw Windows Internet settings into a SystemProxy. ParseWindowsProxy takes what a
 * reader returned, fills the exclusion list and the PAC fields first, and adds the manual proxy
 * only when that is switched on. A server value holding "=" or ";" is split by ParseServerList,
 * while a plain one is taken as a single address. Both paths store addresses through Normalized,
 * so an address that fails to normalise is stored as empty and does not stop the rest.
 */
#include "server/internal/netproxy/system.h"

#include "server/internal/netproxy/proxy.h"
#include "server/internal/netproxy/text.h"

namespace tarvio::netproxy {
namespace {

// This machine has no Windows registry: the key never opens.
class NoInternetSettings : public InternetSettingsReader {
 public:
  std::optional<InternetSettings> Read() override { return std::nullopt; }
};

std::string Normalized(std::string_view address, std::string_view scheme) {
  return NormalizeProxyURL(address, scheme).value_or("");
}

// "ProxyServer" as a list: "http=a;https=b;socks=c" or bare addresses.
void ParseServerList(std::string_view server, SystemProxy& out) {
  while (!server.empty()) {
    auto semi = server.find(';');
    std::string_view piece = TrimSpace(server.substr(0, semi));
    server = semi == std::string_view::npos ? std::string_view() : server.substr(semi + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare address serves both schemes, but only while neither is set: "b;http=a" gives a for
      // http and b for https, whereas "http=a;b" ignores b.
      if (out.http_proxy.empty() && out.https_proxy.empty()) {
        out.http_proxy = out.https_proxy = Normalized(piece, "http");
      }
      continue;
    }
    std::string key = ToLower(TrimSpace(piece.substr(0, eq)));
    std::string_view address = piece.substr(eq + 1);
    if (key == "http") {
      out.http_proxy = Normalized(address, "http");
    } else if (key == "https") {
      // The key names the traffic being proxied, not the way to talk to the proxy, so "http" is
      // passed here too.
      out.https_proxy = Normalized(address, "http");
    } else if (key == "socks" || key == "socks5") {
      out.socks_proxy = Normalized(address, "socks5");
    }
  }
}

}  // namespace

std::shared_ptr<InternetSettingsReader> PlatformInternetSettings() {
  static const auto reader = std::make_shared<NoInternetSettings>();
  return reader;
}

SystemProxy ParseWindowsProxy(const std::optional<InternetSettings>& settings) {
  SystemProxy out;
  if (!settings) return out;
  // The exclusions and the PAC URL are read before the enable check because they apply even when
  // the manual proxy is off.
  out.no_proxy = SplitNoProxy(settings->proxy_override);
  if (auto pac = TrimSpace(settings->auto_config_url); !pac.empty()) {
    out.pac_enabled = true;
    out.pac_url = std::string(pac);
  }
  std::string_view server = TrimSpace(settings->proxy_server);
  // An absent ProxyEnable counts as off, just like 0.
  if (!settings->proxy_enable || *settings->proxy_enable == 0 || server.empty()) return out;
  if (server.find_first_of("=;") == std::string_view::npos) {
    if (HasPrefixFold(server, "socks")) {
      out.socks_proxy = Normalized(server, "socks5");
    } else {
      out.http_proxy = out.https_proxy = Normalized(server, "http");
    }
    return out;
  }
  ParseServerList(server, out);
  return out;
}

}  // namespace tarvio::netproxy
