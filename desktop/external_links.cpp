/*
 * Decides which links leave the window and opens them through the framework. Text from a page
 * message or a refused navigation goes to allowedExternalURL, which parses it with libcurl and
 * checks scheme, authority, user info, port and host in turn. What comes back is the parser's own
 * rendering of the URL, so the string that is opened is the one that was checked. The injected
 * script only sorts links by origin; the host list is applied here.
 */
#include "desktop/external_links.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/internal/base/log.h"

namespace tarvio::desktop {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

Url Parse(std::string_view text) {
  Url u(curl_url());
  // The flag lets schemes through that libcurl cannot transfer; refusing them is left to the
  // caller's scheme check.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The text has the "scheme://" authority form; the parser would also take
// "https:host" and make a host of it.
bool HasAuthority(std::string_view text) {
  auto colon = text.find(':');
  return colon != std::string_view::npos && text.substr(colon + 1).starts_with("//");
}

}  // namespace

std::optional<std::string> allowedExternalURL(std::string_view text) {
  if (text.empty() || text.size() > kMaxExternalURL) return std::nullopt;
  auto u = Parse(text);
  if (!u) return std::nullopt;
  if (Lower(Part(u.get(), CURLUPART_SCHEME).value_or("")) != "https") return std::nullopt;
  if (!HasAuthority(text) || Part(u.get(), CURLUPART_USER) || Part(u.get(), CURLUPART_PASSWORD)) return std::nullopt;
  auto port = Part(u.get(), CURLUPART_PORT);
  if (port && *port != "443") return std::nullopt;
  auto host = Part(u.get(), CURLUPART_HOST);
  // The whole name must match, not a suffix, so "auth.openai.com.evil.example" is refused.
  if (!host || std::ranges::find(kAllowedExternalHosts, Lower(*host)) == kAllowedExternalHosts.end()) {
    return std::nullopt;
  }
  return Part(u.get(), CURLUPART_URL);
}

std::optional<std::string> externalURLFromMessage(std::string_view message) {
  // The false turns parse exceptions off: malformed text gives a discarded value.
  auto value = nlohmann::json::parse(message, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  auto url = value.find("url");
  if (type == value.end() || !type->is_string() || *type != "tarvio:open-external") return std::nullopt;
  if (url == value.end() || !url->is_string()) return std::nullopt;
  return allowedExternalURL(url->get<std::string>());
}

std::optional<std::string> refusedExternalNavigation(const framework::WebError& error) {
  // An empty domain with code 0 marks a policy refusal; any other pair is a real load failure,
  // even for an allowed URL.
  if (!error.domain.empty() || error.code != 0) return std::nullopt;
  return allowedExternalURL(error.url);
}

void openExternal(framework::Scope& scope, const std::string& url) {
  // The callback holds its own copy of the URL, as it may run after the caller's string is gone.
  // On failure it logs the host alone, without path or query, unless no host can be read.
  scope.OpenURL(url, [url](bool ok) {
    if (ok) return;
    std::string host = url;
    if (auto u = Parse(url)) host = Part(u.get(), CURLUPART_HOST).value_or(url);
    base::Logf("无法用系统浏览器打开 {} 的页面", host);
  });
}

// The flag on window keeps a second injection from wrapping window.open twice. Relative links
// resolve against the page and so count as same-origin. A true from send means posted, not opened;
// without a bridge the click or call takes its normal course. The listener runs in the capture
// phase, before handlers on the link itself.
const char* const kExternalLinkScript = R"JS((function () {
  if (window.__tarvioExternalLinks) return;
  window.__tarvioExternalLinks = true;

  function externalURL(target) {
    var url;
    try {
      url = new URL(String(target), window.location.href);
    } catch (e) {
      return null;
    }
    return url.protocol === "https:" && url.origin !== window.location.origin ? url.href : null;
  }

  function send(url) {
    var bridge = window.velk;
    if (!bridge || typeof bridge.postMessage !== "function") return false;
    bridge.postMessage(JSON.stringify({ type: "tarvio:open-external", url: url }));
    return true;
  }

  document.addEventListener("click", function (event) {
    var target = event.target;
    if (!target || typeof target.closest !== "function") return;
    var anchor = target.closest("a[href]");
    if (!anchor) return;
    var url = externalURL(anchor.getAttribute("href"));
    if (url && send(url)) event.preventDefault();
  }, true);

  var previousOpen = window.open;
  window.open = function (target) {
    if (target !== null && target !== undefined) {
      var url = externalURL(target);
      if (url && send(url)) return null;
    }
    return previousOpen.apply(window, arguments);
  };
})();)JS";

}  // namespace tarvio::desktop
