#pragma once
// Small text helpers of the agent protocol's messages.

#include <string>
#include <string_view>

#include "server/internal/base/json.h"

namespace tarvio::pi {

// A JSON value in its plain default text form: a string unquoted, null as
// "<nil>", lists as "[a b]", objects as "map[k:v]".
std::string ValueText(const base::Json& value);

// The "type" member of a command when it is a non-empty text, else "command".
std::string CommandType(const base::Json& command);

}  // namespace tarvio::pi
