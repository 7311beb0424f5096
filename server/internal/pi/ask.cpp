/*
 * Answers single questions about models by starting a throw-away Pi agent, talking to it over RPC
 * and stopping it on return. Listing models needs one call and its answer. Checking a model and
 * asking it something send a prompt, then wait while handlers given to Process::Start gather the
 * reply into a shared Collected, guarded by its mutex, and raise its signal once the agent
 * settles, fails or exits. The caller then reads the text and error under the same mutex.
 */
#include "server/internal/pi/ask.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "server/internal/base/random.h"
#include "server/internal/base/utf8.h"
#include "server/internal/images/png.h"
#include "server/internal/pi/process.h"

namespace tarvio::pi {
using base::ContextPtr;
using base::ErrorKind;
using base::Fail;
using base::Json;
using base::Result;
using std::chrono::seconds;

namespace {

constexpr auto kStopGrace = seconds(5);
constexpr auto kPromptAccepted = seconds(30);  // for the prompt command's answer
// Counted from the moment the prompt is accepted, so a check may wait 30 + 90 = 120 seconds in
// all. The timeout message in CheckModel spells out the 90 and must change along with this.
constexpr auto kCheckAnswer = seconds(90);
// Covers the whole of Ask after its first checks, so time spent on starting the agent and having
// the prompt accepted is taken from the time left for the answer.
constexpr auto kQuestion = seconds(150);
constexpr size_t kReplyChars = 300;

// ThinkingLevels returns its levels in this order.
constexpr std::array<std::string_view, 7> kThinkingLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

constexpr const char* kCheckQuestion = "Reply with the single word OK.";
// Goes with RedSquarePNG and with CheckResult, which looks for "red" or "红" in the reply; change
// the three together.
constexpr const char* kImageQuestion = "What colour fills this image? Answer with one English word.";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool IsText(const Json& v, const char* key) { return v.contains(key) && v[key].is_string(); }
// The fallback stands in for a missing or non-string value only. A string that is present but
// empty comes back empty, which is why callers test for that again.
std::string TextOr(const Json& v, const char* key, std::string fallback = "") {
  return IsText(v, key) ? v[key].get<std::string>() : fallback;
}
std::string RecordType(const Json& record) { return record.is_object() ? TextOr(record, "type") : ""; }

// The assistant message of a "message_end" record, or nullptr.
const Json* AssistantMessage(const Json& record) {
  if (RecordType(record) != "message_end" || !record.contains("message")) return nullptr;
  const Json& message = record["message"];
  if (!message.is_object() || TextOr(message, "role") != "assistant") return nullptr;
  return &message;
}

// Needs an explicit false: a record whose success is missing or not a boolean does not count as a
// failure.
bool RetryFailed(const Json& record) {
  return RecordType(record) == "auto_retry_end" && record.contains("success") && record["success"].is_boolean() &&
         !record["success"].get<bool>();
}

ContextPtr OrBackground(const ContextPtr& ctx) { return ctx ? ctx : base::Context::Background(); }

// What a collector gathers on the agent's reader thread for the waiting
// caller. `finished` is raised once, outside `mu`.
struct Collected {
  std::mutex mu;
  std::string text;
  std::string error;
  bool ended = false;  // the collector or the agent's exit has decided
  base::Signal finished;
};

using Collector = void (*)(Collected&, const Json&);

// Builds the record handler. The handler shares ownership of the state, so a record that comes
// late still has somewhere to go. An error ends the wait just as settling does: an
// auto_retry_start record sets one, so the caller is woken at the first retry and does not sit
// through the others.
EventHandler Collecting(const std::shared_ptr<Collected>& state, Collector apply) {
  return [state, apply](const Record& record) {
    bool finish = false;
    {
      std::lock_guard lock(state->mu);
      apply(*state, record);
      finish = RecordType(record) == "agent_settled" || !state->error.empty();
      state->ended = state->ended || finish;
    }
    // Raised after the lock is released, so the woken caller can take the mutex at once.
    if (finish) state->finished.Raise();
  };
}

// An agent that dies before it settles can never answer: the wait ends now
// instead of at its limit.
ExitHandler EndingOnExit(const std::shared_ptr<Collected>& state) {
  return [state](int code) {
    {
      std::lock_guard lock(state->mu);
      // An exit after the outcome is decided, such as the one that follows our own Stop, must not
      // replace a good answer with an error.
      if (state->ended) return;
      state->ended = true;
      state->error = fmt::format("Pi 进程意外退出（code {}）", code);
    }
    state->finished.Raise();
  };
}

void CollectCheck(Collected& c, const Json& record) {
  std::string type = RecordType(record);
  if (const Json* message = AssistantMessage(record)) {
    // Each assistant message replaces the text before it, so the last one is the reply. The text
    // stays untrimmed here; CheckModel trims it.
    c.text = MessageText(message->value("content", Json()));
    if (std::string error = TextOr(*message, "errorMessage"); !error.empty()) c.error = error;
  } else if (type == "agent_settled") {
    if (c.text.empty() && c.error.empty()) c.error = "model returned no text";
  } else if (RetryFailed(record)) {
    // A retry failure without a finalError keeps the error already noted and falls back to the
    // general wording only if there is none.
    if (std::string error = TextOr(record, "finalError"); !error.empty()) {
      c.error = error;
    } else if (c.error.empty()) {
      c.error = "request failed";
    }
  } else if (type == "auto_retry_start") {
    c.error = TextOr(record, "errorMessage");
    if (c.error.empty()) c.error = "request failed";
  }
}

void CollectAnswer(Collected& c, const Json& record) {
  std::string type = RecordType(record);
  if (const Json* message = AssistantMessage(record)) {
    // Trimmed at once, so a reply of blanks alone counts as no text when the agent settles.
    c.text = Trimmed(MessageText(message->value("content", Json())));
    if (std::string error = TextOr(*message, "errorMessage"); !error.empty()) c.error = error;
  } else if (type == "agent_settled") {
    if (c.text.empty() && c.error.empty()) c.error = "模型没有返回文本";
  } else if (RetryFailed(record)) {
    // Unlike CollectCheck, this replaces an earlier error even when the record brings no
    // finalError. The second test is for a finalError that is present but empty.
    c.error = TextOr(record, "finalError", "请求失败");
    if (c.error.empty()) c.error = "请求失败";
  } else if (type == "auto_retry_start") {
    c.error = TextOr(record, "errorMessage");
    if (c.error.empty()) c.error = "请求失败";
  }
}

Launch QueryLaunch(const Runtime& runtime, std::vector<std::string> argv) {
  Launch launch;
  launch.Runtime = runtime;
  launch.WorkingDir = runtime.WorkDir;
  launch.ArgvOverride = std::move(argv);
  return launch;
}

// Stops the throw-away agent on every way out of a query.
struct StopOnReturn {
  std::shared_ptr<Process> agent;
  ~StopOnReturn() { agent->Stop(kStopGrace); }
};

}  // namespace

// Builds the command line for one query. Listing models names no provider or model and leaves out
// --no-tools. The thinking level is used for kAsk alone, and an empty one leaves the flag off, so
// the agent's own default applies.
std::vector<std::string> QueryArgv(const Runtime& runtime, Query query, const std::string& provider,
                                   const std::string& model, const std::string& thinking) {
  std::vector<std::string> argv = {runtime.Node, runtime.CLI, "--mode", "rpc", "--no-session", "--no-mcp"};
  if (query != Query::kListModels) argv.push_back("--no-tools");
  argv.insert(argv.end(), {"--no-context-files", "--no-skills", "--no-prompt-templates", "--no-themes"});
  if (query != Query::kListModels) argv.insert(argv.end(), {"--provider", provider, "--model", model});
  if (query == Query::kAsk && !thinking.empty()) argv.insert(argv.end(), {"--thinking", thinking});
  if (runtime.Offline) argv.push_back("--offline");
  return argv;
}

std::vector<std::string> ThinkingLevels(const Json& model) {
  // Only a reasoning value of exactly true opens the other levels; a missing one, or the string
  // "true", gives just "off".
  if (!model.is_object() || !model.contains("reasoning") || model["reasoning"] != Json(true)) return {"off"};
  // The map adjusts the standard list: a null entry removes a level, and "xhigh" and "max" appear
  // only if the map holds them. For {"minimal": null, "xhigh": "x"} the result is off, low,
  // medium, high, xhigh.
  const Json map = model.contains("thinkingLevelMap") && model["thinkingLevelMap"].is_object()
                       ? model["thinkingLevelMap"]
                       : Json::object();
  std::vector<std::string> levels;
  for (std::string_view level : kThinkingLevels) {
    auto it = map.find(level);
    bool held = it != map.end();
    if (held && it->is_null()) continue;
    bool only_when_held = level == "xhigh" || level == "max";
    if (only_when_held && !held) continue;
    levels.emplace_back(level);
  }
  return levels;
}

// Expects an object, which ListModels checks before calling. A model without a name shows its id,
// and a missing contextWindow is passed on as null.
Json DescribeModel(const Json& model) {
  std::string id = TextOr(model, "id");
  std::string name = TextOr(model, "name");
  bool images = false;
  if (model.contains("input") && model["input"].is_array()) {
    for (const auto& kind : model["input"]) images = images || kind == Json("image");
  }
  bool reasoning = model.contains("reasoning") && model["reasoning"].is_boolean() && model["reasoning"].get<bool>();
  return Json{{"provider", TextOr(model, "provider")},
              {"id", id},
              {"name", name.empty() ? id : name},
              {"reasoning", reasoning},
              {"images", images},
              {"context_window", model.value("contextWindow", Json())},
              {"thinking_levels", ThinkingLevels(model)}};
}

// Takes either a plain string or a list of parts. Text parts are joined with nothing between them
// and other parts are skipped, so text "a", an image and text "b" give "ab". Other content gives
// an empty string.
std::string MessageText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const auto& part : content) {
    if (part.is_object() && TextOr(part, "type") == "text" && IsText(part, "text")) text += part["text"].get<std::string>();
  }
  return text;
}

