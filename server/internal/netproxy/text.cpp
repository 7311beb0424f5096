/*
 * Trims, lower-cases and compares prefixes for the proxy rules, leaving trimming and case folding
 * to the base helpers.
 */
#include "server/internal/netproxy/text.h"

#include <cctype>

#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"

namespace tarvio::netproxy {

std::string_view TrimSpace(std::string_view s) { return base::TrimSpace(s); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so bytes above 0x7f must pass through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace tarvio::netproxy
