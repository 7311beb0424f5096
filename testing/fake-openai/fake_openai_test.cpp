/*
 * Runs the fake model endpoint through one full session over real HTTP and checks what a client
 * receives. The test queues a tool call and then an error, and lets a third completion fall
 * through to the default reply, which it reads back as a stream. Fetch does the transport for each
 * step, and the server's own request log is checked last, so that the count covers the whole
 * session.
 */
#include "testing/fake-openai/fake_openai.h"

#include <curl/curl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/base/json.h"

namespace tarvio::fakes {
namespace {
using ::testing::HasSubstr;

struct Answer {
  long status = 0;
  std::string body;
};

// An empty post makes this a GET, anything else a JSON POST. The transfer result is not returned:
// when no response arrives, status stays 0 and the caller's status check fails.
Answer Fetch(const std::string& url, const std::string& post = "") {
  Answer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!post.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  }
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning less than s * n would make libcurl abort the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return a;
}

TEST(FakeOpenAITest, AnswersModelsAndScriptedCompletions) {
  auto server = FakeOpenAI::Start({.models = {"m1", "m2"}});
  ASSERT_TRUE(server);
  FakeOpenAI& s = **server;

  Answer models = Fetch(s.BaseURL() + "/models");
  EXPECT_EQ(models.status, 200);
  auto list = base::ParseJson(models.body);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["data"][1]["id"], "m2");

  // Order matters: the first completion below takes the tool call, the second the 429.
  s.Enqueue({.text = "", .tool_calls = {{"call_1", "mcp__phone__phone_tap", R"({"x":1})"}}});
  s.Enqueue({.status = 429, .error_body = R"({"error":{"message":"slow down"}})"});
  Answer whole = Fetch(s.BaseURL() + "/chat/completions", R"({"model":"m1","messages":[]})");
  auto completion = base::ParseJson(whole.body);
  ASSERT_TRUE(completion) << whole.body;
  EXPECT_EQ((*completion)["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ((*completion)["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "mcp__phone__phone_tap");
  EXPECT_EQ(Fetch(s.BaseURL() + "/chat/completions", R"({"model":"m1"})").status, 429);

  // Queue empty: the default reply, streamed as server-sent events.
  Answer streamed = Fetch(s.BaseURL() + "/chat/completions", R"({"model":"m1","stream":true})");
  EXPECT_EQ(streamed.status, 200);
  std::string text;
  size_t pos = 0;
  // Each event is "data: " (6 characters), a payload and a blank line. For "data: {}\n\n" at 0,
  // end is 8 and the payload is substr(6, 2), "{}".
  while ((pos = streamed.body.find("data: ", pos)) != std::string::npos) {
    size_t end = streamed.body.find("\n\n", pos);
    std::string data = streamed.body.substr(pos + 6, end - pos - 6);
    pos = end;
    if (data == "[DONE]") break;
    auto chunk = base::ParseJson(data);
    ASSERT_TRUE(chunk) << data;
    // A chunk may carry no choices, or a delta without content; both add nothing to the text.
    if (!(*chunk)["choices"].empty()) text += (*chunk)["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(text, "你好，这是测试回复。");
  EXPECT_THAT(streamed.body, HasSubstr("data: [DONE]\n\n"));

  EXPECT_EQ(Fetch(s.BaseURL() + "/other").status, 404);
  // The three are the tool call, the 429 and the stream; error answers are recorded too.
  EXPECT_EQ(s.RequestsTo("/v1/chat/completions").size(), 3u);
  EXPECT_THAT(s.RequestsTo("/v1/chat/completions")[0].body, HasSubstr("\"model\":\"m1\""));
  s.Stop();
}

}  // namespace
}  // namespace tarvio::fakes