double RoundTenths(double seconds) { return std::round(seconds * 10) / 10; }

// The check passes when there is a reply and no error. What the model saw is reported apart in
// sees_images and does not change ok, so a model that answers "Blue" still passes. "Red." is
// lower-cased before the search and matches.
Json CheckResult(std::string_view reply, std::string_view error, bool images, double seconds) {
  Json sees_images;  // null unless images were asked for and there is a reply
  if (images && !reply.empty()) {
    std::string lower(reply);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    sees_images = lower.find("red") != std::string::npos || reply.find("红") != std::string_view::npos;
  }
  return Json{{"ok", error.empty() && !reply.empty()},
              {"reply", base::ToValidUTF8(base::TruncateRunes(reply, kReplyChars))},
              {"error", error.empty() ? Json() : Json(std::string(error))},
              {"sees_images", sees_images},
              {"seconds", RoundTenths(seconds)}};
}

Result<std::string> RedSquarePNG() {
  constexpr int kSide = 64;
  images::RgbaImage square{.width = kSide, .height = kSide, .pixels = {}};
  // 64 × 64 pixels of four bytes come to 16384, reserved up front so the loop does not reallocate.
  square.pixels.reserve(kSide * kSide * 4);
  for (int i = 0; i < kSide * kSide; ++i) square.pixels.insert(square.pixels.end(), {220, 30, 30, 255});
  return images::EncodePng(square);
}

