/*
 * Decides, per request or per child process, which proxy applies. Resolver::Resolve builds a
 * Config from the environment when that names a usable proxy, and otherwise from the system
 * settings, which it caches under mu_ together with the record of the last PAC notice. ProxyFor
 * then applies the loopback and bypass rules to one URL and picks an address by scheme, while
 * ApplyEnv writes the same Config out as variables. Addresses and bypass entries are normalized on
 * the way in, so later steps can compare and combine them directly. The free functions at the end
 * share one process-wide resolver.
 */
#include "server/internal/netproxy/proxy.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "server/internal/base/log.h"
#include "server/internal/base/text.h"
#include "server/internal/netproxy/text.h"
#include "server/internal/netproxy/url.h"

// Declared at global scope because a declaration inside the namespace would name a different
// variable and fail to link.
extern char** environ;

namespace tarvio::netproxy {
namespace {

constexpr std::string_view kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// An empty piece or "<local>" (a Windows-only marker) is no entry.
std::optional<std::string> CleanNoProxyEntry(std::string_view entry) {
  entry = TrimSpace(entry);
  if (entry.empty() || base::EqualFold(entry, "<local>")) return std::nullopt;
  return std::string(entry);
}

// Ignores case, so inherited spellings such as "https_proxy" or "No_Proxy" are recognized too.
bool IsProxyEnvKey(std::string_view name) {
  for (auto var : kProxyVars) {
    if (base::EqualFold(name, var)) return true;
  }
  return base::EqualFold(name, "NO_PROXY");
}

std::string NormalizeNodeProxyURL(std::string_view address) {
  address = TrimSpace(address);
  if (HasPrefixFold(address, "socks5h://")) return "socks5://" + std::string(address.substr(10));
  return std::string(address);
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// "[host]:port", "[host]", "host:port" (exactly one colon) or a bare host.
std::pair<std::string, std::string> SplitHostPortRule(const std::string& entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      std::string port = entry.substr(close + 2);
      // A further colon or bracket means this is not a plain port, so the entry falls through to
      // the bracket stripping below.
      if (port.find_first_of(":[]") == std::string::npos) return {entry.substr(1, close - 1), port};
    }
    std::string host = entry.substr(1);
    if (!host.empty() && host.back() == ']') host.pop_back();
    return {host, ""};
  }
  if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    std::string host = entry.substr(0, colon);
    if (host.find_first_of("[]") == std::string::npos) return {host, entry.substr(colon + 1)};
  }
  return {entry, ""};
}

// Expects host in lower case without its trailing dot, and ip set exactly when host is an address
// literal. Names are not looked up, so a rule for an address range cannot match a host name.
bool RuleMatches(std::string_view raw, const std::string& host, const std::optional<IP>& ip,
                 const std::string& port) {
  std::string entry = ToLower(TrimSpace(raw));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return ip && CIDRContains(entry, *ip);
  auto [rule_host, rule_port] = SplitHostPortRule(entry);
  if (!rule_port.empty() && rule_port != port) return false;
  std::string_view rh = rule_host;
  // "*.b.c", ".b.c" and "b.c" all reduce to "b.c", so each covers the domain itself as well as its
  // subdomains.
  if (rh.starts_with("*.")) rh.remove_prefix(2);
  if (rh.starts_with(".")) rh.remove_prefix(1);
  if (rh.ends_with(".")) rh.remove_suffix(1);
  // Entries such as "*." or "." have nothing left here; without this check an empty suffix could
  // match unrelated hosts.
  if (rh.empty()) return false;
  // Addresses are compared as parsed values, so "2001:db8:0::1" equals "2001:db8::1", and the text
  // suffix "2.3" cannot match 10.1.2.3.
  if (ip) {
    auto rule_ip = ParseIP(rh);
    return rule_ip && *rule_ip == *ip;
  }
  // The character before the suffix must be a dot: with the rule "b.c", "a.b.c" matches but "ab.c"
  // does not.
  return host == rh || (host.size() > rh.size() && host.ends_with(rh) && host[host.size() - rh.size() - 1] == '.');
}

// Returns a reference to one of the caller's strings, or to a static empty one, so the result must
// not outlive the strings passed in.
const std::string& FirstNonEmpty(std::initializer_list<const std::string*> values) {
  static const std::string kEmpty;
  for (const auto* v : values) {
    if (!v->empty()) return *v;
  }
  return kEmpty;
}

}  // namespace

bool Config::Enabled() const { return !http_proxy.empty() || !https_proxy.empty() || !all_proxy.empty(); }

