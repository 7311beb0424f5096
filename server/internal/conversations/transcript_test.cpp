/*
 * Checks the line matching and the splitting on values built in memory, with no store or session
 * file. Small builders make the stored events and the JSON lines, and a table of cases runs them
 * through LineForUser.
 */
#include "server/internal/conversations/transcript.h"

#include <gtest/gtest.h>

namespace tarvio::conversations {
namespace {

using base::Json;

// Only `seq` and the payload's `text` matter to LineForUser; the rest makes the event look like a
// stored one.
persistence::Event User(int64_t seq, const std::string& text) {
  persistence::Event e;
  e.seq = seq;
  e.type = "message";
  e.actor = "human";
  e.payload = Json{{"role", "user"}, {"text", text}};
  return e;
}

std::string Line(const Json& record) { return record.dump() + "\n"; }
// `content` may be a plain string or an array of parts, the two shapes TextContent reads.
std::string UserLine(const Json& content) {
  return Line(Json{{"type", "message"}, {"message", {{"role", "user"}, {"content", content}}}});
}
std::string Parts(const std::string& text) { return UserLine(Json::array({Json{{"type", "text"}, {"text", text}}})); }
const std::string kHeader = Line(Json{{"type", "session"}, {"id", "conv-1"}});
const std::string kReply = Line(Json{{"type", "message"}, {"message", {{"role", "assistant"}, {"content", "ok"}}}});

TEST(TranscriptTest, LineForUserFollowsTheStoredMessagesInOrder) {
  // The spaces around the last "a" make the case with target 3 cover trimming as well.
  std::vector<persistence::Event> aba = {User(1, "a"), User(2, "b"), User(3, " a ")};
  struct Case {
    const char* name;
    std::vector<persistence::Event> users;
    std::vector<std::string> lines;
    int64_t target;
    // Zero-based index into `lines`, with the header and replies counted: after kHeader the first
    // message is at 1.
    int want;
  } cases[] = {
      // b never reached the agent: the second a is the file's second a.
      {"a/b/a", aba, {kHeader, Parts("a"), kReply, Parts("a"), kReply}, 3, 3},
      {"the first message", aba, {kHeader, Parts("a"), kReply, Parts("a"), kReply}, 1, 1},
      {"never delivered", aba, {kHeader, Parts("a"), kReply, Parts("a"), kReply}, 2, -1},
      {"not JSON is passed over", {User(1, "x"), User(2, "y")}, {kHeader, "not json\n", Parts("x"), "{\n", Parts("y")}, 2, 4},
      {"content as text", {User(1, "x"), User(2, "y")}, {UserLine("x"), kReply, UserLine("y")}, 2, 2},
      {"parts joined", {User(1, "ab")},
       {UserLine(Json::array({Json{{"type", "text"}, {"text", "a"}}, Json{{"type", "image"}}, Json{{"type", "text"}, {"text", "b"}}}))},
       1, 0},
      {"target not among them", aba, {kHeader, Parts("a")}, 9, -1},
      {"a last line without its newline", {User(1, "x")}, {kHeader, Parts("x").substr(0, Parts("x").size() - 1)}, 1, 1},
  };
  // EXPECT lets the loop go on after a mismatch, so the name is needed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(LineForUser(c.users, c.lines, c.target), c.want) << c.name;
}

TEST(TranscriptTest, SplittingKeepsEveryLineEnd) {
  EXPECT_EQ(SplitKeepingLineEnds("a\nb\n\nc"), (std::vector<std::string>{"a\n", "b\n", "\n", "c"}));
  // No text means no pieces, not one empty piece.
  EXPECT_EQ(SplitKeepingLineEnds(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvio::conversations
