/*
 * Drives the router through httptest::Serve with one shared route table and checks which route
 * answers, or how a request is redirected or refused. Each route's handler writes back a label and
 * the path values it was given, so a reply's body shows both the winning pattern and what it
 * captured. One test walks a table of requests, another looks at HEAD replies, and the last
 * registers bad patterns that must end the program.
 */
#include "server/internal/httpserver/router.h"

#include <gtest/gtest.h>

#include "testing/httptest/httptest.h"

namespace tarvio::httpserver {
namespace {

// Each route answers its own name and the path values it saw.
Handler Named(std::string name, std::vector<std::string> values = {}) {
  // Captured by copy: the handler runs after Named has returned and its parameters are gone.
  return [name, values](Request& req, Response& resp) {
    std::string body = name;
    // An empty value still prints its name, so "/files/" answers "files rest=".
    for (const auto& v : values) body += " " + v + "=" + req.PathValue(v);
    (void)resp.Write(body);
  };
}

std::shared_ptr<Router> TableRouter() {
  auto r = std::make_shared<Router>();
  r->Handle("GET /api/health", Named("health"));
  r->Handle("GET /api/devices/{serial}/video", Named("video", {"serial"}));
  // Only POST matches here, so a GET gets 405, yet "/api/devices/scan/video" still takes "scan" as
  // a serial.
  r->Handle("POST /api/devices/scan", Named("scan"));
  r->Handle("GET /api/flows/{name}", Named("flow", {"name"}));
  // Registered after the {name} route it has to beat: a router that took the first match would
  // answer "flow name=new".
  r->Handle("GET /api/flows/new", Named("new-flow"));
  r->Handle("HEAD /api/flows/new", Named("head-new-flow"));
  r->Handle("DELETE /api/flows/{name}", Named("delete-flow", {"name"}));
  r->Handle("GET /{$}", Named("index"));
  r->Handle("/assets/", Named("assets"));
  // Limited to GET, so a POST to "/assets/special/one" falls back to the "/assets/" subtree rather
  // than getting 405.
  r->Handle("GET /assets/special/{x}", Named("special", {"x"}));
  r->Handle("/gw/mcp", Named("mcp"));
  r->Handle("GET /files/{rest...}", Named("files", {"rest"}));
  return r;
}

TEST(RouterTest, RouteTable) {
  auto handler = AsHandler(TableRouter());
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // exact body (for 200), or "" to skip
    std::string location;  // for redirects
    std::string allow;     // for 405
  };
  const std::vector<Case> cases = {
      {"GET", "/api/health", 200, "health", "", ""},
      {"POST", "/api/health", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/api/devices/scan", 405, "", "", "POST"},
      {"GET", "/api/devices/ab%2Fc%20d/video", 200, "video serial=ab/c d", "", ""},
      {"GET", "/api/devices/scan/video", 200, "video serial=scan", "", ""},
      {"GET", "/api/devices//video", 301, "", "/api/devices/video", ""},
      // A literal segment beats a named one; an explicit HEAD beats GET.
      {"GET", "/api/flows/new", 200, "new-flow", "", ""},
      {"GET", "/api/flows/other", 200, "flow name=other", "", ""},
      {"DELETE", "/api/flows/other", 200, "delete-flow name=other", "", ""},
      {"PUT", "/api/flows/other", 405, "", "", "DELETE, GET, HEAD"},
      {"GET", "/", 200, "index", "", ""},
      {"GET", "/index.html", 404, "404 page not found\n", "", ""},
      {"GET", "/assets", 301, "", "/assets/", ""},
      {"GET", "/assets?v=2", 301, "", "/assets/?v=2", ""},
      {"GET", "/assets/", 200, "assets", "", ""},
      {"PUT", "/assets/js/app.js", 200, "assets", "", ""},
      {"GET", "/assets/special/one", 200, "special x=one", "", ""},
      {"POST", "/assets/special/one", 200, "assets", "", ""},
      {"POST", "/gw/mcp", 200, "mcp", "", ""},
      {"DELETE", "/gw/mcp", 200, "mcp", "", ""},
      {"POST", "/gw/mcp/", 404, "", "", ""},
      {"GET", "/files/a/b%20c", 200, "files rest=a/b c", "", ""},
      {"GET", "/files/", 200, "files rest=", "", ""},
      {"GET", "/files", 301, "", "/files/", ""},
      {"GET", "/nothing", 404, "404 page not found\n", "", ""},
      // Unclean paths go to their clean form, encoded dots included.
      {"GET", "/api/../api/health", 301, "", "/api/health", ""},
      {"GET", "/api/%2e%2e/assets/x", 301, "", "/assets/x", ""},
      {"GET", "/./api/health?x=1", 301, "", "/api/health?x=1", ""},
      {"GET", "/api/%zz", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure; the EXPECT checks don't stop the loop, so the later rows still
    // run.
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = httptest::Serve(handler, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // An empty expectation leaves the header unchecked, here and for Allow below; it does not
    // assert that the header is absent.
    if (!c.location.empty()) {
      EXPECT_EQ(reply.headers.Get("Location"), c.location);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(reply.headers.Get("Allow"), c.allow);
    }
  }
}

TEST(RouterTest, GetAnswersHeadWithoutBody) {
  auto handler = AsHandler(TableRouter());
  auto reply = httptest::Serve(handler, "HEAD", "/api/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  // The length of "health", the body a GET would get, although none is sent.
  EXPECT_EQ(reply.headers.Get("Content-Length"), "6");
  // 13 is the length of "head-new-flow"; had the GET route answered, "new-flow" would give 8.
  EXPECT_EQ(httptest::Serve(handler, "HEAD", "/api/flows/new").headers.Get("Content-Length"), "13");
}

TEST(RouterDeathTest, DuplicateOrMalformedPatternsAbort) {
  // EXPECT_DEATH runs the block in a child process and matches its error output. The two patterns
  // differ only in the wildcard's name, so they match the same paths and count as one.
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET /api/x/{id}", Named("a"));
        r.Handle("GET /api/x/{other}", Named("b"));
      },
      "registered twice");
  // A wildcard can't share its segment with literal text, as in "x{id}".
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET /api/x{id}", Named("a"));
      },
      "whole segment");
  // The path after the method lacks its leading slash.
  EXPECT_DEATH(
      {
        Router r;
        r.Handle("GET api", Named("a"));
      },
      "must begin");
}

}  // namespace
}  // namespace tarvio::httpserver
