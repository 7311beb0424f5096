/*
 * Drives one sign-in script at a time and keeps a JSON state that callers poll. Start launches the
 * script and a reader thread, then waits a limited time for the first event; the reader applies
 * each event to the state and settles it when the script ends. Cancel takes the sign-in out of
 * current_ before stopping the script, and the reader compares its own sign-in with current_ under
 * mu_, so a replaced script cannot change the state. A sign-in's context bounds its life, and the
 * end of that context kills the script. Logout runs the same script to its end and judges it by
 * exit status and output.
 */
#include "server/internal/auth/codex.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "server/internal/base/context.h"
#include "server/internal/base/files.h"
#include "server/internal/base/process.h"
#include "server/internal/base/text.h"
#include "server/internal/base/utf8.h"
#include "server/internal/netproxy/proxy.h"

namespace tarvio::auth {
using base::ErrorKind;
using base::Fail;
using base::Json;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

constexpr auto kSignInLimit = minutes(15);
constexpr auto kFirstEventWait = seconds(20);
constexpr auto kLogoutLimit = seconds(30);
// A script that ends on its closed input gets this long before it is killed,
// and its reader this much longer after the kill.
constexpr auto kCancelGrace = seconds(3);
constexpr auto kKilledGrace = seconds(1);
// 1,048,576 bytes. A longer line makes ReadEvents kill the script, so it ends the sign-in.
constexpr size_t kMaxEventLine = 1 << 20;
// In seconds, used when a device_code event brings no positive number of its own.
constexpr double kDefaultExpiresIn = 900;

const char* const kScriptName = "oauth-login.mjs";

// stat follows links, so a link to a regular file passes; a directory or a path that cannot be
// examined does not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string StatusOf(const Json& state) { return state.value("status", ""); }
bool InProgress(const Json& state) { return StatusOf(state) == "starting" || StatusOf(state) == "waiting"; }

// A missing key, a value that is not a string and an empty string all give the fallback.
std::string NonEmptyText(const Json& object, const char* key, std::string fallback) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return fallback;
}

// A missing key gives null, so the state still gets the field.
Json ValueOrNull(const Json& object, const char* key) { return object.value(key, Json()); }

// Waits for the signal on the real clock: these limits bound process
// handling, not anything the user is shown.
bool WaitFor(const base::Signal& signal, base::Duration limit) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  bool raised = signal.Wait(*ctx).has_value();
  ctx->Cancel();
  return raised;
}

// The sign-out's result: the last line of its output that is a JSON object.
base::Status LogoutResult(std::string_view output) {
  std::optional<Json> last;
  // Later objects replace earlier ones and other lines are skipped: "done" followed by an error
  // object fails, while an error, noise and then "done" succeeds.
  for (const auto& line : base::SplitLines(base::TrimSpace(output))) {
    auto value = base::ParseJson(line);
    if (value && value->is_object()) last = std::move(*value);
  }
  // Compared as Json values, so a type that is missing or not a string is just unequal to "done".
  if (last && last->value("type", Json()) == Json("done")) return base::Ok();
  return Fail(ErrorKind::kOther, last ? NonEmptyText(*last, "message", "退出登录失败") : "退出登录失败");
}

}  // namespace

// Shared by Start, Cancel and the reader thread, so it lives until the last of them lets go. Its
// address is also its identity: a reader speaks for the state only while current_ points to the
// same object.
struct CodexLogin::SignIn {
  std::shared_ptr<base::Child> script;
  base::ContextPtr ctx;  // the 15 minutes; its end kills the script
  base::Signal first;    // the first event line, or the end
  base::Signal done;     // the reader has finished
};

base::Error ErrNotWaitingForCode() {
  return base::Error(ErrorKind::kConflict, "现在没有在等待授权码", std::string(kNotWaitingForCode));
}

std::vector<std::string> LoginEnvironment(const std::vector<std::string>& server_environment,
                                          const pi::ProxyEnvApplier& apply_proxy) {
  // The filter comes first, so it does not apply to the entries the proxy step adds.
  return apply_proxy(pi::PassedThroughEntries(server_environment));
}

