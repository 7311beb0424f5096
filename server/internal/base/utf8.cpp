/*
 * Decodes, encodes, counts, cuts and trims UTF-8 text around one strict decoder. Forward scans
 * move a byte offset by the size DecodeRune reports, which is at least 1 while bytes remain, so
 * they end on malformed input too. An invalid byte comes back as kRuneError with size 1, while a
 * genuine U+FFFD has size 3, so telling them apart takes both fields.
 */
#include "server/internal/base/utf8.h"

namespace tarvio::base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  size_t size;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong two-byte forms, so they end in the last branch, along with
  // stray continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut off by the end of s costs one byte, not the rest: E4 BD alone counts as two
  // characters.
  if (s.size() < size) return {kRuneError, 1};
  // ED A0 80 fails here because A0 is above 9F; the two bytes after ED then fail on their own,
  // giving three invalid characters.
  if (byte(1) < lo || byte(1) > hi) return {kRuneError, 1};
  r = (r << 6) | (byte(1) & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (byte(i) & 0x3F);
  }
  return {r, size};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+4F60 becomes E4 BD A0: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).size) ++n;
  return n;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

std::string_view LastRunes(std::string_view s, size_t n) {
  // Counted from the front, so invalid bytes weigh the same as in RuneCount; with 5 characters and
  // n = 2, the first 3 are skipped.
  size_t total = RuneCount(s);
  if (total <= n) return s;
  size_t skip = TruncateRunes(s, total - n).size();
  return s.substr(skip);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  // Enough for valid input; a lone invalid byte grows to three, so out may still reallocate.
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      if (!in_invalid) AppendRune(out, kRuneError);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.size));
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t back = end - 1;
    while (back > start && end - back < 4 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    DecodedRune d = DecodeRune(s.substr(back, end - back));
    // The span must decode as a whole. In 'a', space, 80 the last two bytes form the span but
    // decode as one, so the space stays.
    if (d.size != end - back || !IsSpace(d.rune)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

}  // namespace tarvio::base
