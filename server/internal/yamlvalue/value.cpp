/*
 * Holds the look-up, editing, comparison and conversion of YAML values. A mapping is a vector of
 * entries, so finding a key is a linear scan and a change keeps the order of the others. TextForm,
 * ToJson and FromJson walk nested values recursively, and TextForm writes its reals through
 * FormatReal. The conversion to JSON loses detail, such as the kind of a key that is not a text,
 * so going there and back need not give an equal value.
 */
#include "server/internal/yamlvalue/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarvio::yamlvalue {

// An empty mapping counts as string-keyed.
bool Value::is_string_keyed_map() const {
  if (!is_map()) return false;
  for (const auto& [k, v] : map()) {
    if (!k.is_text()) return false;
  }
  return true;
}

// Only text keys match, so "1" does not find an integer key 1. The pointer leads into the
// mapping's vector, and adding or erasing entries can leave it dangling.
const Value* Value::Find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : map()) {
    if (k.is_text() && k.text() == key) return &v;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  // Casting const away is allowed because this overload runs only on a non-const value.
  return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}

// A replaced value keeps its place in the order. On anything but a mapping, Find gives null and
// map() then throws std::bad_variant_access.
void Value::Set(std::string_view key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  map().emplace_back(Value(key), std::move(value));
}

void Value::Erase(std::string_view key) {
  auto& m = map();
  std::erase_if(m, [&](const Entry& e) { return e.first.is_text() && e.first.text() == key; });
}

// The kinds must match first, so the integer 1 and the real 1.0 differ. Mappings are equal only
// with their entries in the same order, and NaN is not equal even to itself.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

std::string FormatReal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Negative zero also equals 0, so the sign bit has to be asked for.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d[.ddd]e±X.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  // 1500 arrives as "1.5e+03", giving the digits "15" and the exponent 3. The digits and exponent
  // are then laid out anew below.
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    // 0.0015 has the digits "15" and the exponent -3, so two zeros follow the point.
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // No fraction is left: for 1500 the two digits are filled up with zeros to exponent + 1 = 4
    // places.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has "125" and the exponent 1, so it goes after the
    // second digit.
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Casting a real outside the int64 range is undefined in C++, so NaN and both ends are handled
// before the cast. The cast drops the fraction, turning -2.9 into -2.
int64_t SaturatingInt(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

namespace {

// The top flag matters only for null, which is empty on its own but "null" inside a collection.
// Texts are written without quotes, so the text "1" and the integer 1 look alike here.
void AppendFlow(const Value& v, std::string& out, bool top) {
  switch (v.kind()) {
    case Kind::kNull: out += top ? "" : "null"; return;
    case Kind::kText: out += v.text(); return;
    case Kind::kInt: out += std::to_string(v.int_value()); return;
    case Kind::kReal: out += FormatReal(v.real()); return;
    case Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list()) {
        if (!first) out += ", ";
        first = false;
        AppendFlow(item, out, false);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.map()) {
        if (!first) out += ", ";
        first = false;
        AppendFlow(k, out, false);
        out += ": ";
        AppendFlow(item, out, false);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string Value::TextForm() const {
  std::string out;
  AppendFlow(*this, out, true);
  return out;
}

base::Json Value::ToJson() const {
  switch (kind()) {
    case Kind::kNull: return nullptr;
    case Kind::kText: return text();
    case Kind::kInt: return int_value();
    // JSON has no notation for infinity or NaN.
    case Kind::kReal: return std::isfinite(real()) ? base::Json(real()) : base::Json(nullptr);
    case Kind::kBool: return boolean();
    case Kind::kList: {
      base::Json out = base::Json::array();
      for (const auto& item : list()) out.push_back(item.ToJson());
      return out;
    }
    case Kind::kMap: {
      base::Json out = base::Json::object();
      // Keys with the same text form share one member, and the later entry wins: 1 and "1" leave a
      // single "1".
      for (const auto& [k, item] : map()) out[k.TextForm()] = item.ToJson();
      return out;
    }
  }
  return nullptr;
}

Value FromJson(const base::Json& json) {
  switch (json.type()) {
    case base::Json::value_t::string: return Value(json.get<std::string>());
    case base::Json::value_t::boolean: return Value::Bool(json.get<bool>());
    case base::Json::value_t::number_integer: return Value::Int(json.get<int64_t>());
    case base::Json::value_t::number_unsigned: {
      auto u = json.get<uint64_t>();
      // Values above the int64 maximum become reals and may lose their last digits; smaller ones
      // stay integers.
      return u > static_cast<uint64_t>(INT64_MAX) ? Value::Real(static_cast<double>(u))
                                                  : Value::Int(static_cast<int64_t>(u));
    }
    case base::Json::value_t::number_float: return Value::Real(json.get<double>());
    case base::Json::value_t::array: {
      List list;
      for (const auto& item : json) list.push_back(FromJson(item));
      return Value(std::move(list));
    }
    case base::Json::value_t::object: {
      Map map;
      for (const auto& [key, item] : json.items()) map.emplace_back(Value(key), FromJson(item));
      return Value(std::move(map));
    }
    // JSON null ends up here, as does any type without a YAML counterpart above.
    default: return Value();
  }
}

}  // namespace tarvio::yamlvalue
