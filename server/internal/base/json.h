#pragma once
// JSON through nlohmann-json, wrapped so that nothing throws: text from
// phones and agents may hold invalid UTF-8, which is replaced, never fatal.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/internal/base/error.h"

namespace tarvio::base {

using Json = nlohmann::json;
// Keeps members in insertion order, for answers whose key order is fixed.
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 becomes U+FFFD.
std::string DumpJson(const Json& value);
std::string DumpJson(const OrderedJson& value);
// Two-space indentation, as the state files are written (no final newline).
std::string DumpJsonIndented(const Json& value);
std::string DumpJsonIndented(const OrderedJson& value);

// Exactly one JSON value, surrounding white space allowed.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

}  // namespace tarvio::base
