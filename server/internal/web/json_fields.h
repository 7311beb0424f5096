#pragma once
// Typed values out of decoded JSON: the members of a record by name, single
// members of an object, whole numbers and flow parameters as text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"

namespace tarvio::web {

// A member that takes a JSON object only (any other value is a type error).
struct JsonObject {
  base::Json value = base::Json::object();
};

// Reads the members of a record from a decoded JSON object: a key matches
// the member's name exactly, else in any letter case; other keys are
// ignored; an absent key or null leaves the member as it was; a value of the
// wrong type is an error.
//
//   struct Settings {
//     std::optional<std::string> language;
//     void Fields(web::JsonFields& f) { f("language", language); }
//   };
class JsonFields {
 public:
  explicit JsonFields(const base::Json& object) : object_(object) {}

  template <class T>
  JsonFields& operator()(std::string_view name, T& member) {
    if (error_) return *this;
    const base::Json* value = Find(name);
    if (!value || value->is_null()) return *this;
    Assign(name, *value, member);
    return *this;
  }

  const std::optional<base::Error>& error() const { return error_; }

 private:
  const base::Json* Find(std::string_view name) const;
  void Mismatch(std::string_view name, const base::Json& value, std::string_view type);

  void Assign(std::string_view name, const base::Json& v, std::string& m);
  void Assign(std::string_view name, const base::Json& v, bool& m);
  void Assign(std::string_view name, const base::Json& v, int64_t& m);
  void Assign(std::string_view name, const base::Json& v, int& m);
  void Assign(std::string_view name, const base::Json& v, double& m);
  void Assign(std::string_view name, const base::Json& v, base::Json& m);
  void Assign(std::string_view name, const base::Json& v, JsonObject& m);
  void Assign(std::string_view name, const base::Json& v, std::vector<std::string>& m);
  void Assign(std::string_view name, const base::Json& v, std::vector<int64_t>& m);
  template <class T>
  void Assign(std::string_view name, const base::Json& v, std::optional<T>& m) {
    T inner = m.value_or(T{});
    Assign(name, v, inner);
    if (!error_) m = std::move(inner);
  }

  const base::Json& object_;
  std::optional<base::Error> error_;
};

// Decodes a JSON value into a record (a type with Fields(JsonFields&)).
// null leaves the record as it was; anything but an object is an error.
template <class T>
base::Status DecodeRecord(const base::Json& value, T& record) {
  if (value.is_null()) return base::Ok();
  if (!value.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      std::string("json: cannot unmarshal ") + value.type_name() + " into an object");
  }
  JsonFields fields(value);
  record.Fields(fields);
  if (fields.error()) return base::Fail(*fields.error());
  return base::Ok();
}

// A member of a decoded object when it has that type; nothing otherwise.
std::optional<std::string> TextMember(const base::Json& object, const char* key);
std::optional<bool> BoolMember(const base::Json& object, const char* key);

// A whole number from a decoded JSON value: integers unchanged, reals cut
// toward zero, anything else 0.
int64_t Integer(const base::Json& value);

// Flow parameters as text: strings copied, other values in their plain
// text form (3, 1.5, true, null as "<nil>"); anything but an object gives
// an empty map.
std::map<std::string, std::string> StringParams(const base::Json& value);

}  // namespace tarvio::web
