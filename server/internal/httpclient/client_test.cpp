/*
 * Exercises Client::Do against local fakehttp servers, whose handler lambdas decide what the
 * client sees, and then checks the reply, the error or the requests the server recorded. A result
 * holds either an error or a pointer to a response, and the body is pulled from that response by
 * ReadLine or ReadAll, so a failure can surface at either stage. Tests about timing hold a handler
 * on a shared future until the client has done its part. Those promises are declared before the
 * server, so they outlive the handlers that refer to them. The last test needs no server and
 * checks the credential rule directly.
 */
#include "server/internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/fakehttp/server.h"

namespace tarvio::httpclient {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A client whose proxy comes from the given environment alone.
Client MakeClient(Strings env = {}) {
  // Both sources of proxy settings are replaced, so settings on the machine running the tests
  // cannot redirect their traffic. The lambda holds its own copy of env because the resolver may
  // call it after this function's parameter is gone.
  netproxy::ResolverOptions options;
  options.environ = [env] { return env; };
  options.detect_system = [] { return netproxy::SystemProxy{}; };
  return Client(netproxy::NewResolver(options)->NewTransport());
}

base::ContextPtr Background() { return base::Context::Background(); }

TEST(ClientTest, GetAndPostCarryHeadersAndBody) {
  fakehttp::Server server([](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    // Echoes method, target and body, and returns the Authorization field as X-Seen, so a single
    // reply shows what went out and what came back.
    w.Reply(200, req.method + " " + req.target + " " + req.body, {{"Content-Type", "application/json"}, {"X-Seen", req.Header("Authorization")}});
  });
  Client client = MakeClient();
  auto got = client.Do(Background(), {.url = server.URL() + "/v1/models", .headers = {{"Authorization", "Bearer k"}}});
  ASSERT_TRUE(got) << got.error().message();
  auto& res = **got;
  EXPECT_EQ(res.status(), 200);
  // The lookups use a different case from the names the server sent, which pins down that response
  // header names ignore case.
  EXPECT_EQ(res.Header("content-type"), "application/json");
  EXPECT_EQ(res.Header("X-SEEN"), "Bearer k");
  std::string body;
  ASSERT_TRUE(res.ReadAll(body, 1 << 20));
  EXPECT_EQ(body, "GET /v1/models ");
  // Destroys the response, so res dangles from here on. The connection count at the end of the
  // test relies on this happening before the second request.
  got->reset();  // back to the pool with its connection

  auto post = client.Do(Background(), {.method = "POST",
                                       .url = server.URL() + "/chat",
                                       .headers = {{"Content-Type", "application/json"}},
                                       .body = R"({"a":1})"});
  ASSERT_TRUE(post) << post.error().message();
  body.clear();
  // The full reply would be "POST /chat " and the JSON. A limit of 4 leaves "POST", and reaching
  // the limit counts as success here, unlike the line limit of ReadLine.
  ASSERT_TRUE((*post)->ReadAll(body, 4));
  EXPECT_EQ(body, "POST");  // cut at the limit
  (*post)->Close();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "tarvio-server");
  // Header gives "" for an absent field, so this and the Expect check below say that the client
  // adds neither field by itself.
  EXPECT_EQ(requests[0].Header("Accept"), "");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].Header("Expect"), "");
  EXPECT_EQ(requests[1].body, R"({"a":1})");
  EXPECT_EQ(server.Connections(), 1) << "the second request should reuse the connection";
}

TEST(ClientTest, StreamsLinesAsTheyArrive) {
  std::promise<void> first_read;
  // The handler waits on this future while the test thread fulfils the promise, which orders the
  // two sides without sleeping.
  auto first_read_done = first_read.get_future().share();
  fakehttp::Server server([&](const fakehttp::Request&, fakehttp::ResponseWriter& w) {
    w.Begin(200, {{"Content-Type", "text/event-stream"}});
    // The chunk ends in the middle of a line, after "data: t". The client has to hand out the
    // finished first line now and keep the tail until "wo\n" completes it.
    w.Chunk("data: one\r\n\ndata: t");
    // The wait is bounded, so a client that held back the first line would delay the handler by
    // five seconds but not hang it.
    first_read_done.wait_for(5s);
    w.Chunk("wo\nlast");
    w.End();
  });
  Client client = MakeClient();
  auto res = client.Do(Background(), {.url = server.URL() + "/stream"});
  ASSERT_TRUE(res);
  auto line = (*res)->ReadLine(1024);
  // Two levels are checked: the outer result says whether reading failed, the inner value whether
  // there was a line at all. An empty inner value is the normal end of the body, which ends the
  // loop below.
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "data: one");
  first_read.set_value();  // the rest is sent only now
  Strings rest;
  for (;;) {
    auto next = (*res)->ReadLine(1024);
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    rest.push_back(**next);
  }
  // The blank line is kept as "", since it separates events in an event stream. "data: two" is
  // joined from two chunks, and "last" is delivered although no newline follows it.
  EXPECT_EQ(rest, (Strings{"", "data: two", "last"}));
}

