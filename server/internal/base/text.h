#pragma once
// Text forms shared with Go tools and logs: %q quoting, %v lists, durations
// ("1h2m3.5s") and integer parsing, each written and worded as Go does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/error.h"

namespace tarvio::base {

// Go's strconv.Quote (%q): double quotes; printable Unicode kept; \a \b \f
// \n \r \t \v, \" and \\ escaped; other characters as \xNN, \uNNNN or
// \UNNNNNNNN; invalid bytes as \xNN.
std::string Quote(std::string_view s);

// Go's %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Whether a and b are the same text when ASCII letters are folded to one
// case; other bytes must match exactly. Header names, schemes and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// The text split at each "\n" (a final "\n" gives a last empty line).
std::vector<std::string> SplitLines(std::string_view text);

// Go's time.ParseDuration: "300ms", "-1.5h", "2h45m"; units ns, us (µs, μs),
// ms, s, m, h; "0" alone needs no unit. Errors are worded as Go's, e.g.
// `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// Go's Duration.String: "0s", "500ms", "1.5s", "4m0s", "1h0m0s".
std::string FormatDuration(Duration d);

// Sentinel codes of integer parse errors (Go's strconv.ErrSyntax / ErrRange).
inline constexpr std::string_view kErrSyntax = "strconv_syntax";
inline constexpr std::string_view kErrRange = "strconv_range";

// Go's strconv.ParseInt: optional sign; base 2..36, or 0 for Go literal
// prefixes (0x, 0o, 0b, leading 0 for octal) with "_" separators. Errors:
// `strconv.ParseInt: parsing "x": invalid syntax` / `...: value out of range`,
// with code kErrSyntax / kErrRange.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bit_size = 64);
// Go's strconv.Atoi: decimal, 64-bit, errors named "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);

}  // namespace tarvio::base
