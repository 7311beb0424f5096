/*
 * Speaks JSON-RPC over HTTP POST to the server that mcp.json names "phone". FromAgentDir builds
 * the client from that file, Connect sends the opening requests, and CallTool then runs one tool
 * per call. Both send through Post, which opens a new curl handle per request and leaves reading
 * the body to DecodeAnswer. Requests that expect an answer share the counter next_id_, so after
 * one Connect, which uses ids 1 and 2, the first tool call has id 3.
 */
#include "testing/fake-agent/mcp_client.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>

namespace fake_agent {
namespace {

using Json = nlohmann::json;

// Curl may deliver a body in several pieces, so each is appended. Returning any other count than
// size * n would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again. The placeholder must not be empty, as an empty string
  // matches everywhere.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::optional<Json> DecodeAnswer(const std::string& body) {
  // The false turns off exceptions: a body that is not one JSON document gives a discarded value
  // and is then read as an event stream.
  Json direct = Json::parse(body, nullptr, false);
  if (!direct.is_discarded()) return direct;
  // An event stream: the answer is the last event with an "id" member.
  std::optional<Json> answer;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("data:", 0) != 0) continue;
    Json event = Json::parse(line.substr(5), nullptr, false);
    // Events without an "id", such as progress notifications, are passed over, and contains is
    // false for anything but an object.
    if (!event.is_discarded() && event.contains("id")) answer = event;
  }
  return answer;
}

}  // namespace

std::optional<McpClient> McpClient::FromAgentDir(const std::string& agent_dir, const std::string& token) {
  std::ifstream in(agent_dir + "/mcp.json");
  if (!in) return std::nullopt;
  Json config = Json::parse(in, nullptr, false);
  if (config.is_discarded()) return std::nullopt;
  const Json phone = config.value("mcpServers", Json::object()).value("phone", Json());
  if (!phone.is_object() || !phone.value("url", Json()).is_string()) return std::nullopt;
  std::string authorization = phone.value("headers", Json::object()).value("Authorization", "");
  // With the token "abc", "Bearer ${PHONE_TOKEN}" becomes "Bearer abc". A value without the
  // placeholder is sent as it is written.
  authorization = Replace(authorization, "${PHONE_TOKEN}", token);
  return McpClient(phone["url"].get<std::string>(), authorization);
}

std::optional<Json> McpClient::Post(const Json& body, long* status) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string payload = body.dump();
  std::string response;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
  headers = curl_slist_append(headers, "MCP-Protocol-Version: 2025-11-25");
  if (!authorization_.empty()) headers = curl_slist_append(headers, ("Authorization: " + authorization_).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Curl keeps only the pointer, so payload must live until the transfer has ended. Setting this
  // option also makes the request a POST.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  // Only connecting has a limit here; a tool call may take as long as the server needs.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
  CURLcode code = curl_easy_perform(curl);
  *status = 0;
  // When no response arrived the status stays 0, which CallTool then puts in its error text.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::nullopt;
  // A notification is accepted with 202 and no body. Parsing that would fail, so an empty object
  // stands for success.
  if (*status == 202 && response.empty()) return Json::object();
  return DecodeAnswer(response);
}

bool McpClient::Connect() {
  long status = 0;
  auto init = Post(Json{{"jsonrpc", "2.0"},
                        {"id", next_id_++},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-11-25"},
                          {"capabilities", {{"roots", Json::object()}}},
                          {"clientInfo", {{"name", "pi"}, {"version", "1.10.0"}}}}}},
                   &status);
  if (!init || status != 200) return false;
  // A notification has no id and its outcome is not checked; the tools/list request below sets
  // status anew and decides the result.
  Post(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, &status);
  auto tools = Post(Json{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", "tools/list"}}, &status);
  return tools.has_value() && status == 200;
}

std::pair<std::string, bool> McpClient::CallTool(const std::string& name, const Json& args) {
  long status = 0;
  int id = next_id_++;
  auto answer = Post(Json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", args}, {"_meta", {{"progressToken", id}}}}}},
                     &status);
  if (!answer) return {"MCP request failed with status " + std::to_string(status), true};
  // Whatever the server answers becomes the tool's result or error, as the
  // real client reports it; a fake that aborts would hide the answer.
  if (!answer->is_object()) return {"MCP answer is not an object: " + answer->dump(), true};
  if (answer->contains("error")) {
    const Json& error = (*answer)["error"];
    if (error.is_object() && error.value("message", Json()).is_string()) return {error["message"], true};
    return {error.is_string() ? error.get<std::string>() : "MCP error: " + error.dump(), true};
  }
  const Json result = answer->value("result", Json::object());
  if (!result.is_object()) return {"MCP result is not an object: " + result.dump(), true};
  std::string text;
  const Json content = result.value("content", Json::array());
  for (const Json& part : content.is_array() ? content : Json::array()) {
    // The first text part wins and later ones are ignored. Without one the text stays empty, which
    // is not an error by itself.
    if (part.is_object() && part.value("type", Json()) == "text" && part.value("text", Json()).is_string()) {
      text = part["text"];
      break;
    }
  }
  const Json is_error = result.value("isError", Json(false));
  return {text, is_error.is_boolean() && is_error.get<bool>()};
}

}  // namespace fake_agent
