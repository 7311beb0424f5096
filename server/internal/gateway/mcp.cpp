#include "server/internal/gateway/mcp.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>

#include "server/internal/base/random.h"
#include "server/internal/gateway/catalogue.h"

namespace tarvio::gateway {

using base::Json;

namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

const HeaderList kJsonHeaders = {{"Content-Type", "application/json"}};

void SendJson(McpResponse& response, int status, const Json& body, HeaderList extra = {}) {
  HeaderList headers = kJsonHeaders;
  headers.insert(headers.end(), extra.begin(), extra.end());
  response.Start(status, headers);
  response.Write(base::DumpJson(body));
}

Json ErrorMessage(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json ResultMessage(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

void SendProtocolError(McpResponse& response, int status, int code, const std::string& message, HeaderList extra = {}) {
  SendJson(response, status, ErrorMessage(nullptr, code, message), std::move(extra));
}

bool SupportedVersion(const std::string& version) {
  for (const char* v : kProtocolVersions) {
    if (version == v) return true;
  }
  return false;
}

bool AcceptsEventStream(const McpRequest& request) {
  return Lower(request.Header("Accept")).find("text/event-stream") != std::string::npos;
}

bool AllFinite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const Json& item : value) {
      if (!AllFinite(item)) return false;
    }
  }
  return true;
}

// Arguments are read with numbers as reals, as the handlers expect.
Json RealNumbers(const Json& value) {
  if (value.is_number()) return Json(value.get<double>());
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = RealNumbers(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(RealNumbers(item));
    return out;
  }
  return value;
}

// The event stream of one tools/call: progress notifications, then the
// result. Progress may come from any thread until the result is written.
class EventStream {
 public:
  explicit EventStream(McpResponse& response) : response_(&response) {}

  void Open() {
    std::lock_guard lock(mu_);
    response_->Start(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
  }
  void Send(const Json& message) { Write(message, false); }
  // The result: the last thing on the stream, even with progress racing it.
  void Finish(const Json& message) { Write(message, true); }

 private:
  void Write(const Json& message, bool last) {
    std::lock_guard lock(mu_);
    if (response_ == nullptr) return;
    response_->Write("event: message\ndata: " + base::DumpJson(message) + "\n\n");
    if (last) response_ = nullptr;
  }

  std::mutex mu_;
  McpResponse* response_;
};

Progress ProgressReporter(const base::ContextPtr& ctx, const Json& params, std::shared_ptr<EventStream> stream) {
  Json token;
  if (params.contains("_meta") && params["_meta"].is_object()) {
    const Json& meta = params["_meta"];
    auto it = meta.find("progressToken");
    if (it != meta.end() && (it->is_string() || it->is_number())) token = *it;
  }
  if (token.is_null() || !stream) return [](const std::string&) {};
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  return [ctx, token, stream, counter](const std::string& text) {
    if (ctx->Done()) return;
    int64_t n = ++*counter;
    stream->Send(Json{{"jsonrpc", "2.0"},
                      {"method", "notifications/progress"},
                      {"params", {{"progressToken", token}, {"progress", n}, {"message", text}}}});
  };
}

class Server {
 public:
  Server(const McpRequest& request, McpResponse& response, std::shared_ptr<Binding> binding)
      : request_(request),
        response_(response),
        binding_(std::move(binding)),
        ctx_(request.ctx ? request.ctx : base::Context::Background()) {}

  void Serve();

 private:
  void Dispatch(const Json& message);
  void Reply(const Json& message) { SendJson(response_, 200, message); }
  Json Initialize(const Json& params) const;
  void CallTool(const Json& id, const Json& params);

