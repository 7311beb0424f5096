/*
 * Writes JSON replies and turns errors into a status and a {"detail": message} body. WriteError
 * and WriteFlowError each pick the status from their own table, then share WriteDetail, which ends
 * in WriteJSON. The tables look at codes, the conflict kind and message text, so rewording a
 * message elsewhere can change its status.
 */
#include "server/internal/web/replies.h"

#include <initializer_list>
#include <string>

namespace tarvio::web {

namespace {

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

bool StartsWithAny(const std::string& text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

// ---- Replies ----

void WriteJSON(Response& response, int status, const base::Json& value) {
  response.SetHeader("Content-Type", "application/json");
  response.WriteHeader(status);
  (void)response.Write(base::DumpJson(value) + "\n");
}

void WriteJSON(Response& response, int status, const base::OrderedJson& value) {
  response.SetHeader("Content-Type", "application/json");
  response.WriteHeader(status);
  (void)response.Write(base::DumpJson(value) + "\n");
}

void WriteDetail(Response& response, int status, std::string_view detail) {
  WriteJSON(response, status, base::Json{{"detail", std::string(detail)}});
}

// The first match wins, and codes come before text. A model_not_in_agent error whose message
// contains "没有这个模型" gets 404 here, while the same words without the code get 400 further down.
int ErrorStatus(const base::Error& error) {
  const std::string& m = error.message();
  if (error.Is(kCodeModelNotInAgent)) return 404;
  if (error.Is(kCodeModelCheckUnavailable)) return 503;
  if (error.Is(base::ErrorKind::kConflict)) return 409;
  if (error.Is(kCodeConversationNotFound)) return 404;
  if (ContainsAny(m, {"消息不能为空", "需要选择设备", "需要选择模型", "invalid request body"}) ||
      m == "request body must contain one JSON value") {
    return 400;
  }
  if (ContainsAny(m, {"invalid policy", "title is required", "没有这个模型", "不支持图片", "不支持思考强度"})) return 400;
  if (ContainsAny(m, {"上一条消息"})) return 409;
  if (ContainsAny(m, {"Pi is not installed", "Node runtime"})) return 503;
  if (ContainsAny(m, {"尚未迁移后台屏幕"})) return 503;
  return 500;
}

// The 400 rules match only at the start of the message, the 409 and 503 rules anywhere in it.
// "启动失败：会话服务正在关闭" is thus 409 here, though the general table gives 500.
int FlowErrorStatus(const base::Error& error) {
  const std::string& m = error.message();
  if (error.Is(kCodeFlowNotFound)) return 404;
  if (StartsWithAny(m, {"名称只能", "Flow 需要", "Flow 无法运行", "需要选择设备", "设备序列号不合法", "这些参数需要填写"})) {
    return 400;
  }
  if (ContainsAny(m, {"会话服务正在关闭"})) return 409;
  if (ContainsAny(m, {"Flow 服务不可用"})) return 503;
  return 500;
}

void WriteError(Response& response, const base::Error& error) {
  WriteDetail(response, ErrorStatus(error), error.message());
}

void WriteFlowError(Response& response, const base::Error& error) {
  WriteDetail(response, FlowErrorStatus(error), error.message());
}

}  // namespace tarvio::web
