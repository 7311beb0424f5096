/*
 * Runs the server over real loopback sockets: a TestServer hosts a handler, a Client sends
 * requests, often as raw bytes, and the tests check the replies, the closing of the connection and
 * the server's connection count. Handlers run on the server's threads, so results they share with
 * a test go through atomics, a mutex or a base::Signal. Waits on those signals are bounded by a
 * context from Within, so an event that never comes fails the test instead of hanging it. The
 * loopback guard is also called directly through httptest::Serve, without a socket, and Listener
 * is tested on its own at the end.
 */
#include "server/internal/httpserver/server.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/internal/httpserver/websocket.h"
#include "testing/httptest/httptest.h"

namespace tarvio::httpserver {
namespace {

using namespace std::chrono_literals;
using httptest::Client;
using httptest::TestServer;

// The limit counts from this call, so each use needs its own context. In calls such as
// Wait(*Within(3000ms)) the temporary pointer lives until the whole expression ends, which covers
// the wait.
base::ContextPtr Within(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Here and in the tests below, what a handler captures by reference is declared before ts:
  // locals are destroyed in reverse order, so it outlives the server.
  std::atomic<int> calls{0};
  TestServer ts([&](Request& req, Response& resp) {
    ++calls;
    (void)resp.Write(req.method() + " " + req.path() + " " + req.Query("q").value_or("-"));
  });
  auto c = Client::Connect(ts.address()).value();
  // The query value arrives decoded: q=x%20y reaches the handler as "x y". The second request has
  // no q, so value_or supplies the "-".
  ASSERT_TRUE(c->SendRequest("GET", "/a?q=x%20y"));
  auto r1 = c->ReadReply().value();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /a x y");
  // The handler sets no type, so this is the server's default.
  EXPECT_EQ(r1.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(c->SendRequest("POST", "/b", "body"));
  EXPECT_EQ(c->ReadReply().value().body, "POST /b -");
  EXPECT_EQ(calls.load(), 2);
}

TEST(ServerTest, KeptAliveRepliesDoNotWaitForDelayedAcknowledgements) {
  // Each small write after a reply's first waits about 40 ms for the client's
  // delayed acknowledgement unless the socket sends at once: 20 such replies
  // take 800 ms or more with the wait and a few milliseconds without it.
  TestServer ts([](Request& req, Response& resp) {
    // Only /streamed flushes after each part, which makes several small sends within one reply,
    // the pattern that would meet the delay.
    for (std::string_view part : {"one;", "two;", "three"}) {
      (void)resp.Write(part);
      if (req.path() == "/streamed") (void)resp.Flush();
    }
  });
  auto c = Client::Connect(ts.address()).value();
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    // The first reply goes out unflushed and the other 19 are streamed, all on one connection.
    ASSERT_TRUE(c->SendRequest("GET", i == 0 ? "/whole" : "/streamed"));
    auto reply = c->ReadReply().value();
    ASSERT_EQ(reply.body, "one;two;three");
    ASSERT_FALSE(reply.closed);
  }
  // One 40 ms wait in each of the 19 streamed replies would already add up to 760 ms, so 400 ms
  // separates the two outcomes with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 400ms);
}

TEST(ServerTest, TheConnectionClosesRightAfterTheLastReply) {
  TestServer ts([](Request& req, Response& resp) {
    if (req.path() == "/bye") resp.CloseAfterReply();
    (void)resp.Write("ok");
  });
  // The close is asked for from either side: by the client's "Connection: close", or by the
  // handler through CloseAfterReply although the client asked for keep-alive.
  for (std::string path : {"/asked-by-the-client", "/bye"}) {
    SCOPED_TRACE(path);
    auto c = Client::Connect(ts.address()).value();
    ASSERT_TRUE(c->SendRequest("GET", path, "", {{"Connection", path == "/bye" ? "keep-alive" : "close"}}));
    auto reply = c->ReadReply().value();
    EXPECT_EQ(reply.body, "ok");
    // Two separate promises: the reply announces the close, and the socket then really closes
    // without the client doing anything.
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(c->WaitClosed(3000ms));
  }
}

TEST(ServerTest, HeaderTimeLimitClosesSlowHeadersButNotSlowHandlersOrBodies) {
  ServerOptions options;
  options.read_header_timeout = 200ms;
  TestServer ts(
      [](Request& req, Response& resp) {
        auto body = req.ReadBody();
        std::this_thread::sleep_for(400ms);  // longer than the header limit
        (void)resp.Write(body ? *body : body.error().message());
      },
      options);
  {
    auto c = Client::Connect(ts.address()).value();
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // never finished
    EXPECT_TRUE(c->WaitClosed(3000ms));
  }
  {
    auto c = Client::Connect(ts.address()).value();
    // The header is complete at once, so the 200 ms limit no longer applies; only the idle limit
    // does, left at its default of 30 s. The 400 ms pause in the body and the 400 ms sleep in the
    // handler both exceed the header limit and must still end in a 200.
    ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhe"));
    std::this_thread::sleep_for(400ms);  // a slow body is not cut
    ASSERT_TRUE(c->Send("llo"));
    auto reply = c->ReadReply().value();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello");
  }
}

// Waits until the server tracks no connection; false after 5 s.
bool NoConnectionsLeft(TestServer& ts) {
  // Polls because a client can see its socket close before the server's thread has dropped the
  // connection from its count.
  auto limit = Within(5000ms);
  while (ts.server().ConnectionCount() > 0 && !limit->Done()) std::this_thread::sleep_for(10ms);
  // Counts once more instead of reporting how the loop ended: the last connection may have gone
  // just as the limit ran out.
  return ts.server().ConnectionCount() == 0;
}

TEST(ServerTest, BodyIdleLimitClosesAStalledBody) {
  ServerOptions options;
  // Far below the 5000 ms the client waits, so the close it sees comes from this limit and not
  // from the 30 s default.
  options.body_idle_timeout = 200ms;
  base::Signal failed;
  TestServer ts(
      [&](Request& req, Response& resp) {
        auto body = req.ReadBody();
        // The two bytes that did arrive must not pass for a whole body: ReadBody has to fail, and
        // has to return at all.
        if (!body) failed.Raise();
        (void)resp.Write(body ? *body : body.error().message());
      },
      options);
  auto c = Client::Connect(ts.address()).value();
  ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhe"));  // then nothing
  EXPECT_TRUE(c->WaitClosed(5000ms));
  // Waited for separately, since the socket's closing and the handler's return from ReadBody
  // happen on different threads in no fixed order.
  EXPECT_TRUE(failed.Wait(*Within(5000ms)));
  EXPECT_TRUE(NoConnectionsLeft(ts));
}

// A single header line longer than the parser can hold: the connection must
// be answered and closed, not left waiting.
TEST(ServerTest, OversizedHeaderOrTrailerLineIsRefusedAndClosed) {
  std::atomic<int> body_failures{0};
  TestServer ts([&](Request& req, Response& resp) {
    auto body = req.ReadBody();
    if (!body) ++body_failures;
    (void)resp.Write("ok");
  });
  // Well under the default max_header_bytes of 1048576, so it is the length of the single line
  // that gets refused and not the size of the whole header.
  std::string big(70000, 'a');
  // Repeated on new connections, so that one left behind by a refusal shows up in the count at the
  // end.
  for (int i = 0; i < 3; ++i) {
    auto c = Client::Connect(ts.address()).value();
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n"));
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 431);
    EXPECT_TRUE(c->WaitClosed(5000ms));
  }
  {
    auto c = Client::Connect(ts.address()).value();
    // Here the header itself is good, so the handler starts. The long line is a trailer after the
    // last chunk, behind a well-formed "hi", and therefore surfaces as a failed ReadBody and not
    // as a 431.
    ASSERT_TRUE(c->Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\nhi\r\n0\r\nX-Big: " + big + "\r\n\r\n"));
    EXPECT_TRUE(c->WaitClosed(5000ms));
    EXPECT_EQ(body_failures.load(), 1);
  }
  EXPECT_TRUE(NoConnectionsLeft(ts));
  // With no connection left there is nothing to wait for, so this must succeed and not run into
  // its limit.
  EXPECT_TRUE(ts.server().Shutdown(Within(5000ms)));
}

TEST(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  base::Signal cancelled;
  TestServer ts([&](Request& req, Response&) {
    // Keeps the handler from looping for good if the request's context never ends.
    auto limit = Within(5000ms);
    while (!req.context()->Done() && !limit->Done()) std::this_thread::sleep_for(5ms);
    // Checked again because the loop also ends when the limit runs out, which must not count as a
    // cancellation.
    if (req.context()->Done()) cancelled.Raise();
  });
  {
    auto c = Client::Connect(ts.address()).value();
    ASSERT_TRUE(c->SendRequest("GET", "/wait"));
    // Gives the request time to reach the handler, so that the client leaves while it is running
    // and not before.
    std::this_thread::sleep_for(50ms);
  }  // the client leaves
  EXPECT_TRUE(cancelled.Wait(*Within(3000ms)));
}

TEST(ServerTest, StreamingSendsEachFlushBeforeTheHandlerEnds) {
  // Holds the handler between the two events until the test has read the first, so they cannot
  // arrive together as one finished reply.
  base::Signal seen_first;
  TestServer ts([&](Request&, Response& resp) {
    resp.SetHeader("Content-Type", "text/event-stream");
    (void)resp.Write("event: progress\n\n");
    (void)resp.Flush();
    (void)seen_first.Wait(*Within(5000ms));
    (void)resp.Write("event: result\n\n");
  });
  auto c = Client::Connect(ts.address()).value();
  ASSERT_TRUE(c->SendRequest("POST", "/gw/mcp", "{}"));
  auto head = c->ReadUntil("event: progress\n\n").value();
  // The length is unknown when the first flush sends the header, hence chunked framing instead of
  // a Content-Length.
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
  seen_first.Raise();
  // The "\r\n" after the event ends its chunk, and "0\r\n\r\n" is the last chunk with no trailers:
  // the reply was finished properly, not merely cut off.
  EXPECT_TRUE(c->ReadUntil("event: result\n\n\r\n0\r\n\r\n"));
}

TEST(ServerTest, BodyLimitAnswersThenClosesTheConnection) {
  TestServer ts([](Request& req, Response& resp) {
    auto body = req.ReadBody();
    if (!body) {
      resp.WriteHeader(400);
      (void)resp.Write(body.error().message());
      return;
    }
    (void)resp.Write(std::to_string(body->size()));
  });
  {
    auto c = Client::Connect(ts.address()).value();
    // Exactly the limit, 1048576 bytes, is still accepted and leaves the connection usable; the
    // loop below sends one byte more.
    ASSERT_TRUE(c->SendRequest("POST", "/", std::string(kDefaultBodyLimit, 'x')));
    auto reply = c->ReadReply().value();
    EXPECT_EQ(reply.body, "1048576");
    EXPECT_FALSE(reply.closed);
  }
  // Both framings are needed: a Content-Length gives the excess away before any body is read,
  // while chunks reveal it only as they arrive.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    auto c = Client::Connect(ts.address()).value();
    std::string big(kDefaultBodyLimit + 1, 'x');
    if (chunked) {
      char size[32];
      // A chunk's size is written in hexadecimal: 1048577 bytes give "100001\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", big.size());
      ASSERT_TRUE(c->SendRequest("POST", "/", std::string(size) + big + "\r\n0\r\n\r\n",
                                 {{"Transfer-Encoding", "chunked"}}));
    } else {
      ASSERT_TRUE(c->SendRequest("POST", "/", big));
    }
    auto reply = c->ReadReply().value();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "http: request body too large");
    // Body bytes may still be unread at this point and would be taken for the next request if the
    // connection were reused.
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(c->WaitClosed(3000ms));
  }
}


