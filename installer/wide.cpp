/*
 * Converts between UTF-8 and UTF-16 and between text and the byte form of registry values, with
 * surrogate pairs split and joined here.
 */
#include "installer/wide.h"

#include "server/internal/base/utf8.h"

namespace tarvio::installer {

std::optional<std::u16string> wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return toUtf16(text);
}

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  while (!text.empty()) {
    auto [rune, size] = base::DecodeRune(text);
    text.remove_prefix(size);
    if (rune >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
      rune -= 0x10000;
      out.push_back(char16_t(0xD800 + (rune >> 10)));
      out.push_back(char16_t(0xDC00 + (rune & 0x3FF)));
    } else {
      out.push_back(char16_t(rune));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // Joins a high unit only with a low one right behind it; the ++i below consumes the second.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (unit >= 0xD800 && unit < 0xE000) {
      unit = base::kRuneError;  // a lone surrogate
    }
    base::AppendRune(out, unit);
  }
  return out;
}

std::string utf16Bytes(std::string_view text) {
  std::string out;
  for (char16_t unit : toUtf16(text)) {
    out.push_back(char(unit & 0xFF));
    out.push_back(char(unit >> 8));
  }
  out.append(2, '\0');
  return out;
}

std::string textOfUtf16Bytes(std::string_view bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The uint8_t casts keep a byte such as 0xE9 from being sign-extended, which would set the
    // bits of the high byte.
    char16_t unit = char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return fromUtf16(units);
}

}  // namespace tarvio::installer