std::vector<std::string> LoginEnvironment() {
  return LoginEnvironment(pi::ServerEnvironment(),
                          [](std::vector<std::string> entries) { return netproxy::ApplyEnv(entries); });
}

CodexLogin::CodexLogin(pi::Runtime runtime, Callback on_change, std::shared_ptr<base::Clock> clock)
    : runtime_(std::move(runtime)),
      on_change_(std::move(on_change)),
      clock_(std::move(clock)),
      state_(Json{{"status", "idle"}}) {}

CodexLogin::~CodexLogin() {
  // Sets closed_ first, so no later Start can add a reader after the swap below.
  Shutdown();
  std::vector<std::thread> readers;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined without it: a reader needs mu_ to finish, so joining
    // with the lock held would deadlock.
    readers.swap(readers_);
  }
  for (auto& reader : readers) reader.join();
}

std::string CodexLogin::ScriptPath() const { return (std::filesystem::path(runtime_.PiDir) / kScriptName).string(); }
std::string CodexLogin::CredentialsPath() const {
  return (std::filesystem::path(runtime_.AgentDir) / "auth.json").string();
}

Json CodexLogin::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void CodexLogin::AddOnChange(Callback listener) {
  if (!listener) return;
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

void CodexLogin::Changed() {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    // Copied, so the callbacks run without mu_ and may call State or AddOnChange themselves.
    callbacks = listeners_;
  }
  if (on_change_) callbacks.push_back(on_change_);
  for (const auto& callback : callbacks) callback();
}

base::Result<Json> CodexLogin::Start(const std::string& requested) {
  std::string method = requested.empty() ? "device_code" : requested;
  // This check and the next three come before Cancel, so a Start they refuse leaves a running
  // sign-in alone.
  if (method != "device_code" && method != "browser") {
    return Fail(ErrorKind::kInvalidInput, "登录方式只能是 device_code 或 browser");
  }
  if (auto st = runtime_.Available(); !st) return Fail(st.error());
  std::string script_path = ScriptPath();
  if (!IsRegularFile(script_path)) return Fail(ErrorKind::kUnavailable, "登录脚本不存在：" + script_path);
  if (auto st = base::MakeDirs(runtime_.AgentDir, 0700); !st) return Fail(st.error());

  // Held from the Cancel until the new sign-in is in current_. Otherwise two Starts at once could
  // both find nothing to cancel and both leave a script running.
  std::unique_lock starting(start_mu_);
  (void)Cancel();
  auto sign_in = std::make_shared<SignIn>();
  sign_in->ctx = base::Context::WithTimeout(base::Context::Background(clock_), kSignInLimit);
  base::Command cmd{.argv = {runtime_.Node, script_path, "login", CredentialsPath(), method},
                    .env = LoginEnvironment(),
                    .dir = runtime_.PiDir};
  auto child = base::Child::Start(cmd, {.pipe_stdin = true, .stderr_mode = base::StderrMode::kDiscard});
  if (!child) {
    sign_in->ctx->Cancel();
    return base::FailWrap(child.error(), "启动 Codex 登录流程：" + child.error().message());
  }
  sign_in->script = std::move(*child);
  // From here on, cancelling the context is enough to kill the script. The callback holds the
  // child and not sign_in, which owns this context and would otherwise be kept alive by it.
  sign_in->ctx->OnDone([script = sign_in->script] { script->Kill(); });
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that sets current_: either closed_ is seen here, or Shutdown's
    // Cancel finds the new sign-in.
    if (closed_) {
      sign_in->ctx->Cancel();  // kills the script; destroying it reaps it
      return Fail(ErrorKind::kUnavailable, "服务正在关闭，不能再登录");
    }
    current_ = sign_in;
    state_ = Json{{"status", "starting"}, {"method", method}, {"started_at", base::UnixSeconds(clock_->Now())}};
    // Added with mu_ held, so even a reader that ends at once finds its own thread in readers_
    // when it gets to LeaveReaders.
    readers_.emplace_back([this, sign_in] { ReadEvents(sign_in); });
  }
  // Released before the wait, so another Start or a Logout can cancel this sign-in meanwhile.
  starting.unlock();

  // Derived from the sign-in's context, so a cancelled sign-in also ends this wait. Running out of
  // the 20 s is no error: the state is then answered as it stands.
  auto wait = base::Context::WithTimeout(sign_in->ctx, kFirstEventWait);
  (void)sign_in->first.Wait(*wait);
  wait->Cancel();
  return State();
}