// The NUL separators keep the three address slots apart, so the same address moved from HTTP to
// HTTPS gives a different signature. The PAC fields and from_env are left out because they do not
// alter where requests go.
std::string Config::Signature() const {
  std::string sig = http_proxy;
  sig.push_back('\0');
  sig += https_proxy;
  sig.push_back('\0');
  sig += all_proxy;
  sig.push_back('\0');
  sig += Join(no_proxy, ",");
  return sig;
}

std::optional<std::string> NormalizeProxyURL(std::string_view address, std::string_view default_scheme) {
  address = TrimSpace(address);
  if (address.empty()) return std::nullopt;
  std::string text(address);
  if (text.find("://") == std::string::npos) text = std::string(default_scheme) + "://" + text;
  auto url = ParseURL(text);
  if (!url || url->Hostname().empty()) return std::nullopt;
  static const std::unordered_set<std::string> kSchemes = {"http", "https", "socks", "socks5", "socks5h"};
  if (!kSchemes.contains(url->scheme)) return std::nullopt;
  return url->String();
}

std::vector<std::string> SplitNoProxy(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kSeparators = " \t\r\n,;";
  size_t pos = 0;
  while (pos < text.size()) {
    auto start = text.find_first_not_of(kSeparators, pos);
    if (start == std::string_view::npos) break;
    auto end = text.find_first_of(kSeparators, start);
    // When no separator follows, end is npos and the oversized length is clamped by substr, so the
    // last piece runs to the end of the text.
    if (auto entry = CleanNoProxyEntry(text.substr(start, end - start))) out.push_back(*entry);
    pos = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

std::vector<std::string> MergeNoProxy(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    auto entry = CleanNoProxyEntry(raw);
    // The lower-case form serves only as the duplicate key; the first spelling seen is what the
    // list keeps. "LOCALHOST" is dropped because "localhost" was already added.
    if (entry && seen.insert(ToLower(*entry)).second) out.push_back(*entry);
  };
  for (const auto& e : kMandatoryNoProxy) add(e);
  for (const auto& list : lists) {
    for (const auto& e : list) add(e);
  }
  return out;
}

bool IsLoopbackHost(std::string_view raw) {
  std::string host = ToLower(raw);
  if (host.ends_with('.')) host.pop_back();
  host = std::string(TrimSpace(host));
  if (host.ends_with(']')) host.pop_back();
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.empty()) return false;
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = ParseIP(host);
  if (!ip) return false;
  if (ip->is_v4) return ip->bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

// A URL that cannot be parsed or has no host is reported as direct. Host and port are brought to
// the form RuleMatches expects before any entry is tried.
bool ShouldBypassProxy(std::string_view url_text, const std::vector<std::string>& entries) {
  auto url = ParseURL(url_text);
  if (!url) return true;
  std::string host = url->Hostname();
  if (host.ends_with('.')) host.pop_back();
  host = ToLower(host);
  if (host.empty() || IsLoopbackHost(host)) return true;
  std::string port = url->Port();
  if (port.empty()) {
    if (url->scheme == "http" || url->scheme == "ws") port = "80";
    if (url->scheme == "https" || url->scheme == "wss") port = "443";
  }
  auto ip = ParseIP(host);
  for (const auto& entry : entries) {
    if (RuleMatches(entry, host, ip, port)) return true;
  }
  return false;
}

// HTTP and HTTPS addresses take precedence over SOCKS, and a PAC script counts only when none of
// the three is usable. If just one of HTTP and HTTPS is set, the other stays empty and those
// requests go direct, even with a SOCKS address beside it.
Config BuildSystemConfig(const SystemProxy& sys) {
  std::string http = NormalizeProxyURL(sys.http_proxy, "http").value_or("");
  std::string https = NormalizeProxyURL(sys.https_proxy, "http").value_or("");
  std::string socks = NormalizeProxyURL(sys.socks_proxy, "socks5").value_or("");
  Config config;
  config.no_proxy = MergeNoProxy({sys.no_proxy});
  if (!http.empty() || !https.empty()) {
    config.http_proxy = http;
    config.https_proxy = https;
  } else if (!socks.empty()) {
    config.http_proxy = config.https_proxy = config.all_proxy = socks;
  } else if (sys.pac_enabled) {
    config.pac_only = true;
    config.pac_url = std::string(TrimSpace(sys.pac_url));
  }
  return config;
}

// The environment's part of the setting, parsed anew on each Resolve. Bypass entries alone do not
// make Supplies true, so they can still join the system's proxy.
struct Resolver::EnvProxy {
  std::string http, https, all;
  std::vector<std::string> no_proxy;
  bool Supplies() const { return !http.empty() || !https.empty() || !all.empty(); }
};

// Every callback left unset gets a real source here, so the other methods can call them without
// checking.
Resolver::Resolver(ResolverOptions options)
    : ttl_(options.ttl),
      clock_(options.clock ? options.clock : base::RealClock()),
      environ_(options.environ ? options.environ : ProcessEnviron),
      detect_system_(options.detect_system ? options.detect_system
                                           : [] { return ParseWindowsProxy(PlatformInternetSettings()->Read()); }),
      logf_(options.logf ? options.logf : [](std::string_view line) { base::LogLine(line); }),
#ifdef _WIN32
      case_sensitive_env_(options.case_sensitive_env.value_or(false)) {
}
#else
      case_sensitive_env_(options.case_sensitive_env.value_or(true)) {
}
#endif

Resolver::EnvProxy Resolver::ParseEnvProxy() const {
  std::vector<std::string> entries = environ_();
  std::map<std::string, std::string> values;
  EnvProxy env;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string_view value = TrimSpace(std::string_view(entry).substr(eq + 1));
    values[name] = std::string(value);
    if (base::EqualFold(name, "NO_PROXY")) {
      auto pieces = SplitNoProxy(value);
      // Pieces from all spellings of NO_PROXY accumulate, whereas each proxy address comes from a
      // single variable.
      env.no_proxy.insert(env.no_proxy.end(), pieces.begin(), pieces.end());
    }
  }
  auto lookup = [&](std::string_view upper) -> std::string {
    std::string lower = ToLower(upper);
    if (auto it = values.find(std::string(upper)); it != values.end() && !it->second.empty()) return it->second;
    if (auto it = values.find(lower); it != values.end() && !it->second.empty()) return it->second;
    for (const auto& [name, value] : values) {
      if (!value.empty() && base::EqualFold(name, upper)) return value;
    }
    return {};
  };
  // Unusable addresses become empty, so an environment holding only such values falls through to
  // the system settings.
  env.http = NormalizeProxyURL(lookup("HTTP_PROXY"), "http").value_or("");
  env.https = NormalizeProxyURL(lookup("HTTPS_PROXY"), "http").value_or("");
  env.all = NormalizeProxyURL(lookup("ALL_PROXY"), "http").value_or("");
  return env;
}

