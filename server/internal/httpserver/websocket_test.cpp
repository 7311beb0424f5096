#include "server/internal/httpserver/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/internal/httpserver/router.h"
#include "testing/httptest/httptest.h"

namespace tarvio::httpserver {
namespace {

using namespace std::chrono_literals;
using httptest::WsClient;

base::ContextPtr Within(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

// A client read that waits longer fails: a server that stops writing fails
// the test instead of hanging it.
constexpr auto kReadLimit = 20s;

// Bytes in a pattern that shows a piece sent twice or skipped.
std::string Patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string BigMessage() { return Patterned(8 << 20); }

// The edges of the frame header's three length forms.
constexpr size_t kBoundarySizes[] = {0, 125, 126, 127, 65535, 65536, 65537};

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() {
    auto r = std::make_shared<Router>();
    // Echoes; "close CODE REASON" asks the server to close.
    r->Handle("GET /echo", [this](Request& req, Response& resp) {
      AcceptOptions options;
      options.read_limit = 32;
      auto ws = AcceptWebSocket(req, resp, options);
      if (!ws) return;
      while (auto m = (*ws)->Read(Within(5000ms))) {
        if (m->data.starts_with("close ")) {
          auto rest = m->data.substr(6);
          auto space = rest.find(' ');
          int code = std::stoi(rest.substr(0, space));
          std::string reason = space == std::string::npos ? "" : rest.substr(space + 1);
          if (reason == "long") reason = std::string(124, 'r');
          close_result = (*ws)->Close(code, reason);
          break;
        }
        if (!(*ws)->Write(Within(5000ms), m->type, m->data)) break;
      }
      ++handlers_done;
    });
    // Send-only: the client has nothing to say. With "fill", big messages
    // are offered after the greeting until the queue is full.
    r->Handle("GET /send-only", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      auto ctx = (*ws)->CloseRead();
      (void)(*ws)->WriteText(ctx, "hello");
      auto big = std::make_shared<const std::string>(64 * 1024, 'f');
      if (req.Query("fill")) {
        while ((*ws)->Offer(MessageType::kBinary, big, 8)) {
        }
      }
      ctx->Wait();
      ++handlers_done;
    });
    r->Handle("GET /json", [](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      while (auto value = (*ws)->ReadJsonObject(Within(5000ms))) {
        if (!(*ws)->WriteJson(Within(5000ms), base::Json{{"got", *value}})) break;
      }
    });
    // One reader thread and one writer (the handler) at the same time.
    r->Handle("GET /duplex", [](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      std::atomic<int> received{0};
      std::thread reader([&] {
        while ((*ws)->Read(Within(5000ms))) ++received;
      });
      for (int i = 0; i < 200; ++i) {
        if (!(*ws)->WriteText(Within(5000ms), "tick " + std::to_string(i))) break;
      }
      reader.join();
      (void)received;
    });
    // Queued sends: 500 numbered messages, then a close that follows them.
    r->Handle("GET /queued", [](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      auto ctx = (*ws)->CloseRead();
      for (int i = 0; i < 500; ++i) {
        // Big enough that the queue is still full when the close comes.
        auto text = std::make_shared<const std::string>("m " + std::to_string(i) + std::string(64 * 1024, '.'));
        if (!(*ws)->Send(ctx, MessageType::kText, text)) return;
      }
      (void)(*ws)->Close(close_code::kNormal, "done");
    });
    // Sends big messages to a client that reads nothing, for 1 s at most.
    r->Handle("GET /stalled", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      (void)(*ws)->CloseRead();
      auto big = std::make_shared<const std::string>(64 * 1024, 'x');
      auto ctx = Within(1000ms);
      base::Status sent;
      int count = 0;
      while ((sent = (*ws)->Send(ctx, MessageType::kBinary, big))) ++count;
      stalled_sends = count;
      stalled_by_deadline = ctx->Done() && !(*ws)->context()->Done();
      ++handlers_done;
    });
    // Offers numbered big messages to a client that reads nothing yet, until
    // one does not fit, then closes after them.
    r->Handle("GET /offered", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      (void)(*ws)->CloseRead();
      auto deadline = Within(2000ms);
      int n = 0;
      while (!deadline->Done() &&
             (*ws)->Offer(MessageType::kText,
                          std::make_shared<const std::string>("m " + std::to_string(n) + std::string(64 * 1024, '.')),
                          8)) {
        ++n;
      }
      offered = n;
      offer_refused_while_open = !deadline->Done() && !(*ws)->context()->Done();
      ++handlers_done;
      (void)(*ws)->Close(close_code::kNormal, "done");
      refused_once_closed = !(*ws)->Offer(MessageType::kText, std::make_shared<const std::string>("late"), 8);
    });
    // 200 numbered messages of 64 KiB through the queue, then a close; the
    // client's pings come in while the connection is full.
    r->Handle("GET /flood", [](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      auto ctx = (*ws)->CloseRead();
      for (int i = 0; i < 200; ++i) {
        auto text = std::make_shared<const std::string>("m " + std::to_string(i) + std::string(64 * 1024, '.'));
        if (!(*ws)->Send(ctx, MessageType::kText, text)) return;
      }
      (void)(*ws)->Close(close_code::kNormal, "done");
    });
    // One message far larger than the connection's buffers.
    r->Handle("GET /big", [](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      (void)(*ws)->CloseRead();
      if ((*ws)->WriteBinary(Within(10000ms), BigMessage())) (void)(*ws)->Close(close_code::kNormal, "done");
    });
    // A write far larger than the connection holds, given 200 ms to go out;
    // the socket stays with the handler a while after.
    r->Handle("GET /cut-short", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      (void)(*ws)->CloseRead();
      cut_short_failed = !(*ws)->WriteBinary(Within(200ms), std::string(32 << 20, 'c'));
      std::this_thread::sleep_for(2000ms);
      ++handlers_done;
    });
    // Writes until writing fails; nothing reads, so only a failed write can
    // tell that the peer has gone.
    r->Handle("GET /write-only", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      auto chunk = std::make_shared<const std::string>(4096, 'w');
      auto limit = Within(10000ms);
      while (!limit->Done() && (*ws)->Send(limit, MessageType::kBinary, chunk)) {
      }
      // The socket's context ends soon after, on the I/O side.
      for (int i = 0; i < 400 && !(*ws)->context()->Done(); ++i) std::this_thread::sleep_for(5ms);
      if ((*ws)->context()->Done() && !limit->Done()) ++ended_by_failed_write;
      ++handlers_done;
    });
    // The boundary sizes, queued by Send or written one by one by Write.
    r->Handle("GET /sizes", [](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      auto ctx = (*ws)->CloseRead();
      bool queued = req.Query("via") == "send";
      for (size_t size : kBoundarySizes) {
        auto payload = std::make_shared<const std::string>(Patterned(size));
        auto sent = queued ? (*ws)->Send(ctx, MessageType::kBinary, payload)
                           : (*ws)->WriteBinary(Within(5000ms), *payload);
        if (!sent) return;
      }
      (void)(*ws)->Close(close_code::kNormal, "done");
    });
    // Publishes from a thread of its own while the handler closes.
    r->Handle("GET /publish-during-close", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      auto ctx = (*ws)->CloseRead();
      bool offer = req.Query("via") == "offer";
      std::atomic<int> published{0};
      std::thread publisher([&] {
        auto data = std::make_shared<const std::string>("data");
        while (!ctx->Done()) {
          bool queued = offer ? (*ws)->Offer(MessageType::kText, data, 8)
                              : (*ws)->Send(ctx, MessageType::kText, data).has_value();
          if (queued) ++published;
          if (!queued && !offer) break;
          std::this_thread::sleep_for(100us);
        }
      });
      for (int i = 0; i < 2000 && published < 100; ++i) std::this_thread::sleep_for(1ms);
      (void)(*ws)->Close(close_code::kNormal, "done");
      publisher.join();
      ++handlers_done;
    });
    // A writer with no deadline of its own waits on a peer that reads
    // nothing, while the reader's limit drops the connection here.
    r->Handle("GET /blocked-writer", [this](Request& req, Response& resp) {
      auto ws = AcceptWebSocket(req, resp);
      if (!ws) return;
      bool queued = req.Query("via") == "send";
      auto no_deadline = base::Context::WithCancel(base::Context::Background());
      base::Signal writer_ended;
      std::thread writer([&] {
        if (queued) {
          auto chunk = std::make_shared<const std::string>(64 * 1024, 's');
          while ((*ws)->Send(no_deadline, MessageType::kBinary, chunk)) {
          }
        } else {
          (void)(*ws)->WriteBinary(no_deadline, std::string(32 << 20, 'w'));
        }
        writer_ended.Raise();
      });
      (void)(*ws)->Read(Within(300ms));
      blocked_writer_ended = writer_ended.Wait(*Within(5000ms)).has_value();
      no_deadline->Cancel();  // frees a writer that did not end by itself
      writer.join();
      ++handlers_done;
    });
    auto routes = AsHandler(r);
    server_ = std::make_unique<httptest::TestServer>([this, routes](Request& req, Response& resp) {
      ++in_flight_;
      routes(req, resp);
      --in_flight_;
    });
  }
  // The handlers of upgraded connections outlive the server's close, and
  // they use this fixture.
  ~WebSocketTest() override {
    server_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (in_flight_ > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(in_flight_, 0) << "a handler still runs 10 s after its test";
  }

  base::Result<std::unique_ptr<WsClient>> Dial(std::string_view target, const httptest::HeaderList& headers = {}) {
    auto client = WsClient::Connect(server_->address(), target, headers);
    if (client) (*client)->SetReadTimeout(kReadLimit);
    return client;
  }

  std::string Origin(std::string host) { return "http://" + host; }

  std::unique_ptr<httptest::TestServer> server_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> handlers_done{0};
  // Waits until `n` handlers have ended.
  bool HandlersDone(int n, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (handlers_done < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return handlers_done >= n;
  }
  std::optional<base::Status> close_result;
  std::atomic<int> stalled_sends{0};
  std::atomic<bool> stalled_by_deadline{false};
  std::atomic<int> offered{0};
  std::atomic<bool> offer_refused_while_open{false};
  std::atomic<bool> refused_once_closed{false};
  std::atomic<int> ended_by_failed_write{0};
  std::atomic<bool> cut_short_failed{false};
  std::atomic<bool> blocked_writer_ended{false};
};

size_t OpenDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST_F(WebSocketTest, SameOriginCheck) {
  const std::string host = server_->address();
  const std::string port = std::to_string(server_->port());
  struct Case {
    httptest::HeaderList headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"Origin", "http://" + host}}, true},
      {{{"Host", "localhost:" + port}, {"Origin", "http://LOCALHOST:" + port}}, true},
      {{{"Origin", "http://evil.example"}}, false},
      {{{"Origin", "http://127.0.0.1:1"}}, false},
      {{{"Origin", "null"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no origin" : c.headers.back().second);
    auto client = Dial("/echo", c.headers);
    ASSERT_EQ(client.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(client.error().message().find("status 403"), std::string::npos);
      continue;
    }
    ASSERT_TRUE((*client)->WriteText("hi"));
    auto echo = (*client)->Read();
    ASSERT_TRUE(echo) << "an accepted socket does not answer: " << echo.error().message();
    EXPECT_EQ(echo->data, "hi");
  }
}

TEST_F(WebSocketTest, TextAndBinaryMessagesAndTheReadLimit) {
  auto client = Dial("/echo").value();
  ASSERT_TRUE(client->WriteText("héllo"));
  auto text = client->Read().value();
  EXPECT_TRUE(text.text);
  EXPECT_EQ(text.data, "héllo");
  ASSERT_TRUE(client->WriteBinary(std::string("\x00\xff", 2)));
  auto binary = client->Read().value();
  EXPECT_FALSE(binary.text);
  EXPECT_EQ(binary.data, std::string("\x00\xff", 2));
  ASSERT_TRUE(client->WriteText(std::string(32, 'x')));  // exactly the limit
  EXPECT_EQ(client->Read().value().data.size(), 32u);
  ASSERT_TRUE(client->WriteText(std::string(33, 'x')));
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->close_code(), close_code::kMessageTooBig);
}

