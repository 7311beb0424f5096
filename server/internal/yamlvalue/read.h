#pragma once
// Reading YAML text into a Value with the YAML 1.2 core schema: plain scalars
// are typed by their text (yes/no/on/off stay texts, 0x1F and 0o17 are
// integers, .inf and .nan reals); quoted scalars and !!str are always texts.

#include <string_view>

#include "server/internal/base/error.h"
#include "server/internal/yamlvalue/value.h"

namespace tarvio::yamlvalue {

// Reads one YAML document. An empty text (or one holding only comments) is
// null. A duplicate mapping key, a second document or a syntax error is an
// error whose message starts with "yaml: " and names the line.
base::Result<Value> Read(std::string_view text);

// Types one plain (unquoted, untagged) scalar by the core schema.
Value ResolvePlain(std::string_view text);

}  // namespace tarvio::yamlvalue