Config Resolver::Resolve() {
  EnvProxy env = ParseEnvProxy();
  if (env.Supplies()) {
    Config config;
    config.http_proxy = env.http;
    config.https_proxy = env.https;
    config.all_proxy = env.all;
    config.no_proxy = MergeNoProxy({env.no_proxy});
    config.from_env = true;
    // With an environment proxy in force the PAC notice is forgotten, so a later PAC-only setting
    // is reported again. The cache itself is left alone.
    std::lock_guard lock(mu_);
    logged_pac_state_ = false;
    last_logged_pac_.clear();
    return config;
  }
  base::TimePoint now = clock_->Now();
  Config sys;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    // The comparison is strict: with a 4 s lifetime an entry 3999 ms old is reused and one of 4000
    // ms is read again.
    if (has_cache_ && now - cached_at_ < ttl_) {
      sys = cached_;
      fresh = true;
    }
  }
  if (!fresh) {
    // Detection runs without the lock so that a slow read does not hold up other callers. Two
    // threads may both detect at once, in which case the later store wins.
    sys = BuildSystemConfig(detect_system_());
    std::lock_guard lock(mu_);
    cached_ = sys;
    cached_at_ = now;
    has_cache_ = true;
    if (sys.pac_only) {
      if (!logged_pac_state_ || last_logged_pac_ != sys.pac_url) {
        // The log callback runs while mu_ is held, so it must not call back into this resolver.
        logf_(fmt::format("netproxy: 检测到系统仅启用了 PAC 自动代理（{}）且未配置静态代理，当前不会自动求值 PAC "
                          "脚本；如需走代理请开启系统 HTTP/HTTPS 代理或显式设置 HTTPS_PROXY",
                          sys.pac_url));
        last_logged_pac_ = sys.pac_url;
        logged_pac_state_ = true;
      }
    } else {
      logged_pac_state_ = false;
      last_logged_pac_.clear();
    }
  }
  // Environment entries are merged into the returned copy and not into cached_, otherwise a
  // removed NO_PROXY entry would linger until the cache expired.
  sys.no_proxy = MergeNoProxy({env.no_proxy, sys.no_proxy});
  return sys;
}