// A body framed as chunks, each of at most `chunk` bytes.
std::string Chunked(std::string_view body, size_t chunk) {
  std::string framed;
  // "abcde" with chunk 2 becomes "2\r\nab\r\n", "2\r\ncd\r\n", "1\r\ne\r\n" and the closing
  // "0\r\n\r\n"; substr shortens the last piece. An empty body yields just the closing chunk.
  // chunk must not be 0, or the loop would never advance.
  for (size_t at = 0; at < body.size(); at += chunk) {
    auto piece = body.substr(at, chunk);
    framed += fmt::format("{:x}\r\n", piece.size());
    framed += piece;
    framed += "\r\n";
  }
  return framed + "0\r\n\r\n";
}

TEST(ServerTest, ABodyIsReadInLargePiecesWhateverItsChunks) {
  // A body read piece by piece costs a trip to the I/O threads per piece;
  // cut at the read buffer's initial half KiB or at each chunk, a large
  // upload takes hundreds of thousands of them.
  std::mutex mu;
  std::string received;
  size_t pieces = 0;
  TestServer ts([&](Request& req, Response& resp) {
    // Offers 1 MiB on each read, so small pieces can only be the server's doing.
    std::vector<char> buf(1 << 20);
    std::string body;
    size_t n_pieces = 0;
    while (true) {
      auto n = req.ReadBodySome(buf.data(), buf.size());
      if (!n) return WriteText(resp, 400, n.error().message());
      // Zero bytes mark the end of the body; a failure comes back as an error instead.
      if (*n == 0) break;
      body.append(buf.data(), *n);
      ++n_pieces;
    }
    // Stored only once the body is complete; a failed read returns before this and leaves the
    // values of the previous case.
    std::lock_guard lock(mu);
    received = std::move(body);
    pieces = n_pieces;
  });
  struct Case {
    const char* name;
    size_t size;
    size_t chunk;  // 0: sent with its Content-Length
  };
  // The bound below is size / 4096 + 2 reads: 64 KiB sent as 65536 one-byte chunks may take at
  // most 18, and each 2 MiB body at most 514. The third case's single chunk is twice the handler's
  // 1 MiB buffer, so one read cannot return it whole.
  for (auto [name, size, chunk] : {Case{"one-byte chunks", 64 << 10, 1}, Case{"100 KiB chunks", 2 << 20, 100 << 10},
                                   Case{"one chunk past the read buffer", 2 << 20, 2 << 20},
                                   Case{"with length", 2 << 20, 0}}) {
    SCOPED_TRACE(name);
    std::string body(size, '\0');
    // The pattern repeats every 23 bytes, which shares no factor with block sizes such as 512 or
    // 4096, so a block lost, doubled or swapped changes the content.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    auto c = Client::Connect(ts.address()).value();
    if (chunk) {
      ASSERT_TRUE(c->SendRequest("POST", "/", Chunked(body, chunk), {{"Transfer-Encoding", "chunked"}}));
    } else {
      ASSERT_TRUE(c->SendRequest("POST", "/", body));
    }
    auto reply = c->ReadReply().value();
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::lock_guard lock(mu);
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
    EXPECT_TRUE(received == body) << received.size() << " bytes of " << body.size();
    // On average more than 4 KiB a read; cut at 512 bytes it is 8 times more.
    EXPECT_LE(pieces, size / 4096 + 2);
  }
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer ts([](Request& req, Response& resp) { (void)resp.Write(req.ReadBody().value_or("?")); });
  auto c = Client::Connect(ts.address()).value();
  // Only the header is sent. The client holds the three bytes back until the interim answer
  // arrives, so a server that waited silently for them would leave both sides stuck.
  ASSERT_TRUE(c->Send("PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_TRUE(c->ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(c->Send("abc"));
  EXPECT_EQ(c->ReadReply().value().body, "abc");
}

TEST(ServerTest, ARefusalThatLeavesTheBodyUnreadSaysTheConnectionCloses) {
  // The server will not read the body: the client holds it back for a
  // 100 Continue, or it is more than is worth reading to reuse the
  // connection. The reply must not promise a kept-alive connection.
  TestServer ts([](Request&, Response& resp) { WriteText(resp, 413, "too big"); });
  struct Case {
    std::string name, head;
  } cases[] = {
      {"expect", "Content-Length: 3\r\nExpect: 100-continue\r\n"},
      {"large", "Content-Length: 300000\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Client::Connect(ts.address()).value();
    // Neither case sends a single body byte, so the 413 has to come without waiting for the 3 or
    // 300000 bytes announced.
    ASSERT_TRUE(c->Send("PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tc.head + "\r\n"));
    auto reply = c->ReadReply().value();
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(reply.closed) << "a kept-alive reply on a connection the server then closes";
    EXPECT_TRUE(c->WaitClosed(3000ms));
  }
}

TEST(ServerTest, RequestsPipelinedBeforeAHalfCloseAreAllAnswered) {
  // Like `printf ... | nc -N`: the requests, then the end of the client's
  // sending side, then it reads every answer.
  TestServer ts([](Request& req, Response& resp) {
    std::this_thread::sleep_for(20ms);  // time for the server to see the half-close
    (void)resp.Write(req.path() + (req.context()->Done() ? " cancelled" : " live"));
  });
  auto c = Client::Connect(ts.address()).value();
  std::string host = "Host: 127.0.0.1\r\n";
  // The handler never reads the "hello" of the second request. The server has to skip exactly
  // those 5 bytes, or the next request line would begin "helloGET /c".
  ASSERT_TRUE(c->Send("GET /a HTTP/1.1\r\n" + host + "\r\n" +
                      "POST /unread HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" +
                      "GET /c HTTP/1.1\r\n" + host + "\r\n"));
  c->ShutdownWrite();
  // While further requests are still queued, the end of the client's sending side must not count
  // as the client having gone, so these two contexts stay live.
  for (std::string want : {"/a live", "/unread live"}) {
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply) << "no answer to " << want << ": " << reply.error().message();
    EXPECT_EQ(reply->body, want);
  }
  // Nothing follows the last request but the end of input, so its context may or may not have
  // ended by then; either text passes, as long as an answer comes.
  auto last = c->ReadReply();
  ASSERT_TRUE(last) << "no answer to /c: " << last.error().message();
  EXPECT_TRUE(last->body.starts_with("/c ")) << last->body;
  EXPECT_TRUE(c->WaitClosed(3000ms));
  EXPECT_TRUE(NoConnectionsLeft(ts));
}

TEST(ServerTest, MalformedRequestsGet400) {
  TestServer ts([](Request&, Response& resp) { (void)resp.Write("ok"); });
  // In turn: HTTP/1.1 without the Host it requires, no valid request line, and a percent escape
  // whose digits are not hexadecimal.
  for (std::string raw : {"GET / HTTP/1.1\r\n\r\n", "NOT A REQUEST\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    auto c = Client::Connect(ts.address()).value();
    ASSERT_TRUE(c->Send(raw));
    EXPECT_EQ(c->ReadReply().value().status, 400);
  }
}

TEST(ServerTest, GracefulShutdownWaitsForRequestsAndClosesIdleConnections) {
  base::Signal started, release;
  TestServer ts([&](Request& req, Response& resp) {
    if (req.path() == "/slow") {
      started.Raise();
      (void)release.Wait(*Within(5000ms));
    }
    (void)resp.Write("finished");
  });
  auto idle = Client::Connect(ts.address()).value();
  ASSERT_TRUE(idle->SendRequest("GET", "/warm-up"));
  ASSERT_EQ(idle->ReadReply().value().status, 200);  // now idle, kept alive

  auto busy = Client::Connect(ts.address()).value();
  ASSERT_TRUE(busy->SendRequest("GET", "/slow"));
  ASSERT_TRUE(started.Wait(*Within(3000ms)));

  std::optional<base::Status> shutdown;
  // Shutdown blocks until /slow has finished, and that waits for release, which is raised further
  // down; called on this thread it would run into its limit. The result is read only after join.
  std::thread stopper([&] { shutdown = ts.server().Shutdown(Within(5000ms)); });
  // Must happen while /slow is still held: idle connections are closed at once, not after the busy
  // ones.
  EXPECT_TRUE(idle->WaitClosed(3000ms));
  EXPECT_FALSE(Client::Connect(ts.address()));  // no longer accepting
  release.Raise();
  auto reply = busy->ReadReply().value();
  EXPECT_EQ(reply.body, "finished");
  // The client did not ask for a close; the shutdown ends keep-alive even for a request it lets
  // finish.
  EXPECT_TRUE(reply.closed);
  stopper.join();
  ASSERT_TRUE(shutdown.has_value());
  // The first check is for the optional, that Shutdown returned at all; this one is for the Status
  // inside it, that it succeeded.
  EXPECT_TRUE(shutdown->has_value());
  // Serve ends with an error even after a clean shutdown; the code tells this apart from a failed
  // accept.
  auto served = ts.WaitServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(kErrServerClosed));
}

TEST(ServerTest, ShutdownPastItsLimitForceClosesAndReports) {
  base::Signal started;
  std::atomic<bool> saw_cancel{false};
  TestServer ts([&](Request& req, Response&) {
    started.Raise();
    // Has no limit of its own: only the server ending the request's context lets this handler
    // return.
    req.context()->Wait();  // until the server gives up on it
    saw_cancel = true;
  });
  auto busy = Client::Connect(ts.address()).value();
  ASSERT_TRUE(busy->SendRequest("GET", "/stuck"));
  ASSERT_TRUE(started.Wait(*Within(3000ms)));
  auto begin = std::chrono::steady_clock::now();
  auto status = ts.server().Shutdown(Within(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(base::ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(busy->WaitClosed(3000ms));
  // Shutdown can return before the handler's thread has woken and set the flag, so this allows it
  // up to 200 × 5 ms, one second.
  for (int i = 0; i < 200 && !saw_cancel; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_cancel);
}

TEST(ServerTest, ShutdownDoesNotWaitForWebSockets) {
  TestServer ts([](Request& req, Response& resp) {
    auto ws = AcceptWebSocket(req, resp);
    if (!ws) return;
    // Each message gets a new 10 s limit; a failed read or write ends the loop and with it the
    // handler.
    while (auto m = (*ws)->Read(Within(10000ms))) {
      if (!(*ws)->WriteText(Within(5000ms), "echo " + m->data)) break;
    }
  });
  auto client = httptest::WsClient::Connect(ts.address(), "/ws").value();
  client->SetReadTimeout(20000ms);  // a server that stops answering fails the test, not hangs it
  ASSERT_TRUE(client->WriteText("one"));
  EXPECT_EQ(client->Read().value().data, "echo one");
  // Checked after the first echo, when the takeover has certainly happened: the socket is open but
  // no longer tracked.
  EXPECT_EQ(ts.server().ConnectionCount(), 0u);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts.server().Shutdown(Within(3000ms)));
  // The handler is sitting in a Read that may last 10 s, so returning within one second shows that
  // it was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms);
  ASSERT_TRUE(client->WriteText("two"));  // the socket lives on
  EXPECT_EQ(client->Read().value().data, "echo two");
}

TEST(ServerTest, LoopbackGuardRefusesForeignHostsAndCrossOriginWrites) {
  auto handler = [](Request& req, Response& resp) {
    // A refusal has already written its answer, so the handler must return without adding to it.
    if (!CheckLoopbackRequest(req, resp)) return;
    (void)resp.Write("ok");
  };
  struct Case {
    // An empty host, origin or second_host means that the header is not sent at all.
    std::string method, host, origin;
    int status;
    std::string second_host = {};  // a second Host header after the first
  };
  // The Host must match as a whole: a loopback name, in any letter case, with an optional port.
  // "127.0.0.1.evil.example" only begins like one, and an empty or six-digit port is refused too.
  // For writes the Origin must agree down to the port, so 9999 against 8091 fails, and so does
  // "null". Two Host headers give 400 before either is judged, even when they are equal.
  const std::vector<Case> cases = {
      {"GET", "127.0.0.1:8091", "", 200},
      {"GET", "localhost:1234", "", 200},
      {"GET", "LocalHost", "", 200},
      {"GET", "[::1]:8091", "", 200},
      {"GET", "evil.example:8091", "", 403},
      {"GET", "127.0.0.1.evil.example", "", 403},
      {"GET", "localhost.evil.example", "", 403},
      {"GET", "localhostx:1", "", 403},
      {"GET", "127.0.0.1:8091@evil.example", "", 403},
      {"GET", "localhost:@evil.example", "", 403},
      {"GET", "[::1]evil.example", "", 403},
      {"GET", "127.0.0.1:80x", "", 403},
      {"GET", "127.0.0.1:", "", 403},
      {"GET", "127.0.0.1 :8091", "", 403},
      {"GET", "127.0.0.1:123456", "", 403},
      {"GET", "", "", 403},
      {"GET", "127.0.0.1:8091", "http://evil.example", 200},  // reads are left to the Host check
      {"POST", "127.0.0.1:8091", "", 200},                    // command-line clients
      {"POST", "127.0.0.1:8091", "http://127.0.0.1:8091", 200},
      {"PUT", "localhost:8091", "HTTP://LOCALHOST:8091", 200},
      {"POST", "127.0.0.1:8091", "http://evil.example", 403},
      {"DELETE", "127.0.0.1:8091", "http://127.0.0.1:9999", 403},
      {"POST", "127.0.0.1:8091", "null", 403},
      {"GET", "127.0.0.1:8091", "", 400, "evil.example"},
      {"POST", "localhost:8091", "http://localhost:8091", 400, "evil.example:8091"},
      {"GET", "evil.example", "", 400, "127.0.0.1:8091"},
      {"GET", "127.0.0.1:8091", "", 400, "127.0.0.1:8091"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " host=" + c.host + " origin=" + c.origin + " second host=" + c.second_host);
    httptest::HeaderList headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    if (!c.second_host.empty()) headers.emplace_back("Host", c.second_host);
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto reply = httptest::Serve(handler, c.method, "/api/x", "", headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_NE(reply.body.find("\"detail\""), std::string::npos);
    }
    if (c.status == 400) {
      EXPECT_EQ(reply.body, "{\"detail\":\"more than one Host header\"}\n");
    }
  }
}

// A target in absolute form names the server it is for; another one's is
// not answered from this one (a proxy request, or the Host check dodged).
TEST(ServerTest, TheGuardRefusesAbsoluteTargetsOfOtherServers) {
  TestServer ts([](Request& req, Response& resp) { (void)resp.Write(req.path()); });
  std::string self = "127.0.0.1:" + std::to_string(ts.port());
  struct Case {
    std::string target;
    int status;
  };
  // The Host header sent below is the server's own each time, so a 403 is due to the target alone.
  // A target passes with the http scheme, a loopback name and this server's port; without a port
  // it means port 80, and text before "@" is not the host.
  const std::vector<Case> cases = {
      {"http://" + self + "/a", 200},
      {"HTTP://localhost:" + std::to_string(ts.port()) + "/a?x=1", 200},
      {"http://evil.example/a", 403},
      {"http://" + self + "@evil.example/a", 403},
      {"http://127.0.0.1/a", 403},
      {"http://127.0.0.1:1/a", 403},
      {"https://" + self + "/a", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto client = Client::Connect(ts.address()).value();
    ASSERT_TRUE(client->Send("GET " + c.target + " HTTP/1.1\r\nHost: " + self + "\r\nConnection: close\r\n\r\n"));
    auto reply = client->ReadReply().value();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      // The handler sees only the path: scheme, host and the query "?x=1" are gone from it.
      EXPECT_EQ(reply.body, "/a");
    }
  }
}

TEST(ServerTest, TheServerAppliesTheGuardOnlyOnLoopbackListeners) {
  auto ok = [](Request&, Response& resp) { (void)resp.Write("ok"); };
  TestServer loopback(ok);
  // This handler never calls CheckLoopbackRequest, so the refusal comes from the server itself,
  // through the default guard_loopback.
  EXPECT_EQ(httptest::Do(loopback.address(), "GET", "/", "", {{"Host", "rebound.example"}}).value().status, 403);
  EXPECT_EQ(httptest::Do(loopback.address(), "GET", "/").value().status, 200);
  EXPECT_EQ(httptest::Do(loopback.address(), "GET", "/", "", {{"Host", loopback.address()}, {"Host", "rebound.example"}})
                .value()
                .status,
            400);

  TestServer any(ok, {}, "0.0.0.0");
  std::string address = "127.0.0.1:" + std::to_string(any.port());
  EXPECT_EQ(httptest::Do(address, "GET", "/", "", {{"Host", "phone-pc.lan"}}).value().status, 200);
}

TEST(ListenerTest, AddressesAndInheritedDescriptors) {
  auto v4 = Listener::Listen("127.0.0.1", 0).value();
  EXPECT_GT(v4.port(), 0);
  EXPECT_TRUE(v4.loopback());
  EXPECT_EQ(v4.address(), "127.0.0.1:" + std::to_string(v4.port()));

  if (auto v6 = Listener::Listen("::1", 0)) {  // IPv6 may be off on a machine
    EXPECT_EQ(v6->address(), "[::1]:" + std::to_string(v6->port()));
    EXPECT_TRUE(v6->loopback());
  }

  // Release keeps v4's destructor from closing a descriptor that FromFd is about to own.
  int fd = v4.Release();
  // Sets the flag a parent process might leave on an inherited socket, so that the check below has
  // something to undo.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  auto taken = Listener::FromFd(fd).value();
  // FromFd is given only a number, so address, port and loopback have to be found from the socket
  // itself.
  EXPECT_TRUE(taken.loopback());
  // Served with blocking accepts, whatever the parent left set.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(Listener::FromFd(0));  // standard input is no listener
  // Ports end at 65535. Cut to 16 bits, 70000 would become 4464 and open the wrong port, so it has
  // to be refused.
  EXPECT_FALSE(Listener::Listen("127.0.0.1", 70000));
}

}  // namespace
}  // namespace tarvio::httpserver
