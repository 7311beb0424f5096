/*
 * Drives RemoteModels, DescribeRemote, ProbeModel and Elapsed against servers on the loopback
 * address and compares the JSON and the error texts they return word for word. The probe tests
 * describe an endpoint as a Script, which Endpoint turns into a fake server that sorts each
 * request by the shape of its body and answers with the script's hook or a default. After the
 * probe has returned, Bodies reads the recorded requests back, so a test can check both the
 * verdict and what was sent. The chat request comes first and decides whether the other three
 * follow; those run at once, so their order in the record is not fixed.
 */
#include "server/internal/providers/remote.h"

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/random.h"
#include "server/internal/pi/ask.h"
#include "testing/fake-openai/fake_openai.h"
#include "testing/fakehttp/server.h"

namespace tarvio::providers {
namespace {
using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each call starts its own clock, so a time limit covers the one request or probe it is passed to
// and not the whole test.
base::ContextPtr Limit(base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); }

// Takes the parse result without checking it, so use it only on requests whose body is known to be
// JSON.
Json BodyOf(const fakes::RecordedRequest& r) { return *base::ParseJson(r.body); }

// On images: "text->image" gives false because only the part before the arrow describes the input,
// while "text+image->text" gives true. In entry d the hints disagree, and the ones for images win
// over "input": ["text"]. In entry e the null "input" says nothing, so supports_vision decides.
TEST(DescribeRemoteTest, GuessesCapabilitiesFromTheHintsEndpointsGive) {
  struct Case {
    const char* entry;
    const char* described;
  };
  // Null means unknown and differs from false: an empty supported_parameters (f) proves nothing,
  // while an explicit "thinking": false (g) outweighs both other hints for reasoning. A context
  // length of 0 (h) is passed over for the 65536 of top_provider, and 131072.5 (i) loses its
  // fraction. A display name equal to the id (h) gives a null name even though "name" holds "H";
  // an empty one (i) falls through to "name".
  const std::vector<Case> cases = {
      {R"({"id": "a", "architecture": {"input_modalities": ["text", "image"]}})",
       R"({"id": "a", "name": null, "images": true, "reasoning": null, "context_window": null})"},
      {R"({"id": "b", "architecture": {"modality": "text->image"}})",
       R"({"id": "b", "name": null, "images": false, "reasoning": null, "context_window": null})"},
      {R"({"id": "c", "architecture": {"modality": "text+image->text"}})",
       R"({"id": "c", "name": null, "images": true, "reasoning": null, "context_window": null})"},
      {R"({"id": "d", "modalities": {"input": "image"}, "input": ["text"], "capabilities": {"vision": true}})",
       R"({"id": "d", "name": null, "images": true, "reasoning": null, "context_window": null})"},
      {R"({"id": "e", "input": null, "supports_vision": false, "supported_parameters": ["reasoning_effort"]})",
       R"({"id": "e", "name": null, "images": false, "reasoning": true, "context_window": null})"},
      {R"({"id": "f", "supported_parameters": []})",
       R"({"id": "f", "name": null, "images": null, "reasoning": null, "context_window": null})"},
      {R"({"id": "g", "capabilities": {"thinking": false}, "reasoning": true, "supported_parameters": ["reasoning"]})",
       R"({"id": "g", "name": null, "images": null, "reasoning": false, "context_window": null})"},
      {R"({"id": "h", "context_length": 0, "top_provider": {"context_length": 65536}, "display_name": "h", "name": "H"})",
       R"({"id": "h", "name": null, "images": null, "reasoning": null, "context_window": 65536})"},
      {R"({"id": "i", "context_window": 131072.5, "display_name": "", "name": "Model I"})",
       R"({"id": "i", "name": "Model I", "images": null, "reasoning": null, "context_window": 131072})"},
  };
  // Both sides are parsed, so spacing and key order in the literals do not matter.
  for (const auto& c : cases) EXPECT_EQ(DescribeRemote(Json::parse(c.entry)), Json::parse(c.described)) << c.entry;
}

// The server sends the body as it stands, which lets the tests below serve replies that are not
// JSON.
fakes::FakeOpenAIOptions ModelsAnswer(std::string body, int status = 200) {
  fakes::FakeOpenAIOptions options;
  options.models_body = std::move(body);
  options.models_status = status;
  return options;
}

TEST(RemoteModelsTest, ListsABareListOrADataListSortedWithoutDuplicates) {
  // Of the two "zeta" entries the first is kept, so its name stays null and "Z2" is lost. The
  // empty id, the missing id and the bare number 5 are dropped without failing the whole list.
  const char* entries = R"([{"id": "zeta"}, {"id": "Alpha"}, {"id": "beta", "name": "Beta"}, {"id": "zeta", "name": "Z2"},
                           {"id": ""}, {"name": "no id"}, 5])";
  Json expected = Json::parse(R"([
    {"id": "Alpha", "name": null, "images": null, "reasoning": null, "context_window": null},
    {"id": "beta", "name": "Beta", "images": null, "reasoning": null, "context_window": null},
    {"id": "zeta", "name": null, "images": null, "reasoning": null, "context_window": null}])");
  // The same entries are served bare and wrapped in {"data": ...}, and both must give the same
  // listing.
  for (std::string body : {std::string(entries), std::string(R"({"object": "list", "data": )") + entries + "}"}) {
    auto server = fakes::FakeOpenAI::Start(ModelsAnswer(body));
    ASSERT_TRUE(server);
    // The added slash must not reach the request path: the request is looked up below under
    // /v1/models, not /v1//models.
    auto models = RemoteModels(Limit(seconds(10)), (*server)->BaseURL() + "/", "sk-key");
    ASSERT_TRUE(models) << models.error().message();
    EXPECT_EQ(*models, expected);
    auto requests = (*server)->RequestsTo("/v1/models");
    // One request has to be enough; a second one, such as a retry, would fail here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer sk-key");
  }
}

