#pragma once
// YAML values as flows, skills and drafts see them: null, text, integer, real,
// boolean, list or mapping, typed by the YAML 1.2 core schema.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/internal/base/json.h"

namespace tarvio::yamlvalue {

enum class Kind { kNull, kText, kInt, kReal, kBool, kList, kMap };

class Value;
using List = std::vector<Value>;
// Mappings keep their file order; keys may be of any kind.
using Entry = std::pair<Value, Value>;
using Map = std::vector<Entry>;

class Value {
 public:
  Value() = default;  // null
  Value(std::string text) : data_(std::move(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(List list) : data_(std::move(list)) {}
  Value(Map map) : data_(std::move(map)) {}

  static Value Null() { return Value(); }
  static Value Int(int64_t v) { Value x; x.data_ = v; return x; }
  static Value Real(double v) { Value x; x.data_ = v; return x; }
  static Value Bool(bool v) { Value x; x.data_ = v; return x; }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_real() const { return kind() == Kind::kReal; }
  bool is_number() const { return is_int() || is_real(); }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  // A mapping whose keys are all texts.
  bool is_string_keyed_map() const;

  // Accessors for the matching kind; calling one on another kind is a bug.
  const std::string& text() const { return std::get<std::string>(data_); }
  int64_t int_value() const { return std::get<int64_t>(data_); }
  double real() const { return std::get<double>(data_); }
  bool boolean() const { return std::get<bool>(data_); }
  const List& list() const { return std::get<List>(data_); }
  List& list() { return std::get<List>(data_); }
  const Map& map() const { return std::get<Map>(data_); }
  Map& map() { return std::get<Map>(data_); }

  // Numbers as a real (integers converted).
  double number() const { return is_int() ? static_cast<double>(int_value()) : real(); }

  // Mapping look-up by a text key; null when absent or not a mapping.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Sets or replaces a text key of a mapping (appended when new).
  void Set(std::string_view key, Value value);
  void Erase(std::string_view key);

  // Plain text form: texts as they are, integers in decimal, reals in their
  // shortest form, true/false, null empty; lists and mappings in YAML flow
  // style.
  std::string TextForm() const;

  // JSON form (non-finite reals become null; non-text keys their text form).
  base::Json ToJson() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, std::string, int64_t, double, bool, List, Map> data_;
};

// A JSON value as YAML: integers stay integers, object keys texts.
Value FromJson(const base::Json& json);

// Shortest text that reads back as the same real: fixed notation unless the
// decimal exponent is below -4 or 21 and above ("1e+21", "1.5e-07"), "+Inf",
// "-Inf", "NaN".
std::string FormatReal(double v);

// Converts a real to an integer, saturating at the int64 limits; NaN gives 0.
int64_t SaturatingInt(double v);

}  // namespace tarvio::yamlvalue
