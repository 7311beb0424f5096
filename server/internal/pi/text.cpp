/*
 * Renders a JSON value as plain text by recursing through lists and objects, and reads a command's
 * type with a fixed fallback.
 */
#include "server/internal/pi/text.h"

#include <fmt/format.h>

namespace tarvio::pi {
std::string ValueText(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
    case base::Json::value_t::discarded:
      return "<nil>";
    case base::Json::value_t::string:
      return value.get<std::string>();
    case base::Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += " ";
        out += ValueText(value[i]);
      }
      return out + "]";
    }
    // {"a": [1, null]} gives "map[a:[1 <nil>]]", and an empty object gives "map[]".
    case base::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += " ";
        first = false;
        out += key + ":" + ValueText(member);
      }
      return out + "]";
    }
    // Booleans and numbers end up here; their JSON form has no quotes to remove.
    default:
      return base::DumpJson(value);
  }
}

std::string CommandType(const base::Json& command) {
  if (command.is_object()) {
    auto it = command.find("type");
    // The iterator may be read only after the end() test, so that comes first.
    if (it != command.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return "command";
}

}  // namespace tarvio::pi
