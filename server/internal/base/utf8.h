#pragma once
// UTF-8 helpers with Go's rules: a byte that is not part of a valid encoding
// counts as one character of its own.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvio::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed; 1 for an invalid byte, 0 only at the end
};

// Decodes the first character of s (Go's utf8.DecodeRuneInString).
DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Number of characters (code points; invalid bytes count one each).
size_t RuneCount(std::string_view s);

// s cut to its first n characters; unchanged when it has at most n. The views
// returned here and by TrimSpace point into s.
std::string_view TruncateRunes(std::string_view s, size_t n);
// The last n characters of s; unchanged when it has at most n.
std::string_view LastRunes(std::string_view s, size_t n);

// s with every run of invalid bytes replaced by one U+FFFD (Go's
// strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Go's unicode.IsSpace and unicode.IsPrint.
bool IsSpace(char32_t r);
bool IsPrint(char32_t r);

// s without leading and trailing Unicode white space (Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);

}  // namespace tarvio::base
