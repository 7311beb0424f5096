/*
 * Checks how request bodies become one JSON value or a record, and which 400 reply each bad body
 * gets. Small handlers decode the body and echo the result, so a case is just a body and the reply
 * it should bring. One test needs a live server and a client, because it is about the connection
 * being closed.
 */
#include "server/internal/web/request_bodies.h"

#include <gtest/gtest.h>

#include "server/internal/web/replies.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

// The starting values differ from what the cases send, so the echo shows which fields the body set
// and which it left alone.
struct Target {
  std::string serial = "unset";
  int64_t count = 0;
  bool flag = false;
  void Fields(JsonFields& f) { f("serial", serial)("count", count)("flag", flag); }
};

void DecodeHandler(Request& request, Response& response) {
  Target target;
  if (auto s = DecodeBody(request, target); !s) return WriteError(response, s.error());
  WriteJSON(response, 200, base::Json{{"serial", target.serial}, {"count", target.count}, {"flag", target.flag}});
}

TEST(DecodeBodyTest, OneJsonValueIntoARecord) {
  struct Case {
    std::string body;
    int status;
    std::string expect;  // the reply body, or the start of the detail
  };
  // Field names match in any case, but an exact match wins: "SERIAL" and "serial" together give
  // "exact". Unknown members are ignored, and a null leaves the field as it was. The last two
  // bodies differ in whether the string is closed; the brace inside it ends nothing.
  const std::vector<Case> cases = {
      {"", 400, "{\"detail\":\"invalid request body: "},
      {"{}{}", 400, "{\"detail\":\"request body must contain one JSON value\"}\n"},
      {"{\"serial\":\"a\"} x", 400, "{\"detail\":\"request body must contain one JSON value\"}\n"},
      {"{} \n\t ", 200, "{\"count\":0,\"flag\":false,\"serial\":\"unset\"}\n"},
      {"{\"Serial\":\"abc\",\"extra\":[1,2]}", 200, "{\"count\":0,\"flag\":false,\"serial\":\"abc\"}\n"},
      {"{\"SERIAL\":\"other\",\"serial\":\"exact\"}", 200, "{\"count\":0,\"flag\":false,\"serial\":\"exact\"}\n"},
      {"{\"serial\":null,\"count\":7,\"FLAG\":true}", 200, "{\"count\":7,\"flag\":true,\"serial\":\"unset\"}\n"},
      {"null", 200, "{\"count\":0,\"flag\":false,\"serial\":\"unset\"}\n"},
      {"{\"serial\":5}", 400, "{\"detail\":\"invalid request body: "},
      {"{\"count\":1.5}", 400, "{\"detail\":\"invalid request body: "},
      {"[1]", 400, "{\"detail\":\"invalid request body: "},
      {"{\"serial\": \"a", 400, "{\"detail\":\"invalid request body: "},
      {"{\"serial\": \"a}\"}", 200, "{\"count\":0,\"flag\":false,\"serial\":\"a}\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = httptest::Serve(DecodeHandler, "POST", "/", c.body);
    EXPECT_EQ(reply.status, c.status);
    // Where the tail of the detail is not fixed, the case gives only its start. Cases that end in
    // a newline pin the reply to its end.
    EXPECT_TRUE(reply.body.starts_with(c.expect)) << reply.body;
  }
}

// The read stops after the first value; what follows it decides, also right
// after a number, whose end is only known from the next character.
TEST(DecodeBodyTest, OneValueOfAnyKindAndWhatFollowsIt) {
  auto handler = [](Request& request, Response& response) {
    base::Json value;
    if (auto s = DecodeBody(request, value); !s) return WriteError(response, s.error());
    WriteJSON(response, 200, value);
  };
  const std::string one_value = "{\"detail\":\"request body must contain one JSON value\"}\n";
  const std::string cut = "{\"detail\":\"invalid request body: unexpected EOF\"}\n";
  const std::string invalid = "{\"detail\":\"invalid request body: invalid JSON\"}\n";
  // For "12]" the parser has to read the bracket to know that the number is over, so the position
  // is 3 and is stepped back to 2, which leaves "]" as the rest. "01" is likewise the value 0
  // followed by a 1. A lone "-" runs out of input and counts as cut, while "[1,]" is wrong before
  // its end and counts as invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1\n"},
      {" \n 7\t", "7\n"},
      {"-2.5e3\r\n", "-2500.0\n"},
      {"1x", one_value},
      {"1 x", one_value},
      {"12]", one_value},
      {"1{}", one_value},
      {"true false", one_value},
      {"\"a\"\"b\"", one_value},
      {"[1][2]", one_value},
      {"null", "null\n"},
      {"{\"a\":[1,\"}\"]}", "{\"a\":[1,\"}\"]}\n"},
      {"{\"a\":1", cut},
      {"[1,", cut},
      {"\"abc", cut},
      {"-", cut},
      {"[1,]", invalid},
      {"{]", invalid},
      {"}", invalid},
      {"01", one_value},
      {"\xEF\xBB\xBF{}", invalid},
      {std::string(base::kMaxJsonDepth + 1, '[') + std::string(base::kMaxJsonDepth + 1, ']'), invalid},
  };
  for (const auto& [body, expect] : cases) {
    // Cut to 40 characters because the nesting case is very long.
    SCOPED_TRACE(body.substr(0, 40));
    auto reply = httptest::Serve(handler, "POST", "/", body);
    EXPECT_EQ(reply.body, expect);
    EXPECT_EQ(reply.status, expect == one_value || expect == cut || expect == invalid ? 400 : 200);
  }
  EXPECT_EQ(httptest::Serve(handler, "POST", "/", " \n").body, "{\"detail\":\"invalid request body: EOF\"}\n");
}

TEST(DecodeBodyTest, OverOneMebibyteAnswers400AndClosesTheConnection) {
  httptest::TestServer ts(DecodeHandler);
  // The wrapping adds 13 bytes to a string that already fills the limit, so the body is valid JSON
  // and only its size can be refused.
  std::string big = "{\"serial\":\"" + std::string(httpserver::kDefaultBodyLimit, 'x') + "\"}";
  auto client = httptest::Client::Connect(ts.address()).value();
  ASSERT_TRUE(client->SendRequest("POST", "/", big));
  auto reply = client->ReadReply().value();
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("{\"detail\":\"invalid request body: ")) << reply.body;
  EXPECT_TRUE(reply.closed);
  // The reply announces the close; this waits up to three seconds for it to happen.
  EXPECT_TRUE(client->WaitClosed(std::chrono::milliseconds(3000)));
}

TEST(DecodeBodyTest, OptionalBodyOnlyWhenTheLengthIsDeclaredZero) {
  auto handler = [](Request& request, Response& response) {
    // A value no body here contains, so seeing it in the reply means that nothing was decoded.
    base::Json value = "untouched";
    if (auto s = DecodeOptionalBody(request, value); !s) return WriteError(response, s.error());
    WriteJSON(response, 200, value);
  };
  EXPECT_EQ(httptest::Serve(handler, "POST", "/", "").body, "\"untouched\"\n");  // Content-Length: 0
  EXPECT_EQ(httptest::Serve(handler, "POST", "/", "{\"a\":1}").body, "{\"a\":1}\n");
  EXPECT_EQ(httptest::Serve(handler, "GET", "/").status, 400);  // no declared length: decoded, and empty
}

}  // namespace
}  // namespace tarvio::web
