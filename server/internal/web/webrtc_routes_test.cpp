/*
 * Sends requests through a router that holds the signalling routes and compares the status and
 * JSON body that come back. The fixture builds a new router and new viewers for each test, so no
 * state passes between tests. Without a screen hub no offer can succeed, so the furthest one gets
 * is the viewers' own error. The reply to a browser report does not show what was logged, so the
 * escaping is checked by calling OneLogLine directly.
 */
#include <gtest/gtest.h>

#include "server/internal/device/webrtc.h"
#include "server/internal/httpserver/router.h"
#include "server/internal/web/routes.h"
#include "testing/httptest/httptest.h"

namespace tarvio::web {
namespace {

using base::Json;

class WebRTCRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_ = std::make_shared<httpserver::Router>();
    // Viewers without a screen hub: every offer that passes the route's
    // checks reaches them and fails with their message.
    registerWebRTCRoutes(*router_, device::NewWebRTCViewers(nullptr));
  }
  // Each request is labelled as JSON, including the browser report, whose body is plain text.
  httptest::Reply Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return httptest::Serve(httpserver::AsHandler(router_), method, target, body,
                           {{"Host", "127.0.0.1:8091"}, {"Content-Type", "application/json"}});
  }
  std::shared_ptr<httpserver::Router> router_;
};

TEST_F(WebRTCRoutesTest, OffersAreCheckedBeforeTheViewersAnswer) {
  const std::string kOfferHelp = R"(send {"type": "offer", "sdp": ...})";
  struct Case {
    std::string target, body;
    int status;
    std::string detail;
  };
  // Each of the first five requests breaks one check and is otherwise valid, so the detail shows
  // which check answered. "Offer" with a capital pins down that the type is compared by exact
  // case; the last request passes all the route's checks.
  const std::vector<Case> cases = {
      {"/api/devices/bad%20serial/webrtc", R"({"type":"offer","sdp":"v=0"})", 400, "设备序列号不合法"},
      {"/api/devices/emu-1/webrtc", R"({"type":"answer","sdp":"v=0"})", 400, kOfferHelp},
      {"/api/devices/emu-1/webrtc", R"({"type":"offer","sdp":""})", 400, kOfferHelp},
      {"/api/devices/emu-1/webrtc", R"({"type":"Offer","sdp":"v=0"})", 400, kOfferHelp},
      {"/api/devices/emu-1/webrtc?screen=Bad!", R"({"type":"offer","sdp":"v=0"})", 400, "后台屏幕名称不合法"},
      {"/api/devices/emu-1/webrtc?screen=side", R"({"type":"offer","sdp":"v=0"})", 502, "WebRTC 媒体服务未配置"},
  };
  for (const auto& c : cases) {
    auto reply = Call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << " " << reply.body;
    // A reply object without a detail yields "" here and shows up as a mismatch instead of an
    // exception.
    EXPECT_EQ(Json::parse(reply.body).value("detail", ""), c.detail) << c.target << " " << c.body;
  }
}

// Closing is answered with 200 whether or not a viewer was there; only the closed flag tells the
// two apart.
TEST_F(WebRTCRoutesTest, ClosingAnUnknownViewerSaysSo) {
  auto reply = Call("DELETE", "/api/devices/anything/webrtc/0123456789abcdef");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json({{"closed", false}}));
}

TEST_F(WebRTCRoutesTest, ABrowserReportIsLoggedAsOneLine) {
  auto reply = Call("POST", "/api/devices/emu-1/webrtc-report", "ice failed\nFAKE log line");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), Json({{"ok", true}}));
  // In the input, \x01 is ended by the next backslash and \x7f by the space, since a C++ hex
  // escape takes in every hex digit that follows it.
  EXPECT_EQ(OneLogLine("a\nb\r\tc\\d\x01\x7f 好"), "a\\nb\\r\\tc\\\\d\\x01\\x7f 好");
}

}  // namespace
}  // namespace tarvio::web
