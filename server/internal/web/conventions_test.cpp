/*
 * Pins down what clients see of the shared route helpers: exact reply bytes, statuses, and the
 * values that odd input falls back to. Most cases are tables of input and expected result, run
 * through small handlers served in memory. The size limit is the exception and uses a real
 * connection, because closing it is part of the behaviour. Since statuses hang on message texts,
 * the status tables here repeat those texts and have to change along with them.
 */
#include "server/internal/web/conventions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

namespace fs = std::filesystem;

// The default "unset" differs from an empty string, so a reply shows whether the member was left
// alone or overwritten.
struct Target {
  std::string serial = "unset";
  int64_t count = 0;
  bool flag = false;
  void Fields(JsonFields& f) { f("serial", serial)("count", count)("flag", flag); }
};

// Echoes the decoded record, which makes both the values and the error path visible in one reply.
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
  // Parser wording is not pinned: for those failures only the start of the detail is given. The
  // last two rows are a pair, a string that is cut off and one that holds a "}", which must not
  // end the object early.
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
    EXPECT_TRUE(reply.body.starts_with(c.expect)) << reply.body;
  }
}

TEST(DecodeBodyTest, OverOneMebibyteAnswers400AndClosesTheConnection) {
  httptest::TestServer ts(DecodeHandler);
  // Valid JSON, 13 bytes over the limit: 11 before the x's and 2 after. Only its size can cause
  // the refusal.
  std::string big = "{\"serial\":\"" + std::string(httpserver::kDefaultBodyLimit, 'x') + "\"}";
  auto client = httptest::Client::Connect(ts.address()).value();
  ASSERT_TRUE(client->SendRequest("POST", "/", big));
  auto reply = client->ReadReply().value();
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(reply.body.starts_with("{\"detail\":\"invalid request body: ")) << reply.body;
  // The reply has to announce the close, and WaitClosed then checks that the server really does it
  // within three seconds.
  EXPECT_TRUE(reply.closed);
  EXPECT_TRUE(client->WaitClosed(std::chrono::milliseconds(3000)));
}

TEST(DecodeBodyTest, OptionalBodyOnlyWhenTheLengthIsDeclaredZero) {
  auto handler = [](Request& request, Response& response) {
    // A JSON string, so a target that was never written to shows up in the reply as it is.
    base::Json value = "untouched";
    if (auto s = DecodeOptionalBody(request, value); !s) return WriteError(response, s.error());
    WriteJSON(response, 200, value);
  };
  EXPECT_EQ(httptest::Serve(handler, "POST", "/", "").body, "\"untouched\"\n");  // Content-Length: 0
  EXPECT_EQ(httptest::Serve(handler, "POST", "/", "{\"a\":1}").body, "{\"a\":1}\n");
  EXPECT_EQ(httptest::Serve(handler, "GET", "/").status, 400);  // no declared length: decoded, and empty
}

TEST(WriteErrorTest, StatusTables) {
  using base::Error;
  using base::ErrorKind;
  // Its code is in neither table, so the 409 below can only come from the kind.
  Error conflict(ErrorKind::kConflict, "conflict", "conversation_conflict");
  Error not_found(ErrorKind::kNotFound, "conversation not found", std::string(kCodeConversationNotFound));
  struct Case {
    Error error;
    int status;
  };
  // Many rows use kOther on purpose: the 400s and 503s among them must come from the text alone.
  // The wrapped errors check that a new message keeps the code or kind of the error inside.
  // "会话服务正在关闭" is 500 here but 409 in the flow table.
  const std::vector<Case> general = {
      {Error(ErrorKind::kNotFound, "Pi 里没有这个模型（没登录，或已被移除）", std::string(kCodeModelNotInAgent)), 404},
      {Error::Wrap(Error(ErrorKind::kOther, "model check unavailable", std::string(kCodeModelCheckUnavailable)),
                   "model check unavailable: timeout"),
       503},
      {Error::Wrap(conflict, "conflict: 对话正在关闭"), 409},
      {not_found, 404},
      {Error(ErrorKind::kOther, "消息不能为空"), 400},
      {Error(ErrorKind::kOther, "invalid request body: EOF"), 400},
      {Error(ErrorKind::kOther, "request body must contain one JSON value"), 400},
      {Error(ErrorKind::kOther, "invalid policy: users must be 0 or more"), 400},
      {Error(ErrorKind::kOther, "没有这个模型：openai/x"), 400},
      {Error(ErrorKind::kOther, "上一条消息还在启动或等待响应"), 409},
      {Error(ErrorKind::kOther, "Pi is not installed"), 503},
      {Error(ErrorKind::kOther, "后台屏幕尚未迁移后台屏幕"), 503},
      {Error(ErrorKind::kOther, "会话服务正在关闭"), 500},
      // Only the table decides: a not-found of another kind is a failure.
      {Error(ErrorKind::kNotFound, "sql: no rows in result set"), 500},
  };
  for (const auto& c : general) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(ErrorStatus(c.error), c.status);
  }
  // The fourth and last rows are a pair: both have text in front of a known phrase, which a row
  // searched anywhere still finds and a prefix row does not.
  const std::vector<Case> flows = {
      {Error(ErrorKind::kNotFound, "Flow 不存在", std::string(kCodeFlowNotFound)), 404},
      {Error(ErrorKind::kOther, "名称只能包含字母"), 400},
      {Error(ErrorKind::kOther, "这些参数需要填写：a"), 400},
      {Error(ErrorKind::kOther, "启动失败：会话服务正在关闭"), 409},
      {Error(ErrorKind::kOther, "Flow 服务不可用"), 503},
      {Error(ErrorKind::kOther, "提示：名称只能包含字母"), 500},  // the prefix rules look at the start
  };
  for (const auto& c : flows) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(FlowErrorStatus(c.error), c.status);
  }
  // Runs WriteError itself, as the loops above check only the number and not the body or its
  // header.
  auto reply = httptest::Serve([&](Request&, Response& r) { WriteError(r, not_found); }, "GET", "/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"detail\":\"conversation not found\"}\n");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
}

