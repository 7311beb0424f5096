#pragma once
// What every API route shares: request bodies, JSON replies, the error body
// and its statuses, query integers and settings files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/httpserver/http.h"

namespace tarvio::web {

using httpserver::Request;
using httpserver::Response;

// Sentinel codes WriteError and WriteFlowError recognise; the packages that
// own these errors give them these codes.
inline constexpr std::string_view kCodeConversationNotFound = "conversation_not_found";
inline constexpr std::string_view kCodeModelNotInAgent = "model_not_in_agent";
inline constexpr std::string_view kCodeModelCheckUnavailable = "model_check_unavailable";
inline constexpr std::string_view kCodeFlowNotFound = "flow_not_found";
// State conflicts are recognised by their kind, base::ErrorKind::kConflict.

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

// The request body as exactly one JSON value, at most 1 MiB. Failures:
// "invalid request body: %w" (also for an empty or cut body), "request body
// must contain one JSON value". A body over the limit closes the connection
// after the reply.
base::Status DecodeBody(Request& request, base::Json& target);
template <class T>
  requires(!std::is_same_v<T, base::Json>)
base::Status DecodeBody(Request& request, T& record) {
  base::Json value;
  if (auto s = DecodeBody(request, value); !s) return s;
  if (auto s = DecodeRecord(value, record); !s) {
    return base::Fail(base::Error::Wrap(s.error(), base::ErrorKind::kInvalidInput,
                                        "invalid request body: " + s.error().message()));
  }
  return base::Ok();
}

// The body as one JSON object; null counts as an empty object, any other
// kind fails as DecodeBody's record form does.
base::Status DecodeObjectBody(Request& request, base::Json& body);
// A member of a decoded object when it has that type; nothing otherwise.
std::optional<std::string> TextMember(const base::Json& object, const char* key);
std::optional<bool> BoolMember(const base::Json& object, const char* key);

// The entry of the agent's model list (Runtime::ListModels) whose "provider"
// and "id" are these texts; null when none.
const base::Json* FindListedModel(const base::Json& models, const std::string& provider, const std::string& model);

// A declared length of zero leaves the target empty; otherwise DecodeBody.
base::Status DecodeOptionalBody(Request& request, base::Json& target);
template <class T>
  requires(!std::is_same_v<T, base::Json>)
base::Status DecodeOptionalBody(Request& request, T& record) {
  if (request.content_length() == 0u) return base::Ok();
  return DecodeBody(request, record);
}

// "application/json", the status, the value and a newline. Keys of Json
// objects come out sorted; OrderedJson keeps its members' order (records).
// Invalid UTF-8 is replaced, never fatal; a failed write is ignored.
void WriteJSON(Response& response, int status, const base::Json& value);
void WriteJSON(Response& response, int status, const base::OrderedJson& value);

// The error body {"detail": message} with the given status.
void WriteDetail(Response& response, int status, std::string_view detail);

int ErrorStatus(const base::Error& error);
int FlowErrorStatus(const base::Error& error);
// The error body with the general status table / the flow routes' table.
void WriteError(Response& response, const base::Error& error);
void WriteFlowError(Response& response, const base::Error& error);

// The named query parameter when present, a decimal integer (sign allowed)
// and 0 or more; otherwise `fallback`.
int64_t QueryInt(const Request& request, std::string_view name, int64_t fallback);

// A whole number from a decoded JSON value: integers unchanged, reals cut
// toward zero, anything else 0.
int64_t Integer(const base::Json& value);

// Flow parameters as text: strings copied, other values in their plain
// text form (3, 1.5, true, null as "<nil>"); anything but an object gives
// an empty map.
std::map<std::string, std::string> StringParams(const base::Json& value);

// Replaces a settings file whole: a temporary ".tarvio-write-*" file in the
// same folder, the mode, the bytes, flushed, renamed over the target.
base::Status WriteAtomicFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// A phone serial as routes accept it: ^[A-Za-z0-9._:\-]{1,64}$.
bool ValidSerial(std::string_view serial);

}  // namespace tarvio::web
