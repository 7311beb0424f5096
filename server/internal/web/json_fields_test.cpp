/*
 * Checks the lenient readers, Integer and StringParams, with ordinary values, values of the wrong
 * type and one number far out of range.
 */
#include "server/internal/web/json_fields.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvio::web {
namespace {

TEST(JsonValuesTest, WholeNumbersAndFlowParamsAsText) {
  EXPECT_EQ(Integer(base::Json(12.9)), 12);
  // Cut toward zero; rounding down would give -4.
  EXPECT_EQ(Integer(base::Json(-3.7)), -3);
  EXPECT_EQ(Integer(base::Json(12)), 12);
  EXPECT_EQ(Integer(base::Json("12")), 0);
  EXPECT_EQ(Integer(base::Json(nullptr)), 0);
  EXPECT_EQ(Integer(base::Json(true)), 0);
  // Beyond int64_t the result stays at the maximum.
  EXPECT_EQ(Integer(base::Json(1e300)), std::numeric_limits<int64_t>::max());

  auto params = StringParams(base::Json::parse(R"({"n": 3, "ok": true, "s": "x", "f": 1.5, "z": null, "l": [1]})"));
  std::map<std::string, std::string> want = {{"n", "3"},     {"ok", "true"},   {"s", "x"},
                                             {"f", "1.5"},   {"z", "<nil>"},   {"l", "[1]"}};
  EXPECT_EQ(params, want);
  // A top-level array or string has no named members to copy.
  EXPECT_TRUE(StringParams(base::Json::parse("[1, 2]")).empty());
  EXPECT_TRUE(StringParams(base::Json("text")).empty());
}

}  // namespace
}  // namespace tarvio::web