TEST(RemoteModelsTest, ExplainsWhatWentWrong) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // after the URL and a space, unless it starts with "网关"
  };
  // An empty error marks the one case that succeeds: an empty list is a valid answer, while a
  // missing "data" or one that is an object is not.
  const std::vector<Case> cases = {
      {R"({"data": []})", 200, ""},
      {R"({"object": "list"})", 200, "的返回里没有模型列表"},
      {R"({"data": {"id": "x"}})", 200, "的返回里没有模型列表"},
      {"<html>", 200, "返回的不是 JSON（URL 是否少了 /v1？）"},
      {"denied", 401, "网关拒绝了这个 Key（HTTP 401）"},
      {"denied", 403, "网关拒绝了这个 Key（HTTP 403）"},
      {R"({"error": "no such path"})", 404, R"(返回 HTTP 404：{"error": "no such path"})"},
  };
  for (const auto& c : cases) {
    auto server = fakes::FakeOpenAI::Start(ModelsAnswer(c.body, c.status));
    ASSERT_TRUE(server);
    std::string url = (*server)->BaseURL() + "/models";
    auto models = RemoteModels(Limit(seconds(10)), (*server)->BaseURL(), "k");
    if (c.error.empty()) {
      ASSERT_TRUE(models) << models.error().message();
      EXPECT_EQ(*models, Json::array());
      continue;
    }
    ASSERT_FALSE(models) << c.body;
    // The two refusals of the key stand alone, without the URL; the other messages begin with the
    // full address that was asked.
    EXPECT_EQ(models.error().message(), c.error.starts_with("网关") ? c.error : url + " " + c.error);
  }
  // The body quoted in an error is cut: of 300 characters sent, 200 come back in the message.
  std::string long_body(300, 'x');
  auto server = fakes::FakeOpenAI::Start(ModelsAnswer(long_body, 500));
  auto cut = RemoteModels(Limit(seconds(10)), (*server)->BaseURL(), "k");
  EXPECT_EQ(cut.error().message(), (*server)->BaseURL() + "/models 返回 HTTP 500：" + std::string(200, 'x'));

  auto bad = RemoteModels(Limit(seconds(10)), "ftp://x", "k");
  EXPECT_THAT(bad.error().message(), StartsWith("URL 需要以 http:// 或 https:// 开头"));
  // Port 1 on the loopback address is expected to have no listener, so the connection itself
  // fails. Only the start of the message is compared, because the rest depends on the system.
  auto refused = RemoteModels(Limit(seconds(10)), "http://127.0.0.1:1/v1", "k");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("连接 http://127.0.0.1:1/v1/models 失败：http_connect "));
}