TEST_F(WebSocketTest, CloseCodesAndReasons) {
  {
    auto client = Dial("/echo").value();
    ASSERT_TRUE(client->WriteText("close 4404 conversation"));
    EXPECT_FALSE(client->Read());
    EXPECT_EQ(client->close_code(), 4404);
    EXPECT_EQ(client->close_reason(), "conversation");
    ASSERT_TRUE(HandlersDone(1));
    ASSERT_TRUE(close_result.has_value());
    EXPECT_TRUE(close_result->has_value());
  }
  {
    // A reason longer than a close frame holds cannot be sent: 1011, no reason.
    auto client = Dial("/echo").value();
    ASSERT_TRUE(client->WriteText("close 4404 long"));
    EXPECT_FALSE(client->Read());
    EXPECT_EQ(client->close_code(), close_code::kInternalError);
    EXPECT_EQ(client->close_reason(), "");
    ASSERT_TRUE(HandlersDone(2));
    EXPECT_FALSE(close_result->has_value());
  }
}

TEST_F(WebSocketTest, SendOnlySocketClosesOnDataWith1008) {
  auto client = Dial("/send-only").value();
  EXPECT_EQ(client->Read().value().data, "hello");
  ASSERT_TRUE(client->WriteText("unexpected"));
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->close_code(), close_code::kPolicyViolation);
  EXPECT_EQ(client->close_reason(), "unexpected data message");
  EXPECT_TRUE(HandlersDone(1));  // the socket's context ended

  // A client that just leaves ends the context too.
  {
    auto other = Dial("/send-only").value();
    EXPECT_EQ(other->Read().value().data, "hello");
    ASSERT_TRUE(other->Close(1000, "bye"));
  }
  EXPECT_TRUE(HandlersDone(2));
}

