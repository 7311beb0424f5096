/*
 * Drives a Translator with JSON agent records and compares the events, payloads and usage totals
 * that come out, then checks the number and error helpers directly. Message ids, held failures,
 * echo skips and usage carry over from one record to the next, so the order of records is part of
 * what is tested, and a case that needs a clean start builds its own Translator. Small helpers
 * parse literals, run a list of records through one translator, and shorten events to type and
 * status for comparison.
 */
#include "server/internal/conversations/translator.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarvio::conversations {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Joins the events of all records into one list, so an index counts events, not records. The
// translator is passed by reference, so a second call continues from the state the first one left.
std::vector<Outgoing> Feed(Translator& t, const std::vector<const char*>& records) {
  std::vector<Outgoing> out;
  for (const char* r : records) {
    for (auto& e : t.Translate(J(r))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Types(const std::vector<Outgoing>& events) {
  std::vector<std::string> out;
  // Takes "status" first, then "state", then nothing: a finished tool call reads "tool_call/ok", a
  // run start "run_state/started" and a message "message/".
  for (const auto& e : events) out.push_back(e.type + "/" + e.payload.value("status", e.payload.value("state", "")));
  return out;
}

// The records a real agent wrote for one prompt that called two phone tools.
TEST(TranslatorTest, RecordedRealAgentSession) {
  std::ifstream in(std::string(TARVIO_SOURCE_DIR) + "/server/internal/conversations/testdata/agent-rpc-session.jsonl");
  // Stops here when the recording can't be opened; otherwise the loop would read nothing and the
  // failure would show up as a wrong event list.
  ASSERT_TRUE(in);
  Translator t;
  t.SetModel(J(R"({"provider":"scripted","model":"scripted-model","thinking":null})"));
  t.SkipNextUserEcho();  // the server stored the user's message itself
  std::vector<Outgoing> events;
  std::string line;
  while (std::getline(in, line)) {
    for (auto& e : t.Translate(Json::parse(line))) events.push_back(e);
  }
  // Each of the two tool calls passes through preparing, requested, running and ok. The indices
  // used below count from 0 in this list, so 6 is the first "ok" and 15 the final message.
  std::vector<std::string> want = {
      "run_state/started", "message/",           "tool_call/preparing", "tool_call/requested", "message/",
      "tool_call/running", "tool_call/ok",       "message/",            "tool_call/preparing", "tool_call/requested",
      "message/",          "tool_call/running",  "tool_call/ok",        "message/",            "message_delta/",
      "message/",          "run_state/settled"};
  EXPECT_EQ(Types(events), want);
  EXPECT_EQ(events[0].payload, J(R"({"state":"started","provider":"scripted","model":"scripted-model","thinking":null})"));
  EXPECT_EQ(events[6].payload["artifact_id"], "art-1");
  EXPECT_EQ(events[6].payload["tool"], "mcp__phone__phone_get_screen");
  EXPECT_EQ(events[9].payload["args"], J(R"({"x":230,"y":512})"));
  const Outgoing& last = events[15];
  EXPECT_EQ(last.payload["id"], "a3");
  EXPECT_EQ(last.payload["text"], "已点击屏幕中间。");
  EXPECT_EQ(last.payload["stop"], "stop");
  // The context figure belongs to this one message and is not the run's input total, which is 300
  // below.
  EXPECT_EQ(last.payload["context"], 110);
  PiUsage usage = t.TakeUsage();
  EXPECT_EQ(usage.input, 300);
  EXPECT_EQ(usage.output, 30);
  EXPECT_EQ(usage.tools, 2);
  // Taking the usage also resets it, so a second take reads 0 and the same tokens are not counted
  // twice.
  EXPECT_EQ(t.TakeUsage().input, 0);
}

TEST(TranslatorTest, StreamedMessageUsesDeltas) {
  Translator t;
  auto events = Feed(t, {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"x"}})",
                         R"({"type":"message_start","message":{"role":"assistant"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"b"}})",
                         R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"c"}})",
                         R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","content":"zzz"}})"});
  ASSERT_EQ(events.size(), 5u);  // the early update yields nothing
  // The id is assigned at message_start and repeated at message_end, which lets a reader match the
  // final text to the message it saw begin.
  EXPECT_EQ(events[0].payload, J(R"({"id":"a1","role":"assistant","text":"","final":false})"));
  // The final text is what was streamed, "a" + "b" + "c", even though the end record carries
  // "zzz".
  EXPECT_EQ(events[4].payload, J(R"({"id":"a1","role":"assistant","text":"abc","final":true,"stop":"stop"})"));
  EXPECT_EQ(events[4].actor, "agent");
}

