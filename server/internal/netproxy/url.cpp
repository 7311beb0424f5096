/*
 * Splits URLs into parts and matches IP addresses against CIDR blocks. ParseURL accepts an
 * authority only after ValidHost has checked it, and Hostname and Port lean on that: they cut at
 * the closing bracket or the last colon without checking again. ParseIP brings both address
 * families into one 16-byte form, which lets CIDRContains compare either kind with the same bit
 * loop.
 */
#include "server/internal/netproxy/url.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>

namespace tarvio::netproxy {
namespace {

// Empty input passes, which is why ValidHost accepts a host with a colon and no port, such as
// "example:".
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasBadHostChar(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '}' || c == '|')
      return true;
  }
  return false;
}

// The host part must be a bracketed IPv6 literal or a name, each with an
// optional ":port" of digits.
bool ValidHost(std::string_view host) {
  if (HasBadHostChar(host)) return false;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && IsDigits(after.substr(1));
  }
  auto colon = host.rfind(':');
  return colon == std::string_view::npos || IsDigits(host.substr(colon + 1));
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1". A
    // host filled in by hand must also have its closing bracket.
    return std::string(h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = h.substr(close + 1);
    // After the bracket ValidHost allows only nothing or a colon with digits, so dropping one
    // character leaves the port.
    return h.empty() ? std::string() : std::string(h.substr(1));
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out = scheme + "://";
  if (has_userinfo) out += userinfo + "@";
  return out + host + rest;
}

std::optional<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  URL url;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first character must be a letter; digits, "+", "-" and "." are allowed only after it.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view after = text.substr(sep + 3);
  auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  url.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  // The last "@" separates, so userinfo may itself contain one.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (!ValidHost(authority)) return std::nullopt;
  url.host = std::string(authority);
  return url;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    // inet_pton writes network byte order, so the bytes are copied as they stand and the most
    // significant comes first, as the bit loop in CIDRContains needs.
    std::memcpy(&ip.bytes[12], &v4, 4);
    ip.is_v4 = true;
    return ip;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.is_v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
  return ip;
}

bool CIDRContains(std::string_view block, const IP& ip) {
  auto slash = block.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bits_text = block.substr(slash + 1);
  // At most three digits reach std::stoi, so it can neither throw nor overflow.
  if (bits_text.empty() || bits_text.size() > 3 || !IsDigits(bits_text)) return false;
  int bits = std::stoi(std::string(bits_text));
  std::string addr(block.substr(0, slash));
  auto net = ParseIP(addr);
  if (!net) return false;
  // The block's family decides: an IPv4 block holds only IPv4 hosts and an
  // IPv6 block only hosts that are not IPv4.
  bool v4_block = addr.find(':') == std::string::npos;
  int offset = 0;
  if (v4_block) {
    if (bits > 32 || !ip.is_v4) return false;
    offset = 12;
  } else {
    if (bits > 128 || ip.is_v4) return false;
  }
  for (int i = 0; i < bits; ++i) {
    int byte = offset + i / 8;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((net->bytes[byte] & mask) != (ip.bytes[byte] & mask)) return false;
  }
  return true;
}

}  // namespace tarvio::netproxy
