/*
 * Compares the text functions with the results Go gives, mostly as tables of input and expected
 * value. The error tables check whole messages, so a change of wording fails as surely as a change
 * of result. The limits of int64 appear on both sides, since the parsers and the formatter treat
 * the smallest value specially. The last tests cover the UTF-8 helpers: counting, cutting,
 * repairing and trimming text that may hold invalid bytes.
 */
#include "server/internal/base/text.h"

#include <gtest/gtest.h>

#include "server/internal/base/utf8.h"

namespace tarvio::base {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    // Expected values are mostly raw strings, so their backslashes are literal. The input starting
    // with a zero byte needs an explicit length, and "\xff" is split from the following "a"
    // because the escape would otherwise take it as another hexadecimal digit.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"中文 ☺ 😀", "\"中文 ☺ 😀\""},            // printable Unicode stays
      {"\xff" "a\xe4\xb8", R"("\xffa\xe4\xb8")"},  // invalid bytes one by one
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // an encoded surrogate is invalid
      {"\u00a0\u3000\u2028", R"("\u00a0\u3000\u2028")"},  // spaces other than ' '
      {"\ufeff\ue000", R"("\ufeff\ue000")"},     // format and private-use characters
      {"\U000e0001", R"("\U000e0001")"},
      {"\ufffd", "\"\ufffd\""},                  // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, FormatListIsGoPercentV) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"extra"}), "[extra]");
  // Nothing marks where one item ends: "b c" is a single item here.
  EXPECT_EQ(FormatList({"a", "b c"}), "[a b c]");
}

