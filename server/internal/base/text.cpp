/*
 * Writes strings, lists and durations as Go prints them, and reads Go's integer and duration
 * syntax with Go's error texts. ParseInt and Atoi share ParseSigned, which takes off the sign and
 * leaves the digits to ParseUnsigned. ParseDuration lets small helpers consume the front of a
 * string_view and keeps the original for its error messages. Both parsers work on unsigned
 * magnitudes and apply the sign last, since the smallest int64 has a magnitude of 1<<63, which no
 * positive int64 can hold.
 */
#include "server/internal/base/text.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "server/internal/base/utf8.h"

namespace tarvio::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a fixed number of digits, highest first, with leading zeros: 0xA0 with four digits
// becomes 00a0.
void AppendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Comes before the printable test, because both characters are printable and would otherwise be
  // copied without their backslash.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexEscape(out, 'x', r, 2);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', r, 4);
  } else {
    AppendHexEscape(out, 'U', r, 8);
  }
}

// The time package quotes with its own, simpler rule: every byte outside
// printable ASCII becomes \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      AppendHexEscape(out, 'x', b, 2);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::unexpected<Error> InvalidDuration(std::string_view orig) {
  return Fail(ErrorKind::kInvalidInput, "time: invalid duration " + TimeQuote(orig));
}

// One more than the largest int64, and the magnitude of the smallest.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Leading decimal digits; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // The first test keeps the multiplication from wrapping, the second refuses a last digit that
    // is too large. 9223372036854775808 passes, since it is valid behind a minus sign; ending in 9
    // it fails.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits after the point: value x / scale; digits past precision are skipped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that no longer fit are still consumed, or they would be taken for the start of the
    // unit. x and scale stay in step: "25" gives 25 and 100.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Microseconds have three spellings: "us", the micro sign U+00B5 and the Greek letter U+03BC. An
// unknown unit leaves nanos untouched.
bool UnitNanos(std::string_view unit, uint64_t& nanos) {
  if (unit == "ns") nanos = 1;
  else if (unit == "us" || unit == "\u00B5s" || unit == "\u03BCs") nanos = 1'000;
  else if (unit == "ms") nanos = 1'000'000;
  else if (unit == "s") nanos = 1'000'000'000;
  else if (unit == "m") nanos = 60'000'000'000;
  else if (unit == "h") nanos = 3'600'000'000'000;
  else return false;
  return true;
}

