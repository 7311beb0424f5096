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

// Values nest at most this deep, as in Go's encoding/json: the dump and the
// copy of a value recurse, so a deeper one from outside would overflow the
// stack.
inline constexpr size_t kMaxJsonDepth = 10000;

// A value builder for J::sax_parse that refuses values nested deeper than
// kMaxJsonDepth; sax_parse then fails.
template <class J>
class DepthLimitedJsonBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Builder = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit DepthLimitedJsonBuilder(J& result) : Builder(result, false) {}
  bool start_object(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Builder::start_object(n); }
  bool end_object() {
    --depth_;
    return Builder::end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxJsonDepth && Builder::start_array(n); }
  bool end_array() {
    --depth_;
    return Builder::end_array();
  }

 private:
  std::size_t depth_ = 0;
};

// Exactly one JSON value, surrounding white space allowed, nested at most
// kMaxJsonDepth deep.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// The member of an object, or null when it is absent or the value is no
// object; for reading stored and outside JSON without checks at each step.
const Json& Member(const Json& object, std::string_view key);

}  // namespace tarvio::base
