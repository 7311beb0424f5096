#include "server/internal/base/json.h"

namespace tarvio::base {
namespace {

template <class J>
std::string Dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
Result<J> Parse(std::string_view text) {
  // The library takes a NUL byte for the end of the text and would accept
  // whatever follows it; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return Fail(ErrorKind::kInvalidInput, "invalid JSON");
  J value;
  DepthLimitedJsonBuilder<J> builder(value);
  if (!J::sax_parse(text.begin(), text.end(), &builder) || value.is_discarded()) {
    return Fail(ErrorKind::kInvalidInput, "invalid JSON");
  }
  return value;
}

}  // namespace

std::string DumpJson(const Json& value) { return Dump(value, -1); }
std::string DumpJson(const OrderedJson& value) { return Dump(value, -1); }
std::string DumpJsonIndented(const Json& value) { return Dump(value, 2); }
std::string DumpJsonIndented(const OrderedJson& value) { return Dump(value, 2); }
Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

const Json& Member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace tarvio::base
