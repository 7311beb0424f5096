/*
 * Trims and lower-cases by fixed ASCII rules, so results do not hang on the locale, and accepts a
 * number only when the whole string is one.
 */
#pragma once
// Small text helpers for reading phone command output.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/text.h"

namespace tarvio::phone {

inline bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string TrimSpaceCopy(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

inline std::string ToLowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

using base::SplitLines;


// "12" gives 12, while "", "12px", " 7" and "+7" give nullopt, as does a value too large for int.
inline std::optional<int> ParseSmallInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Follows the same rules over 64 bits: 3000000000 overflows ParseSmallInt's usual 32-bit int but
// parses here.
inline std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tarvio::phone
