#pragma once
// UTF-16 text as the registry and the system's interfaces hold it.

#include <optional>
#include <string>
#include <string_view>

namespace tarvio::installer {

// A NUL-terminated UTF-16 copy; nothing when the text holds a NUL, which the
// receiving side then sees as an absent string.
std::optional<std::u16string> wide(std::string_view text);

std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);

// A text value's bytes: UTF-16 little-endian with the terminating NUL.
std::string utf16Bytes(std::string_view text);
// The text of a value's bytes: the whole UTF-16 units up to the first NUL
// (a trailing odd byte is dropped).
std::string textOfUtf16Bytes(std::string_view bytes);

}  // namespace tarvio::installer
