#pragma once
// Which proxy the server's outgoing connections and its child processes use.
// The proxy variables of the server's environment come first; without them the
// user's Windows Internet settings apply (re-read at most every 4 s). Loopback
// and bypassed destinations always go direct; PAC scripts are never evaluated.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "server/internal/base/clock.h"
#include "server/internal/netproxy/system.h"

namespace tarvio::netproxy {

class Resolver;

// The outgoing-HTTP side of a resolver: sets a libcurl handle's proxy for one
// request. It always sets the proxy explicitly ("" for direct) and an empty
// no-proxy list, so libcurl never applies environment rules of its own.
class Transport {
 public:
  explicit Transport(std::shared_ptr<Resolver> resolver);

  // The proxy a request to url goes through; nullopt for direct.
  std::optional<std::string> ProxyFor(std::string_view url) const;
  // Sets CURLOPT_PROXY and CURLOPT_NOPROXY on a handle about to fetch url.
  void ConfigureProxy(CURL* handle, std::string_view url) const;

 private:
  std::shared_ptr<Resolver> resolver_;
};

// One resolved proxy setting.
struct Config {
  std::string http_proxy;   // for "http" and "ws" destinations
  std::string https_proxy;  // for "https" and "wss" destinations
  std::string all_proxy;    // fallback for every destination
  std::vector<std::string> no_proxy;  // bypass entries, the mandatory three first
  bool pac_only = false;    // Windows names only an auto-configuration script
  std::string pac_url;
  bool from_env = false;

  bool Enabled() const;
  // Changes exactly when an address or a bypass entry changes.
  std::string Signature() const;
};

// Always bypassed, always first.
inline const std::vector<std::string> kMandatoryNoProxy = {"127.0.0.1", "localhost", "::1"};

// Normal form of a proxy address: a lower-case scheme among http, https,
// socks, socks5 and socks5h and a host; nullopt otherwise.
std::optional<std::string> NormalizeProxyURL(std::string_view address, std::string_view default_scheme);
std::vector<std::string> SplitNoProxy(std::string_view text);
// The mandatory entries, then each list's entries; later duplicates (ignoring case) dropped.
std::vector<std::string> MergeNoProxy(const std::vector<std::vector<std::string>>& lists);
bool IsLoopbackHost(std::string_view host);
// True when a request to url goes direct under the bypass entries.
bool ShouldBypassProxy(std::string_view url, const std::vector<std::string>& entries);
Config BuildSystemConfig(const SystemProxy& sys);

struct ResolverOptions {
  base::Duration ttl = std::chrono::seconds(4);
  std::shared_ptr<base::Clock> clock;                    // default: the real clock
  std::function<std::vector<std::string>()> environ;     // default: the process environment
  std::function<SystemProxy()> detect_system;            // default: the platform's Internet settings
  std::function<void(std::string_view)> logf;            // default: the process log
  // Also write each child variable under its lower-case name. Default: on where
  // environment names are case-sensitive (everywhere but Windows).
  std::optional<bool> case_sensitive_env;
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  explicit Resolver(ResolverOptions options = {});

  // The current setting. Never fails.
  Config Resolve();
  // The proxy for one request's URL, nullopt for direct.
  std::optional<std::string> ProxyFor(std::string_view url);
  std::function<std::optional<std::string>(std::string_view url)> ProxyFunc();
  // The resolver must be owned by a shared_ptr.
  Transport NewTransport();
  // A child's environment: the given entries without proxy variables, then
  // the current proxy variables.
  std::vector<std::string> ApplyEnv(const std::vector<std::string>& entries);

 private:
  struct EnvProxy;
  EnvProxy ParseEnvProxy() const;
  void AppendEnvVar(std::vector<std::string>& out, std::string_view name, std::string_view value) const;

  base::Duration ttl_;
  std::shared_ptr<base::Clock> clock_;
  std::function<std::vector<std::string>()> environ_;
  std::function<SystemProxy()> detect_system_;
  std::function<void(std::string_view)> logf_;
  bool case_sensitive_env_;

  std::mutex mu_;
  Config cached_;
  base::TimePoint cached_at_{};
  bool has_cache_ = false;
  std::string last_logged_pac_;
  bool logged_pac_state_ = false;
};

std::shared_ptr<Resolver> NewResolver(ResolverOptions options = {});

// The process-wide resolver.
const std::shared_ptr<Resolver>& DefaultResolver();
std::vector<std::string> ApplyEnv(const std::vector<std::string>& entries);
Transport NewTransport();
std::string Signature();

}  // namespace tarvio::netproxy