// What a scripted endpoint answers each kind of probe request.
struct Script {
  // A hook that is unset, or that returns nullopt, leaves the request to the default reply in
  // Endpoint. Hooks get the parsed body, so one hook can refuse the full request form and let the
  // basic one through.
  std::function<std::optional<fakes::ChatReply>(const Json& body)> chat = nullptr;
  std::function<std::optional<fakes::ChatReply>(const Json& body)> tools = nullptr;
  std::function<std::optional<fakes::ChatReply>(const Json& body)> images = nullptr;
  std::function<std::optional<fakes::ChatReply>(const Json& body)> reasoning = nullptr;
};

// Matches the exact question that ProbeModel sends. If that wording changes without this one,
// reasoning requests are taken for chat requests and get the wrong default.
bool IsReasoningQuestion(const Json& body) {
  return body["messages"].back()["content"] == "What is 17 * 23? Answer with the number.";
}

// Returns null when the server does not start, which is why callers assert on it first. The
// handler holds its own copy of the script, since the parameter is gone by the time requests
// arrive.
std::unique_ptr<fakes::FakeOpenAI> Endpoint(Script script) {
  fakes::FakeOpenAIOptions options;
  options.choose = [script](const fakes::RecordedRequest& r) -> std::optional<fakes::ChatReply> {
    Json body = BodyOf(r);
    auto use = [](const auto& f, const Json& b, fakes::ChatReply fallback) {
      if (f) {
        if (auto reply = f(b)) return *reply;
      }
      return fallback;
    };
    // The order of these tests matters: chat has no mark of its own and is what remains after the
    // other three. The default for tools is plain text, which fails that check, so a test that
    // wants it to pass has to script a tool call.
    if (body.contains("tools")) return use(script.tools, body, {.text = "no tools here"});
    if (body["messages"].back()["content"].is_array()) return use(script.images, body, {.text = "Red."});
    if (IsReasoningQuestion(body)) return use(script.reasoning, body, {.text = "391", .reasoning = "17*23=391"});
    // The spaces around OK are there to be trimmed: the tests expect the detail "回复：OK".
    return use(script.chat, body, {.text = " OK "});
  };
  auto server = fakes::FakeOpenAI::Start(std::move(options));
  return server ? std::move(*server) : nullptr;
}

// The call the tools check looks for; its arguments are well formed, but the verdicts tested here
// depend on the name alone.
fakes::ChatReply Weather() { return {.tool_calls = {{.id = "c1", .name = "get_weather", .arguments = R"({"city":"Paris"})"}}}; }

// Keeps the order in which the server recorded the requests. Only the first position can be relied
// on, since the later checks race each other.
std::vector<Json> Bodies(const fakes::FakeOpenAI& server) {
  std::vector<Json> out;
  for (const auto& r : server.RequestsTo("/v1/chat/completions")) out.push_back(BodyOf(r));
  return out;
}

