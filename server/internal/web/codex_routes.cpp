// The Codex account sign-in: its state, starting and cancelling a sign-in,
// the pasted code and the sign-out.

#include "server/internal/auth/codex.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using auth::CodexLogin;
using base::Json;

// A missing or null "method" leaves this empty, which Login turns into "device_code".
struct MethodBody {
  std::string method;
  void Fields(JsonFields& f) { f("method", method); }
};

struct CodeBody {
  std::string code;
  void Fields(JsonFields& f) { f("code", code); }
};

// The body must hold some JSON, if only {} or null: an empty one becomes a 400, because
// ErrorStatus looks for the text "invalid request body". The method is compared exactly, so
// "Browser" is refused before login.Start is reached.
void Login(CodexLogin& login, Request& request, Response& response) {
  MethodBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  if (body.method.empty()) body.method = "device_code";
  if (body.method != "device_code" && body.method != "browser") {
    return WriteDetail(response, 400, "登录方式只能是 device_code 或 browser");
  }
  auto state = login.Start(body.method);
  if (!state) return WriteDetail(response, 503, state.error().message());
  WriteJSON(response, 200, *state);
}

void Code(CodexLogin& login, Request& request, Response& response) {
  CodeBody body;
  if (auto st = DecodeBody(request, body); !st) return WriteError(response, st.error());
  if (body.code.empty()) return WriteDetail(response, 400, "需要粘贴授权码或回调地址");
  if (auto st = login.Answer(body.code); !st) {
    // 409 tells the client that no code was being waited for; any other refusal of the code is a
    // 400.
    return WriteDetail(response, st.error().Is(auth::kNotWaitingForCode) ? 409 : 400, st.error().message());
  }
  WriteJSON(response, 200, login.State());
}

// The status comes from ErrorStatus, so an error its table doesn't list answers 500, whereas
// Logout answers 503 for every failure.
void Cancel(CodexLogin& login, Request&, Response& response) {
  if (auto st = login.Cancel(); !st) return WriteError(response, st.error());
  WriteJSON(response, 200, login.State());
}

void Logout(CodexLogin& login, Request&, Response& response) {
  if (auto st = login.Logout(); !st) return WriteDetail(response, 503, st.error().message());
  WriteJSON(response, 200, login.State());
}

}  // namespace

void RegisterCodexRoutes(httpserver::Router& router, const Services& services) {
  std::shared_ptr<CodexLogin> login = services.codex;
  auto route = [&](std::string_view pattern, void (*fn)(CodexLogin&, Request&, Response&)) {
    // Each handler holds its own copy of the shared pointer, so the CodexLogin stays alive as long
    // as the handler does. Capturing the local `login` by reference would leave it dangling once
    // this function returns.
    router.Handle(pattern, [login, fn](Request& request, Response& response) { fn(*login, request, response); });
  };
  route("GET /api/auth/openai-codex", [](CodexLogin& l, Request&, Response& response) {
    WriteJSON(response, 200, l.State());
  });
  route("POST /api/auth/openai-codex/login", Login);
  route("POST /api/auth/openai-codex/code", Code);
  route("DELETE /api/auth/openai-codex/login", Cancel);
  route("POST /api/auth/openai-codex/logout", Logout);
}

}  // namespace tarvio::web