TEST(DurationTest, FormatMatchesGo) {
  struct Case {
    // Counts are nanoseconds. 3723.5 seconds is one hour, two minutes and 3.5 seconds, and four
    // minutes keeps its "0s". The two limits differ in their last digit, 7 against 8, which shows
    // that the smallest value is negated without overflow.
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\u00b5s"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {240'000'000'000, "4m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {-1'500'000'000, "-1.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(DurationTest, ParseAcceptsGoSyntax) {
  // The rows cover a sign before a bare zero, digits on just one side of the point, several units
  // in a row and both characters used for micro. In "1.0000000001s" the fraction is worth 0.1 ns,
  // which is cut to 0.
  struct Case {
    std::string in;
    int64_t ns;
  } cases[] = {
      {"5s", 5'000'000'000},
      {"0", 0},
      {"-0", 0},
      {"+5s", 5'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"1\u00b5s", 1'000},
      {"1\u03bcs", 1'000},
      {"0.000000001s", 1},
      {"1.0000000001s", 1'000'000'000},  // digits past nanoseconds are dropped
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops at the first row that fails to parse, because the next line reads the value.
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

TEST(DurationTest, ParseErrorsAreWordedAsGo) {
  struct Case {
    // The message quotes the whole input even when a later part is at fault, as in "1h5", where
    // the hour was read correctly. 9223372036854775808ns gets through the digit reader, which
    // allows 1<<63, and is refused at the end for lack of a minus sign.
    std::string in, want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"é5s", R"(time: invalid duration "\xc3\xa95s")"},  // time quotes bytes, not runes
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
    EXPECT_TRUE(d.error().Is(ErrorKind::kInvalidInput));
  }
}

TEST(ParseIntTest, DecimalFollowsGoRangeAndSyntax) {
  struct Case {
    std::string in;
    int64_t value;
    // Out-of-range numbers fail at two points: 9223372036854775808 still fits in 64 unsigned bits
    // and is refused with the sign known, while the 23-digit number overflows during reading.
    // Underscores and the 0x prefix are syntax errors because the default base is 10, which also
    // makes "007" plain 7.
    std::string error;  // empty: success
  } cases[] = {
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"abc", 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"9223372036854775808", 0, R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999999", 0, R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    auto n = ParseInt(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(n) << c.in << ": " << n.error().message();
      EXPECT_EQ(*n, c.value);
    } else {
      ASSERT_FALSE(n) << c.in;
      EXPECT_EQ(n.error().message(), c.error);
      // The expected code follows from the end of the expected message, "value out of range" or
      // "invalid syntax", so each row needs just one of them.
      EXPECT_TRUE(n.error().Is(c.error.ends_with("range") ? kErrRange : kErrSyntax)) << c.in;
    }
  }
  EXPECT_EQ(Atoi("x").error().message(), R"(strconv.Atoi: parsing "x": invalid syntax)");
  EXPECT_EQ(*Atoi("-12"), -12);
}

TEST(ParseIntTest, BaseZeroTakesGoLiterals) {
  struct Case {
    std::string in;
    // Empty means that parsing must fail. "010" is octal and gives 8, "08" has a digit too large
    // for octal, and "0x" has no digits after its prefix. Underscores are accepted between digits,
    // but not at either end or doubled.
    std::optional<int64_t> value;
  } cases[] = {
      {"0x1F", 31}, {"-0x10", -16}, {"010", 8},  {"0o17", 15},      {"0b101", 5},
      {"1_000", 1000}, {"0", 0},    {"08", {}},  {"0x", {}},        {"1__0", {}},
      {"_1", {}},    {"1_", {}},    {"0b2", {}}, {"0x8000000000000000", {}},
  };
  for (const auto& c : cases) {
    auto n = ParseInt(c.in, 0);
    // Turns a failure into an empty optional, so one comparison serves both kinds of row.
    EXPECT_EQ(n ? std::optional<int64_t>(*n) : std::nullopt, c.value) << c.in;
  }
  // The value is 1<<63, one above the largest int64, so it is an error of range and not of syntax.
  EXPECT_TRUE(ParseInt("0x8000000000000000", 0).error().Is(kErrRange));
  // With 32 bits the positive limit is 2147483647, while -2147483648 is still allowed.
  EXPECT_FALSE(ParseInt("2147483648", 10, 32));
  EXPECT_EQ(*ParseInt("-2147483648", 10, 32), -2147483648LL);
}

TEST(EqualFoldTest, FoldsAsciiLettersOnly) {
  // "@" and "`", like "[" and "{", differ by the same bit as the two cases of a letter, so they
  // catch folding done by that bit alone. The bytes C3 84 and C3 A4 are Ä and ä, which must stay
  // different.
  for (const auto& [a, b, same] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"Content-Type", "content-type", true}, {"", "", true}, {"close", "CLOSE", true},
           {"close", "closed", false}, {"a", "b", false}, {"@", "`", false}, {"[", "{", false},
           {"\xc3\x84", "\xc3\xa4", false}, {"x\0", "X\0", true}}) {
    EXPECT_EQ(EqualFold(a, b), same) << Quote(a) << " " << Quote(b);
  }
}

TEST(Utf8Test, CountsAndCutsByCodePoints) {
  // Five characters in nine bytes: one, three, three, one invalid and one. A limit above the count
  // returns the text whole.
  const std::string text = "a中文\xff!";
  EXPECT_EQ(RuneCount(text), 5u);  // an invalid byte is one character
  // A sequence cut short counts once per byte, here two.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  EXPECT_EQ(TruncateRunes(text, 2), "a中");
  EXPECT_EQ(TruncateRunes(text, 0), "");
  EXPECT_EQ(TruncateRunes(text, 9), text);
  // Counting from the end must step over the invalid byte as one character and must not split the
  // three bytes before it.
  EXPECT_EQ(LastRunes(text, 3), "文\xff!");
  EXPECT_EQ(LastRunes(text, 9), text);
}

TEST(Utf8Test, ReplacesInvalidRunsAndKeepsValidText) {
  // Neighbouring invalid bytes are replaced together: FF FE becomes one U+FFFD, and so does the
  // unfinished sequence at the end.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xe4\xb8"), "a\ufffdb\ufffd");
  EXPECT_EQ(ToValidUTF8("\xc0\x80"), "\ufffd");       // overlong
  EXPECT_EQ(ToValidUTF8("\xf4\x90\x80\x80"), "\ufffd");  // above U+10FFFF
  EXPECT_EQ(ToValidUTF8("ok 中文 \ufffd 😀"), "ok 中文 \ufffd 😀");
  EXPECT_TRUE(IsValidUTF8("中文😀"));
  // These bytes would encode U+D800, a surrogate, which UTF-8 does not allow.
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));
}

TEST(Utf8Test, TrimSpaceIsUnicodeAware) {
  // The ideographic, no-break and em spaces are trimmed like ASCII blanks, while the space between
  // x and y stays.
  EXPECT_EQ(TrimSpace("\u3000 \t\n x y\u00a0\u2003\r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  // An invalid byte is not white space, so trimming stops there and keeps it.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("\xe3\x80 "), "\xe3\x80");  // half of U+3000 is not space
  EXPECT_EQ(TrimSpace(" \u0085 "), "");
}

}  // namespace
}  // namespace tarvio::base
