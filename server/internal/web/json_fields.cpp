/*
 * Turns decoded JSON into typed C++ values, strictly or leniently. JsonFields is the strict way:
 * its call operator finds a member, picks an Assign overload by the target's type and keeps the
 * first type error in error_, after which later calls do nothing. DecodeRecord drives it over a
 * whole record and hands that error to the caller. The free functions are lenient: they report no
 * error and give an empty optional, 0 or an empty map for a value of an unsuitable type.
 */
#include "server/internal/web/json_fields.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "server/internal/base/text.h"

namespace tarvio::web {

namespace {

std::string NumberText(const base::Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  double d = v.get<double>();
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 1.5 becomes "1.5".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

}  // namespace

// ---- JsonFields ----

const base::Json* JsonFields::Find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  // The pointer leads into the caller's JSON, which object_ only refers to, so that JSON must
  // outlive this reader.
  if (auto it = object_.find(std::string(name)); it != object_.end()) return &*it;
  // Reached only when no key matches exactly: with both "Name" and "name" present, a lookup of
  // "name" takes the latter.
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (base::EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

void JsonFields::Mismatch(std::string_view name, const base::Json& value, std::string_view type) {
  error_ = base::Error(base::ErrorKind::kInvalidInput,
                       std::string("json: cannot unmarshal ") + value.type_name() + " into field \"" +
                           std::string(name) + "\" of type " + std::string(type));
}

void JsonFields::Assign(std::string_view name, const base::Json& v, std::string& m) {
  if (!v.is_string()) return Mismatch(name, v, "string");
  m = v.get<std::string>();
}

void JsonFields::Assign(std::string_view name, const base::Json& v, bool& m) {
  if (!v.is_boolean()) return Mismatch(name, v, "bool");
  m = v.get<bool>();
}

void JsonFields::Assign(std::string_view name, const base::Json& v, int64_t& m) {
  if (v.is_number_integer()) {
    m = v.get<int64_t>();
  } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    m = int64_t(v.get<uint64_t>());
  } else {
    Mismatch(name, v, "integer");
  }
}

void JsonFields::Assign(std::string_view name, const base::Json& v, int& m) {
  int64_t wide = 0;
  // The 64-bit overload does the type check. error_ is empty on entry, because the call operator
  // stops after a first error, so an error seen next comes from this value.
  Assign(name, v, wide);
  if (error_) return;
  // 3000000000 fits int64_t but not a 32-bit int; it is refused here instead of being changed by
  // the cast.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Mismatch(name, v, "int");
  }
  m = int(wide);
}

void JsonFields::Assign(std::string_view name, const base::Json& v, double& m) {
  // Whole numbers pass too: 3 is stored as 3.0.
  if (!v.is_number()) return Mismatch(name, v, "number");
  m = v.get<double>();
}

void JsonFields::Assign(std::string_view, const base::Json& v, base::Json& m) { m = v; }

void JsonFields::Assign(std::string_view name, const base::Json& v, JsonObject& m) {
  if (!v.is_object()) return Mismatch(name, v, "object");
  m.value = v;
}

void JsonFields::Assign(std::string_view name, const base::Json& v, std::vector<std::string>& m) {
  if (!v.is_array()) return Mismatch(name, v, "list of strings");
  // Filled apart from m, so a bad item halfway leaves the member as it was.
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return Mismatch(name, item, "string");
    out.push_back(item.get<std::string>());
  }
  m = std::move(out);
}

void JsonFields::Assign(std::string_view name, const base::Json& v, std::vector<int64_t>& m) {
  if (!v.is_array()) return Mismatch(name, v, "list of integers");
  std::vector<int64_t> out;
  for (const auto& item : v) {
    int64_t n = 0;
    Assign(name, item, n);
    if (error_) return;
    out.push_back(n);
  }
  m = std::move(out);
}

std::optional<std::string> TextMember(const base::Json& object, const char* key) {
  auto it = object.find(key);
  // A value of another type reads the same as an absent key.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> BoolMember(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

int64_t Integer(const base::Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // NaN compares false with both limits below, so it has to be caught before the cast.
    if (std::isnan(d)) return 0;
    // The literal is 2^63, one past the largest int64_t. Casting a real outside the range is
    // undefined, so 1e300 is held at the limit instead.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
  }
  return 0;
}

std::map<std::string, std::string> StringParams(const base::Json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto& v = it.value();
    std::string text;
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (v.is_number()) {
      text = NumberText(v);
    } else if (v.is_boolean()) {
      text = v.get<bool>() ? "true" : "false";
    } else if (v.is_null()) {
      text = "<nil>";
    } else {
      // Arrays and objects keep their JSON form: [1] becomes "[1]".
      text = base::DumpJson(v);
    }
    out.emplace(it.key(), std::move(text));
  }
  return out;
}

}  // namespace tarvio::web