TEST_F(WebSocketTest, JsonMessages) {
  auto client = Dial("/json").value();
  ASSERT_TRUE(client->WriteText(R"({"type":"touch"})"));
  EXPECT_EQ(client->Read().value().data, "{\"got\":{\"type\":\"touch\"}}\n");
  ASSERT_TRUE(client->WriteText("null"));
  EXPECT_EQ(client->Read().value().data, "{\"got\":null}\n");
  for (std::string bad : {"{oops", "[1,2]"}) {
    SCOPED_TRACE(bad);
    auto c = Dial("/json").value();
    ASSERT_TRUE(c->WriteText(bad));
    EXPECT_FALSE(c->Read());
    EXPECT_EQ(c->close_code(), close_code::kInvalidPayload);
    EXPECT_EQ(c->close_reason(), "failed to unmarshal JSON");
  }
}

TEST_F(WebSocketTest, OneReaderAndOneWriterAtOnce) {
  auto client = Dial("/duplex").value();
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) {
      if (!client->WriteText("msg")) break;
    }
  });
  int ticks = 0;
  while (ticks < 200) {
    auto m = client->Read();
    if (!m) break;
    EXPECT_EQ(m->data, "tick " + std::to_string(ticks));
    ++ticks;
  }
  sender.join();
  EXPECT_EQ(ticks, 200);
}

