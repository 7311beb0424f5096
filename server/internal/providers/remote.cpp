/*
 * Asks a gateway with an OpenAI-style API over HTTP which models it offers and what a chosen model
 * can do. RemoteModels fetches the listing and turns its entries into uniform descriptions, in
 * which null means the gateway did not say. ProbeModel does not rely on such claims: it sends real
 * chat requests, first a greeting that settles the request form, then tool, image and reasoning
 * checks in parallel using that form. Every probe answer, streamed or whole, is gathered into a
 * ChatReply through AppendChunk, and failures travel in its err field, so the checks report them
 * as details instead of aborting.
 */
#include "server/internal/providers/remote.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/httpclient/client.h"
#include "server/internal/netproxy/proxy.h"
#include "server/internal/pi/ask.h"
#include "server/internal/providers/gateways.h"

namespace tarvio::providers {
using base::ContextPtr;
using base::ErrorKind;
using base::Fail;
using base::Json;
using std::chrono::seconds;

namespace {

constexpr auto kListingLimit = seconds(15);
constexpr auto kProbeRequestLimit = seconds(90);
constexpr size_t kMaxBody = 4 << 20;         // a listing, a whole chat answer, one stream line
constexpr size_t kMaxStream = 1 << 20;       // all lines of one streamed answer: a probe needs little
constexpr size_t kMaxErrorBody = 2000;       // bytes read of an error answer
constexpr size_t kListingErrorChars = 200;
constexpr size_t kProbeErrorChars = 500;
constexpr int kProbeTokens = 1024;

// The function-local static is built on first use, and C++ makes that initialisation thread-safe,
// which matters because the three parallel checks all come through here.
const httpclient::Client& SharedClient() {
  static const httpclient::Client client(netproxy::NewTransport());
  return client;
}

std::string Lower(std::string s) {
  // The unsigned char parameter is needed: std::tolower is undefined for negative values, which
  // plain char can give for UTF-8 bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The limit counts characters, not bytes. The UTF-8 repair is needed because an error body read up
// to kMaxErrorBody bytes can end in the middle of a character.
std::string Cut(std::string_view text, size_t chars) { return base::ToValidUTF8(base::TruncateRunes(text, chars)); }
std::string TrimCut(std::string_view text, size_t chars) { return Cut(base::TrimSpace(text), chars); }

// The name of a failure's kind, as the client reports it ("http_connect").
std::string KindOf(const base::Error& error) {
  // Walks from the outermost error inwards and takes the first non-empty code. Without any code in
  // the chain, the kind of the outermost error is the name.
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (!e->code().empty()) return e->code();
  }
  return std::string(base::KindName(error.kind()));
}

// Gives null for a missing key and also for a value that is not an object, so callers can hand in
// unchecked JSON. A key holding JSON null still gives a non-null pointer. The pointer refers into
// the object and must not outlive it.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
const Json* ObjectMember(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
bool HoldsText(const Json& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const Json& v) { return v.is_string() && v.get<std::string>() == text; });
}

// The first boolean of the keys, in `capabilities` first, then the entry.
std::optional<bool> FirstFlag(const Json& entry, std::initializer_list<const char*> keys) {
  // Place outranks key order: with {"capabilities": {"image_input": false}, "vision": true} the
  // answer is false. Values that are not booleans are passed over, so a string "true" does not
  // count.
  for (const Json* where : {ObjectMember(entry, "capabilities"), &entry}) {
    if (where == nullptr) continue;
    for (const char* key : keys) {
      if (const Json* v = Member(*where, key); v != nullptr && v->is_boolean()) return v->get<bool>();
    }
  }
  return std::nullopt;
}

// Returns true, false or null, where null means the entry says nothing usable. Lists of input
// kinds are asked first, then the modality text, then plain flags.
Json ImageInput(const Json& entry) {
  const Json* modalities = ObjectMember(entry, "modalities");
  const Json* architecture = ObjectMember(entry, "architecture");
  for (const Json* v : {modalities ? Member(*modalities, "input") : nullptr,
                        architecture ? Member(*architecture, "input_modalities") : nullptr,
                        Member(entry, "input_modalities"), Member(entry, "input")}) {
    // The first non-null candidate ends the search. An array settles the answer, even when empty;
    // another type is not understood, so the loop stops and the modality text gets its turn.
    if (v == nullptr || v->is_null()) continue;
    if (v->is_array()) return HoldsText(*v, "image");
    break;
  }
  if (const Json* modality = architecture ? Member(*architecture, "modality") : nullptr;
      modality != nullptr && modality->is_string()) {
    std::string text = modality->get<std::string>();
    // Only the input side before the arrow counts: "text+image->text" gives true, "text->image"
    // gives false. Without an arrow, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find("->")).find("image") != std::string::npos;
  }
  if (auto flag = FirstFlag(entry, {"vision", "supports_vision", "image_input"})) return *flag;
  return nullptr;
}

Json Reasoning(const Json& entry) {
  if (auto flag = FirstFlag(entry, {"reasoning", "supports_reasoning", "thinking"})) return *flag;
  const Json* params = Member(entry, "supported_parameters");
  // An empty list is treated as no information and leads to null, while a filled list naming
  // neither parameter is a clear false.
  if (params != nullptr && params->is_array() && !params->empty()) {
    return HoldsText(*params, "reasoning") || HoldsText(*params, "reasoning_effort");
  }
  return nullptr;
}

Json ContextWindow(const Json& entry) {
  const Json* top = ObjectMember(entry, "top_provider");
  // The first candidate that yields a positive integer wins, so a context_window of 0 does not
  // hide a context_length of 8192. Null means no candidate did.
  for (const Json* v : {Member(entry, "context_window"), Member(entry, "context_length"),
                        Member(entry, "max_input_tokens"), Member(entry, "max_context_length"),
                        top ? Member(*top, "context_length") : nullptr}) {
    if (v == nullptr) continue;
    if (int64_t n = IntegerValue(*v); n > 0) return n;
  }
  return nullptr;
}

// A reply's model entries: a bare list, or the "data" list of an object.
base::Result<std::vector<Json>> ModelEntries(const Json& reply) {
  // An object without "data" leaves list null and fails. Elements that are not objects are dropped
  // silently, so a list of plain strings succeeds with no entries.
  const Json* list = reply.is_object() ? Member(reply, "data") : &reply;
  if (list == nullptr || !list->is_array()) return Fail(ErrorKind::kInvalidInput, "no data array");
  std::vector<Json> entries;
  for (const auto& e : *list) {
    if (e.is_object()) entries.push_back(e);
  }
  return entries;
}

// Chat content comes as a string or as a list of parts. Part texts are joined without a separator;
// parts without text, and content of other types, add nothing.
std::string ContentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content) {
    if (const Json* t = Member(part, "text"); t != nullptr && t->is_string()) text += t->get<std::string>();
  }
  return text;
}