TEST(ClientTest, LineLimitAndLargeBodies) {
  const std::string big(3 * 1024 * 1024, 'x');
  fakehttp::Server server([&](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    // The second line has 100 characters, one more than the limit of 99 passed to ReadLine below,
    // while "short" fits well within it.
    w.Reply(200, req.target == "/line" ? "short\n" + std::string(100, 'y') + "\n" : big);
  });
  Client client = MakeClient();
  auto res = client.Do(Background(), {.url = server.URL() + "/line"});
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)->ReadLine(99).value().value(), "short");
  auto too_long = (*res)->ReadLine(99);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(kErrLineTooLong));

  // A body much larger than the read-ahead comes through whole.
  auto whole = client.Do(Background(), {.url = server.URL() + "/big"});
  ASSERT_TRUE(whole);
  std::string body;
  ASSERT_TRUE((*whole)->ReadAll(body, 16 * 1024 * 1024));
  EXPECT_EQ(body.size(), big.size());
}

TEST(ClientTest, ContextEndAbortsWaitingAndReading) {
  std::promise<void> release;
  // Shared because both rounds of the loop leave a handler waiting on it: the promise is fulfilled
  // after the loop, so the first handler can still be blocked while the second request is served.
  auto released = release.get_future().share();
  fakehttp::Server server([&](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    // "/body" sends its head and some bytes before it stalls, so the cancel hits ReadAll.
    // "/headers" sends nothing, so the cancel hits Do itself.
    if (req.target == "/body") {
      w.Begin(200);
      w.Chunk("partial");
    }
    released.wait_for(10s);
  });
  Client client = MakeClient();
  for (std::string target : {"/headers", "/body"}) {
    SCOPED_TRACE(target);
    auto ctx = base::Context::WithCancel(Background());
    auto start = std::chrono::steady_clock::now();
    // The context pointer is captured by value, so the thread shares ownership of it. The 100ms
    // delay gives the request time to reach its blocking wait before the cancel.
    std::thread canceller([ctx] {
      std::this_thread::sleep_for(100ms);
      ctx->Cancel();
    });
    auto res = client.Do(ctx, {.url = server.URL() + target});
    base::Error err;
    if (res) {
      std::string body;
      auto st = (*res)->ReadAll(body, 1 << 20);
      ASSERT_FALSE(st);
      // Bytes that arrived before the cancel stay in the caller's string even though ReadAll
      // reports an error.
      EXPECT_EQ(body, "partial");
      err = st.error();
    } else {
      err = res.error();
    }
    canceller.join();
    EXPECT_TRUE(err.Is(base::ErrorKind::kCancelled)) << err.message();
    // The cancel comes at about 100ms, which leaves some 800ms of slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "the poll must be woken, not time out";
  }
  release.set_value();
}

TEST(ClientTest, TimeLimitCoversTheWholeExchange) {
  std::promise<void> release;
  auto released = release.get_future().share();
  fakehttp::Server server([&](const fakehttp::Request&, fakehttp::ResponseWriter& w) {
    w.Begin(200);
    w.Chunk("a");
    released.wait_for(10s);
  });
  Client client = MakeClient();
  // The head and "a" arrive at once, so Do succeeds well inside the 300ms. The limit keeps running
  // afterwards and ends ReadAll, which is still waiting for the rest of the body.
  auto res = client.Do(Background(), {.url = server.URL() + "/", .timeout = 300ms});
  ASSERT_TRUE(res);
  std::string body;
  auto st = (*res)->ReadAll(body, 100);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrTimeout)) << st.error().message();
  // The error carries both the client's own code and the general kind, so callers may test for
  // either.
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kDeadlineExceeded);
  release.set_value();
}

TEST(ClientTest, FailuresNameTheRequest) {
  int port;
  {
    // Started and destroyed at once to obtain a port number on which nobody listens any more, so
    // that connecting is refused.
    fakehttp::Server gone([](const fakehttp::Request&, fakehttp::ResponseWriter&) {});
    port = gone.port();
  }
  Client client = MakeClient();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto refused = client.Do(Background(), {.url = url});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrConnect)) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("Get \"" + url + "\": ")) << refused.error().message();

  auto bad = client.Do(Background(), {.url = "file:///etc/passwd"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::kInvalidInput);

  auto ctx = base::Context::WithCancel(Background());
  ctx->Cancel();
  // The URL is the refused one from above, yet the error is the cancellation, so a context that
  // has already ended takes precedence over the connection failure.
  auto cancelled = client.Do(ctx, {.url = url});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::ErrorKind::kCancelled));
}