TEST_F(WebSocketTest, QueuedSendsArriveInOrderBeforeTheClose) {
  auto client = Dial("/queued").value();
  for (int i = 0; i < 500; ++i) {
    auto m = client->Read();
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_TRUE(m->data.starts_with("m " + std::to_string(i) + ".")) << m->data.substr(0, 10);
  }
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->close_code(), close_code::kNormal);
  EXPECT_EQ(client->close_reason(), "done");
}

// A peer that reads nothing holds up only its own sender, after a bounded
// amount: the queue's limit and what the connection's buffers take.
TEST_F(WebSocketTest, SendWaitsForRoomWhenThePeerFallsBehind) {
  auto client = Dial("/stalled").value();
  ASSERT_TRUE(HandlersDone(1));
  EXPECT_TRUE(stalled_by_deadline);
  EXPECT_GE(stalled_sends, static_cast<int>(kSendQueueLimit));
  EXPECT_LT(stalled_sends, 1000);
  // What was queued is still whole and in order.
  auto first = client->Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 64u * 1024);
}

// Offer never waits: what does not fit is dropped, what was queued goes out
// whole and in order before the close.
TEST_F(WebSocketTest, OfferDropsWhatDoesNotFitAndSendsTheRestInOrder) {
  auto client = Dial("/offered").value();
  ASSERT_TRUE(HandlersDone(1));
  EXPECT_TRUE(offer_refused_while_open);
  ASSERT_GE(offered, 8);
  EXPECT_LT(offered, 1000);
  for (int i = 0; i < offered; ++i) {
    auto m = client->Read();
    ASSERT_TRUE(m) << "message " << i;
    ASSERT_TRUE(m->data.starts_with("m " + std::to_string(i) + ".")) << m->data.substr(0, 10);
  }
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->close_code(), close_code::kNormal);
  for (int i = 0; i < 400 && !refused_once_closed; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(refused_once_closed);
}

