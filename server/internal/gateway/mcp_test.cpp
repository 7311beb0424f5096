#include "server/internal/gateway/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "server/internal/gateway/catalogue.h"
#include "testing/toolfakes/memory_phone.h"

namespace tarvio::gateway {
namespace {

using base::Json;
using toolfakes::MemoryPhone;
using toolfakes::ScriptedGate;

const char* const kToken = "tok-0123456789abcdefghijklmnopqrstuv";

class RecordingResponse : public McpResponse {
 public:
  void Start(int s, const HeaderList& h) override {
    EXPECT_EQ(status, 0) << "Start called twice";
    status = s;
    headers = h;
  }
  bool Write(std::string_view data) override {
    EXPECT_NE(status, 0) << "Write before Start";
    body += data;
    return true;
  }
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
  Json JsonBody() const { return Json::parse(body); }
  // The data lines of an event stream, decoded.
  std::vector<Json> Events() const {
    std::vector<Json> out;
    size_t pos = 0;
    while ((pos = body.find("event: message\ndata: ", pos)) != std::string::npos) {
      pos += 21;
      size_t end = body.find("\n\n", pos);
      out.push_back(Json::parse(body.substr(pos, end - pos)));
      pos = end;
    }
    return out;
  }

  int status = 0;
  HeaderList headers;
  std::string body;
};

struct Endpoint {
  Endpoint() {
    auto owned = std::make_unique<MemoryPhone>();
    phone = owned.get();
    toolbox = NewToolbox("conv-1", std::move(owned), nullptr, nullptr, "/tmp/ws", Json::object());
    gate = std::make_shared<ScriptedGate>();
    toolbox->SetHumanGate(gate);
    toolbox->BeginRun(base::Context::WithCancel(base::Context::Background()));
    binding = NewBinding("conv-1", toolbox);
    registry = NewRegistry();
    registry->Register(kToken, binding);
    handler = NewHTTPHandler(registry);
  }

  static McpRequest Post(const Json& body, HeaderList extra = {}) {
    McpRequest r;
    r.method = "POST";
    r.headers = {{"Host", "127.0.0.1:8091"},
                 {"Authorization", std::string("Bearer ") + kToken},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}};
    for (auto& h : extra) {
      std::erase_if(r.headers, [&](auto& old) { return old.first == h.first; });
      r.headers.push_back(h);
    }
    r.body = body.dump();
    r.ctx = base::Context::Background();
    return r;
  }
  RecordingResponse Serve(const McpRequest& r) {
    RecordingResponse w;
    handler->Serve(r, w);
    return w;
  }
  // A tools/call; the last event of the stream is the answer.
  Json CallTool(const Json& params, std::vector<Json>* events = nullptr) {
    RecordingResponse w = Serve(Post({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"}, {"params", params}}));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
    auto all = w.Events();
    EXPECT_FALSE(all.empty()) << w.body;
    if (all.empty()) return Json();
    if (events) *events = all;
    return all.back();
  }

  MemoryPhone* phone;
  std::shared_ptr<Toolbox> toolbox;
  std::shared_ptr<ScriptedGate> gate;
  std::shared_ptr<Binding> binding;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<ToolEndpoint> handler;
};

TEST(BearerTokenTest, ReadsTheBearerScheme) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"  Bearer   abc  ", "abc"},
      {"Bearer", ""},
      {"Bearer ", ""},
      {"Basic abc", ""},
      {"Bearer\tabc", ""},
      {"Bearer abc def", "abc def"},
      {"", ""},
  };
  for (const auto& [header, token] : cases) EXPECT_EQ(BearerToken(header), token) << header;
}

TEST(ToolEndpointTest, UnknownTokensAre401WithTheFixedBody) {
  Endpoint e;
  const std::vector<HeaderList> refused = {
      {{"Authorization", "Basic abc"}},
      {{"Authorization", std::string("Bearer ") + kToken + " extra"}},
      {{"Authorization", std::string("Bearer\t") + kToken}},
      {{"Authorization", "Bearer "}},
      // The token itself compares exactly.
      {{"Authorization", "Bearer TOK-0123456789ABCDEFGHIJKLMNOPQRSTUV"}},
      {{"Authorization", std::string("Bearer ") + std::string(kToken).substr(1)}},
      {{"Authorization", std::string("Bearer ") + kToken + "w"}},
  };
  for (const auto& extra : refused) {
    RecordingResponse w = e.Serve(Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, extra));
    EXPECT_EQ(w.status, 401) << extra[0].second;
    EXPECT_EQ(w.Header("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"error":"unknown or missing bearer token"})");
    EXPECT_EQ(w.body.size(), 43u);
  }
  McpRequest no_header = Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  std::erase_if(no_header.headers, [](auto& h) { return h.first == "Authorization"; });
  EXPECT_EQ(e.Serve(no_header).status, 401);
  EXPECT_FALSE(e.binding->Seen().Raised());

  // A token unregistered between two requests.
  EXPECT_EQ(e.Serve(Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}})).status, 200);
  e.registry->Unregister(kToken);
  EXPECT_EQ(e.Serve(Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}})).status, 401);
}

