#pragma once
// What may leave the window: only https pages of the sign-in host, opened in
// the system browser. The page hands links over through the page bridge (the
// injected script), or they come back as navigations the access policy
// refused; both roads pass the same gate.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/framework/application.h"

namespace tarvio::desktop {

// Lower-case host names, fixed for the program's life.
inline const std::vector<std::string> kAllowedExternalHosts = {"auth.openai.com"};
inline constexpr size_t kMaxExternalURL = 8192;

// The window's access policy: the running server's origin only, and every
// capability for it.
class localAccess final : public framework::AccessPolicy {
 public:
  explicit localAccess(std::string server_url) : server_url_(std::move(server_url)) {}
  bool Allows(const framework::AccessRequest&) const override { return true; }
  std::vector<std::string> WebOrigins() const override { return {server_url_}; }

 private:
  std::string server_url_;
};

// The URL as the parser writes it, when it may open in the system browser.
std::optional<std::string> allowedExternalURL(std::string_view text);
// A page message {"type": "tarvio:open-external", "url": ...} with an allowed URL.
std::optional<std::string> externalURLFromMessage(std::string_view message);
// A navigation the access policy refused, when its URL is allowed.
std::optional<std::string> refusedExternalNavigation(const framework::WebError& error);
void openExternal(framework::Scope& scope, const std::string& url);

// Injected before every page's content: hands https links and window.open
// calls to other origins to the program through window.velk.
extern const char* const kExternalLinkScript;

}  // namespace tarvio::desktop