TEST(WriteJsonTest, SortedMapsOrderedRecordsNewlineAndBadUtf8) {
  auto reply = httptest::Serve(
      [](Request&, Response& r) { WriteJSON(r, 201, base::Json{{"b", 1}, {"a", std::string("x\xff")}}); }, "GET",
      "/");
  EXPECT_EQ(reply.status, 201);
  // The lone \xff byte is not valid UTF-8 and comes out as U+FFFD, the three bytes ef bf bd; "a"
  // moves ahead of "b".
  EXPECT_EQ(reply.body, "{\"a\":\"x\xef\xbf\xbd\",\"b\":1}\n");
  auto ordered = httptest::Serve(
      [](Request&, Response& r) { WriteJSON(r, 200, base::OrderedJson{{"seq", 1}, {"ts", 2}, {"actor", "agent"}}); },
      "GET", "/");
  // The members keep the order they were given in; sorted, "actor" would come first.
  EXPECT_EQ(ordered.body, "{\"seq\":1,\"ts\":2,\"actor\":\"agent\"}\n");
}

TEST(SmallConversionsTest, QueryIntIntegerAndStringParams) {
  struct QueryCase {
    std::string query;
    int64_t want;
  };
  // The fallback is 9, a value no row parses to, so a 9 always means that the input was refused.
  // %2B is an encoded plus sign, and of two values for the same name the first counts.
  for (const auto& c : std::vector<QueryCase>{{"", 9},
                                              {"?n=7", 7},
                                              {"?n=%2B7", 7},
                                              {"?n=0", 0},
                                              {"?n=-5", 9},
                                              {"?n=abc", 9},
                                              {"?n=", 9},
                                              {"?n=7x", 9},
                                              {"?n=99999999999999999999", 9},
                                              {"?m=1&n=3&n=4", 3}}) {
    SCOPED_TRACE(c.query);
    // Neither the fallback nor any expected value, so a handler that never ran would fail the
    // check.
    int64_t got = -1;
    httptest::Serve([&](Request& req, Response&) { got = QueryInt(req, "n", 9); }, "GET", "/x" + c.query);
    EXPECT_EQ(got, c.want);
  }

  // -3.7 gives -3, which separates cutting toward zero from rounding down. Text and booleans give
  // 0 even when they look like numbers.
  EXPECT_EQ(Integer(base::Json(12.9)), 12);
  EXPECT_EQ(Integer(base::Json(-3.7)), -3);
  EXPECT_EQ(Integer(base::Json(12)), 12);
  EXPECT_EQ(Integer(base::Json("12")), 0);
  EXPECT_EQ(Integer(base::Json(nullptr)), 0);
  EXPECT_EQ(Integer(base::Json(true)), 0);
  // Far beyond 64 bits, so it is held at the limit before any cast.
  EXPECT_EQ(Integer(base::Json(1e300)), std::numeric_limits<int64_t>::max());

  auto params = StringParams(base::Json::parse(R"({"n": 3, "ok": true, "s": "x", "f": 1.5, "z": null, "l": [1]})"));
  std::map<std::string, std::string> want = {{"n", "3"},     {"ok", "true"},   {"s", "x"},
                                             {"f", "1.5"},   {"z", "<nil>"},   {"l", "[1]"}};
  EXPECT_EQ(params, want);
  EXPECT_TRUE(StringParams(base::Json::parse("[1, 2]")).empty());
  EXPECT_TRUE(StringParams(base::Json("text")).empty());
}

TEST(WriteAtomicFileTest, ReplacesTheFileWholeWithItsMode) {
  fs::path dir = fs::temp_directory_path() / ("tarvio-atomic-" + std::to_string(::getpid()));
  // Clears what an earlier run under the same process id may have left, since the count at the end
  // expects a single entry.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "screen-settings.json";
  // The target exists beforehand, so the write has to replace it, mode included, not just create
  // it.
  std::ofstream(file) << "old";
  ASSERT_TRUE(WriteAtomicFile(file, "{\n  \"transport\": \"webrtc\"\n}\n", 0600));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\n  \"transport\": \"webrtc\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no leftovers
  fs::remove_all(dir);
}

TEST(ValidSerialTest, Pattern) {
  EXPECT_TRUE(ValidSerial("emulator-5554"));
  EXPECT_TRUE(ValidSerial("192.168.1.5:5555"));
  // 64 characters is the last length accepted and 65 the first refused.
  EXPECT_TRUE(ValidSerial(std::string(64, 'a')));
  EXPECT_FALSE(ValidSerial(std::string(65, 'a')));
  EXPECT_FALSE(ValidSerial(""));
  EXPECT_FALSE(ValidSerial("a b"));
  EXPECT_FALSE(ValidSerial("a/b"));
}

}  // namespace
}  // namespace tarvio::web