TEST(ToolEndpointTest, FirstAuthenticatedRequestRaisesSeenEvenWhenItFails) {
  Endpoint e;
  McpRequest bad = Endpoint::Post(Json::object());
  bad.body = "{not json";
  RecordingResponse w = e.Serve(bad);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.JsonBody()["error"]["code"], -32700);
  EXPECT_TRUE(e.binding->Seen().Raised());
}

// The requests the real agent's MCP client sends, in order.
TEST(ToolEndpointTest, AnswersTheRecordedAgentSession) {
  Endpoint e;
  std::ifstream in(std::string(TARVIO_SOURCE_DIR) + "/server/internal/gateway/testdata/agent-mcp-requests.jsonl");
  ASSERT_TRUE(in.good());
  std::vector<RecordingResponse> answers;
  std::string line;
  while (std::getline(in, line)) {
    Json recorded = Json::parse(line);
    McpRequest r;
    r.method = recorded.value("method", "POST");
    for (auto& [k, v] : recorded["headers"].items()) {
      std::string value = v.get<std::string>();
      if (k == "Authorization") value = std::string("Bearer ") + kToken;
      r.headers.emplace_back(k, value);
    }
    if (recorded.contains("body")) r.body = recorded["body"].dump();
    r.ctx = base::Context::Background();
    answers.push_back(e.Serve(r));
  }
  ASSERT_EQ(answers.size(), 6u);
  Json init = answers[0].JsonBody();
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "phone"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(init["result"]["capabilities"].contains("tools"));
  EXPECT_EQ(answers[1].status, 202);
  EXPECT_EQ(answers[1].body, "");
  EXPECT_EQ(answers[2].status, 405);  // no standalone event stream: stateless
  EXPECT_EQ(answers[2].Header("Allow"), "POST");
  EXPECT_EQ(answers[3].JsonBody()["result"]["tools"].size(), 22u);
  for (int i : {4, 5}) {
    auto events = answers[i].Events();
    ASSERT_FALSE(events.empty()) << answers[i].body;
    EXPECT_EQ(events.back()["id"], i - 1);
    EXPECT_EQ(events.back()["result"]["content"][0]["type"], "text");
  }
  EXPECT_TRUE(e.binding->Seen().Raised());
}

