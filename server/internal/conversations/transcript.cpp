/*
 * Splits an agent session file into pieces and finds the piece that holds a given stored user
 * message. The pieces are first reduced to the user messages among them, each with its place in
 * the file. The stored messages are then taken in order while one cursor moves forward over that
 * list. Both texts are trimmed before they are compared, so outer whitespace does not decide a
 * match.
 */
#include "server/internal/conversations/transcript.h"

#include "server/internal/base/utf8.h"
#include "server/internal/conversations/translator.h"

namespace tarvio::conversations {

using base::Json;

std::vector<std::string> SplitKeepingLineEnds(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // `end` always lies past `start`, so the loop ends. Text ending in "\n" gives no empty last
  // piece.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

namespace {

struct TranscriptUser {
  // Index into all the lines, not only the user ones, so a match can be returned as it is.
  int line;
  std::string text;
};

std::vector<TranscriptUser> TranscriptUsers(const std::vector<std::string>& lines) {
  std::vector<TranscriptUser> users;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto record = base::ParseJson(lines[i]);
    if (!record || !record->is_object() || record->value("type", Json()) != "message") continue;
    const Json message = record->value("message", Json());
    if (!message.is_object() || message.value("role", Json()) != "user") continue;
    users.push_back({static_cast<int>(i), std::string(base::TrimSpace(TextContent(message.value("content", Json()))))});
  }
  return users;
}

}  // namespace

int LineForUser(const std::vector<persistence::Event>& user_messages, const std::vector<std::string>& lines,
                int64_t target_seq) {
  std::vector<TranscriptUser> transcript = TranscriptUsers(lines);
  size_t cursor = 0;
  for (const persistence::Event& message : user_messages) {
    std::string text(base::TrimSpace(TextValue(message.payload.value("text", Json()))));
    int found = -1;
    for (size_t k = cursor; k < transcript.size(); ++k) {
      if (transcript[k].text == text) {
        found = static_cast<int>(k);
        break;
      }
    }
    // Tested before the cursor moves: a target without a match ends the search here.
    if (message.seq == target_seq) return found < 0 ? -1 : transcript[found].line;
    if (found >= 0) cursor = static_cast<size_t>(found) + 1;
  }
  return -1;
}

}  // namespace tarvio::conversations