TEST(ClientTest, ProxyIsTakenFromTheTransport) {
  fakehttp::Server proxy([](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    // An https URL needs a tunnel through the proxy, which the client requests with CONNECT.
    // Refusing it makes Do fail without any TLS server in the test.
    if (req.method == "CONNECT") {
      w.Reply(403, "no tunnels here");
      return;
    }
    w.Reply(200, "via proxy: " + req.target);
  });
  fakehttp::Server direct([](const fakehttp::Request&, fakehttp::ResponseWriter& w) { w.Reply(200, "direct"); });
  Client client = MakeClient({"HTTP_PROXY=" + proxy.URL(), "HTTPS_PROXY=" + proxy.URL(), "NO_PROXY=bypassed.test"});

  auto res = client.Do(Background(), {.url = "http://api.example.test/v1/models"});
  ASSERT_TRUE(res) << res.error().message();
  std::string body;
  ASSERT_TRUE((*res)->ReadAll(body, 1000));
  // For plain http the proxy receives the absolute URL as the request target, not just the path.
  EXPECT_EQ(body, "via proxy: http://api.example.test/v1/models");

  auto tls = client.Do(Background(), {.url = "https://api.example.test/v1/models"});
  ASSERT_FALSE(tls);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "CONNECT");
  // The tunnel target names host and port, with 443 filled in because the URL has none.
  EXPECT_EQ(requests[1].target, "api.example.test:443");

  // Loopback never goes through the proxy.
  auto local = client.Do(Background(), {.url = direct.URL() + "/"});
  ASSERT_TRUE(local);
  body.clear();
  ASSERT_TRUE((*local)->ReadAll(body, 100));
  EXPECT_EQ(body, "direct");
  // Still two, so the loopback request did not touch the proxy although HTTP_PROXY is set and
  // NO_PROXY does not list the address.
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

TEST(ClientTest, RedirectsAreFollowedAndCredentialsStayWithTheirHost) {
  fakehttp::Server other([](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    w.Reply(200, "other auth=" + req.Header("Authorization"));
  });
  fakehttp::Server server([&](const fakehttp::Request& req, fakehttp::ResponseWriter& w) {
    if (req.target == "/post") {
      w.Reply(303, "", {{"Location", "/done"}});
    } else if (req.target == "/keep") {
      w.Reply(307, "", {{"Location", "/done"}});
    } else if (req.target == "/away") {
      // Another host name for the same machine.
      w.Reply(302, "", {{"Location", "http://localhost:" + std::to_string(other.port()) + "/x"}});
    } else if (req.target == "/loop") {
      w.Reply(302, "", {{"Location", "/loop"}});
    } else {
      w.Reply(200, req.method + " " + req.body + " auth=" + req.Header("Authorization"));
    }
  });
  Client client = MakeClient();
  auto read = [&](const Request& req) {
    auto res = client.Do(Background(), req);
    if (!res) return "error: " + res.error().message();
    std::string body;
    (void)(*res)->ReadAll(body, 1000);
    return body;
  };
  Headers auth = {{"Authorization", "Bearer k"}};
  // A 303 turns the POST into a GET without a body. The echo therefore has two blanks, one on
  // either side of the empty body.
  EXPECT_EQ(read({.method = "POST", .url = server.URL() + "/post", .headers = auth, .body = "b"}), "GET  auth=Bearer k");
  // A 307 repeats the request unchanged, so both the method and the body "b" arrive at /done.
  EXPECT_EQ(read({.method = "POST", .url = server.URL() + "/keep", .headers = auth, .body = "b"}), "POST b auth=Bearer k");
  // The redirect changes the host name, so Authorization is dropped even though both names reach
  // the same machine.
  EXPECT_EQ(read({.url = server.URL() + "/away", .headers = auth}), "other auth=");
  auto loop = client.Do(Background(), {.url = server.URL() + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Is(kErrRedirects));

  // With a limit of 0 the redirect reply itself is the result, not a kErrRedirects failure as in
  // the loop above.
  Client no_follow(netproxy::NewResolver()->NewTransport(), {.max_redirects = 0});
  auto raw = no_follow.Do(Background(), {.url = server.URL() + "/post"});
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)->status(), 303);
  EXPECT_EQ((*raw)->Header("Location"), "/done");
}

TEST(ClientTest, CredentialsFollowOnlyToTheirHostAndNeverIntoTheClear) {
  struct Case {
    const char* from;
    const char* to;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"http://a.example/x", "http://a.example/y", true},
      {"https://a.example/x", "https://a.example:8443/y", true},
      {"http://a.example/x", "https://a.example/y", true},
      {"https://a.example/x", "http://a.example/y", false},
      {"https://a.example/x", "https://b.example/y", false},
      {"http://a.example/x", "not a url", false},
  };
  // The port does not matter, as the move to 8443 shows, and going from http to https keeps the
  // credentials. They are lost on a step down to http, on a change of host, and when the new URL
  // cannot be parsed.
  for (const auto& c : cases) EXPECT_EQ(CredentialsMayFollow(c.from, c.to), c.keeps) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace tarvio::httpclient