// Appends (reversed) the fraction of v / 10^prec without trailing zeros;
// returns the integer part.
uint64_t FormatFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Digits come out lowest first, so nothing is printed until the first non-zero one, which
    // drops trailing zeros. With v = 1500000000 and prec = 9, rev gains "5." and 1 is returned.
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FormatIntReversed(std::string& rev, uint64_t v) {
  // The body runs at least once, so zero still gives a digit, as in "4m0s".
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

// Sets the bit that separates the two cases of an ASCII letter. Other characters change too, but
// none of them lands between a and z, so a range check on the result is enough.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

bool UnderscoreOK(std::string_view s) {
  // Remembers the kind of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore and '!' for anything else. An underscore must follow '0' and
  // must not be followed by anything but a digit, so "0x_1F" passes while "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::unexpected<Error> NumError(std::string_view fn, std::string_view num, std::string_view code) {
  // The code selects the wording and also travels in the error, so callers can test for it without
  // comparing messages.
  std::string_view reason = code == kErrSyntax ? "invalid syntax" : "value out of range";
  return Fail(Error(ErrorKind::kInvalidInput,
                    fmt::format("strconv.{}: parsing {}: {}", fn, Quote(num), reason), std::string(code)));
}

enum class UintStatus { kOk, kSyntax, kRange };

// Go's ParseUint without its error text; the caller words the error.
UintStatus ParseUnsigned(std::string_view s, int base, int bit_size, uint64_t& n) {
  n = 0;
  if (s.empty()) return UintStatus::kSyntax;
  bool base0 = base == 0;
  // The prefix is cut off below, but the underscore check needs to see it.
  std::string_view s0 = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs a digit after it. "0x" alone falls through to octal, where the x is
      // refused, and a lone "0" loses its only character and correctly yields 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
      else if (s.size() >= 3 && Lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
      else if (s.size() >= 3 && Lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
      else base = 8, s.remove_prefix(1);
    }
  } else if (base < 2 || base > 36) {
    return UintStatus::kSyntax;
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart.
  const uint64_t max_value = bit_size >= 64 ? std::numeric_limits<uint64_t>::max()
                                            : (uint64_t{1} << bit_size) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= static_cast<unsigned>(base)) return UintStatus::kSyntax;
    if (n >= cutoff) return UintStatus::kRange;
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // n1 < n detects a wrapped addition; the other test applies the requested width.
    if (n1 < n || n1 > max_value) return UintStatus::kRange;
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  return UintStatus::kOk;
}

Result<int64_t> ParseSigned(std::string_view fn, std::string_view s, int base, int bit_size) {
  // Widths outside 1 to 64 mean 64, which also keeps the shift for the cutoff in range.
  if (bit_size <= 0 || bit_size > 64) bit_size = 64;
  std::string_view s0 = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  UintStatus st = s0.empty() ? UintStatus::kSyntax : ParseUnsigned(s, base, bit_size, un);
  if (st == UintStatus::kSyntax) return NumError(fn, s0, kErrSyntax);
  const uint64_t cutoff = uint64_t{1} << (bit_size - 1);
  // The negative side reaches one further: with 32 bits the cutoff is 2147483648, refused as a
  // positive number and accepted after a minus.
  if (st == UintStatus::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) {
    return NumError(fn, s0, kErrRange);
  }
  // The cutoff itself is not negated as a signed number, because for 64 bits it does not fit.
  // ~(cutoff - 1) sets all the upper bits instead; for 32 bits that is 0xFFFFFFFF80000000, or
  // -2147483648.
  if (neg) return un == cutoff ? static_cast<int64_t>(~(cutoff - 1)) : -static_cast<int64_t>(un);
  return static_cast<int64_t>(un);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // A size of 1 marks a byte that could not be decoded. A real U+FFFD in the text takes three
    // bytes and goes the normal way.
    if (d.rune == kRuneError && d.size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// Items are neither quoted nor escaped, so an item with a space looks like two.
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  // Each round reads one number with its unit and adds it to total. For "1.5h" v is 1, f is 5 and
  // scale is 10, so 3600000000000 + 1800000000000 nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    // Digits on one side of the point are enough, so "5.s" and ".5s" pass and ".s" does not.
    if (!pre && !post) return InvalidDuration(orig);
    // The unit runs up to the next digit or point, so blanks become part of it and "5 s" has the
    // unknown unit " s".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(ErrorKind::kInvalidInput, "time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Fail(ErrorKind::kInvalidInput,
                  "time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig));
    }
    // Checked by division before multiplying, so the product cannot wrap: 3000000h is refused
    // because at most 2562047 whole hours fit.
    if (v > kTwo63 / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return InvalidDuration(orig);
    }
    total += v;
    if (total > kTwo63) return InvalidDuration(orig);
  }
  // A total of exactly 1<<63 is valid with a minus sign alone, and is returned directly since its
  // positive form does not exist in int64.
  if (neg) return Duration(total == kTwo63 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
  if (total > kTwo63 - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  const bool neg = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude becomes
  // 1<<63.
  if (neg) u = ~u + 1;
  std::string rev;  // built backwards, as Go does
  if (u < 1'000'000'000) {
    int prec = 0;
    rev.push_back('s');
    if (u == 0) return "0s";
    // Below one second the unit is the largest that leaves a non-zero whole part. 1100 takes prec
    // = 3 and becomes "1.1µs".
    if (u < 1'000) {
      rev.push_back('n');
    } else if (u < 1'000'000) {
      prec = 3;
      // The final reversal works byte by byte, so the two UTF-8 bytes go in swapped.
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FormatFraction(rev, u, prec);
    FormatIntReversed(rev, u);
  } else {
    rev.push_back('s');
    u = FormatFraction(rev, u, 9);
    FormatIntReversed(rev, u % 60);
    u /= 60;
    // Minutes appear only from one minute up and hours only from one hour up, but smaller units
    // are then kept even when zero: an hour is "1h0m0s".
    if (u > 0) {
      rev.push_back('m');
      FormatIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FormatIntReversed(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseSigned("ParseInt", s, base, bit_size);
}

Result<int64_t> Atoi(std::string_view s) { return ParseSigned("Atoi", s, 10, 64); }

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test includes start == size, so text ending in a line break gets its last empty line and
  // empty text gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folds by range and not by setting a bit, as Lower does, because that would make "@" equal to
  // "`".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace tarvio::base
