#include "server/internal/httpserver/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "testing/httptest/httptest.h"

namespace tarvio::httpserver::detail {
namespace {

using namespace std::chrono_literals;

// Bytes in a pattern that shows a piece sent twice or skipped.
std::string Patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// A write the socket takes only in part ends inside Beast's bytes (a head
// with no payload, as a pong, a close frame or the handshake answer are):
// what follows starts where that write stopped, never again at the head's
// start.
TEST(OutboxTest, AWriteThatStopsInsideAHeadGoesOnFromWhereItStopped) {
  tcp::acceptor acceptor(IoContext(), {net::ip::make_address("127.0.0.1"), 0});
  auto client = httptest::Client::Connect("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).value();
  Strand strand = net::make_strand(IoContext());
  auto outbox = std::make_shared<Outbox>(beast::tcp_stream(acceptor.accept(strand)));

  // Far more than the connection holds while nothing reads it.
  const std::string head = Patterned(32 << 20);
  auto payload = std::make_shared<const std::string>("after the head");
  ASSERT_TRUE(outbox->AddBytes(head));
  ASSERT_EQ(outbox->AddMessage(false, payload, std::numeric_limits<size_t>::max()), Outbox::Added::kQueued);
  ASSERT_TRUE(outbox->AddBytes("tail"));
  const std::string want = head + FrameHeader(false, payload->size()) + *payload + "tail";

  auto got = client->Read(want.size(), 20s);
  ASSERT_TRUE(got) << "the queued bytes did not all arrive: " << got.error().message();
  auto differs = std::mismatch(want.begin(), want.end(), got->begin()).first;
  EXPECT_TRUE(differs == want.end()) << "the stream differs from what was queued at byte " << differs - want.begin();
  net::post(strand, [outbox] { outbox->Close(); });
  auto extra = client->Read(1, 5000ms);
  ASSERT_FALSE(extra) << "bytes followed what was queued";
  EXPECT_FALSE(extra.error().Is(base::ErrorKind::kDeadlineExceeded)) << "the outbox did not close its socket";
}

}  // namespace
}  // namespace tarvio::httpserver::detail
