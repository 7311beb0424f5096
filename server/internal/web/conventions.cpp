/*
 * Turns request bodies into checked values and results into JSON replies for the API routes. A
 * body is read whole, cut to its first JSON value by ScanValue, parsed, and then copied member by
 * member through JsonFields, which stops at the first type error. Failures travel back as
 * base::Error, and two tables choose the HTTP status from the error's code, its kind or the
 * wording of its message. Changing a message text can therefore change a status. The remaining
 * helpers convert query and JSON values leniently, with a fallback in place of an error.
 */
#include "server/internal/web/conventions.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "server/internal/base/files.h"
#include "server/internal/base/text.h"

namespace tarvio::web {

namespace {

// The four whitespace characters of JSON and no others, so a form feed after the value counts as
// extra content.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON value starting at i, or npos when the text ends first.
size_t ScanValue(std::string_view text, size_t i) {
  // Returns the index just past the closing quote, or npos when the string is cut off.
  auto scan_string = [&](size_t j) -> size_t {  // j at the opening quote
    for (++j; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  };
  char c = text[i];
  if (c == '"') return scan_string(i);
  if (c == '{' || c == '[') {
    // Only the depth is counted, not which bracket closes which: "[}" is taken as a whole value
    // here and left for the parser to refuse.
    int depth = 0;
    for (size_t j = i; j < text.size(); ++j) {
      char d = text[j];
      if (d == '"') {
        j = scan_string(j);
        if (j == std::string_view::npos) return j;
        // scan_string stops one past the quote and the loop adds one more, so without this step
        // the character after a string, perhaps the closing brace, would be skipped.
        --j;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  // Numbers, true, false and null run up to a space or a structural character. Spelling is left to
  // the parser: "7x" is cut out whole and fails there.
  size_t j = i;
  while (j < text.size() && !IsSpace(text[j]) && std::string_view("{}[],:\"").find(text[j]) == std::string_view::npos) {
    ++j;
  }
  // A stray "}" or "," consumes nothing above; returning one character gives the parser something
  // to refuse.
  return j == i ? i + 1 : j;
}

// The prefix matters beyond the wording: ErrorStatus finds it in the message and answers 400.
base::Error BodyError(std::string cause) {
  return base::Error(base::ErrorKind::kInvalidInput, "invalid request body: " + cause);
}

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

bool StartsWithAny(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

std::string NumberText(const base::Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  double d = v.get<double>();
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double: 1.5
  // gives "1.5", not "1.500000" as std::to_string would.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

}  // namespace

// ---- JsonFields ----

const base::Json* JsonFields::Find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  // The exact key wins whatever the order in the body: for "serial",
  // {"SERIAL":"other","serial":"exact"} gives "exact". Only without one does the loop below take
  // the first key that matches in another letter case.
  if (auto it = object_.find(std::string(name)); it != object_.end()) return &*it;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (base::EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Setting error_ also stops the record: operator() returns at once while it is set, so the first
// mismatch is the one reported. A 5 sent for a string reads: json: cannot unmarshal number into
// field "serial" of type string.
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
    // Reals end up here even when they are whole, so 2.0 is refused like 1.5.
    Mismatch(name, v, "integer");
  }
}

void JsonFields::Assign(std::string_view name, const base::Json& v, int& m) {
  int64_t wide = 0;
  Assign(name, v, wide);
  // This tells whether the wider Assign failed only because operator() never calls Assign with an
  // error already set.
  if (error_) return;
  // 3000000000 fits int64_t but not a 32-bit int; it is reported as a mismatch instead of being
  // cut by the cast.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Mismatch(name, v, "int");
  }
  m = int(wide);
}

void JsonFields::Assign(std::string_view name, const base::Json& v, double& m) {
  if (!v.is_number()) return Mismatch(name, v, "number");
  m = v.get<double>();
}

// Takes a value of any type, but null never gets this far, since operator() treats it as absent.
void JsonFields::Assign(std::string_view, const base::Json& v, base::Json& m) { m = v; }

void JsonFields::Assign(std::string_view name, const base::Json& v, JsonObject& m) {
  if (!v.is_object()) return Mismatch(name, v, "object");
  m.value = v;
}

void JsonFields::Assign(std::string_view name, const base::Json& v, std::vector<std::string>& m) {
  if (!v.is_array()) return Mismatch(name, v, "list of strings");
  // Filled apart from the member, so a bad item halfway leaves the member's old list whole. A null
  // item is a bad item too.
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

// ---- Bodies ----

base::Status DecodeBody(Request& request, base::Json& target) {
  auto body = request.ReadBody(httpserver::kDefaultBodyLimit);
  if (!body) {
    return base::Fail(base::Error::Wrap(body.error(), base::ErrorKind::kInvalidInput,
                                        "invalid request body: " + body.error().message()));
  }
  std::string_view text = *body;
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  // Nothing but whitespace, or nothing at all.
  if (start == text.size()) return base::Fail(BodyError("EOF"));
  size_t end = ScanValue(text, start);
  if (end == std::string_view::npos) return base::Fail(BodyError("unexpected EOF"));
  // Only the first value is parsed, so broken JSON and extra content get different messages. For
  // "{}{}" end is 2: "{}" parses, then the loop below meets "{" and refuses the body.
  auto value = base::ParseJson(text.substr(start, end - start));
  if (!value) {
    return base::Fail(base::Error::Wrap(value.error(), base::ErrorKind::kInvalidInput,
                                        "invalid request body: " + value.error().message()));
  }
  for (size_t i = end; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      return base::Fail(base::ErrorKind::kInvalidInput, "request body must contain one JSON value");
    }
  }
  // Assigned only after every check has passed, so a failure leaves the target as it was.
  target = std::move(*value);
  return base::Ok();
}

base::Status DecodeOptionalBody(Request& request, base::Json& target) {
  // A request that declares no length is not equal to zero here; it goes on to DecodeBody, where
  // an empty body is an error.
  if (request.content_length() == 0u) return base::Ok();
  return DecodeBody(request, target);
}

// ---- Replies ----

void WriteJSON(Response& response, int status, const base::Json& value) {
  response.SetHeader("Content-Type", "application/json");
  response.WriteHeader(status);
  (void)response.Write(base::DumpJson(value) + "\n");
}

void WriteJSON(Response& response, int status, const base::OrderedJson& value) {
  response.SetHeader("Content-Type", "application/json");
  response.WriteHeader(status);
  (void)response.Write(base::DumpJson(value) + "\n");
}

void WriteDetail(Response& response, int status, std::string_view detail) {
  WriteJSON(response, status, base::Json{{"detail", std::string(detail)}});
}

// The first matching row wins: codes and the conflict kind come before the message texts. The
// texts are searched anywhere in the message, so one that gained a prefix on its way up still
// matches. Other kinds are not consulted, so a plain not-found or invalid-input error without a
// known code or text is 500.
int ErrorStatus(const base::Error& error) {
  const std::string& m = error.message();
  if (error.Is(kCodeModelNotInAgent)) return 404;
  if (error.Is(kCodeModelCheckUnavailable)) return 503;
  if (error.Is(base::ErrorKind::kConflict)) return 409;
  if (error.Is(kCodeConversationNotFound)) return 404;
  if (ContainsAny(m, {"消息不能为空", "需要选择设备", "需要选择模型", "invalid request body"}) ||
      m == "request body must contain one JSON value") {
    return 400;
  }
  if (ContainsAny(m, {"invalid policy", "title is required", "没有这个模型", "不支持图片", "不支持思考强度"})) return 400;
  if (ContainsAny(m, {"上一条消息"})) return 409;
  if (ContainsAny(m, {"Pi is not installed", "Node runtime"})) return 503;
  if (ContainsAny(m, {"尚未迁移后台屏幕"})) return 503;
  return 500;
}

int FlowErrorStatus(const base::Error& error) {
  const std::string& m = error.message();
  if (error.Is(kCodeFlowNotFound)) return 404;
  // These must open the message, while the two rows below match anywhere: "启动失败：会话服务正在关闭" is still
  // 409. The conflict kind has no row in this table.
  if (StartsWithAny(m, {"名称只能", "Flow 需要", "Flow 无法运行", "需要选择设备", "设备序列号不合法", "这些参数需要填写"})) {
    return 400;
  }
  if (ContainsAny(m, {"会话服务正在关闭"})) return 409;
  if (ContainsAny(m, {"Flow 服务不可用"})) return 503;
  return 500;
}

void WriteError(Response& response, const base::Error& error) {
  WriteDetail(response, ErrorStatus(error), error.message());
}

void WriteFlowError(Response& response, const base::Error& error) {
  WriteDetail(response, FlowErrorStatus(error), error.message());
}

// ---- Small conversions ----

int64_t QueryInt(const Request& request, std::string_view name, int64_t fallback) {
  auto value = request.Query(name);
  if (!value || value->empty()) return fallback;
  std::string_view digits = *value;
  bool negative = false;
  // from_chars takes no plus sign, nor a minus for an unsigned type, so the sign is removed by
  // hand first.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is no digit, so "7x" yields 7 with p at the "x";
  // the pointer check refuses it. The error code covers no digits at all and numbers beyond 64
  // bits.
  if (ec != std::errc() || p != digits.data() + digits.size()) return fallback;
  if (n > uint64_t(std::numeric_limits<int64_t>::max())) return fallback;
  // "-0" passes as 0, while "-5" gives the fallback.
  if (negative && n != 0) return fallback;
  return int64_t(n);
}

int64_t Integer(const base::Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // The literal is 2^63 as a double, one more than the largest int64_t, which a double can't
    // hold exactly. Hence >=: casting 2^63 itself would already be out of range. Infinities are
    // caught by this pair as well.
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
      // Lists and objects become their JSON text, so [1] gives "[1]".
      text = base::DumpJson(v);
    }
    out.emplace(it.key(), std::move(text));
  }
  return out;
}

base::Status WriteAtomicFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  base::AtomicWriteOptions options;
  options.temp_pattern = ".tarvio-write-*";
  options.mode = mode;
  options.sync = true;
  return base::WriteFileAtomic(path, bytes, options);
}

base::Status DecodeObjectBody(Request& request, base::Json& body) {
  if (auto st = DecodeBody(request, body); !st) return st;
  // Lets callers look up members without a separate case for a null body.
  if (body.is_null()) body = base::Json::object();
  if (!body.is_object()) {
    // Carries the "invalid request body" prefix itself, since this check comes after DecodeBody
    // and nothing wraps it; ErrorStatus needs the prefix for its 400.
    return base::Fail(base::ErrorKind::kInvalidInput,
                      std::string("invalid request body: json: cannot unmarshal ") + body.type_name() + " into an object");
  }
  return base::Ok();
}

std::optional<std::string> TextMember(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> BoolMember(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

const base::Json* FindListedModel(const base::Json& models, const std::string& provider, const std::string& model) {
  if (!models.is_array()) return nullptr;
  for (const base::Json& m : models) {
    // An entry without one of the two members yields nullopt, which equals no string, not even an
    // empty one. The returned pointer points into `models` and is good only while that list lives
    // unchanged.
    if (m.is_object() && TextMember(m, "provider") == provider && TextMember(m, "id") == model) return &m;
  }
  return nullptr;
}

bool ValidSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64) return false;
  for (char c : serial) {
    // Ranges are spelled out instead of using isalnum, so the locale has no say and the bytes of
    // non-ASCII letters fail.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarvio::web