TEST(ProbeModelTest, AModelThatDoesEverythingInTheFullForm) {
  auto server = Endpoint({.tools = [](const Json&) { return Weather(); }});
  ASSERT_TRUE(server);
  // The base URL is given with "/chat/completions" already on it. The probe must not append it
  // twice, or Bodies, which looks under /v1/chat/completions, would find nothing.
  Json result = ProbeModel(Limit(seconds(30)), server->BaseURL() + "/chat/completions", "sk-key", "m");
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["checks"], (Json{{"chat", {{"ok", true}, {"detail", "回复：OK"}}},
                                    {"tools", {{"ok", true}, {"detail", "调用了 get_weather"}}},
                                    {"images", {{"ok", true}, {"detail", "认出红色"}}},
                                    {"reasoning",
                                     {{"ok", true}, {"detail", "接受思考强度，返回了思考过程"}, {"developer_role", true}}}}));
  EXPECT_EQ(result["suggest"], (Json{{"images", true}, {"reasoning", true}, {"basic_compat", false}}));
  double secs = result["seconds"].get<double>();
  // Ten times a value with one decimal is a whole number, so this checks the rounding without
  // knowing how long the probe took.
  EXPECT_DOUBLE_EQ(secs * 10, std::round(secs * 10));

  auto bodies = Bodies(*server);
  // One request for each check: an endpoint that takes the full form is never asked a second time
  // in the basic one.
  ASSERT_EQ(bodies.size(), 4u);
  // The chat check has ended before the others start, so the first body is surely its own.
  const Json& chat = bodies[0];
  EXPECT_EQ(chat["model"], "m");
  EXPECT_EQ(chat["messages"], Json::parse(R"([
    {"role": "system", "content": "You are being tested. Follow the instruction exactly."},
    {"role": "user", "content": "Reply with the single word OK."}])"));
  EXPECT_EQ(chat["stream"], true);
  EXPECT_EQ(chat["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(chat["store"], false);
  EXPECT_EQ(chat["max_completion_tokens"], 1024);
  // The two names for the token limit tell the forms apart: max_completion_tokens belongs to the
  // full form and max_tokens to the basic one. A request must not carry both.
  EXPECT_FALSE(chat.contains("max_tokens"));
  // The remaining bodies come in any order, so each is recognised by its content rather than by
  // its index.
  for (const auto& body : bodies) {
    if (IsReasoningQuestion(body)) {
      EXPECT_EQ(body["messages"][0], (Json{{"role", "developer"}, {"content", "Be brief."}}));
      EXPECT_EQ(body["reasoning_effort"], "low");
    }
    if (body["messages"].back()["content"].is_array()) {
      // The user message is at index 0, so the image check sends no system message; its content
      // holds the text first and the picture second.
      std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
      EXPECT_EQ(url, "data:image/png;base64," + base::Base64Encode(*pi::RedSquarePNG()));
    }
    if (body.contains("tools")) {
      EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather");
      EXPECT_EQ(body["tools"][0]["function"]["parameters"]["required"], Json::array({"city"}));
    }
  }
  for (const auto& r : server->RequestsTo("/v1/chat/completions")) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-key");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
}

TEST(ProbeModelTest, A422ToTheFullFormProbesInTheBasicForm) {
  // Refuses any body with a field of the full form and leaves the basic form to the defaults. All
  // four hooks use it, so a check that still sent the full form would get the 422 as well.
  auto refuse_full = [](const Json& body) -> std::optional<fakes::ChatReply> {
    if (body.contains("max_completion_tokens") || body.contains("store")) {
      return fakes::ChatReply{.status = 422, .error_body = R"({"error": "unknown field store"})"};
    }
    return std::nullopt;
  };
  auto server = Endpoint({.chat = refuse_full, .tools = refuse_full, .images = refuse_full, .reasoning = refuse_full});
  ASSERT_TRUE(server);
  Json result = ProbeModel(Limit(seconds(30)), server->BaseURL(), "k", "m");
  EXPECT_EQ(result["checks"]["chat"]["detail"], "需要兼容模式（网关不接受 store / max_completion_tokens）");
  EXPECT_EQ(result["checks"]["reasoning"]["ok"], true);
  EXPECT_EQ(result["suggest"]["basic_compat"], true);
  // Every recorded reasoning question must already be in the basic form, with the system role and
  // max_tokens. That shows the chat check's finding is handed on to the later checks instead of
  // being found out again by each.
  for (const auto& body : Bodies(*server)) {
    if (IsReasoningQuestion(body)) {
      EXPECT_EQ(body["messages"][0]["role"], "system");
      EXPECT_EQ(body["max_tokens"], 1024);
    }
  }
}

TEST(ProbeModelTest, TheChecksJudgeWhatTheModelAnswered) {
  struct Case {
    const char* name;
    Script script;
    const char* check;
    Json expected;
  };
  // Some verdicts are less plain than they look. Thoughts without text still count as a chat
  // answer, with nothing after the label. The tool names "get_" and "weather_now" join to
  // "get_weather_now", which passes although it is not equal to "get_weather". Accepting
  // reasoning_effort is not enough for the reasoning check, which also wants to see thoughts.
  std::vector<Case> cases = {
      {"reasoning only", {.chat = [](const Json&) { return fakes::ChatReply{.reasoning = "thinking"}; }}, "chat",
       {{"ok", true}, {"detail", "回复："}}},
      {"whole answer to a stream", {.chat = [](const Json&) { return fakes::ChatReply{.text = "OK!", .whole = true}; }},
       "chat", {{"ok", true}, {"detail", "回复：OK!"}}},
      {"no tool", {}, "tools", {{"ok", false}, {"detail", "没有调用工具（不能操作手机）"}}},
      {"joined tool names",
       {.tools = [](const Json&) {
          return fakes::ChatReply{.tool_calls = {{.id = "1", .name = "get_", .arguments = "{}"},
                                                 {.id = "2", .name = "weather_now", .arguments = "{}"}}};
        }},
       "tools", {{"ok", true}, {"detail", "调用了 get_weather"}}},
      {"chinese red", {.images = [](const Json&) { return fakes::ChatReply{.text = "红色"}; }}, "images",
       {{"ok", true}, {"detail", "认出红色"}}},
      {"wrong colour", {.images = [](const Json&) { return fakes::ChatReply{.text = "  Blue  "}; }}, "images",
       {{"ok", false}, {"detail", "没认出图片：Blue"}}},
      {"effort refused, thinks anyway",
       {.reasoning = [](const Json& body) -> std::optional<fakes::ChatReply> {
          // Refuses the parameter whatever the role, so the probe gets an answer only once it asks
          // without reasoning_effort. The thoughts in that answer change the detail, but the check
          // still fails.
          if (body.contains("reasoning_effort")) return fakes::ChatReply{.status = 400, .error_body = "no effort"};
          return fakes::ChatReply{.text = "391", .reasoning = "hmm"};
        }},
       "reasoning",
       {{"ok", false},
        {"detail", "不接受 reasoning_effort（HTTP 400：no effort）；模型会自己思考，但不能调思考强度"},
        {"developer_role", false}}},
      {"no thoughts", {.reasoning = [](const Json&) { return fakes::ChatReply{.text = "391"}; }}, "reasoning",
       {{"ok", false}, {"detail", "接受 reasoning_effort，但没看到思考过程，可能不是推理模型"}, {"developer_role", true}}},
  };
  for (auto& c : cases) {
    auto server = Endpoint(c.script);
    ASSERT_TRUE(server);
    Json result = ProbeModel(Limit(seconds(30)), server->BaseURL(), "k", "m");
    // Only the named check is compared; the other checks get default replies, and the whole result
    // is printed if the comparison fails.
    EXPECT_EQ(result["checks"][c.check], c.expected) << c.name << ": " << result.dump();
  }
}

TEST(ProbeModelTest, ADeveloperRoleRefusalSuggestsTheBasicForm) {
  // Only the role is refused, so the chat check passes in the full form and basic_compat can
  // become true from the reasoning check alone.
  auto server = Endpoint({.reasoning = [](const Json& body) -> std::optional<fakes::ChatReply> {
    if (body["messages"][0]["role"] == "developer") return fakes::ChatReply{.status = 400, .error_body = "role"};
    return std::nullopt;
  }});
  ASSERT_TRUE(server);
  Json result = ProbeModel(Limit(seconds(30)), server->BaseURL(), "k", "m");
  EXPECT_EQ(result["checks"]["reasoning"],
            (Json{{"ok", true},
                  {"detail", "接受思考强度，返回了思考过程；不支持 developer 角色，需要兼容模式"},
                  {"developer_role", false}}));
  EXPECT_EQ(result["suggest"]["basic_compat"], true);
  int reasoning_requests = 0;
  for (const auto& body : Bodies(*server)) reasoning_requests += IsReasoningQuestion(body);
  // Two questions: the first with the developer role gets the 400, the second without it is
  // answered. More would mean needless retries.
  EXPECT_EQ(reasoning_requests, 2);
}

TEST(ProbeModelTest, AFailedChatStopsTheProbe) {
  struct Case {
    fakes::ChatReply reply;
    std::string error;
  };
  // An answer with status 200 but neither text nor thoughts counts as a failure. The 600
  // characters of the second case are cut to 500 in the message.
  const std::vector<Case> cases = {
      {{.text = ""}, "没有任何回复"},
      {{.status = 500, .error_body = std::string(600, 'e')}, "HTTP 500：" + std::string(500, 'e')},
      {{.status = 401, .error_body = "bad key"}, "HTTP 401：bad key"},
  };
  // Both forms refused: judged on the full form's answer.
  auto server = Endpoint({.chat = [](const Json& body) {
    return fakes::ChatReply{.status = 400, .error_body = body.contains("store") ? "full refused" : "basic refused"};
  }});
  Json both = ProbeModel(Limit(seconds(30)), server->BaseURL(), "k", "m");
  EXPECT_EQ(both["error"], "HTTP 400：full refused");
  // A 400 is worth one more try in the basic form, hence two requests; after the second refusal
  // the other checks are not started.
  EXPECT_EQ(Bodies(*server).size(), 2u);
  for (const auto& c : cases) {
    auto server = Endpoint({.chat = [reply = c.reply](const Json&) { return reply; }});
    Json result = ProbeModel(Limit(seconds(30)), server->BaseURL(), "k", "m");
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], c.error);
    // The checks object holds chat alone, without entries for checks that were not run, and the
    // same text stands in "error" and in the check's detail.
    EXPECT_EQ(result["checks"], (Json{{"chat", {{"ok", false}, {"detail", c.error}}}}));
    EXPECT_EQ(result["suggest"], nullptr);
    // Neither an empty answer nor a 500 or 401 is tried again in the basic form, since another
    // form of request would not mend them.
    EXPECT_EQ(Bodies(*server).size(), 1u);
  }
  for (const auto& [url, model, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"nope", "m", "URL 需要以 http:// 或 https:// 开头，例如 https://api.example.com/v1"},
           {"http://127.0.0.1:1/v1", "  ", "需要模型 ID"}}) {
    // A bad URL and a model of blanks only are refused before any check starts: "checks" is an
    // empty object rather than null, and "seconds" is exactly 0.
    EXPECT_EQ(ProbeModel(Limit(seconds(5)), url, "k", model),
              (Json{{"ok", false}, {"error", error}, {"checks", Json::object()}, {"suggest", nullptr}, {"seconds", 0}}));
  }
}