// The two request forms: the full one limits the answer with "store" and
// "max_completion_tokens", the basic one with "max_tokens" alone.
Json Body(const std::string& model, Json messages, bool basic) {
  Json body = {{"model", model},
               {"messages", std::move(messages)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (basic) {
    body["max_tokens"] = kProbeTokens;
  } else {
    body["store"] = false;
    body["max_completion_tokens"] = kProbeTokens;
  }
  return body;
}

Json Message(const char* role, Json content) { return Json{{"role", role}, {"content", std::move(content)}}; }

// Reads to "[DONE]" or the end; a stream past kMaxStream ends as an
// over-long line does, with what came before it kept.
void ReadStream(httpclient::Response& response, const std::string& url, ChatReply& reply) {
  // The message names the full limit, since the limit given to ReadLine shrinks as the stream is
  // read.
  const std::string too_long = fmt::format("POST {}: reply longer than {} bytes", url, kMaxStream);
  size_t left = kMaxStream;
  for (;;) {
    // Passing the remaining budget as the line limit keeps a single line from exceeding what the
    // whole stream may still use.
    auto line = response.ReadLine(left);
    if (!line) {
      reply.err = line.error().Is(httpclient::kErrLineTooLong) ? too_long : line.error().message();
      return;
    }
    if (!*line) return;
    // A line must leave room for its line end: with 10 bytes left, a 9-byte line fits and leaves
    // 0, a 10-byte one stops here. This also keeps the unsigned subtraction below from wrapping
    // around.
    if ((*line)->size() >= left) {  // with its line end
      reply.err = too_long;
      return;
    }
    left -= (*line)->size() + 1;
    std::string_view text = base::TrimSpace(**line);
    // Blank lines, comments and event names of the stream carry no data and are skipped, but they
    // have already been charged to the budget.
    if (!text.starts_with("data:")) continue;
    std::string_view data = base::TrimSpace(text.substr(5));
    if (data == "[DONE]") return;
    auto chunk = base::ParseJson(data);
    // A chunk that is not a JSON object is ignored rather than ending the stream, so the text
    // around it still counts.
    if (chunk && chunk->is_object()) reply.AppendChunk(*chunk);
  }
}

// Handles a gateway that answers in one piece although Body asks for a stream.
void ReadWhole(httpclient::Response& response, ChatReply& reply) {
  std::string body;
  if (auto st = response.ReadAll(body, kMaxBody); !st) {
    reply.err = st.error().message();
    return;
  }
  auto decoded = base::ParseJson(body);
  // JSON null is let through: Member finds no choices in it, so the reply stays empty with no err,
  // and ProbeModel reports a missing answer for the greeting.
  if (!decoded || !(decoded->is_object() || decoded->is_null())) {
    reply.err = "返回的不是有效 JSON：" + (decoded ? std::string("the answer is not an object") : decoded.error().message());
    return;
  }
  const Json* choices = Member(*decoded, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const Json* message = Member((*choices)[0], "message");
  // The message is wrapped as if it were a stream delta, so AppendChunk reads both kinds of
  // answer. A missing message becomes a null delta, which adds nothing.
  reply.AppendChunk(Json{{"choices", Json::array({Json{{"delta", message ? *message : Json()}}})}});
}

// Failures are returned in reply.err, and whatever was read before one stays in the reply. The
// status is set only once a response has arrived, so ProbeModel can tell a refused form from a
// failed connection.
ChatReply ProbeChat(const ContextPtr& ctx, const std::string& url, const std::string& key, const Json& body) {
  ChatReply reply;
  httpclient::Request request{.method = "POST",
                              .url = url,
                              .headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                              .body = base::DumpJson(body),
                              .timeout = kProbeRequestLimit};
  auto response = SharedClient().Do(ctx, request);
  if (!response) {
    reply.err = fmt::format("{}：{}", KindOf(response.error()), response.error().message());
    return reply;
  }
  httpclient::Response& r = **response;
  reply.status = r.status();
  // The read result is ignored because part of the body is enough for a message. The prefix keeps
  // err non-empty even for an empty body, which callers use as the sign of failure.
  if (reply.status >= 400) {
    std::string text;
    (void)r.ReadAll(text, kMaxErrorBody);
    reply.err = fmt::format("HTTP {}：{}", reply.status, Cut(text, kProbeErrorChars));
    return reply;
  }
  // The response header decides how to read, not the request, since a gateway may ignore "stream".
  // Lowercasing allows for other spellings of the media type.
  if (Lower(r.Header("Content-Type")).find("text/event-stream") != std::string::npos) {
    ReadStream(r, url, reply);
  } else {
    ReadWhole(r, reply);
  }
  return reply;
}

// The target and form shared by the requests of one probe. Send is const and the checks read this
// from three threads, so basic must be final before they start.
struct Probe {
  ContextPtr ctx;
  std::string url;
  std::string key;
  std::string model;
  bool basic = false;

  ChatReply Send(Json messages, Json extra = Json::object()) const {
    Json body = Body(model, std::move(messages), basic);
    // update replaces keys of the same name, so a field in extra wins over the one from Body.
    body.update(extra);
    return ProbeChat(ctx, url, key, body);
  }
};

Json ToolsCheck(const Probe& probe) {
  Json tool = {{"type", "function"},
               {"function",
                {{"name", "get_weather"},
                 {"description", "Current weather for a city"},
                 {"parameters",
                  {{"type", "object"},
                   {"properties", {{"city", {{"type", "string"}}}}},
                   {"required", Json::array({"city"})}}}}}};
  ChatReply reply = probe.Send(Json::array({Message("user", "Use the get_weather tool to look up the weather in Paris.")}),
                               Json{{"tools", Json::array({tool})}});
  // tools holds the called function names run together without separators, hence a substring
  // search instead of a comparison.
  bool ok = reply.err.empty() && reply.tools.find("get_weather") != std::string::npos;
  std::string detail = !reply.err.empty() ? reply.err : ok ? "调用了 get_weather" : "没有调用工具（不能操作手机）";
  return Json{{"ok", ok}, {"detail", detail}};
}

Json ImagesCheck(const Probe& probe) {
  Json content = Json::array({Json{{"type", "text"}, {"text", "What colour fills this image? Answer with one English word."}},
                              Json{{"type", "image_url"}, {"image_url", {{"url", RedSquareDataURL()}}}}});
  ChatReply reply = probe.Send(Json::array({Message("user", content)}));
  // The reply is lowercased so that "Red." passes, and the Chinese word is accepted too, as a
  // model may not keep to the requested language.
  bool ok = reply.err.empty() &&
            (Lower(reply.text).find("red") != std::string::npos || reply.text.find("红") != std::string::npos);
  std::string detail = !reply.err.empty() ? reply.err : ok ? "认出红色" : "没认出图片：" + TrimCut(reply.text, 60);
  return Json{{"ok", ok}, {"detail", detail}};
}

// Finds out two things at once: whether reasoning_effort is accepted and whether any thinking
// comes back. It takes one request at best and three at worst: developer role, system role, then
// no effort setting. The greeting's reply is passed in because it may already contain thinking.
Json ReasoningCheck(const Probe& probe, const ChatReply& chat) {
  const char* question = "What is 17 * 23? Answer with the number.";
  auto ask = [&](const char* role) {
    return probe.Send(Json::array({Message(role, "Be brief."), Message("user", question)}),
                      Json{{"reasoning_effort", "low"}});
  };
  ChatReply reply = ask(probe.basic ? "system" : "developer");
  // In the basic form the developer role is never tried, and true here just means there is no
  // finding against it. In the full form, false means the first request failed.
  bool developer_role = probe.basic || reply.err.empty();
  // Repeating with only the role changed separates the two causes: if this succeeds, the role was
  // the obstacle, not reasoning_effort.
  if (!reply.err.empty() && !probe.basic) reply = ask("system");
  bool refused = !reply.err.empty();
  std::string thought = chat.reasoning + reply.reasoning;
  // With the effort setting refused, a plain question shows whether the model thinks unasked. Its
  // own error is ignored, since reply.err already holds the refusal to report.
  if (refused) thought += probe.Send(Json::array({Message("user", question)})).reasoning;
  bool thinks = !base::TrimSpace(thought).empty();

  std::string detail;
  if (refused) {
    detail = "不接受 reasoning_effort（" + reply.err + "）";
    if (thinks) detail += "；模型会自己思考，但不能调思考强度";
  } else if (thinks) {
    detail = "接受思考强度，返回了思考过程";
    if (!developer_role) detail += "；不支持 developer 角色，需要兼容模式";
  } else {
    detail = "接受 reasoning_effort，但没看到思考过程，可能不是推理模型";
  }
  // A model that thinks but refuses the setting is not ok, because its effort could not be
  // controlled.
  return Json{{"ok", !refused && thinks}, {"detail", detail}, {"developer_role", developer_role}};
}

Json ProbeResult(bool ok, Json error, Json checks, Json suggest, double secs) {
  return Json{{"ok", ok}, {"error", std::move(error)}, {"checks", std::move(checks)}, {"suggest", std::move(suggest)},
              {"seconds", secs}};
}

}  // namespace

// Adds one chunk to what is already gathered, so a stream builds up its reply over repeated calls.
// Only the first choice is read, and a chunk with an empty choices list, as the final usage chunk
// has, changes nothing.
void ChatReply::AppendChunk(const Json& chunk) {
  const Json* choices = Member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const Json& first = (*choices)[0];
  const Json* part = ObjectMember(first, "delta");
  // Some answers put a full message where a delta is expected; it is read only when there is no
  // delta object.
  if (part == nullptr) part = ObjectMember(first, "message");
  if (part == nullptr) return;
  if (const Json* content = Member(*part, "content")) text += ContentText(*content);
  for (const char* key : {"reasoning", "reasoning_content"}) {
    if (const Json* r = Member(*part, key); r != nullptr && r->is_string()) reasoning += r->get<std::string>();
  }
  if (const Json* calls = Member(*part, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& call : *calls) {
      const Json* function = ObjectMember(call, "function");
      const Json* name = function ? Member(*function, "name") : nullptr;
      // Only names are kept. In a stream, later pieces of a call usually carry arguments without a
      // name and so add nothing here.
      if (name != nullptr && name->is_string()) tools += name->get<std::string>();
    }
  }
}

std::string RedSquareDataURL() {
  auto png = pi::RedSquarePNG();
  return "data:image/png;base64," + (png ? base::Base64Encode(*png) : "");
}

double Elapsed(std::chrono::steady_clock::time_point start) {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Rounds to tenths of a second: 1.26 becomes 12.6, then 13.1 after adding 0.5, floors to 13 and
  // gives 1.3.
  return std::floor(secs * 10 + 0.5) / 10;
}

Json DescribeRemote(const Json& entry) {
  const Json* id_member = Member(entry, "id");
  std::string id = id_member != nullptr && id_member->is_string() ? id_member->get<std::string>() : "";
  Json name;
  for (const char* key : {"display_name", "name"}) {
    const Json* v = Member(entry, key);
    if (v == nullptr || !v->is_string() || v->get<std::string>().empty()) continue;
    // A name equal to the ID is left as null, as it tells nothing new. The break below still ends
    // the search, so such a display_name also keeps "name" from being used.
    if (v->get<std::string>() != id) name = *v;
    break;
  }
  return Json{{"id", id},
              {"name", name},
              {"images", ImageInput(entry)},
              {"reasoning", Reasoning(entry)},
              {"context_window", ContextWindow(entry)}};
}

// Normalises the address, fetches the listing, then filters, removes duplicates, describes and
// sorts. Failures come back as errors, but a valid list with no usable entries is a success with
// no models.
base::Result<Json> RemoteModels(const ContextPtr& ctx, std::string_view base_url, const std::string& api_key) {
  auto base = NormalizeBaseURL(base_url);
  if (!base) return Fail(base.error());
  std::string url = *base + "/models";
  auto response = SharedClient().Do(
      ctx, {.method = "GET", .url = url, .headers = {{"Authorization", "Bearer " + api_key}}, .timeout = kListingLimit});
  if (!response) {
    const base::Error& e = response.error();
    if (e.Is(httpclient::kErrBadRequest)) return base::FailWrap(e, fmt::format("请求 {} 失败：{}", url, e.message()));
    return base::FailWrap(e, fmt::format("连接 {} 失败：{} {}", url, KindOf(e), e.message()));
  }
  httpclient::Response& r = **response;
  std::string body;
  (void)r.ReadAll(body, kMaxBody);
  int status = r.status();
  // Must come before the general check for 400 and above, which would otherwise report a rejected
  // key as a plain HTTP error.
  if (status == 401 || status == 403) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("网关拒绝了这个 Key（HTTP {}）", status));
  }
  if (status >= 400) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("{} 返回 HTTP {}：{}", url, status, Cut(body, kListingErrorChars)));
  }
  auto decoded = base::ParseJson(body);
  // An HTML page from the wrong path is a common cause of this, so the message suggests a missing
  // /v1.
  if (!decoded) return Fail(ErrorKind::kInvalidInput, fmt::format("{} 返回的不是 JSON（URL 是否少了 /v1？）", url));
  auto entries = ModelEntries(*decoded);
  if (!entries) return Fail(ErrorKind::kInvalidInput, fmt::format("{} 的返回里没有模型列表", url));

  std::set<std::string> seen;
  std::vector<Json> models;
  for (const auto& entry : *entries) {
    const Json* id = Member(entry, "id");
    if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) continue;
    // insert reports false for an ID already seen, so the first entry of a repeated ID is the one
    // described.
    if (!seen.insert(id->get<std::string>()).second) continue;
    models.push_back(DescribeRemote(entry));
  }
  // The loop above admitted only non-empty string IDs, so these conversions cannot throw. The
  // comparison is by bytes, which puts "Z" before "a".
  std::sort(models.begin(), models.end(),
            [](const Json& a, const Json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
  return Json(models);
}

Json ProbeModel(const ContextPtr& ctx, std::string_view base_url, const std::string& api_key, const std::string& model) {
  auto start = std::chrono::steady_clock::now();
  auto base = NormalizeBaseURL(base_url);
  // No request has been sent at this point, so the time is given as 0 and the checks stay empty.
  if (!base) return ProbeResult(false, base.error().message(), Json::object(), nullptr, 0);
  if (base::TrimSpace(model).empty()) return ProbeResult(false, "需要模型 ID", Json::object(), nullptr, 0);
  Probe probe{.ctx = ctx, .url = *base + "/chat/completions", .key = api_key, .model = model, .basic = false};

  Json greeting = Json::array({Message("system", "You are being tested. Follow the instruction exactly."),
                               Message("user", "Reply with the single word OK.")});
  ChatReply chat = probe.Send(greeting);
  // These statuses suggest that the request's fields were refused, which the basic form may cure.
  // Others, such as 401 or 500, would not be helped by a different form and keep their first
  // error.
  if (chat.status == 400 || chat.status == 422) {
    probe.basic = true;
    ChatReply basic = probe.Send(greeting);
    if (basic.err.empty()) {
      chat = std::move(basic);
    } else {
      // When both forms fail, chat still holds the first reply, so its error is the one reported.
      probe.basic = false;
    }
  }
  // Reasoning without text counts as an answer: a thinking model can use up its kProbeTokens
  // before it writes any text.
  if (!chat.err.empty() || (chat.text.empty() && chat.reasoning.empty())) {
    std::string failure = chat.err.empty() ? "没有任何回复" : chat.err;
    return ProbeResult(false, failure, Json{{"chat", {{"ok", false}, {"detail", failure}}}}, nullptr, Elapsed(start));
  }
  Json checks = {{"chat",
                  {{"ok", true},
                   {"detail", probe.basic ? "需要兼容模式（网关不接受 store / max_completion_tokens）"
                                          : "回复：" + TrimCut(chat.text, 40)}}}};

  Json tools, images, reasoning;
  {
    // Each thread writes its own variable and only reads probe and chat, so no lock is needed. The
    // jthreads join at the end of this block, which is why the results may be read only after it.
    std::jthread a([&] { tools = ToolsCheck(probe); });
    std::jthread b([&] { images = ImagesCheck(probe); });
    std::jthread c([&] { reasoning = ReasoningCheck(probe, chat); });
  }
  checks["tools"] = tools;
  checks["images"] = images;
  checks["reasoning"] = reasoning;
  // Compatibility is suggested if the greeting needed it, or if reasoning worked only after the
  // developer role was dropped. When reasoning failed altogether, developer_role may be false for
  // other reasons, so it is not counted.
  bool basic_compat = probe.basic || (reasoning["ok"] == true && reasoning["developer_role"] == false);
  Json suggest = {{"images", images["ok"]}, {"reasoning", reasoning["ok"]}, {"basic_compat", basic_compat}};
  return ProbeResult(true, nullptr, checks, suggest, Elapsed(start));
}

}  // namespace tarvio::providers
