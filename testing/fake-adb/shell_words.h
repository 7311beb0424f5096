#pragma once
// Splits a phone shell command line the way POSIX sh would, and notices every
// character that sh would treat specially outside quotes. The server must
// never let such a character reach the phone's shell unquoted.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvio::fakeadb {

struct ShellLine {
  // Leading NAME=value words, in order.
  std::vector<std::pair<std::string, std::string>> assignments;
  std::vector<std::string> words;
  // Set when the line holds an unquoted metacharacter, an expansion inside
  // double quotes or an unterminated quote.
  std::optional<std::string> problem;
};

ShellLine ParseShellLine(std::string_view line);

// A command list split at its unquoted ";" (quotes and backslashes kept in
// each part, which is trimmed); one part for a line without one.
std::vector<std::string> SplitCommandList(std::string_view line);

}  // namespace tarvio::fakeadb