void CodexLogin::ReadEvents(std::shared_ptr<SignIn> sign_in) {
  base::Child& script = *sign_in->script;
  bool got_done = false;
  for (;;) {
    auto line = script.ReadLine(kMaxEventLine);
    if (!line) script.Kill();  // a line too long: nothing more of it can be read
    // A failed read and the end of the output both leave the loop.
    if (!line || !*line) break;
    auto event = base::ParseJson(**line);
    if (!event || !event->is_object()) continue;
    std::lock_guard lock(mu_);
    // A replaced script is still read to its end, so it cannot block on a full pipe while Cancel
    // waits for it.
    if (current_ != sign_in) continue;
    if (event->value("type", Json()) == Json("done")) {
      // Only noted here; the state turns to "done" after the reading has ended and the script was
      // waited for.
      got_done = true;
    } else {
      ApplyEventLocked(*event);
    }
    // Raised after the event is applied, so Start wakes to the new state. An object of an unknown
    // type changes nothing but ends Start's wait too.
    sign_in->first.Raise();
  }
  (void)script.Wait(sign_in->ctx);
  // Read before the Cancel below, which ends the context itself, so that a timeout can be told
  // from an ordinary end.
  auto ended = sign_in->ctx->Err();
  bool timed_out = ended && ended->Is(ErrorKind::kDeadlineExceeded);
  {
    std::lock_guard lock(mu_);
    if (current_ == sign_in) {
      if (got_done) {
        // Built anew: codes, links and times are dropped and the method is kept.
        state_ = Json{{"status", "done"}, {"method", state_.value("method", Json())}};
      } else if (InProgress(state_)) {
        // Reached only from "starting" or "waiting", so an error the script reported itself keeps
        // its message. The other fields stay.
        state_["status"] = "error";
        state_["error"] = timed_out ? "登录超时，请重新开始" : "登录脚本意外退出";
      }
      current_.reset();
    }
  }
  // Nothing of a finished sign-in waits out the rest of its 15 minutes.
  script.CloseStdin();
  sign_in->ctx->Cancel();
  sign_in->first.Raise();
  // current_ no longer holds this sign-in, so a callback that calls Cancel or Start does not wait
  // for its own thread.
  if (got_done) Changed();
  LeaveReaders();
  // Touches sign_in alone, which this thread holds itself; the CodexLogin may already be gone.
  sign_in->done.Raise();
}

// Past this, the reader touches nothing of this object, so it need not keep
// its stack until the destructor joins it.
void CodexLogin::LeaveReaders() {
  std::lock_guard lock(mu_);
  auto self = std::find_if(readers_.begin(), readers_.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self == readers_.end()) return;  // the destructor holds it and joins it
  // Erasing a thread that is still joinable would terminate the process, so it is detached first.
  self->detach();
  readers_.erase(self);
}