TEST(ToolEndpointTest, NegotiatesProtocolVersions) {
  Endpoint e;
  for (std::string version : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2099-01-01", ""}) {
    Json params = {{"capabilities", Json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    if (!version.empty()) params["protocolVersion"] = version;
    Json answer =
        e.Serve(Endpoint::Post({{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "initialize"}, {"params", params}}))
            .JsonBody();
    EXPECT_EQ(answer["id"], "a");
    std::string want = version == "2099-01-01" || version.empty() ? "2025-11-25" : version;
    EXPECT_EQ(answer["result"]["protocolVersion"], want);
  }
  RecordingResponse w = e.Serve(
      Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, {{"MCP-Protocol-Version", "1999-01-01"}}));
  EXPECT_EQ(w.status, 400);
}

TEST(ToolEndpointTest, TransportRefusals) {
  Endpoint e;
  const Json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  struct Case {
    const char* name;
    std::function<void(McpRequest&)> change;
    int status;
  };
  const std::vector<Case> cases = {
      {"loopback host with port", [](McpRequest& r) { r.headers[0].second = "localhost:8091"; }, 200},
      {"ipv6 loopback", [](McpRequest& r) { r.headers[0].second = "[::1]:8091"; }, 200},
      {"rebinding host", [](McpRequest& r) { r.headers[0].second = "evil.example:8091"; }, 403},
      {"lookalike host", [](McpRequest& r) { r.headers[0].second = "127.0.0.1.evil.example"; }, 403},
      {"not on loopback",
       [](McpRequest& r) {
         r.headers[0].second = "phone-pc.lan";
         r.local_loopback = false;
       },
       200},
      {"GET", [](McpRequest& r) { r.method = "GET"; }, 405},
      {"DELETE", [](McpRequest& r) { r.method = "DELETE"; }, 405},
      {"body over 4 MiB", [](McpRequest& r) { r.body.append(kMaxMcpBody, ' '); }, 413},
      {"cut by the transport", [](McpRequest& r) { r.body_too_large = true; }, 413},
      {"body of exactly 4 MiB", [](McpRequest& r) { r.body.append(kMaxMcpBody - r.body.size(), ' '); }, 200},
      {"text content", [](McpRequest& r) { r.headers[2].second = "text/plain"; }, 415},
      {"json with charset", [](McpRequest& r) { r.headers[2].second = "application/json; charset=utf-8"; }, 200},
      {"batch", [](McpRequest& r) { r.body = "[" + r.body + "]"; }, 400},
      {"not jsonrpc 2.0", [](McpRequest& r) { r.body = R"({"jsonrpc":"1.0","id":1,"method":"ping"})"; }, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpRequest r = Endpoint::Post(ping);
    c.change(r);
    RecordingResponse w = e.Serve(r);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status != 200) {
      EXPECT_EQ(w.JsonBody()["jsonrpc"], "2.0") << w.body;
    }
  }
}

TEST(ToolEndpointTest, ProtocolErrorsAreJsonRpcErrors) {
  Endpoint e;
  Json unknown_method =
      e.Serve(Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "resources/list"}})).JsonBody();
  EXPECT_EQ(unknown_method["error"]["code"], -32601);
  EXPECT_EQ(unknown_method["id"], 3);

  RecordingResponse w = e.Serve(Endpoint::Post({{"jsonrpc", "2.0"},
                                                {"id", 4},
                                                {"method", "tools/call"},
                                                {"params", {{"name", "phone_fly"}, {"arguments", Json::object()}}}}));
  EXPECT_EQ(w.JsonBody()["error"]["code"], -32602);
  EXPECT_TRUE(e.phone->Log().empty());
}

TEST(ToolEndpointTest, ArgumentsMustBeAnObject) {
  Endpoint e;
  for (Json args : {Json::array(), Json("x"), Json(5)}) {
    Json answer = e.CallTool({{"name", "phone_get_clipboard"}, {"arguments", args}});
    EXPECT_EQ(answer["result"],
              Json({{"content", {{{"type", "text"}, {"text", R"({"error":"invalid tool arguments"})"}}}},
                    {"isError", true}}));
  }
  EXPECT_TRUE(e.phone->Log().empty());
  // No arguments and null both mean an empty object.
  for (Json params :
       {Json{{"name", "phone_get_clipboard"}}, Json{{"name", "phone_get_clipboard"}, {"arguments", nullptr}}}) {
    Json answer = e.CallTool(params);
    EXPECT_EQ(answer["result"]["isError"], false) << answer.dump();
  }
  EXPECT_EQ(e.phone->Log().size(), 2u);
}

TEST(ToolEndpointTest, RepeatedArgumentKeysKeepTheLastValue) {
  Endpoint e;
  McpRequest r = Endpoint::Post(Json::object());
  r.body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"phone_request_human","arguments":{"reason":"first","reason":"second"}}})";
  RecordingResponse w = e.Serve(r);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(e.gate->Requests(), std::vector<std::string>{"second"});
}

// A gate that reports three progress texts before answering.
class ChattyGate : public ScriptedGate {
 public:
  base::Result<Json> RequestHuman(const base::ContextPtr&, const std::string&, const Progress& progress) override {
    for (const char* text : {"等待用户处理：一", "等待用户处理：二", "等待用户处理：三"}) progress(text);
    return Json{{"summary", "ok"}};
  }
};

TEST(ToolEndpointTest, ProgressNotificationsPrecedeTheResult) {
  Endpoint e;
  e.toolbox->SetHumanGate(std::make_shared<ChattyGate>());
  std::vector<Json> events;
  Json answer = e.CallTool(
      {{"name", "phone_request_human"}, {"arguments", {{"reason", "r"}}}, {"_meta", {{"progressToken", 7}}}}, &events);
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["method"], "notifications/progress");
    EXPECT_EQ(events[i]["params"]["progressToken"], 7);
    EXPECT_EQ(events[i]["params"]["progress"], i + 1);
    EXPECT_FALSE(events[i]["params"].contains("total"));
  }
  EXPECT_EQ(events[1]["params"]["message"], "等待用户处理：二");
  EXPECT_EQ(answer["result"]["content"][0]["text"], R"({"human":{"summary":"ok"}})");

  // A string token comes back unchanged; without a token nothing is sent.
  e.CallTool({{"name", "phone_request_human"}, {"arguments", {{"reason", "r"}}}, {"_meta", {{"progressToken", "p-1"}}}},
             &events);
  EXPECT_EQ(events[0]["params"]["progressToken"], "p-1");
  e.CallTool({{"name", "phone_request_human"}, {"arguments", {{"reason", "r"}}}}, &events);
  EXPECT_EQ(events.size(), 1u);
}

