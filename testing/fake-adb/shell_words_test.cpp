/*
 * Runs sample lines through ParseShellLine and compares the words, the assignments and whether a
 * problem was reported. The first test is a table covering quoting and metacharacters; the second
 * covers where assignments end and commands begin.
 */
#include "testing/fake-adb/shell_words.h"

#include <gtest/gtest.h>

namespace tarvio::fakeadb {
namespace {

// The fake's alarm is what proves the server quotes everything, so it must
// parse quoting exactly and miss no metacharacter.
TEST(ShellWordsTest, ParsesLikePosixSh) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    // Only the presence of a problem is compared, so its wording can change freely.
    bool problem;
  };
  const std::vector<Case> cases = {
      {"'input' 'text' 'a%sb'", {"input", "text", "a%sb"}, false},
      {"'echo' 'it'\\''s'", {"echo", "it's"}, false},
      {"'ls' ''", {"ls", ""}, false},
      {"'a b;c$d*'", {"a b;c$d*"}, false},
      {"echo \"x y\" z\\ w", {"echo", "x y", "z w"}, false},
      {"ls /sdcard/DCIM/Screenshots", {"ls", "/sdcard/DCIM/Screenshots"}, false},
      {"echo a;rm x", {"echo", "a;rm", "x"}, true},
      {"echo $HOME", {"echo", "$HOME"}, true},
      {"echo \"$HOME\"", {"echo", "$HOME"}, true},
      {"echo `id`", {"echo", "`id`"}, true},
      {"ls *.png", {"ls", "*.png"}, true},
      {"a | b", {"a", "|", "b"}, true},
      {"a > f", {"a", ">", "f"}, true},
      {"echo 'open", {"echo"}, true},
      {"echo #x", {"echo", "#x"}, true},
      {"echo a#x", {"echo", "a#x"}, false},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same expectations.
    SCOPED_TRACE(c.line);
    ShellLine got = ParseShellLine(c.line);
    EXPECT_EQ(got.problem.has_value(), c.problem);
    // Words are compared for problem rows too, except those with a single quote, which here is
    // just the unterminated one.
    if (!c.problem || c.line.find('\'') == std::string::npos) {
      EXPECT_EQ(got.words, c.words);
    }
  }
}

TEST(ShellWordsTest, LeadingAssignmentsOnlyWhenPlain) {
  // A_1 exercises a digit and an underscore in a name, while k=v comes after the command and must
  // therefore stay an ordinary word.
  ShellLine got = ParseShellLine("CLASSPATH=/data/local/tmp/s.jar A_1=x app_process / Main k=v");
  ASSERT_FALSE(got.problem);
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(got.assignments.size(), 2u);
  EXPECT_EQ(got.assignments[0], (std::pair<std::string, std::string>{"CLASSPATH", "/data/local/tmp/s.jar"}));
  EXPECT_EQ(got.words, (std::vector<std::string>{"app_process", "/", "Main", "k=v"}));
  // A quoted word is a command even when it looks like an assignment.
  ShellLine quoted = ParseShellLine("'X=1' 'ls'");
  EXPECT_TRUE(quoted.assignments.empty());
  EXPECT_EQ(quoted.words, (std::vector<std::string>{"X=1", "ls"}));
}

}  // namespace
}  // namespace tarvio::fakeadb