void CodexLogin::ApplyEventLocked(const Json& event) {
  // A type that is missing or not a string becomes "", which matches no branch and leaves the
  // state unchanged.
  std::string type = event.value("type", Json()).is_string() ? event["type"].get<std::string>() : "";
  if (type == "device_code") {
    double expires_in = kDefaultExpiresIn;
    // 600 gives an expiry 600 s from now; "soon", 0 or a negative number gives 900 s.
    if (auto it = event.find("expires_in"); it != event.end() && it->is_number() && it->get<double>() > 0) {
      expires_in = it->get<double>();
    }
    state_["status"] = "waiting";
    state_["user_code"] = ValueOrNull(event, "user_code");
    state_["verification_uri"] = ValueOrNull(event, "verification_uri");
    state_["expires_at"] = base::UnixSeconds(clock_->Now()) + expires_in;
  } else if (type == "auth_url") {
    state_["status"] = "waiting";
    state_["url"] = ValueOrNull(event, "url");
  } else if (type == "manual_code") {
    state_["status"] = "waiting";
    // Answer requires this mark. The fields of earlier events stay, so a link and the request for
    // a code can stand side by side.
    state_["accepts_code"] = true;
  } else if (type == "error") {
    state_ = Json{{"status", "error"},
                  {"method", state_.value("method", Json())},
                  {"error", NonEmptyText(event, "message", "登录失败")}};
  }
}

base::Status CodexLogin::Answer(std::string_view text) {
  std::string value(base::TrimSpace(text));
  if (value.empty()) return Fail(ErrorKind::kInvalidInput, "需要粘贴授权码或回调地址");
  std::shared_ptr<base::Child> script;
  {
    std::lock_guard lock(mu_);
    if (!current_ || StatusOf(state_) != "waiting" || state_.value("accepts_code", Json()) != Json(true)) {
      return Fail(ErrNotWaitingForCode());
    }
    // The copy keeps the child alive through the write even if Cancel drops the sign-in meanwhile.
    script = current_->script;
  }
  // Outside mu_: a script that stopped reading would hold the lock hostage.
  // The child's own write lock keeps two answers from interleaving.
  std::string line = base::DumpJson(base::OrderedJson{{"type", "answer"}, {"value", value}}) + "\n";
  if (auto st = script->Write(line); !st) {
    return base::FailWrap(st.error(), "发送授权码失败：" + st.error().message());
  }
  return base::Ok();
}

base::Status CodexLogin::Cancel() {
  std::shared_ptr<SignIn> sign_in;
  {
    std::lock_guard lock(mu_);
    if (!current_) return base::Ok();
    // Once it is out of current_, neither late lines nor the script's end can overwrite the "idle"
    // set here. A "done" or "error" state is kept for the caller to read.
    sign_in = std::move(current_);
    current_.reset();
    if (InProgress(state_)) state_ = Json{{"status", "idle"}};
  }
  sign_in->script->CloseStdin();
  // Waits for the reader and not just for the script's exit, so its callbacks have run as well
  // when this succeeds.
  if (!WaitFor(sign_in->done, kCancelGrace)) {
    sign_in->ctx->Cancel();
    sign_in->script->Kill();
    (void)WaitFor(sign_in->done, kKilledGrace);
  }
  return base::Ok();
}

void CodexLogin::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  (void)Cancel();
}

base::Status CodexLogin::Logout() {
  // Held to the end, so no Start can launch a sign-in on the same auth.json while the sign-out
  // runs.
  std::lock_guard starting(start_mu_);
  (void)Cancel();
  // Unlike in Start, the sign-in is already cancelled when this check fails.
  if (auto st = runtime_.Available(); !st) return Fail(st.error());
  base::Command cmd{.argv = {runtime_.Node, ScriptPath(), "logout", CredentialsPath()},
                    .env = LoginEnvironment(),
                    .dir = runtime_.PiDir};
  auto limit = base::Context::WithTimeout(base::Context::Background(), kLogoutLimit);
  auto ran = base::RunProcess(limit, cmd);
  limit->Cancel();
  if (!ran) return base::FailWrap(ran.error(), "退出 Codex 登录失败：" + ran.error().message());
  // Judged before the output: a "done" line followed by exit status 3 is still a failure.
  if (!ran->status.Success()) return Fail(ErrorKind::kOther, "退出 Codex 登录失败：" + ran->status.Describe());
  if (auto st = LogoutResult(ran->out); !st) return st;
  {
    std::lock_guard lock(mu_);
    // Also clears the "done" or "error" of an earlier sign-in, which Cancel leaves in place.
    state_ = Json{{"status", "idle"}};
  }
  Changed();
  return base::Ok();
}

}  // namespace tarvio::auth
