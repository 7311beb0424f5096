#pragma once
// Finding a user message in the agent's own session file: the file's lines
// are matched against the conversation's stored user messages in order.

#include <string>
#include <vector>

#include "server/internal/persistence/store.h"

namespace tarvio::conversations {

// The file's pieces, each keeping its own "\n" (the last may lack one).
std::vector<std::string> SplitKeepingLineEnds(const std::string& text);

// The index of the piece that holds the target (matched by seq) among the
// stored user messages, or -1. A stored message the agent never got (no
// later line with its text) moves nothing, so repeated texts line up with
// their occurrences in order.
int LineForUser(const std::vector<persistence::Event>& user_messages, const std::vector<std::string>& lines,
                int64_t target_seq);

}  // namespace tarvio::conversations