TEST(ToolEndpointTest, PlainJsonAnswerWhenTheClientTakesNoEventStream) {
  Endpoint e;
  RecordingResponse w =
      e.Serve(Endpoint::Post({{"jsonrpc", "2.0"},
                              {"id", 2},
                              {"method", "tools/call"},
                              {"params", {{"name", "phone_get_clipboard"}, {"_meta", {{"progressToken", 1}}}}}},
                             {{"Accept", "application/json"}}));
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.JsonBody()["result"]["isError"], false);
}

TEST(CallResultTest, EncodesTheResultObject) {
  ToolOutcome plain = ResultOutcome(Json{{"b", 1}, {"a", "<x> & \u2028\u2029"}});
  Json result = CallResult(plain);
  EXPECT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["text"], R"({"a":"\u003cx\u003e \u0026 \u2028\u2029","b":1})");
  EXPECT_EQ(result["isError"], false);

  ToolOutcome region = ResultOutcome(Json{{"region", {{"x", 400.0}, {"w", 12.5}}}, {"big", 1e300}});
  EXPECT_EQ(CallResult(region)["content"][0]["text"], R"({"big":1e+300,"region":{"w":12.5,"x":400}})");

  ToolOutcome bad_utf8 = ResultOutcome(Json{{"t", std::string("a\xff")}});
  EXPECT_EQ(CallResult(bad_utf8)["content"][0]["text"], "{\"t\":\"a\xEF\xBF\xBD\"}");

  ToolOutcome pictured = ResultOutcome(Json{{"v", std::nan("")}});
  pictured.image = "\x89PNG";
  pictured.mime = "image/jpeg";
  result = CallResult(pictured);
  EXPECT_EQ(result["content"][0]["text"], R"({"error":"encode result"})");
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][1], Json({{"type", "image"}, {"data", "iVBORw=="}, {"mimeType", "image/jpeg"}}));
}

// The agent's contract: every name, description, schema and hint as served.
TEST(CatalogueTest, ToolsListAnswerMatchesTheGoldenFile) {
  Endpoint e;
  RecordingResponse w = e.Serve(Endpoint::Post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
  ASSERT_EQ(w.status, 200) << w.body;
  Json served = w.JsonBody()["result"];
  const std::string path = std::string(TARVIO_SOURCE_DIR) + "/server/internal/gateway/testdata/tools-list.json";
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << path;
  Json golden = Json::parse(in);
  EXPECT_EQ(served, golden) << "differences (golden to served): " << Json::diff(golden, served).dump(2);
}

TEST(CatalogueTest, AdvertisesTheTwentyTwoTools) {
  Json tools = ToolList();
  ASSERT_EQ(tools.size(), 22u);
  int read = 0;
  for (const Json& tool : tools) {
    const Json& a = tool["annotations"];
    EXPECT_EQ(a["readOnlyHint"], a["idempotentHint"]) << tool["name"];
    EXPECT_EQ(a["destructiveHint"], false);
    EXPECT_EQ(a["openWorldHint"], false);
    EXPECT_FALSE(tool.contains("title"));
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
    read += a["readOnlyHint"].get<bool>();
  }
  EXPECT_EQ(read, 11);
  EXPECT_EQ(tools[5]["name"], "phone_tap");
  EXPECT_EQ(tools[5]["inputSchema"], Json::parse(R"j({"type":"object","properties":{
              "x":{"type":"number","description":"X screenshot coordinate"},
              "y":{"type":"number","description":"Y screenshot coordinate"},
              "screenshot":{"type":"boolean","description":"Return a settled screenshot after the tap (default true)"}},
              "additionalProperties":false,"required":["x","y"]})j"));
  EXPECT_EQ(tools[0]["inputSchema"], Json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  EXPECT_EQ(tools[19]["inputSchema"]["properties"]["params"],
            Json::parse(R"({"type":"object","additionalProperties":{"type":"string"}})"));
  EXPECT_EQ(tools[20]["inputSchema"]["required"], Json({"name", "description", "from_step", "to_step", "reason"}));
}

}  // namespace
}  // namespace tarvio::gateway