TEST(ProbeModelTest, ReadsStreamsLineByLineAndReportsABrokenOne) {
  // The text has to come out as "OK": "O" from a plain string, "K" from a list of parts on a line
  // without a space after "data:". The event line, the comment and the data that is not JSON are
  // skipped, and whatever follows [DONE] is ignored.
  const std::string events =
      "event: message\n"
      ": a comment\n"
      "data: not json\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"O\"}}]}\n\n"
      "data:{\"choices\":[{\"delta\":{\"content\":[{\"type\":\"text\",\"text\":\"K\"}],\"reasoning\":\"r\"}}]}\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";
  // The handler reads these flags by reference. They change only between probes, when ProbeModel
  // has returned and joined its threads.
  bool broken = false, endless = false;
  fakehttp::Server server([&](const fakehttp::Request&, fakehttp::ResponseWriter& w) {
    if (endless) {
      // Well-formed lines of 1 KiB, more of them than one reply may hold.
      std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(1000, 'x') + "\"}}]}\n\n";
      // Grows until it is just past 1 MiB (1048576 bytes), so it is the total that breaks the
      // limit and not a single long line.
      std::string body;
      while (body.size() <= (1u << 20)) body += chunk;
      w.Reply(200, body, {{"Content-Type", "text/event-stream"}});
      return;
    }
    if (broken) {
      // Promises more than it sends, then closes.
      w.Raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n");
      w.CloseAfter();
      return;
    }
    // The media type must be recognised despite its capitals and the charset parameter.
    w.Reply(200, events, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}});
  });
  Json ok = ProbeModel(Limit(seconds(30)), server.URL() + "/v1", "k", "m");
  EXPECT_EQ(ok["checks"]["chat"], (Json{{"ok", true}, {"detail", "回复：OK"}}));

  broken = true;
  Json failed = ProbeModel(Limit(seconds(30)), server.URL() + "/v1", "k", "m");
  EXPECT_EQ(failed["ok"], false);
  // "par" had arrived before the connection closed, yet the probe must fail and give the broken
  // transfer as the reason, not a lack of answer. The exact wording is the HTTP client's, so it is
  // not compared.
  EXPECT_NE(failed["error"], "没有任何回复");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());

  endless = true;
  Json stopped = ProbeModel(Limit(seconds(30)), server.URL() + "/v1", "k", "m");
  EXPECT_EQ(stopped["ok"], false);
  EXPECT_EQ(stopped["error"], "POST " + server.URL() + "/v1/chat/completions: reply longer than 1048576 bytes");
}