std::optional<std::string> Resolver::ProxyFor(std::string_view url_text) {
  if (url_text.empty()) return std::nullopt;
  auto url = ParseURL(url_text);
  // Loopback is settled before Resolve, so such requests touch neither the environment nor the
  // system settings.
  if (!url || IsLoopbackHost(url->Hostname())) return std::nullopt;
  Config config = Resolve();
  if (!config.Enabled() || ShouldBypassProxy(url_text, config.no_proxy)) return std::nullopt;
  const std::string& scheme = url->scheme;
  std::string chosen;
  if (scheme == "http" || scheme == "ws") {
    chosen = FirstNonEmpty({&config.http_proxy, &config.all_proxy});
  } else if (scheme == "https" || scheme == "wss") {
    chosen = FirstNonEmpty({&config.https_proxy, &config.all_proxy});
  } else {
    chosen = FirstNonEmpty({&config.all_proxy, &config.https_proxy, &config.http_proxy});
  }
  if (chosen.empty()) return std::nullopt;
  // Host names go to the SOCKS proxy unresolved, as a browser does.
  if (HasPrefixFold(chosen, "socks5://")) {
    chosen = "socks5h://" + chosen.substr(9);
  } else if (HasPrefixFold(chosen, "socks://")) {
    chosen = "socks5h://" + chosen.substr(8);
  }
  auto parsed = ParseURL(chosen);
  if (!parsed) return std::nullopt;
  return parsed->String();
}

std::function<std::optional<std::string>(std::string_view)> Resolver::ProxyFunc() {
  // The returned function owns a share of the resolver and keeps it alive. shared_from_this throws
  // if no shared_ptr owns this object.
  auto self = shared_from_this();
  return [self](std::string_view url) { return self->ProxyFor(url); };
}

Transport Resolver::NewTransport() { return Transport(shared_from_this()); }

void Resolver::AppendEnvVar(std::vector<std::string>& out, std::string_view name, std::string_view value) const {
  out.push_back(fmt::format("{}={}", name, value));
  if (case_sensitive_env_) out.push_back(fmt::format("{}={}", ToLower(name), value));
}

// Inherited proxy variables are removed even when the resolver yields no proxy, so a child never
// keeps a setting the server does not use itself.
std::vector<std::string> Resolver::ApplyEnv(const std::vector<std::string>& entries) {
  Config config = Resolve();
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    // Entries without "=" are kept, and only the part before the first "=" is tested, so
    // "X=HTTP_PROXY=1" stays.
    if (eq != std::string::npos && IsProxyEnvKey(std::string_view(entry).substr(0, eq))) continue;
    out.push_back(entry);
  }
  if (config.Enabled()) {
    std::string http = NormalizeNodeProxyURL(config.http_proxy);
    std::string https = NormalizeNodeProxyURL(config.https_proxy);
    std::string all = NormalizeNodeProxyURL(config.all_proxy);
    // A lone ALL_PROXY is copied to both scheme variables, so children that read only those still
    // use it.
    if (http.empty() && https.empty() && !all.empty()) http = https = all;
    if (!http.empty()) AppendEnvVar(out, "HTTP_PROXY", http);
    if (!https.empty()) AppendEnvVar(out, "HTTPS_PROXY", https);
    if (!all.empty()) AppendEnvVar(out, "ALL_PROXY", all);
    AppendEnvVar(out, "NO_PROXY", Join(MergeNoProxy({config.no_proxy}), ","));
    return out;
  }
  bool extra = std::any_of(config.no_proxy.begin(), config.no_proxy.end(), [](const std::string& e) {
    std::string lower = ToLower(e);
    return std::find(kMandatoryNoProxy.begin(), kMandatoryNoProxy.end(), lower) == kMandatoryNoProxy.end();
  });
  if (extra) AppendEnvVar(out, "NO_PROXY", Join(config.no_proxy, ","));
  return out;
}

std::shared_ptr<Resolver> NewResolver(ResolverOptions options) {
  return std::make_shared<Resolver>(std::move(options));
}

const std::shared_ptr<Resolver>& DefaultResolver() {
  // Built on first use; C++ guarantees that concurrent first calls construct it once.
  static const std::shared_ptr<Resolver> resolver = NewResolver();
  return resolver;
}

std::vector<std::string> ApplyEnv(const std::vector<std::string>& entries) {
  return DefaultResolver()->ApplyEnv(entries);
}

Transport NewTransport() { return DefaultResolver()->NewTransport(); }

std::string Signature() { return DefaultResolver()->Resolve().Signature(); }

}  // namespace tarvio::netproxy
