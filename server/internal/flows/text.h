#pragma once
// Small text helpers of the flow package.

#include <string>
#include <string_view>

namespace tarvio::flows {

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// The text up to, not including, its first line feed.
std::string_view FirstLine(std::string_view s);

}  // namespace tarvio::flows
