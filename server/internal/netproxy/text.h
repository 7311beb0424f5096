#pragma once
// Small text helpers of this package; white space is Unicode, case folding ASCII.

#include <string>
#include <string_view>

namespace tarvio::netproxy {

std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace tarvio::netproxy
