/*
 * Checks target, point and condition parsing with tables of short inputs. Targets and conditions
 * start as YAML text that goes through the real reader, so the cases also cover how YAML types its
 * values. In those two tables a non-empty error means that parsing must fail with exactly that
 * message. Points are parsed from plain text and then resolved against a screen size.
 */
#include <gtest/gtest.h>

#include "server/internal/flows/target.h"
#include "server/internal/yamlvalue/read.h"

namespace tarvio::flows {
namespace {

// Unreadable YAML records a failure but does not stop the test, which goes on with a default
// Value.
Value Yaml(std::string_view text) {
  auto v = yamlvalue::Read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

TEST(TargetTest, Forms) {
  struct Case {
    const char* yaml;
    Target want;
    std::string error;
  };
  // The index cases show three outcomes: 2.0 is taken as 2, 1.5 and the quoted "2" are ignored,
  // and 1e300 is saturated. Negative infinity saturates to a negative number and is refused. The
  // word yes is expected not to read as a boolean, so optional stays false.
  const Case cases[] = {
      {"OK", {.text = "OK"}, ""},
      {"\"(\"", {}, "\"(\" 不是有效的正则表达式：missing ): ("},
      {"{text: OK, index: 2}", {.text = "OK", .index = 2}, ""},
      {"{text: OK, index: 2.0}", {.text = "OK", .index = 2}, ""},
      {"{text: OK, index: 1.5}", {.text = "OK"}, ""},
      {"{text: OK, index: \"2\"}", {.text = "OK"}, ""},
      {"{text: OK, index: 1e300}", {.text = "OK", .index = INT64_MAX}, ""},
      {"{index: -1}", {}, "index 不能小于 0"},
      {"{text: OK, index: -.inf}", {}, "index 不能小于 0"},
      {"{text: A, id: b}", {}, "text、id、point 要给且只给一个"},
      {"{text: 5}", {}, "text、id、point 要给且只给一个"},
      {"{text: \"\", id: submit}", {.id = "submit"}, ""},
      {"{within: A}", {}, "需要文字，或 text / id / point"},
      {"5", {}, "需要文字，或 text / id / point"},
      {"[A]", {}, "需要文字，或 text / id / point"},
      {"{1: A}", {}, "需要文字，或 text / id / point"},
      {"{text: A, optional: yes}", {.text = "A"}, ""},
      {"{text: A, optional: true}", {.text = "A", .optional = true}, ""},
      {"{point: \"50%,80%\"}", {.point = "50%,80%"}, ""},
      {"{point: \"+5,5\"}", {}, "位置 \"+5,5\" 应该写成 “62%,90%” 或 “540,1200”"},
      {"{id: \"[\"}", {}, "\"[\" 不是有效的正则表达式：missing ]: ["},
      {"{id: \"a\\\\Q\"}", {}, "\"a\\\\Q\" 不是有效的正则表达式：missing ): (?is)^(?:a\\Q)$"},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(Yaml(c.yaml));
    // want is not compared for a failing case, which is why those rows leave it empty.
    if (!c.error.empty()) {
      ASSERT_FALSE(t.has_value()) << c.yaml;
      EXPECT_EQ(t.error().message(), c.error) << c.yaml;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.yaml << ": " << t.error().message();
    EXPECT_EQ(t->text, c.want.text) << c.yaml;
    EXPECT_EQ(t->id, c.want.id) << c.yaml;
    EXPECT_EQ(t->point, c.want.point) << c.yaml;
    EXPECT_EQ(t->index, c.want.index) << c.yaml;
    EXPECT_EQ(t->optional, c.want.optional) << c.yaml;
  }
}

TEST(PointTest, ParseAndResolve) {
  struct Case {
    const char* text;
    int w, h;
    int x, y;
  };
  // Halves round away from zero: 50% of 2401 is 1200.5 and gives 1201, and -0.5 gives -1. The row
  // with a 1 by 1 screen shows that plain numbers do not depend on the size, and the last two rows
  // cover a mixed form and fractional percentages.
  const Case ok[] = {
      {"50%,50%", 1081, 2401, 541, 1201},
      {"0%,100%", 1080, 2400, 0, 2400},
      {"-10,20", 1080, 2400, -10, 20},
      {" 50 % , 80 % ", 1000, 1000, 500, 800},
      {"540.5,-0.5", 1, 1, 541, -1},
      {"50%,1200", 1080, 2400, 540, 1200},
      {"33.3%,66.7%", 1000, 1000, 333, 667},
  };
  for (const auto& c : ok) {
    auto p = ParsePoint(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    auto px = p->Resolve(c.w, c.h);
    EXPECT_EQ(px.x, c.x) << c.text;
    EXPECT_EQ(px.y, c.y) << c.text;
  }
  // Covers a third coordinate, an exponent, a plus sign, missing parts, letters and a dot with no
  // digits after it. The message repeats the input in quotes, including the empty one.
  for (const char* bad : {"50%,80%,1", "1e3,5", "+5,5", "", "5", "a,b", "5.,6"}) {
    auto p = ParsePoint(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message(), std::string("位置 \"") + bad + "\" 应该写成 “62%,90%” 或 “540,1200”");
  }
  // A number too large for a real is refused; a huge one that fits saturates.
  std::string huge(400, '9');
  EXPECT_FALSE(ParsePoint(huge + ",1").has_value());
  auto big = ParsePoint(std::string(300, '9') + ",1");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->Resolve(100, 100).x, INT32_MAX);
}

TEST(ConditionTextTest, Sentences) {
  struct Case {
    const char* yaml;
    std::string want;
    std::string error;
  };
  const std::string forms = "每条条件是 “app: 包名”、“visible: 文字或 {text/id}” 或 “page: 页面名”";
  const std::string page = "page 条件是 “page: 页面名”，可加一句 “describe: 页面上有什么”";
  // index and point are valid in a target but refused under visible, which takes just text or id.
  // A page name keeps its spaces, and an empty or null describe gives the same sentence as none.
  // Two conditions in one mapping, an empty mapping and a list all get the general message.
  const Case cases[] = {
      {"{app: com.example.app}", "前台应用是 com.example.app", ""},
      {"{app: \"\"}", "", "app 需要一个应用包名"},
      {"{app: 5}", "", "app 需要一个应用包名"},
      {"{visible: 登录}", "界面上能看到文字“登录”", ""},
      {"{visible: {id: submit}}", "界面上能看到id submit", ""},
      {"{visible: {text: A, index: 1}}", "", "visible 只能用 text 或 id"},
      {"{visible: {point: \"1,2\"}}", "", "visible 只能用 text 或 id"},
      {"{visible: \"\"}", "", "visible 只能用 text 或 id"},
      {"{visible: 5}", "", "需要文字，或 text / id / point"},
      {"{visible: \"(\"}", "", "\"(\" 不是有效的正则表达式：missing ): ("},
      {"{page: Home, describe: a search box}", "在“Home”页（a search box）", ""},
      {"{page: \" Home \"}", "在“ Home ”页", ""},
      {"{page: Home, describe: }", "在“Home”页", ""},
      {"{page: Home, describe: \"\"}", "在“Home”页", ""},
      {"{page: 5}", "", page},
      {"{page: Home, app: x}", "", page},
      {"{page: Home, describe: 5}", "", "page describe 应该是文字"},
      {"{app: x, visible: y}", "", forms},
      {"{}", "", forms},
      {"[app]", "", forms},
      {"{title: x}", "", "不支持的条件 title（支持：app、visible、page）"},
  };
  // As with targets, the expected sentence is compared just for rows without an error.
  for (const auto& c : cases) {
    auto s = ConditionText(Yaml(c.yaml));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.has_value()) << c.yaml;
      EXPECT_EQ(s.error().message(), c.error) << c.yaml;
    } else {
      ASSERT_TRUE(s.has_value()) << c.yaml << ": " << s.error().message();
      EXPECT_EQ(*s, c.want);
    }
  }
}

}  // namespace
}  // namespace tarvio::flows
