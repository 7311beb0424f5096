#pragma once
// Small text helpers of the flow package.

#include <string>
#include <string_view>

namespace tarvio::flows {

// Go's %q: a double-quoted text with Go escapes.
std::string Quote(std::string_view s);

// Removes Unicode white space at both ends.
std::string TrimSpace(std::string_view s);

std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Number of Unicode code points (invalid bytes count one each).
size_t CountRunes(std::string_view s);

// The text up to, not including, its first line feed.
std::string_view FirstLine(std::string_view s);

}  // namespace tarvio::flows
