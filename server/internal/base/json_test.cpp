/*
 * Runs one table of texts through ParseJson and ParseOrderedJson and checks that both take exactly
 * one JSON value with optional white space around it, and that ParseJson refuses the rest with
 * kInvalidInput.
 */
#include "server/internal/base/json.h"

#include <gtest/gtest.h>

namespace tarvio::base {
namespace {

using namespace std::string_view_literals;

TEST(ParseJsonTest, OneValueAndWhiteSpaceOnly) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The sv suffix keeps the full literal length, so a NUL byte in or after a value reaches the
  // parser.
  const Case cases[] = {
      {"[]"sv, true},
      {" \t\r\n{\"a\": 1} \n"sv, true},
      {"12"sv, true},
      {"\"a\\u0000b\""sv, true},
      {"[]\0"sv, false},
      {"[]\0garbage"sv, false},
      {"[] \0{}"sv, false},
      {"7\0"sv, false},
      {"\"a\0b\""sv, false},
      {"\0[]"sv, false},
      {"[] x"sv, false},
      {"[][]"sv, false},
      {"1 2"sv, false},
      {""sv, false},
      {"  "sv, false},
  };
  for (const Case& c : cases) {
    std::string shown = testing::PrintToString(std::string(c.text));
    auto plain = ParseJson(c.text);
    EXPECT_EQ(plain.has_value(), c.ok) << shown;
    if (!plain) {
      EXPECT_EQ(plain.error().kind(), ErrorKind::kInvalidInput) << shown;
    }
    EXPECT_EQ(ParseOrderedJson(c.text).has_value(), c.ok) << shown;
  }
  EXPECT_EQ(*ParseJson("\"a\\u0000b\""), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tarvio::base
