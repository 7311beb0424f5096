/*
 * Checks that YAML text becomes typed values and that typed values become YAML text which reads
 * back the same. Most tests are tables: a row gives an input and the wanted result, and a loop
 * prints the failing input. Reading is tested first, for types and then for errors, because the
 * later Emit tests use Read to judge what was written. The layout tests compare exact output as
 * well, since a round trip alone would not notice changed indentation or quoting.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/yamlvalue/emit.h"
#include "server/internal/yamlvalue/read.h"

namespace tarvio::yamlvalue {
namespace {

// A failed read is reported here and a null Value is returned, so a table loop goes on to its
// remaining rows. The error is touched only when the expectation fails, which is when there is
// one.
Value ReadOk(std::string_view text) {
  auto v = Read(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v.value_or(Value());
}

// Plain words become booleans or null only in the listed spellings: "True" does, "tRue" stays
// text, and so do "yes" and "on". A leading zero does not mean octal, so 007 is 7, while 0o17 is
// 1*8 + 7 = 15. Twenty nines exceed a 64-bit integer and become the real 1e20. Quotes or !!str
// keep a number as text.
TEST(ReadTest, CoreSchemaTyping) {
  struct Case {
    const char* yaml;
    Value want;
  };
  const Case cases[] = {
      {"yes", Value("yes")},
      {"no", Value("no")},
      {"on", Value("on")},
      {"Off", Value("Off")},
      {"true", Value::Bool(true)},
      {"True", Value::Bool(true)},
      {"TRUE", Value::Bool(true)},
      {"false", Value::Bool(false)},
      {"tRue", Value("tRue")},
      {"null", Value()},
      {"~", Value()},
      {"", Value()},
      {"NULL", Value()},
      {"123", Value::Int(123)},
      {"-7", Value::Int(-7)},
      {"+12", Value::Int(12)},
      {"007", Value::Int(7)},
      {"0x1F", Value::Int(31)},
      {"0o17", Value::Int(15)},
      {"0b101", Value("0b101")},
      {"1_000", Value("1_000")},
      {"1.5", Value::Real(1.5)},
      {".5", Value::Real(0.5)},
      {"5.", Value::Real(5.0)},
      {"1e3", Value::Real(1000.0)},
      {"-2.5E-2", Value::Real(-0.025)},
      {"1e300", Value::Real(1e300)},
      {".inf", Value::Real(std::numeric_limits<double>::infinity())},
      {"-.Inf", Value::Real(-std::numeric_limits<double>::infinity())},
      {"99999999999999999999", Value::Real(1e20)},
      {"\"123\"", Value("123")},
      {"'true'", Value("true")},
      {"!!str 42", Value("42")},
      {"!!float 3", Value::Real(3.0)},
      {"\"\"", Value("")},
      {"a: 1", Value(Map{{Value("a"), Value::Int(1)}})},
      {"1: a", Value(Map{{Value::Int(1), Value("a")}})},
      {"[a, 2]", Value(List{Value("a"), Value::Int(2)})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadOk(c.yaml), c.want) << c.yaml;
  }
  // NaN is unequal to itself, so it cannot be a row compared by equality. The kind is asserted
  // before the number is taken out.
  Value nan = ReadOk(".nan");
  ASSERT_TRUE(nan.is_real());
  EXPECT_TRUE(std::isnan(nan.real()));
}

TEST(ReadTest, Errors) {
  struct Case {
    const char* yaml;
    const char* contains;
  };
  const Case cases[] = {
      {"a: 1\na: 2\n", "line 2, column 1: mapping key \"a\" already defined"},
      {"1: x\n0x1: y\n", "already defined"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"a: [1, 2\n", "yaml: line"},
      {"!!int abc", "cannot read \"abc\" as !!int"},
      {"a: *nope", "yaml: "},
  };
  for (const auto& c : cases) {
    auto v = Read(c.yaml);
    // Stops the test if the text was accepted, since the next lines take the error out of the
    // result.
    ASSERT_FALSE(v.has_value()) << c.yaml;
    EXPECT_TRUE(v.error().message().starts_with("yaml: ")) << v.error().message();
    EXPECT_NE(v.error().message().find(c.contains), std::string::npos) << v.error().message();
  }
}

TEST(ReadTest, ByteOrderMarkAndAliases) {
  // The literal is split after \xBF because a following "a" is a hex digit and would be taken into
  // the escape.
  EXPECT_EQ(ReadOk("\xEF\xBB\xBF" "a: 1"), Value(Map{{Value("a"), Value::Int(1)}}));
  Value v = ReadOk("a: &x [1, 2]\nb: *x\n");
  EXPECT_EQ(*v.Find("b"), (Value(List{Value::Int(1), Value::Int(2)})));
  // Nested aliases that would expand to billions of values are refused.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // The previous letter trails the current one, so b lists a ten times, c lists b ten times, and
  // so on. With ten items in a, b stands for 100 values and j for 10 to the tenth, from under a
  // kilobyte of text.
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, prev);
  }
  auto big = Read(bomb);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("too many"), std::string::npos);
}

TEST(TextFormTest, Forms) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value("x"), "x"},
      {Value::Int(-42), "-42"},
      {Value::Real(1.5), "1.5"},
      {Value::Real(3.0), "3"},
      {Value::Real(0.1), "0.1"},
      {Value::Real(1e20), "100000000000000000000"},
      {Value::Real(1e21), "1e+21"},
      {Value::Real(1e300), "1e+300"},
      {Value::Real(0.0001), "0.0001"},
      {Value::Real(0.00001), "1e-05"},
      {Value::Real(-1.25e-7), "-1.25e-07"},
      {Value::Real(std::numeric_limits<double>::infinity()), "+Inf"},
      {Value::Bool(true), "true"},
      {Value(), ""},
      {Value(List{Value("a"), Value::Int(1)}), "[a, 1]"},
      {Value(Map{{Value("k"), Value()}}), "{k: null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.TextForm(), c.want);
}

// Converting an out-of-range double to an integer is undefined in C++, so such inputs must end at
// the nearest limit and NaN at 0. Fractions are cut toward zero, which makes -2.7 into -2 rather
// than -3.
TEST(SaturatingIntTest, NeverOverflows) {
  EXPECT_EQ(SaturatingInt(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingInt(-std::numeric_limits<double>::infinity()), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SaturatingInt(std::nan("")), 0);
  EXPECT_EQ(SaturatingInt(1500.9), 1500);
  EXPECT_EQ(SaturatingInt(-2.7), -2);
}

TEST(EmitTest, RoundTripsTextsThatLookLikeOtherKinds) {
  const char* texts[] = {"123", "true", "null", "007", "0x1F", "1.5", ".inf", "~", "", " lead",
                         "trail ", "a: b", "- x", "#c", "x #y", "it's", "say \"hi\"", "two\nlines",
                         "tab\there", "中文", "${CITY}", "[a]", "{a}", "@at", "yes", "---", "...",
                         "\x01", "a\\b", "*ref", "&anc", "!tag", "%pct", "'q'", "e\xE2\x80\xA8" "x"};
  Map m;
  // Using the text as key and value tests quoting in both positions. The texts must stay distinct,
  // because Read refuses a repeated key.
  for (const char* t : texts) m.emplace_back(Value(t), Value(t));
  Value v(m);
  std::string yaml = Emit(v);
  EXPECT_EQ(ReadOk(yaml), v) << yaml;
}

TEST(EmitTest, EveryTextReadsBackByteForByte) {
  // The lengths 1024 and 1025 lie on either side of YAML's limit for a key written on one line
  // with its colon. The row of 1025 quote marks grows further if they are escaped.
  const std::string texts[] = {
      "a\xC2\x85" "b",             // NEL
      "\xC2\x85",
      "a\xE2\x80\xA8" "b",        // line separator
      "a\xE2\x80\xA9" "b",        // paragraph separator
      "\xEF\xBB\xBF" "a",         // byte order mark
      "a\xC2\xA0" "b",             // no-break space
      "\xC2\x80\xC2\x9F",          // C1 controls
      "x\xEF\xBB\xBF" "y",
      "\xED\xA0\x80",             // an encoded surrogate
      "\xFE\xFF" "ab",             // not UTF-8, but a UTF-16 mark
      "\xFF\xFE" "ab",
      "\xFF\xFE",
      "\xFE",
      "a\xFF" "b\xC3",             // stray bytes
      "\xC3(",
      "...",
      "---",
      "... x",
      "--- x",
      "...x",
      std::string(1024, 'k'),
      std::string(1025, 'k'),
      std::string(1025, '"'),
      std::string(2000, 'x') + ": y",
  };
  for (const std::string& t : texts) {
    std::string shown = testing::PrintToString(t.substr(0, 40));
    // Each position can need different quoting: alone, as key and value, in a list, as a nested
    // key, as a key right after a dash, and inside a map that is itself a key.
    const Value shapes[] = {
        Value(t),
        Value(Map{{Value(t), Value(t)}}),
        Value(Map{{Value("k"), Value(List{Value(t)})}}),
        Value(Map{{Value("k"), Value(Map{{Value(t), Value("v")}})}}),
        Value(List{Value(Map{{Value(t), Value::Int(1)}})}),
        Value(Map{{Value(Map{{Value(t), Value::Int(1)}}), Value("v")}}),
    };
    for (const Value& v : shapes) {
      std::string yaml = Emit(v);
      auto back = Read(yaml);
      // There is no value to compare after a failed read, so this shape is reported and the loop
      // moves to the next.
      if (!back) {
        ADD_FAILURE() << shown << " written as " << testing::PrintToString(yaml.substr(0, 80)) << ": "
                      << back.error().message();
        continue;
      }
      EXPECT_TRUE(*back == v) << shown << " written as " << testing::PrintToString(yaml.substr(0, 80))
                              << " reads back as " << testing::PrintToString(Emit(*back).substr(0, 80));
    }
  }
}

TEST(EmitTest, NestedAndSortedLayout) {
  Value v(Map{
      {Value("b"), Value(List{Value::Int(1), Value(Map{{Value("x"), Value::Real(3.0)}, {Value("y"), Value()}}),
                              Value(List{Value("n")})})},
      {Value("a"), Value(Map{{Value("CITY"), Value("Paris")}, {Value("DAY"), Value("1")}})},
      {Value("c"), Value(List{})},
      {Value("d"), Value::Bool(false)},
      {Value::Int(5), Value(Map{})},
  });
  // Sorting puts the integer key before the text keys. Quotes keep the text "1" from reading as a
  // number, and 3.0 keeps its point so that it stays real.
  std::string yaml = Emit(v, {.sort_keys = true});
  EXPECT_EQ(yaml,
            "5: {}\n"
            "a:\n"
            "  CITY: Paris\n"
            "  DAY: \"1\"\n"
            "b:\n"
            "  - 1\n"
            "  - x: 3.0\n"
            "    \"y\": null\n"
            "  - - \"n\"\n"
            "c: []\n"
            "d: false\n");
  Value back = ReadOk(yaml);
  EXPECT_EQ(back.Find("b")->list()[1].Find("x")->kind(), Kind::kReal);
  EXPECT_EQ(Emit(Value("x")), "x\n");
  EXPECT_EQ(Emit(Value::Real(std::nan(""))), ".nan\n");
}

TEST(EmitTest, FourSpaceIndentationFromJson) {
  Value v = FromJson(base::Json::parse(R"({"steps": [{"tapOn": {"text": "搜索"}}, "back", {"m": [1, 2.5]}],
                                           "title": "2024", "ok": true})"));
  // With four columns per level, a map in a list has its dash padded so its first key starts on
  // the next level; a plain item such as "back" keeps one space.
  std::string yaml = Emit(v, {.sort_keys = true, .indent = 4});
  EXPECT_EQ(yaml,
            "ok: true\n"
            "steps:\n"
            "    -   tapOn:\n"
            "            text: 搜索\n"
            "    - back\n"
            "    -   m:\n"
            "            - 1\n"
            "            - 2.5\n"
            "title: \"2024\"\n");
  EXPECT_EQ(ReadOk(yaml), v);
}

}  // namespace
}  // namespace tarvio::yamlvalue