// The server's pongs share the connection with its queued messages: each
// frame goes out whole, the pongs after what was queued before them.
TEST_F(WebSocketTest, PongsToAPeerThatFellBehindKeepEveryFrameWhole) {
  auto client = Dial("/flood").value();
  std::this_thread::sleep_for(200ms);  // the server fills the connection meanwhile
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->Ping("p" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    auto m = client->Read();
    ASSERT_TRUE(m) << "message " << i << ": " << m.error().message();
    ASSERT_TRUE(m->data.starts_with("m " + std::to_string(i) + ".")) << m->data.substr(0, 10);
    ASSERT_EQ(m->data.size(), 64u * 1024 + 2 + std::to_string(i).size());
  }
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->close_code(), close_code::kNormal);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back("p" + std::to_string(i));
  EXPECT_EQ(client->pongs(), want);
}

TEST_F(WebSocketTest, AMessageLargerThanTheConnectionsBuffersArrivesWhole) {
  auto client = Dial("/big").value();
  std::this_thread::sleep_for(200ms);  // the connection fills and the rest waits
  auto m = client->Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->text);
  EXPECT_TRUE(m->data == BigMessage()) << "got " << m->data.size() << " bytes";
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->close_code(), close_code::kNormal);
}

// A write its caller stopped waiting for ends the connection: the rest of
// the message does not follow later.
TEST_F(WebSocketTest, AWriteCutShortByItsCallerEndsTheConnection) {
  auto client = Dial("/cut-short").value();
  // Reads nothing until the write has given up.
  for (int i = 0; i < 1000 && !cut_short_failed; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cut_short_failed);
  client->SetReadTimeout(5000ms);
  auto m = client->Read();
  EXPECT_FALSE(m) << "the whole message arrived: " << m->data.size() << " bytes";
  ASSERT_TRUE(HandlersDone(1));
}

// A peer that vanishes while the server writes ends the socket: the sender
// hears it, the socket's context ends and its descriptor is given back.
TEST_F(WebSocketTest, APeerThatVanishesMidStreamEndsTheSocketAndGivesBackItsDescriptor) {
  auto vanish = [&](int round) {
    auto client = Dial("/write-only").value();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->Read()) << "round " << round;
    client.reset();  // unread bytes: the connection is reset
    ASSERT_TRUE(HandlersDone(round)) << "round " << round;
  };
  ASSERT_NO_FATAL_FAILURE(vanish(1));  // the first connection also starts what the process keeps
  size_t before = OpenDescriptors();
  for (int round = 2; round <= 5; ++round) ASSERT_NO_FATAL_FAILURE(vanish(round));
  EXPECT_EQ(ended_by_failed_write, 5);
  size_t after = OpenDescriptors();
  for (int i = 0; i < 400 && after > before; ++i) {
    std::this_thread::sleep_for(5ms);
    after = OpenDescriptors();
  }
  EXPECT_EQ(after, before);
}

TEST_F(WebSocketTest, MessagesAtTheFrameLengthBoundariesArriveWhole) {
  for (std::string via : {"send", "write"}) {
    SCOPED_TRACE(via);
    auto client = Dial("/sizes?via=" + via).value();
    for (size_t size : kBoundarySizes) {
      auto m = client->Read();
      ASSERT_TRUE(m) << "the message of " << size << " bytes did not arrive: " << m.error().message();
      ASSERT_EQ(m->data.size(), size);
      ASSERT_TRUE(m->data == Patterned(size)) << "the message of " << size << " bytes arrived changed";
    }
    EXPECT_FALSE(client->Read());
    EXPECT_EQ(client->close_code(), close_code::kNormal);
  }
}

