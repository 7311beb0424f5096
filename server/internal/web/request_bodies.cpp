#include "server/internal/web/request_bodies.h"

#include <span>
#include <spanstream>
#include <string>
#include <string_view>

namespace tarvio::web {

namespace {

// White space as JSON has it.
constexpr std::string_view kJsonSpace = " \t\n\r";

base::Error BodyError(std::string cause) {
  return base::Error(base::ErrorKind::kInvalidInput, "invalid request body: " + cause);
}

}  // namespace

base::Status DecodeBody(Request& request, base::Json& target) {
  auto body = request.ReadBody(httpserver::kDefaultBodyLimit);
  if (!body) {
    return base::Fail(base::Error::Wrap(body.error(), base::ErrorKind::kInvalidInput,
                                        "invalid request body: " + body.error().message()));
  }
  std::string_view text = *body;
  size_t start = text.find_first_not_of(kJsonSpace);
  if (start == std::string_view::npos) return base::Fail(BodyError("EOF"));
  // The library would skip a byte order mark; a body is plain JSON.
  if (text.substr(start).starts_with("\xEF\xBB\xBF")) return base::Fail(BodyError("invalid JSON"));

  std::ispanstream in(std::span<const char>(text.data() + start, text.size() - start));
  base::Json value;
  base::DepthLimitedJsonBuilder<base::Json> builder(value);
  // Not strict: the read stops after the first value and leaves the rest.
  bool parsed = base::Json::sax_parse(in, &builder, nlohmann::json::input_format_t::json, false);
  bool at_end = in.eof();
  if (!parsed || value.is_discarded()) return base::Fail(BodyError(at_end ? "unexpected EOF" : "invalid JSON"));

  in.clear();
  size_t end = start + static_cast<size_t>(in.tellg());
  // A number ends only where the next character is read: unless the body
  // ended, that character belongs to the rest.
  if (value.is_number() && !at_end) --end;
  if (text.find_first_not_of(kJsonSpace, end) != std::string_view::npos) {
    return base::Fail(base::ErrorKind::kInvalidInput, "request body must contain one JSON value");
  }
  target = std::move(value);
  return base::Ok();
}

base::Status DecodeOptionalBody(Request& request, base::Json& target) {
  if (request.content_length() == 0u) return base::Ok();
  return DecodeBody(request, target);
}

base::Status DecodeObjectBody(Request& request, base::Json& body) {
  if (auto st = DecodeBody(request, body); !st) return st;
  if (body.is_null()) body = base::Json::object();
  if (!body.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      std::string("invalid request body: json: cannot unmarshal ") + body.type_name() + " into an object");
  }
  return base::Ok();
}

}  // namespace tarvio::web
