/*
 * Copies the resolver's choice for one URL onto a curl handle; a handle reused for another URL
 * needs ConfigureProxy again.
 */
#include "server/internal/netproxy/proxy.h"

namespace tarvio::netproxy {

Transport::Transport(std::shared_ptr<Resolver> resolver) : resolver_(std::move(resolver)) {}

std::optional<std::string> Transport::ProxyFor(std::string_view url) const { return resolver_->ProxyFor(url); }

void Transport::ConfigureProxy(CURL* handle, std::string_view url) const {
  std::string proxy = ProxyFor(url).value_or("");
  // libcurl copies string options, so the local may die afterwards.
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
}

}  // namespace tarvio::netproxy