// Once a close has begun no data message is taken, however a publisher
// races it: nothing follows the close frame.
TEST_F(WebSocketTest, NoDataMessageFollowsTheCloseFrame) {
  int round = 0;
  for (std::string via : {"send", "offer"}) {
    SCOPED_TRACE(via);
    auto client = httptest::RawWsClient::Connect(server_->address(), "/publish-during-close?via=" + via).value();
    int before = 0;
    while (true) {
      auto frame = client->ReadFrame(kReadLimit);
      ASSERT_TRUE(frame) << "no close frame came: " << frame.error().message();
      if (frame->opcode == 8) break;
      ++before;
    }
    EXPECT_GT(before, 0);
    // The answer to the close waits, so that a late message has time to come.
    int after = 0;
    auto until = std::chrono::steady_clock::now() + 300ms;
    while (auto frame = client->ReadFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
               until - std::chrono::steady_clock::now()))) {
      ++after;
    }
    EXPECT_EQ(after, 0) << "messages followed the close frame";
    ASSERT_TRUE(client->SendClose(close_code::kNormal));
    EXPECT_TRUE(client->WaitClosed(kReadLimit));
    client.reset();
    ASSERT_TRUE(HandlersDone(++round, kReadLimit));
  }
}

// A writer waiting on the peer, with no deadline of its own, ends when the
// connection is dropped on our side (here by the reader's limit).
TEST_F(WebSocketTest, AWriterWaitingOnThePeerEndsWhenTheSocketIsDroppedHere) {
  int round = 0;
  for (std::string via : {"write", "send"}) {
    SCOPED_TRACE(via);
    auto client = Dial("/blocked-writer?via=" + via).value();
    ASSERT_TRUE(HandlersDone(++round, kReadLimit));
    EXPECT_TRUE(blocked_writer_ended) << "a writer waiting on the peer went on waiting after the socket was dropped";
  }
}

// A client that sends its close frame but keeps its connection open is
// dropped all the same, also when it reads nothing, so that the answer to
// its close never goes out: the socket's context ends and its descriptor
// comes back while the client still holds its own end.
TEST_F(WebSocketTest, AClientThatClosesButKeepsItsConnectionOpenIsDropped) {
  {
    // The first connection also starts what the process keeps.
    auto first = Dial("/send-only").value();
    ASSERT_TRUE(first->Read());
    ASSERT_TRUE(first->Close(close_code::kNormal, "bye"));
    ASSERT_TRUE(HandlersDone(1));
  }
  size_t before = OpenDescriptors();
  std::vector<std::unique_ptr<httptest::RawWsClient>> clients;
  for (bool reads : {true, true, false, false}) {
    SCOPED_TRACE(reads ? "reads" : "reads nothing");
    auto client = httptest::RawWsClient::Connect(server_->address(), reads ? "/send-only" : "/send-only?fill=1").value();
    if (reads) {
      auto hello = client->ReadFrame(kReadLimit);
      ASSERT_TRUE(hello && hello->payload == "hello");
    }
    ASSERT_TRUE(client->SendClose(close_code::kNormal, "bye"));
    if (reads) {
      auto answer = client->ReadFrame(kReadLimit);
      ASSERT_TRUE(answer && answer->opcode == 8) << "the close was not answered";
    }
    clients.push_back(std::move(client));
  }
  ASSERT_TRUE(HandlersDone(5, kReadLimit)) << "sockets outlived their close handshakes";
  EXPECT_EQ(OpenDescriptors(), before + clients.size()) << "the server's ends were not all given back";
}

TEST_F(WebSocketTest, APlainRequestToAWebSocketRouteIsRefused) {
  auto reply = httptest::Do(server_->address(), "GET", "/echo").value();
  EXPECT_GE(reply.status, 400);
}

}  // namespace
}  // namespace tarvio::httpserver