  const McpRequest& request_;
  McpResponse& response_;
  std::shared_ptr<Binding> binding_;
  base::ContextPtr ctx_;
};

void Server::Serve() {
  if (request_.local_loopback && !IsLoopbackHost(request_.Header("Host"))) {
    SendProtocolError(response_, 403, kInvalidRequest, "Forbidden: Host is not a loopback name");
    return;
  }
  if (request_.method != "POST") {
    SendProtocolError(response_, 405, kInvalidRequest, "Method Not Allowed: this endpoint is stateless; use POST",
                      {{"Allow", "POST"}});
    return;
  }
  if (request_.body_too_large || request_.body.size() > kMaxMcpBody) {
    SendProtocolError(response_, 413, kInvalidRequest, "Request Entity Too Large: the body exceeds 4 MiB");
    return;
  }
  std::string type = Lower(Trim(request_.Header("Content-Type")));
  if (type.substr(0, type.find(';')) != "application/json") {
    SendProtocolError(response_, 415, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  std::string version(Trim(request_.Header("MCP-Protocol-Version")));
  if (!version.empty() && !SupportedVersion(version)) {
    SendProtocolError(response_, 400, kInvalidRequest, "Bad Request: Unsupported protocol version: " + version);
    return;
  }
  auto parsed = base::ParseJson(request_.body);
  if (!parsed) {
    SendProtocolError(response_, 400, kParseError, "Parse error");
    return;
  }
  if (parsed->is_array()) {
    SendProtocolError(response_, 400, kInvalidRequest, "Invalid Request: batches are not supported");
    return;
  }
  Dispatch(*parsed);
}

void Server::Dispatch(const Json& message) {
  if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") {
    SendProtocolError(response_, 400, kInvalidRequest, "Invalid Request: not a JSON-RPC 2.0 message");
    return;
  }
  auto id_it = message.find("id");
  auto method_it = message.find("method");
  if (method_it == message.end()) {
    // A response from the client (to nothing we asked): nothing to answer.
    if (id_it != message.end() && (message.contains("result") || message.contains("error"))) {
      response_.Start(202, {});
      return;
    }
    SendProtocolError(response_, 400, kInvalidRequest, "Invalid Request: missing method");
    return;
  }
  if (!method_it->is_string()) {
    SendProtocolError(response_, 400, kInvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  if (id_it == message.end()) {  // a notification: accepted, never answered
    response_.Start(202, {});
    return;
  }
  const Json& id = *id_it;
  if (!id.is_string() && !id.is_number_integer()) {
    SendProtocolError(response_, 400, kInvalidRequest, "Invalid Request: id must be a string or an integer");
    return;
  }
  const std::string method = method_it->get<std::string>();
  Json params = message.value("params", Json::object());
  if (!params.is_null() && !params.is_object()) {
    Reply(ErrorMessage(id, kInvalidParams, "Invalid params: params must be an object"));
    return;
  }
  if (params.is_null()) params = Json::object();

  if (method == "initialize") {
    Reply(ResultMessage(id, Initialize(params)));
  } else if (method == "ping") {
    Reply(ResultMessage(id, Json::object()));
  } else if (method == "tools/list") {
    Reply(ResultMessage(id, Json{{"tools", ToolList()}}));
  } else if (method == "tools/call") {
    CallTool(id, params);
  } else {
    Reply(ErrorMessage(id, kMethodNotFound, "Method not found: " + method));
  }
}

Json Server::Initialize(const Json& params) const {
  auto it = params.find("protocolVersion");
  std::string asked = it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  std::string version = SupportedVersion(asked) ? asked : kProtocolVersions[0];
  return Json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

void Server::CallTool(const Json& id, const Json& params) {
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) {
    Reply(ErrorMessage(id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
    return;
  }
  const std::string name = name_it->get<std::string>();
  bool known = false;
  for (const ToolSpec& spec : ToolSpecs()) known = known || spec.name == name;
  if (!known) {
    Reply(ErrorMessage(id, kInvalidParams, "unknown tool \"" + name + "\""));
    return;
  }

  std::shared_ptr<EventStream> stream;
  auto finish = [&](const Json& result) {
    Json message = ResultMessage(id, result);
    if (stream) {
      stream->Finish(message);
    } else {
      Reply(message);
    }
  };
  if (AcceptsEventStream(request_)) {
    stream = std::make_shared<EventStream>(response_);
    stream->Open();
  }

  Json args = Json::object();
  auto args_it = params.find("arguments");
  if (args_it != params.end() && !args_it->is_null()) {
    if (!args_it->is_object()) {
      ToolOutcome refusal = ErrorOutcome("invalid tool arguments");
      finish(CallResult(refusal));
      return;
    }
    args = RealNumbers(*args_it);
  }
  Progress progress = ProgressReporter(ctx_, params, stream);
  ToolOutcome outcome = binding_->GetToolbox()->Call(ctx_, name, args, progress);
  finish(CallResult(outcome));
}

}  // namespace

std::string McpRequest::Header(std::string_view name) const {
  std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return {};
}

std::string BearerToken(std::string_view header) {
  std::string_view value = Trim(header);
  auto space = value.find(' ');
  if (space == std::string_view::npos) return {};
  if (Lower(value.substr(0, space)) != "bearer") return {};
  return std::string(Trim(value.substr(space + 1)));
}

bool IsLoopbackHost(std::string_view host_header) {
  std::string host = Lower(Trim(host_header));
  if (host.empty()) return false;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return host.substr(1, close - 1) == "::1";
  }
  auto colon = host.find(':');
  if (colon != std::string::npos) {
    if (host.find(':', colon + 1) != std::string::npos) return host == "::1";
    host = host.substr(0, colon);
  }
  if (host == "localhost") return true;
  // Any 127.0.0.0/8 address.
  int parts = 0;
  size_t start = 0;
  std::string first;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    std::string part = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(part) > 255) {
      return false;
    }
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == "127";
}

// Whole reals are written as integers ("400", not "400.0"), as the agent's
// side and every earlier answer read them.
Json WholeRealsAsIntegers(const Json& value) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return Json(static_cast<int64_t>(d));
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = WholeRealsAsIntegers(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(WholeRealsAsIntegers(item));
    return out;
  }
  return value;
}

bool EncodeResultText(const Json& result, std::string* text) {
  if (!AllFinite(result)) return false;
  std::string raw = base::DumpJson(WholeRealsAsIntegers(result));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  *text = std::move(out);
  return true;
}

Json CallResult(const ToolOutcome& outcome) {
  std::string text;
  bool is_error = outcome.is_error;
  if (!EncodeResultText(outcome.result, &text)) {
    text = R"({"error":"encode result"})";
    is_error = true;
  }
  Json content = Json::array({{{"type", "text"}, {"text", text}}});
  if (!outcome.image.empty()) {
    content.push_back({{"type", "image"}, {"data", base::Base64Encode(outcome.image)}, {"mimeType", outcome.mime}});
  }
  return Json{{"content", std::move(content)}, {"isError", is_error}};
}

Json ToolList() {
  Json tools = Json::array();
  for (ToolSpec& spec : ToolSpecs()) {
    tools.push_back({{"name", spec.name},
                     {"description", spec.description},
                     {"inputSchema", std::move(spec.schema)},
                     {"annotations",
                      {{"readOnlyHint", spec.read_only},
                       {"idempotentHint", spec.idempotent},
                       {"destructiveHint", false},
                       {"openWorldHint", false}}}});
  }
  return tools;
}

void ServeMcp(const McpRequest& request, McpResponse& response, const std::shared_ptr<Binding>& binding) {
  Server(request, response, binding).Serve();
}

std::shared_ptr<ToolEndpoint> NewHTTPHandler(std::shared_ptr<Registry> registry) {
  return std::make_shared<ToolEndpoint>(std::move(registry));
}

std::shared_ptr<Binding> ToolEndpoint::Authenticate(std::string_view authorization) const {
  std::string token = BearerToken(authorization);
  std::shared_ptr<Binding> binding = token.empty() ? nullptr : registry_->Lookup(token);
  if (binding) binding->MarkSeen();
  return binding;
}

void ToolEndpoint::Refuse(McpResponse& response) {
  response.Start(401, kJsonHeaders);
  response.Write(R"({"error":"unknown or missing bearer token"})");
}

void ToolEndpoint::Serve(const McpRequest& request, McpResponse& response) const {
  std::shared_ptr<Binding> binding = Authenticate(request.Header("Authorization"));
  if (!binding) {
    Refuse(response);
    return;
  }
  ServeMcp(request, response, binding);
}

}  // namespace tarvio::gateway
