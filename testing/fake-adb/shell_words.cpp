/*
 * Reads a line in one pass, gathering characters into words while tracking whether each came from
 * plain or quoted text, then takes the leading assignments off the finished words. A problem does
 * not stop the words from being collected, so callers get both. The list splitter is a separate,
 * lighter scan that leaves quoting in place, so its parts can still be parsed as lines.
 */
#include "testing/fake-adb/shell_words.h"

#include <fmt/format.h>

namespace tarvio::fakeadb {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

struct Word {
  std::string text;
  // Length of the leading part of `text` that came from unquoted characters,
  // so NAME= is only an assignment when written plainly.
  size_t plain_prefix = 0;
  bool quoted_any = false;
};

// The "=" must lie inside the plain prefix. X='a b' has its "=" at 1 and a prefix of 2, so it
// assigns "a b"; X'='a has a prefix of 1 and stays a word.
std::optional<std::pair<std::string, std::string>> AsAssignment(const Word& w) {
  size_t eq = w.text.find('=');
  if (eq == std::string::npos || eq == 0 || eq >= w.plain_prefix) return std::nullopt;
  if (!IsNameStart(w.text[0])) return std::nullopt;
  for (size_t i = 1; i < eq; ++i) {
    if (!IsNameChar(w.text[i])) return std::nullopt;
  }
  return std::make_pair(w.text.substr(0, eq), w.text.substr(eq + 1));
}

}  // namespace

ShellLine ParseShellLine(std::string_view line) {
  ShellLine out;
  std::vector<Word> words;
  Word cur;
  bool in_word = false;
  bool plain_so_far = true;
  auto fail = [&](std::string why) {
    // Keeps the first problem; later ones are dropped.
    if (!out.problem) out.problem = std::move(why);
  };
  auto end_word = [&] {
    // Runs of blanks add no words, because in_word is already false at the second blank.
    if (in_word) words.push_back(std::move(cur));
    cur = Word{};
    in_word = false;
    plain_so_far = true;
  };
  auto add_plain = [&](char c) {
    cur.text.push_back(c);
    // The prefix stops growing at the first quoted character: ab'c'd gives "abcd" with a prefix of
    // 2.
    if (plain_so_far) cur.plain_prefix = cur.text.size();
    in_word = true;
  };
  auto add_quoted = [&](char c) {
    cur.text.push_back(c);
    plain_so_far = false;
    in_word = true;
  };

  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    switch (c) {
      case ' ':
      case '\t':
        end_word();
        break;
      case '\'': {
        size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) {
          fail("unterminated single quote");
          i = line.size();
          break;
        }
        cur.quoted_any = true;
        plain_so_far = false;
        // Set here as well as in add_quoted, so that '' still yields an empty word.
        in_word = true;
        for (size_t k = i + 1; k < close; ++k) add_quoted(line[k]);
        i = close;
        break;
      }
      case '"': {
        cur.quoted_any = true;
        plain_so_far = false;
        in_word = true;
        size_t k = i + 1;
        for (; k < line.size() && line[k] != '"'; ++k) {
          char d = line[k];
          // Before any other character the backslash stays in the word as itself.
          if (d == '\\' && k + 1 < line.size() && std::string_view("$`\"\\\n").find(line[k + 1]) != std::string_view::npos) {
            add_quoted(line[++k]);
          } else if (d == '$' || d == '`') {
            fail(fmt::format("expansion '{}' inside double quotes", d));
            add_quoted(d);
          } else {
            add_quoted(d);
          }
        }
        if (k >= line.size()) fail("unterminated double quote");
        i = k;
        break;
      }
      case '\\':
        if (i + 1 < line.size()) {
          add_quoted(line[++i]);
        } else {
          fail("trailing backslash");
        }
        break;
      default:
        // "#" and "~" count only at the start of a word. The character is kept in the word even
        // when it raises the problem.
        if (std::string_view("|&;<>()$`*?[]\n").find(c) != std::string_view::npos ||
            (!in_word && (c == '#' || c == '~'))) {
          fail(fmt::format("unquoted shell metacharacter '{}'", c == '\n' ? std::string("\\n") : std::string(1, c)));
        }
        add_plain(c);
    }
  }
  end_word();

  size_t first_command = 0;
  while (first_command < words.size()) {
    auto assignment = AsAssignment(words[first_command]);
    if (!assignment) break;
    out.assignments.push_back(std::move(*assignment));
    ++first_command;
  }
  for (size_t i = first_command; i < words.size(); ++i) out.words.push_back(std::move(words[i].text));
  return out;
}

std::vector<std::string> SplitCommandList(std::string_view line) {
  // Starting with one part keeps back() valid and gives an empty line one empty part.
  std::vector<std::string> parts(1);
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == 0 && c == ';') {
      parts.emplace_back();
      continue;
    }
    parts.back().push_back(c);
    // Takes the escaped character along, so a\;b;c splits into a\;b and c.
    if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
      parts.back().push_back(line[++i]);
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  for (auto& part : parts) {
    // Only spaces are trimmed, and blank parts stay: "a; ;b" gives three.
    size_t from = part.find_first_not_of(' ');
    size_t to = part.find_last_not_of(' ');
    part = from == std::string::npos ? std::string() : part.substr(from, to - from + 1);
  }
  return parts;
}

}  // namespace tarvio::fakeadb
