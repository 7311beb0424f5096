#pragma once
// Small text helpers of the agent protocol's messages.

#include <string>
#include <string_view>

#include "server/internal/base/json.h"

namespace tarvio::pi {

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

// A double-quoted, escaped form of the text, as %q prints it.
std::string Quote(std::string_view text);

// A JSON value in its plain default text form: a string unquoted, null as
// "<nil>", lists as "[a b]", objects as "map[k:v]".
std::string ValueText(const base::Json& value);

// The "type" member of a command when it is a non-empty text, else "command".
std::string CommandType(const base::Json& command);

}  // namespace tarvio::pi
