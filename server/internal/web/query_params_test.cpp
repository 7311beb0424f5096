/*
 * Sends query strings through a real request and compares what QueryInt makes of them, with 9 as
 * the fallback.
 */
#include "server/internal/web/query_params.h"

#include <gtest/gtest.h>

#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

using httpserver::Request;
using httpserver::Response;

TEST(QueryIntTest, ADecimalOfZeroOrMoreElseTheFallback) {
  struct QueryCase {
    std::string query;
    int64_t want;
  };
  // "%2B" is an encoded plus sign, since a bare one in a query commonly means a space. The twenty
  // nines do not fit in 64 bits. Of two values for n, the first counts.
  for (const auto& c : std::vector<QueryCase>{{"", 9},
                                              {"?n=7", 7},
                                              {"?n=%2B7", 7},
                                              {"?n=0", 0},
                                              {"?n=-5", 9},
                                              {"?n=abc", 9},
                                              {"?n=", 9},
                                              {"?n=7x", 9},
                                              {"?n=99999999999999999999", 9},
                                              {"?m=1&n=3&n=4", 3}}) {
    SCOPED_TRACE(c.query);
    // Neither a wanted value nor the fallback, so a handler that never ran would show.
    int64_t got = -1;
    httptest::Serve([&](Request& req, Response&) { got = QueryInt(req, "n", 9); }, "GET", "/x" + c.query);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tarvio::web
