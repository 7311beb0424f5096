#pragma once
// Just enough URL and IP address parsing for proxy decisions; libcurl parses
// the URLs it actually fetches.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvio::netproxy {

struct URL {
  std::string scheme;    // lower-cased
  std::string userinfo;  // without the "@"
  bool has_userinfo = false;
  std::string host;  // as written: brackets and port included
  std::string rest;  // path, query and fragment as written

  // The host without port and brackets.
  std::string Hostname() const;
  // The port's digits, empty when there is none.
  std::string Port() const;
  // The standard text form.
  std::string String() const;
};

// "scheme://[userinfo@]host[:port][rest]"; nullopt when malformed.
std::optional<URL> ParseURL(std::string_view text);

struct IP {
  std::array<uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
  bool is_v4 = false;               // an IPv4 address or its mapped form

  bool operator==(const IP&) const = default;
};

std::optional<IP> ParseIP(std::string_view text);

// "address/bits"; false when the block does not parse.
bool CIDRContains(std::string_view block, const IP& ip);

}  // namespace tarvio::netproxy