TEST(ProbeModelTest, ADeadlineMidProbeEndsEveryCheckWithIt) {
  // The delay of 5 s is well beyond the limit of 1.5 s, while the chat request still gets its
  // default at once.
  auto slow = [](const Json&) { return std::optional<fakes::ChatReply>(fakes::ChatReply{.text = "late", .delay_ms = 5000}); };
  auto server = Endpoint({.tools = slow, .images = slow, .reasoning = slow});
  ASSERT_TRUE(server);
  Json result = ProbeModel(Limit(milliseconds(1500)), server->BaseURL(), "k", "m");
  // The overall verdict follows the chat check, so it stays true although the other three ran out
  // of time.
  EXPECT_EQ(result["ok"], true);
  for (const char* check : {"tools", "images", "reasoning"}) {
    EXPECT_EQ(result["checks"][check]["ok"], false) << check;
    EXPECT_THAT(result["checks"][check]["detail"].get<std::string>(), HasSubstr("deadline")) << check;
  }
  // Far looser than the limit of 1.5 s, so that a slow machine passes; it catches a probe that
  // does not end with its context.
  EXPECT_LT(result["seconds"].get<double>(), 15.0);
}

TEST(ProbeModelTest, SecondsHaveOneDecimalRoundedHalfUp) {
  auto start = std::chrono::steady_clock::now();
  double secs = Elapsed(start);
  EXPECT_DOUBLE_EQ(secs * 10, std::round(secs * 10));
  // 1.25 s is exactly half way and must go up to 1.3. The clock runs on between the two readings,
  // which only adds to the value: this line stays right up to 1.35 s, the next one up to 1.25 s.
  EXPECT_DOUBLE_EQ(Elapsed(start - milliseconds(1250)), 1.3);
  EXPECT_DOUBLE_EQ(Elapsed(start - milliseconds(1200)), 1.2);
}

}  // namespace
}  // namespace tarvio::providers
