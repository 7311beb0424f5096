/*
 * Runs the flag parser over short argument lists and compares the stored values, the leftover
 * arguments and the exact error texts. Define ties one set of four flags, one of each type, to a
 * Values object, and each case starts from a new pair so that nothing carries over.
 */
#include "server/internal/base/flags.h"

#include <gtest/gtest.h>

namespace tarvio::base {
namespace {

using namespace std::chrono_literals;

struct Values {
  std::string str;
  int64_t port = 0;
  base::Duration wait{};
  bool verbose = false;
};

// The set keeps pointers into `v`, so `v` must stay in place and outlive every Parse call on the
// returned set.
FlagSet Define(Values& v) {
  FlagSet set("test");
  set.String("str", &v.str, "def", "a text");
  set.Int("port", &v.port, 8091, "a number");
  set.Duration("wait", &v.wait, 5s, "a duration");
  set.Bool("v", &v.verbose, false, "a switch");
  return set;
}

TEST(FlagSetTest, DefinitionsStoreDefaults) {
  Values v;
  FlagSet set = Define(v);
  ASSERT_TRUE(set.Parse({}));
  EXPECT_EQ(v.str, "def");
  EXPECT_EQ(v.port, 8091);
  EXPECT_EQ(v.wait, 5s);
  // A default alone does not count as given.
  EXPECT_FALSE(set.IsSet("port"));
}

TEST(FlagSetTest, ParsesGoSyntaxAndStopsAtFirstArgument) {
  Values v;
  FlagSet set = Define(v);
  // "rest" is the first argument that is no flag, so the "-port=9" after it is left over and port
  // stays 31, from 0x1F.
  ASSERT_TRUE(set.Parse({"-str=a=b", "--port", "0x1F", "--wait=1.5s", "-v", "rest", "-port=9"}));
  EXPECT_EQ(v.str, "a=b");
  EXPECT_EQ(v.port, 31);
  EXPECT_EQ(v.wait, 1500ms);
  EXPECT_TRUE(v.verbose);
  EXPECT_TRUE(set.IsSet("port"));
  EXPECT_EQ(set.Args(), (std::vector<std::string>{"rest", "-port=9"}));
}

TEST(FlagSetTest, EndOfFlagsCases) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string str;
  } cases[] = {
      {{"--", "-port=1"}, {"-port=1"}, "def"},   // "--" is dropped
      {{"-", "x"}, {"-", "x"}, "def"},            // "-" alone is an argument
      {{"-v", "false"}, {"false"}, "def"},        // booleans take no next argument
      {{"-str", "-port"}, {}, "-port"},           // the next argument is a value, whatever it looks like
      {{"-str="}, {}, ""},
  };
  for (const auto& c : cases) {
    Values v;
    FlagSet set = Define(v);
    ASSERT_TRUE(set.Parse(c.args)) << c.args[0];
    // The rest is compared in full, so a dropped or wrongly kept "--" would show.
    EXPECT_EQ(set.Args(), c.rest) << c.args[0];
    EXPECT_EQ(v.str, c.str);
  }
}

TEST(FlagSetTest, ErrorsAreWordedAsGo) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-port"}, "flag needs an argument: -port"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port=abc"}, R"(invalid value "abc" for flag -port: parse error)"},
      {{"-port", "99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -port: value out of range)"},
      {{"-wait=5"}, R"(invalid value "5" for flag -wait: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-h"}, "flag: help requested"},
      {{"--help", "x"}, "flag: help requested"},
  };
  // Twenty nines do not fit in 64 bits, hence the range wording, while "abc" is no number at all.
  // A duration needs its unit, so a bare "5" is refused.
  for (const auto& c : cases) {
    Values v;
    FlagSet set = Define(v);
    auto st = set.Parse(c.args);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    // Checked both ways: the help requests carry the code and the other errors must not.
    EXPECT_EQ(st.error().Is(kErrHelp), c.want == "flag: help requested");
  }
}

}  // namespace
}  // namespace tarvio::base