TEST(TranslatorTest, FailedReplyHeldUntilRetryIsKnown) {
  const char* failed = R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"HTTP 429 Too Many Requests"}})";
  {
    Translator t;
    // The announced retry replaces the held failure: two records go in, and only the retry notice
    // comes out.
    auto events = Feed(t, {failed, R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"delayMs":2000,"errorMessage":"429"})"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "model_retry");
    EXPECT_EQ(events[0].payload["text"], "模型请求失败，正在自动重试（第 1/3 次）");
    EXPECT_EQ(events[0].payload["delay_ms"], 2000);
  }
  {
    Translator t;
    auto events = Feed(t, {failed, R"({"type":"turn_end"})", R"({"type":"agent_end"})"});
    ASSERT_EQ(events.size(), 1u);  // an unknown record keeps it held
    EXPECT_EQ(events[0].payload["cause"], "rate_limit");
    EXPECT_EQ(events[0].payload["error"], "HTTP 429 Too Many Requests");
    // No message_start came before the failure, so there was no id to put on it.
    EXPECT_TRUE(events[0].payload["id"].is_null());
  }
  {
    Translator t;
    // With an abort pending, the held failure comes out as a plain "aborted" message without error
    // or cause, ahead of the run state.
    t.SetAborting(true);
    auto events = Feed(t, {failed, R"({"type":"agent_settled"})"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload["stop"], "aborted");
    EXPECT_FALSE(events[0].payload.contains("error"));
    EXPECT_FALSE(events[0].payload.contains("cause"));
    EXPECT_EQ(events[1].payload["state"], "aborted");
    // The first agent_settled used up the abort flag, so the next run on the same translator
    // settles normally.
    EXPECT_EQ(Feed(t, {R"({"type":"agent_settled"})"})[0].payload["state"], "settled");
  }
}

// The quota case also contains 401, the HTTP status for missing authentication, yet must give
// rate_limit: the quota wording has to win over the auth check.
TEST(TranslatorTest, ModelErrorCategories) {
  struct Case {
    const char* message;
    const char* cause;
  } cases[] = {{"request timed out", "network"},
               {"Internal Server Error", "server"},
               {"quota exceeded (401)", "rate_limit"},
               {"Invalid API key", "auth"},
               {"prompt is too long", "context"},
               {"something odd", "other"}};
  for (const auto& c : cases) EXPECT_EQ(ModelError(c.message).cause, c.cause) << c.message;
}

TEST(TranslatorTest, CompactionAndTokens) {
  EXPECT_EQ(CompactTokens(999), "999");
  EXPECT_EQ(CompactTokens(1000), "1K");
  // Thousands are rounded, not cut: 1500 is 1.5K and becomes "2K".
  EXPECT_EQ(CompactTokens(1500), "2K");
  EXPECT_EQ(CompactTokens(128000), "128K");
  Translator t;
  // Four records give six events: each successful compaction yields a note and a token estimate,
  // while the failure and the start yield one event each.
  auto events = Feed(t, {R"({"type":"compaction_end","result":{"tokensBefore":0,"estimatedTokensAfter":5000}})",
                         R"({"type":"compaction_end","willRetry":true,"result":{"tokensBefore":128000,"estimatedTokensAfter":999,"usage":{"input":7}}})",
                         R"({"type":"compaction_end","errorMessage":"boom"})",
                         R"({"type":"compaction_start","reason":"overflow"})"});
  ASSERT_EQ(events.size(), 6u);
  // With 0 tokens before, there is no meaningful comparison, so the note leaves out the figures.
  EXPECT_EQ(events[0].payload["text"], "已压缩历史");
  EXPECT_EQ(events[1].payload, J(R"({"tokens":5000,"estimated":true})"));
  EXPECT_EQ(events[2].payload["text"], "已压缩历史：约 128K → 999 token，重试这一步");
  EXPECT_EQ(events[4].payload, J(R"({"level":"warn","text":"压缩历史失败：boom"})"));
  EXPECT_EQ(events[5].payload["text"], "上下文超出模型上限，正在压缩历史后重试");
  // Tokens spent on the compaction itself count towards the run's usage.
  EXPECT_EQ(t.TakeUsage().input, 7);
}

TEST(TranslatorTest, ToolResultTextsAndUserEchoes) {
  Translator t;
  // The image part is passed over and the two text parts are joined with a newline; text that is
  // not JSON is kept as it stands.
  auto events = Feed(t, {R"({"type":"tool_execution_end","toolCallId":"c1","toolName":"x","isError":true,
                           "result":{"content":[{"type":"text","text":"not json"},{"type":"image"},{"type":"text","text":"second"}]}})"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, J(R"({"call_id":"c1","tool":"x","status":"error","result_text":"not json\nsecond"})"));

  // Skips are counted, not just switched on: two requests swallow two of the three echoes below,
  // and the third becomes a human message. The swallowed ones use up no id, hence "u1".
  t.SkipNextUserEcho();
  t.SkipNextUserEcho();
  const char* echo = R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})";
  events = Feed(t, {echo, echo, echo});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor, "human");
  EXPECT_EQ(events[0].payload, J(R"({"id":"u1","role":"user","text":"hi","final":true})"));
}

TEST(TranslatorTest, HugeAndOddNumbersNeverFail) {
  // Converting a double outside the 64-bit range to an integer is undefined in C++, so the helper
  // has to clamp before it casts.
  EXPECT_EQ(IntegerPart(1e300), INT64_MAX);
  EXPECT_EQ(IntegerPart(-1e300), INT64_MIN);
  EXPECT_EQ(IntegerPart(std::nan("")), 0);
  Translator t;
  // The usage holds a number far too large and a string where a number belongs; neither may stop
  // the message from coming out.
  auto events = Feed(t, {R"({"type":"message_start","message":{"role":"assistant"}})",
                         R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","usage":{"input":1e300,"output":"x"}}})"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload["usage"]["input"], 1e300);  // kept as sent
  // Only the running total is clamped; the payload above keeps the original number.
  EXPECT_EQ(t.TakeUsage().input, INT64_MAX);
}

}  // namespace
}  // namespace tarvio::conversations
