/*
 * Turns the agent's JSON records into outgoing conversation events, one record at a time, and adds
 * up usage on the way. Translate is the entry: it settles what happens to a held failure, then
 * hands the record to TranslateRecord. An assistant message gets its id at message_start, gathers
 * text from the updates, and goes out whole at message_end. A failed one is held back until a
 * later record shows whether the agent retries. The setters and TakeUsage share one mutex with
 * Translate, and the private helpers run with it already held.
 */
#include "server/internal/conversations/translator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tarvio::conversations {
namespace {

// Absent keys and non-objects read as a shared null, so lookups can be chained without checks. The
// result refers into `object`: use it within the same expression when `object` is a temporary.
const Json& Member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A missing or non-object member reads as an empty object.
Json ObjectMember(const Json& object, const char* key) {
  const Json& v = Member(object, key);
  return v.is_object() ? v : Json::object();
}

// Go's %v of a decoded JSON value: nil prints as "<nil>".
std::string GoValue(const Json& v) { return v.is_null() ? "<nil>" : TextValue(v); }

// Strict on type: 1 or "true" counts as false.
bool IsTrue(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// The types that push a held failure out. Keep the list in step with TranslateRecord: a type
// missing here is dropped while a failure is held. agent_end is left out because Translate deals
// with it itself.
bool Handles(const std::string& type) {
  static const std::array<const char*, 13> known = {
      "agent_start",          "agent_settled",         "message_start",      "message_update",
      "message_end",          "tool_execution_start",  "tool_execution_update", "tool_execution_end",
      "auto_retry_start",     "auto_retry_end",        "compaction_start",   "compaction_end",
      "extension_error"};
  return std::any_of(known.begin(), known.end(), [&](const char* k) { return type == k; });
}

Outgoing Event(std::string type, Json payload, std::string actor) {
  return Outgoing{std::move(type), std::move(payload), std::move(actor)};
}

Json Notice(const char* level, std::string text) { return Json{{"level", level}, {"text", std::move(text)}}; }

// A missing or zero total falls back to the sum of the parts: input 100, output 20 and cacheRead
// 300 give 420.
int64_t ContextTokens(const Json& usage) {
  int64_t total = IntegerPart(FloatValue(Member(usage, "totalTokens")));
  if (total != 0) return total;
  return IntegerPart(FloatValue(Member(usage, "input"))) + IntegerPart(FloatValue(Member(usage, "output"))) +
         IntegerPart(FloatValue(Member(usage, "cacheRead"))) + IntegerPart(FloatValue(Member(usage, "cacheWrite")));
}

// Builds the closing tool_call payload. A result without text parts leaves just the id, the tool
// and the status.
Json ToolFinished(const Json& record) {
  std::vector<std::string> texts;
  Json result = ObjectMember(record, "result");
  const Json& content = Member(result, "content");
  if (content.is_array()) {
    for (const Json& part : content) {
      if (part.is_object() && TextValue(Member(part, "type")) == "text") texts.push_back(TextValue(Member(part, "text")));
    }
  }
  Json payload = {{"call_id", Member(record, "toolCallId")},
                  {"tool", Member(record, "toolName")},
                  {"status", IsTrue(Member(record, "isError")) ? "error" : "ok"}};
  if (texts.empty()) return payload;
  // Only the first text is tried as JSON. If it is an object it becomes `result` and the other
  // texts are not sent; the two keys below are also copied to the top level.
  auto parsed = base::ParseJson(texts.front());
  if (parsed && parsed->is_object()) {
    payload["result"] = *parsed;
    for (const char* key : {"artifact_id", "screenshot"}) {
      if (parsed->contains(key)) payload[key] = (*parsed)[key];
    }
    return payload;
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += '\n';
    joined += texts[i];
  }
  // The limit counts bytes: in text of three-byte characters, 666 fit whole and the cut falls
  // inside the next.
  if (joined.size() > 2000) joined.resize(2000);
  payload["result_text"] = joined;  // invalid UTF-8 from the cut is replaced when stored
  return payload;
}

}  // namespace

// A string comes back without quotes, null as "", and anything else as JSON text, so the number 5
// gives "5".
std::string TextValue(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return base::DumpJson(value);
}

// Accepts both shapes of message content. Text parts are joined with nothing between them, and
// other kinds, such as images, are skipped.
std::string TextContent(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (!value.is_array()) return out;
  for (const Json& part : value) {
    if (part.is_object() && TextValue(Member(part, "type")) == "text") out += TextValue(Member(part, "text"));
  }
  return out;
}

// Numbers in strings are not parsed: "12" gives 0, as a missing value does.
double FloatValue(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return 0;
}

// Drops the fraction, so -2.7 gives -2, and clamps what does not fit, because casting an
// out-of-range double is undefined. The upper bound is rounded to 2^63 as a double, hence `>=`:
// that value is already one too many.
int64_t IntegerPart(double value) {
  if (std::isnan(value)) return 0;
  double t = std::trunc(value);
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

// Rounds to whole thousands from 1000 up: 999 stays "999", 1499 gives "1K" and 1500 gives "2K".
std::string CompactTokens(int64_t n) {
  if (n < 1000) return std::to_string(n);
  return fmt::format("{}K", static_cast<int64_t>(std::llround(static_cast<double>(n) / 1000.0)));
}

// Sorts a provider's error message into a cause by looking for known phrases, and returns the
// texts shown to the user with it.
ModelErrorCause ModelError(const std::string& message) {
  struct Category {
    const char* cause;
    // Must be lower case, since the message is lowered before the search.
    std::vector<const char*> phrases;
    const char* cause_text;
    const char* hint;
  };
  static const std::vector<Category> categories = {
      {"rate_limit",
       {"429", "rate limit", "rate_limit", "too many requests", "quota", "insufficient_quota", "usage limit"},
       "模型服务商限流或额度用完", "稍等一会儿再试；经常出现的话，换一个模型或网关"},
      {"auth",
       {"401", "403", "unauthorized", "forbidden", "permission", "invalid api key", "api key", "authentication",
        "expired", "not allowed"},
       "没有权限：登录过期、API key 无效，或这个模型不允许这样调用", "到“模型与服务”里检查登录或 API key，或换一个模型"},
      {"context",
       {"context length", "context_length", "maximum context", "prompt is too long", "too many tokens",
        "context window"},
       "对话太长，超出了模型的上限", "开一个新对话，或换上下文更大的模型"},
      {"network",
       {"fetch failed", "econnreset", "etimedout", "enotfound", "econnrefused", "eai_again", "socket", "network",
        "timed out", "timeout", "connection", "terminated"},
       "连不上模型服务（网络问题）", "检查这台电脑的网络或代理"},
      {"server",
       {"overloaded", "500", "502", "503", "504", "server error", "internal error",
        "an error occurred while processing", "unavailable", "bad gateway", "try again later"},
       "模型服务暂时出错或太忙", "通常过一会儿就好"},
  };
  std::string lower = message;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first category with a hit wins, so their order matters: "504 gateway timeout" is `network`
  // through "timeout", although "504" stands under `server`.
  for (const Category& c : categories) {
    for (const char* phrase : c.phrases) {
      if (lower.find(phrase) != std::string::npos) return {c.cause, c.cause_text, c.hint};
    }
  }
  return {"other", "模型返回了错误", "可以直接发“继续”让它接着做，或换一个模型"};
}

// Returns the events to send for one record, in order. The list is empty when the record has
// nothing to tell or its failure is being held.
std::vector<Outgoing> Translator::Translate(const Json& record) {
  std::lock_guard lock(mu_);
  std::string type = TextValue(Member(record, "type"));
  std::vector<Outgoing> out;
  if (!held_.empty()) {
    // A retry makes the held failure obsolete, so it is dropped. auto_retry_start still goes on to
    // produce its own event; agent_end produces none.
    if (type == "auto_retry_start" || (type == "agent_end" && IsTrue(Member(record, "willRetry")))) {
      held_.clear();
    } else if (type == "agent_end") {
      // The run ended without a retry, so the failure is final and goes out now.
      out.swap(held_);
      return out;
    } else if (!Handles(type)) {
      // A record of an unknown type decides nothing: the failure stays held.
      return {};
    } else {
      // The failure goes out ahead of this record's own events. The swap also empties `held_`
      // before TranslateRecord, which may hold a new failure.
      out.swap(held_);
    }
  }
  for (Outgoing& e : TranslateRecord(type, record)) out.push_back(std::move(e));
  return out;
}

std::vector<Outgoing> Translator::TranslateRecord(const std::string& type, const Json& record) {
  if (type == "agent_start") {
    Json payload = {{"state", "started"}};
    // The model's fields are placed beside `state` at the top level, not nested.
    if (model_.is_object()) {
      for (auto& [k, v] : model_.items()) payload[k] = v;
    }
    return {Event("run_state", payload, "system")};
  }
  if (type == "agent_settled") {
    // The flag is read and then cleared, so one abort marks one run. MessageEnd needs it until
    // this point.
    Json payload = {{"state", aborting_ ? "aborted" : "settled"}};
    aborting_ = false;
    return {Event("run_state", payload, "system")};
  }
  if (type == "message_start") {
    if (TextValue(Member(ObjectMember(record, "message"), "role")) != "assistant") return {};
    // One counter serves both roles, so ids can run a1, u2, a3. Messages of other roles return
    // above without using a number.
    ++message_n_;
    current_id_ = "a" + std::to_string(message_n_);
    current_text_.clear();
    return {Event("message", {{"id", current_id_}, {"role", "assistant"}, {"text", ""}, {"final", false}}, "agent")};
  }
  if (type == "message_update") return MessageUpdate(record);
  if (type == "message_end") return MessageEnd(ObjectMember(record, "message"));
  if (type == "tool_execution_start") {
    // Counted when a tool really starts; the calls announced in message updates do not count.
    ++usage_.tools;
    // Anything but an object, a missing value included, is sent as {}.
    const Json& args = Member(record, "args");
    return {Event("tool_call",
                  {{"call_id", Member(record, "toolCallId")},
                   {"tool", Member(record, "toolName")},
                   {"args", args.is_object() ? args : Json::object()},
                   {"status", "running"}},
                  "agent")};
  }
  if (type == "tool_execution_update") {
    return {Event("tool_call",
                  {{"call_id", Member(record, "toolCallId")},
                   {"tool", Member(record, "toolName")},
                   {"status", "running"},
                   {"progress", TextContent(Member(ObjectMember(record, "partialResult"), "content"))}},
                  "agent")};
  }
  if (type == "tool_execution_end") return {Event("tool_call", ToolFinished(record), "agent")};
  if (type == "auto_retry_start") {
    const Json& attempt = Member(record, "attempt");
    const Json& max_attempts = Member(record, "maxAttempts");
    // GoValue keeps a gap visible: attempt 1 without a maximum reads 1/<nil>. The payload carries
    // the raw values.
    std::string text = fmt::format("模型请求失败，正在自动重试（第 {}/{} 次）", GoValue(attempt), GoValue(max_attempts));
    return {Event("model_retry",
                  {{"attempt", attempt},
                   {"max_attempts", max_attempts},
                   {"delay_ms", Member(record, "delayMs")},
                   {"error", Member(record, "errorMessage")},
                   {"text", text}},
                  "system")};
  }
  if (type == "auto_retry_end") {
    // Only a recovery is reported; a retry that ends without success gives no event here.
    if (!IsTrue(Member(record, "success"))) return {};
    return {Event("model_state", {{"state", "recovered"}, {"attempt", Member(record, "attempt")}}, "system")};
  }
  if (type == "compaction_start") {
    bool overflow = TextValue(Member(record, "reason")) == "overflow";
    return {Event("notice", Notice("info", overflow ? "上下文超出模型上限，正在压缩历史后重试" : "上下文较长，正在压缩历史"),
                  "system")};
  }
  if (type == "compaction_end") return CompactionEnd(record);
  if (type == "extension_error") {
    return {Event("notice", Notice("error", "扩展出错：" + TextValue(Member(record, "error"))), "system")};
  }
  return {};
}

std::vector<Outgoing> Translator::MessageUpdate(const Json& record) {
  // Without an open assistant message there is no id to attach the update to. This holds before
  // message_start and again after message_end.
  if (current_id_.empty()) return {};
  Json event = ObjectMember(record, "assistantMessageEvent");
  std::string kind = TextValue(Member(event, "type"));
  if (kind == "text_delta") {
    std::string delta = TextValue(Member(event, "delta"));
    // MessageEnd sends this sum as the final text and does not read the text in the end record, so
    // each delta must be added here.
    current_text_ += delta;
    return {Event("message_delta", {{"id", current_id_}, {"delta", delta}}, "agent")};
  }
  if (kind == "thinking_start") return {Event("model_state", {{"state", "thinking"}}, "system")};
  if (kind == "thinking_end") {
    std::string content = TextValue(Member(event, "content"));
    // Also true for empty content, so reasoning without visible text is not sent.
    bool blank = std::all_of(content.begin(), content.end(), [](unsigned char c) { return std::isspace(c); });
    if (blank) return {};
    return {Event("reasoning", {{"message_id", current_id_}, {"text", content}}, "agent")};
  }
  // First of the states a tool call can pass through: preparing and requested come from message
  // updates, then running and ok or error from the tool_execution records.
  if (kind == "toolcall_start") {
    return {Event("tool_call",
                  {{"call_id", Member(event, "id")},
                   {"tool", Member(event, "toolName")},
                   {"status", "preparing"},
                   {"message_id", current_id_}},
                  "agent")};
  }
  if (kind == "toolcall_end") {
    Json call = ObjectMember(event, "toolCall");
    const Json& args = Member(call, "arguments");
    return {Event("tool_call",
                  {{"call_id", Member(call, "id")},
                   {"tool", Member(call, "name")},
                   {"args", args.is_object() ? args : Json::object()},
                   {"status", "requested"},
                   {"message_id", current_id_}},
                  "agent")};
  }
  return {};
}

// Closes a message. User messages go out at once unless their echo is to be skipped; assistant
// messages go out or are held, depending on the error.
std::vector<Outgoing> Translator::MessageEnd(const Json& message) {
  std::string role = TextValue(Member(message, "role"));
  if (role == "user") {
    // Each SkipNextUserEcho call swallows one user message, which then takes no number from the
    // counter.
    if (skip_user_echo_ > 0) {
      --skip_user_echo_;
      return {};
    }
    ++message_n_;
    return {Event("message",
                  {{"id", "u" + std::to_string(message_n_)},
                   {"role", "user"},
                   {"text", TextContent(Member(message, "content"))},
                   {"final", true}},
                  "human")};
  }
  if (role != "assistant") return {};
  Json usage = ObjectMember(message, "usage");
  // Done before the outcome is known, so failed and aborted attempts count too, even when the held
  // message is later dropped for a retry.
  AddUsage(usage);
  Json stop = Member(message, "stopReason");
  std::string stop_text = stop.is_string() ? stop.get<std::string>() : "";
  // While an abort is under way, an "error" stop is taken as its effect. The message is then
  // neither classified nor held as a failure.
  if (stop_text == "aborted" || (aborting_ && stop_text == "error")) stop = "aborted";
  bool aborted = stop.is_string() && stop.get<std::string>() == "aborted";
  // The id is null when no message_start came before.
  Json payload = {{"id", current_id_.empty() ? Json() : Json(current_id_)},
                  {"role", "assistant"},
                  {"text", current_text_},
                  {"final", true},
                  {"stop", stop}};
  // Cleared only after the payload has copied both; an empty id makes MessageUpdate ignore later
  // updates.
  current_id_.clear();
  current_text_.clear();
  const Json& error_message = Member(message, "errorMessage");
  // Null and "" mean no error; a value of another type counts as one.
  bool has_error = !error_message.is_null() && !(error_message.is_string() && error_message.get<std::string>().empty());
  bool failed = has_error && !aborted;
  if (failed) payload["error"] = error_message;
  if (!usage.empty()) {
    payload["usage"] = {{"input", Member(usage, "input")},
                        {"output", Member(usage, "output")},
                        {"cache_read", Member(usage, "cacheRead")},
                        {"total", Member(usage, "totalTokens")}};
    int64_t context = ContextTokens(usage);
    bool stop_is_error = stop.is_string() && stop.get<std::string>() == "error";
    // Only a reply that was neither aborted nor stopped by an error reports the context size, and
    // a size of zero is left out.
    if (context > 0 && !stop_is_error && !aborted) payload["context"] = context;
  }
  if (failed) {
    ModelErrorCause cause = ModelError(TextValue(error_message));
    payload["cause"] = cause.cause;
    payload["cause_text"] = cause.cause_text;
    payload["hint"] = cause.hint;
    // Nothing is sent yet: Translate drops or releases this on a later record.
    held_ = {Event("message", payload, "agent")};
    return {};
  }
  return {Event("message", payload, "agent")};
}

std::vector<Outgoing> Translator::CompactionEnd(const Json& record) {
  // Tested first, since an aborted record without a result would otherwise be reported as a failed
  // compaction.
  if (IsTrue(Member(record, "aborted"))) return {Event("notice", Notice("info", "已取消压缩历史"), "system")};
  const Json& result = Member(record, "result");
  if (result.is_null()) {
    return {Event("notice", Notice("warn", "压缩历史失败：" + TextValue(Member(record, "errorMessage"))), "system")};
  }
  Json result_object = result.is_object() ? result : Json::object();
  AddUsage(ObjectMember(result_object, "usage"));
  int64_t before = IntegerPart(FloatValue(Member(result_object, "tokensBefore")));
  int64_t after = IntegerPart(FloatValue(Member(result_object, "estimatedTokensAfter")));
  // Numbers are shown only when both are known: 152300 and 18400 read as 152K → 18K.
  std::string text = (before < 1 || after < 1)
                         ? "已压缩历史"
                         : fmt::format("已压缩历史：约 {} → {} token", CompactTokens(before), CompactTokens(after));
  if (IsTrue(Member(record, "willRetry"))) text += "，重试这一步";
  std::vector<Outgoing> out = {Event("notice", Notice("info", text), "system")};
  // Needs just the new size, so it goes out even when the old one is missing.
  if (after >= 1) out.push_back(Event("context_usage", {{"tokens", after}, {"estimated", true}}, "system"));
  return out;
}

// `input` takes in the cached tokens: input 100, cacheRead 900 and cacheWrite 50 add 1050. The
// message payload, by contrast, lists input and cache_read separately.
void Translator::AddUsage(const Json& usage) {
  usage_.input += IntegerPart(FloatValue(Member(usage, "input"))) + IntegerPart(FloatValue(Member(usage, "cacheRead"))) +
                  IntegerPart(FloatValue(Member(usage, "cacheWrite")));
  usage_.output += IntegerPart(FloatValue(Member(usage, "output")));
  usage_.cost += FloatValue(Member(ObjectMember(usage, "cost"), "total"));
}

// Call it before the user message's end record arrives, or that message goes out as a new event.
// Calls add up, one skipped message for each.
void Translator::SkipNextUserEcho() {
  std::lock_guard lock(mu_);
  ++skip_user_echo_;
}

// Forgets skips still outstanding, so they cannot swallow a later user message.
void Translator::ClearUserEchoes() {
  std::lock_guard lock(mu_);
  skip_user_echo_ = 0;
}

// Shows in events from the next agent_start on; a run already announced keeps what was sent.
void Translator::SetModel(const Json& model) {
  std::lock_guard lock(mu_);
  model_ = model;
}

// Reads and resets under one lock, so usage added by a concurrent Translate falls into either this
// result or the next, never both.
PiUsage Translator::TakeUsage() {
  std::lock_guard lock(mu_);
  PiUsage out = usage_;
  usage_ = PiUsage{};
  return out;
}

// Stays on until agent_settled clears it or a call passes false.
void Translator::SetAborting(bool on) {
  std::lock_guard lock(mu_);
  aborting_ = on;
}

}  // namespace tarvio::conversations
