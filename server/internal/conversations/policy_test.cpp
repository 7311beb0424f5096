/*
 * Checks policy normalisation against a table of inputs, the package name rule against good and
 * bad names, and the key order of the written JSON. A table row's want text serves two purposes:
 * it is parsed as JSON when normalisation succeeds and compared with the error message when it
 * fails.
 */
#include "server/internal/conversations/policy.h"

#include <gtest/gtest.h>

namespace tarvio::conversations {
namespace {

using base::Json;

// The rows cover defaults, sorting with duplicates removed, and each error text. The last one has
// two bad keys and expects the "allow" error, which pins the order of checking.
TEST(PolicyTest, Normalization) {
  struct Case {
    const char* input;  // nullptr: absent
    const char* want;   // the normalised policy or the error message
  } cases[] = {
      {nullptr, R"({"allow":null,"deny":[],"approve":["com.tencent.mm","com.tencent.mobileqq","com.eg.android.AlipayGphone","com.alipay.android.app","com.unionpay","org.telegram.messenger","com.whatsapp"],"users":[0]})"},
      {R"({"other":1})", R"({"allow":null,"deny":[],"approve":["com.tencent.mm","com.tencent.mobileqq","com.eg.android.AlipayGphone","com.alipay.android.app","com.unionpay","org.telegram.messenger","com.whatsapp"],"users":[0]})"},
      {R"({"allow":[],"approve":[],"deny":["b.b","a.a","b.b"],"users":[3,1,3,2147483647,1.0]})",
       R"({"allow":[],"approve":[],"deny":["a.a","b.b"],"users":[1,3,2147483647]})"},
      {R"({"deny":null})", "invalid policy: deny must be an array of package names"},
      {R"({"deny":["bad", 1]})", "invalid policy: deny entries must be package names"},
      {R"({"approve":["com.a b"]})", R"(invalid policy: invalid package name "com.a b" in approve)"},
      {R"({"users":5})", "invalid policy: users must be an array of non-negative integers"},
      {R"({"users":[2147483648]})", "invalid policy: users must contain non-negative integers"},
      {R"({"users":[-1]})", "invalid policy: users must contain non-negative integers"},
      {R"({"users":[1.5]})", "invalid policy: users must contain non-negative integers"},
      {R"({"users":["1"]})", "invalid policy: users must contain non-negative integers"},
      {R"({"users":[null]})", "invalid policy: users must contain non-negative integers"},
      {R"({"users":"x","allow":"y"})", "invalid policy: allow must be an array of package names"},
  };
  for (const auto& c : cases) {
    // A null Json stands for an absent policy.
    Json input = c.input ? Json::parse(c.input) : Json();
    auto got = NormalizePolicy(input);
    if (got) {
      // Compared as JSON values, so key order and signed versus unsigned storage don't matter, but
      // the order inside arrays does. A row that should have failed ends up here with a want text
      // that does not parse, which fails the test too.
      EXPECT_EQ(*got, Json::parse(c.want)) << (c.input ? c.input : "absent");
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.input;
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidInput));
    }
  }
}

TEST(PolicyTest, PackageNames) {
  for (const char* ok : {"com.x", "A.b_c.D9", "a.1"}) EXPECT_TRUE(IsPackageName(ok)) << ok;
  // In turn: no dot, leading digit, leading underscore, hyphen, space, empty middle part, trailing
  // dot.
  for (const char* bad : {"android", "1com.x", "_a.b", "com-x.y", "com .x", "com..x", "com.x."}) {
    EXPECT_FALSE(IsPackageName(bad)) << bad;
  }
}

TEST(PolicyTest, WrittenKeysAreAlphabetical) {
  // DefaultPolicy lists "deny" before "approve", yet "approve" must be written second. The 30
  // characters end just after "com." of the first approve name.
  EXPECT_EQ(base::DumpJson(DefaultPolicy()).substr(0, 30), R"({"allow":null,"approve":["com.)");
}

}  // namespace
}  // namespace tarvio::conversations
