/*
 * Pins the status that each error maps to in the general and the flow table, and the exact bytes
 * of JSON replies. The tables are called directly, while the replies go through a test request so
 * that headers and body can be seen.
 */
#include "server/internal/web/replies.h"

#include <gtest/gtest.h>

#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

using httpserver::Request;

TEST(WriteErrorTest, StatusTables) {
  using base::Error;
  using base::ErrorKind;
  Error conflict(ErrorKind::kConflict, "conflict", "conversation_conflict");
  Error not_found(ErrorKind::kNotFound, "conversation not found", std::string(kCodeConversationNotFound));
  struct Case {
    Error error;
    int status;
  };
  // The wrapped errors have messages that no text rule matches, so they get 503 and 409 only if
  // wrapping keeps the code and the kind. The first row has text that alone would give 400, so its
  // 404 shows that the code is looked at first.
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
  // The shutdown message gives 409 here even behind a prefix, but 500 in the general table above.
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
  // One error taken all the way through WriteError, with its newline and content type.
  auto reply = httptest::Serve([&](Request&, Response& r) { WriteError(r, not_found); }, "GET", "/");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"detail\":\"conversation not found\"}\n");
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
}

TEST(WriteJsonTest, SortedMapsOrderedRecordsNewlineAndBadUtf8) {
  // "b" is given first but must come out second. The lone byte FF is not valid UTF-8 and becomes
  // the three bytes EF BF BD, the replacement character.
  auto reply = httptest::Serve(
      [](Request&, Response& r) { WriteJSON(r, 201, base::Json{{"b", 1}, {"a", std::string("x\xff")}}); }, "GET",
      "/");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "{\"a\":\"x\xef\xbf\xbd\",\"b\":1}\n");
  // Sorted keys would put actor first, so this order shows that the members stay as given.
  auto ordered = httptest::Serve(
      [](Request&, Response& r) { WriteJSON(r, 200, base::OrderedJson{{"seq", 1}, {"ts", 2}, {"actor", "agent"}}); },
      "GET", "/");
  EXPECT_EQ(ordered.body, "{\"seq\":1,\"ts\":2,\"actor\":\"agent\"}\n");
}

}  // namespace
}  // namespace tarvio::web