// Needs no handlers, because the list comes back as the answer to the call itself.
Result<Json> Runtime::ListModels(const ContextPtr& ctx) const {
  if (auto st = Available(); !st) return Fail(st.error());
  auto agent = Process::Start(QueryLaunch(*this, QueryArgv(*this, Query::kListModels)));
  if (!agent) return Fail(agent.error());
  StopOnReturn stop{*agent};
  auto data = (*agent)->Call(ctx, Json{{"type", "get_available_models"}});
  if (!data) return Fail(data.error());
  Json models = Json::array();
  auto listed = data->find("models");
  // An answer without a model list yields an empty array, not an error.
  if (listed == data->end() || !listed->is_array()) return models;
  for (const auto& model : *listed) {
    if (model.is_object()) models.push_back(DescribeModel(model));
  }
  return models;
}

// Fails outright for bad input, an unavailable runtime, a cancelled caller, or a picture or agent
// that could not be made. Once the agent runs, a refused prompt or a timeout is reported inside
// the returned record instead, so callers have to look at "ok" as well as at the result.
Result<Json> Runtime::CheckModel(const ContextPtr& caller, const std::string& provider, const std::string& model,
                                 bool images) const {
  if (provider.empty() || model.empty()) return Fail(ErrorKind::kInvalidInput, "provider and model are required");
  if (auto st = Available(); !st) return Fail(st.error());
  // Taken before the agent starts, so the reported seconds include its start-up.
  auto started_at = std::chrono::steady_clock::now();
  ContextPtr ctx = OrBackground(caller);
  // Checked early so that a caller who has already given up costs no process.
  if (auto err = ctx->Err()) return Fail(*err);

  Json prompt = {{"type", "prompt"}, {"message", kCheckQuestion}};
  if (images) {
    auto png = RedSquarePNG();
    if (!png) return Fail(png.error());
    prompt["message"] = kImageQuestion;
    prompt["images"] = Json::array(
        {Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", base::Base64Encode(*png)}}});
  }

  auto state = std::make_shared<Collected>();
  // Handlers are passed at start, before the prompt goes out, so records that arrive while Call is
  // still waiting are not lost.
  auto agent = Process::Start(QueryLaunch(*this, QueryArgv(*this, Query::kCheckModel, provider, model)),
                              Collecting(state, CollectCheck), EndingOnExit(state));
  if (!agent) return Fail(agent.error());
  StopOnReturn stop{*agent};

  auto accept = base::Context::WithTimeout(ctx, kPromptAccepted);
  auto sent = (*agent)->Call(accept, prompt);
  accept->Cancel();
  if (!sent) {
    std::lock_guard lock(state->mu);
    state->error = sent.error().message();
  } else {
    auto wait = base::Context::WithTimeout(ctx, kCheckAnswer);
    bool finished = state->finished.Wait(*wait).has_value();
    wait->Cancel();
    if (!finished) {
      std::lock_guard lock(state->mu);
      state->error = "no answer within 90 seconds";
    }
  }
  // Declared after stop and so destroyed before it: the mutex is free again by the time the agent
  // is stopped. Held during Stop, it would block the agent's exit handler.
  std::lock_guard lock(state->mu);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  return CheckResult(base::TrimSpace(state->text), state->error, images, elapsed);
}

// Returns the trimmed reply or fails; unlike CheckModel, it treats a refused prompt, a timeout and
// a model error all as failures. Blank arguments are refused, but accepted ones are passed on as
// given, untrimmed.
Result<std::string> Runtime::Ask(const ContextPtr& caller, const std::string& provider, const std::string& model,
                                 const std::string& thinking, const std::string& prompt,
                                 const std::vector<ImagePart>& images) const {
  if (base::TrimSpace(provider).empty() || base::TrimSpace(model).empty()) {
    return Fail(ErrorKind::kInvalidInput, "需要选择提炼模型");
  }
  if (base::TrimSpace(prompt).empty()) return Fail(ErrorKind::kInvalidInput, "提示内容不能为空");
  if (auto st = Available(); !st) return Fail(st.error());
  auto ctx = base::Context::WithTimeout(OrBackground(caller), kQuestion);
  // Cancels the context on every way out. Being declared before stop, it acts after the agent has
  // been stopped.
  struct Release {
    ContextPtr ctx;
    ~Release() { ctx->Cancel(); }
  } release{ctx};

  auto state = std::make_shared<Collected>();
  auto agent = Process::Start(QueryLaunch(*this, QueryArgv(*this, Query::kAsk, provider, model, thinking)),
                              Collecting(state, CollectAnswer), EndingOnExit(state));
  if (!agent) return Fail(agent.error());
  StopOnReturn stop{*agent};

  Json command = {{"type", "prompt"}, {"message", prompt}};
  if (!images.empty()) command["images"] = images;
  // A child of the 150-second context: acceptance is limited to 30 seconds, or to what is left of
  // the whole if that is less.
  auto accept = base::Context::WithTimeout(ctx, kPromptAccepted);
  auto sent = (*agent)->Call(accept, command);
  accept->Cancel();
  if (!sent) return Fail(sent.error());

  if (auto waited = state->finished.Wait(*ctx); !waited) {
    return base::FailWrap(waited.error(), "等待模型回复超时或被取消：" + waited.error().message());
  }
  std::lock_guard lock(state->mu);
  // An error outranks text, so a partial reply gathered before a failure is not returned as the
  // answer.
  if (!state->error.empty()) return Fail(ErrorKind::kOther, "模型提炼失败：" + state->error);
  if (state->text.empty()) return Fail(ErrorKind::kOther, "模型没有返回文本");
  return state->text;
}

}  // namespace tarvio::pi
