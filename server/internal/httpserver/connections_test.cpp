// Many connections opened and closed, kept alive or taken over by
// WebSockets, ended by their clients in every way: the server gives back
// every thread and descriptor.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "server/internal/httpserver/server.h"
#include "server/internal/httpserver/websocket.h"
#include "testing/httptest/httptest.h"
#include "testing/waits/waits.h"

namespace tarvio::httpserver {
namespace {

using namespace std::chrono_literals;
using httptest::Client;
using httptest::WsClient;

size_t Entries(const char* dir) {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

struct Counts {
  size_t descriptors = waits::OpenDescriptors();
  size_t threads = Entries("/proc/self/task");
};

constexpr int kConnections = 200;

TEST(ConnectionsTest, ThreadsAndDescriptorsComeBackAfterManyKeptAliveAndUpgradedConnections) {
  std::atomic<int> waiting{0};
  httptest::TestServer ts([&](Request& req, Response& resp) {
    if (req.path() == "/ws") {
      auto ws = AcceptWebSocket(req, resp, {});
      while (ws && (*ws)->Read(nullptr)) {
      }
      return;
    }
    if (req.path() == "/wait") {  // until the client hangs up
      ++waiting;
      auto limit = base::Context::WithTimeout(base::Context::Background(), 60s);
      while (!req.context()->Done() && !limit->Done()) std::this_thread::sleep_for(5ms);
      return;
    }
    (void)resp.Write("ok");
  });
  auto request = [&](Client& c, const char* path) {
    ASSERT_TRUE(c.SendRequest("GET", path));
    auto reply = c.ReadReply();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
  };
  {
    // What lives as long as the process (the I/O threads, the hang-up
    // watcher) starts with the first connections.
    auto c = Client::Connect(ts.address()).value();
    request(*c, "/");
    auto ws = WsClient::Connect(ts.address(), "/ws").value();
    ASSERT_TRUE(ws->Close());
  }
  ASSERT_TRUE(waits::Eventually([&] { return ts.server().ConnectionCount() == 0; }, 5s));
  const Counts before;

  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < kConnections; ++i) {
    kept.push_back(Client::Connect(ts.address()).value());
    request(*kept.back(), "/");
  }
  for (int i = 0; i < kConnections; ++i) request(*kept[i], "/again");
  // Half leave while their handler runs, half between requests.
  for (int i = 0; i < kConnections / 2; ++i) ASSERT_TRUE(kept[i]->SendRequest("GET", "/wait"));
  ASSERT_TRUE(waits::Eventually([&] { return waiting == kConnections / 2; }, 20s)) << waiting << " handlers waiting";
  kept.clear();

  std::vector<std::unique_ptr<WsClient>> upgraded;
  for (int i = 0; i < kConnections; ++i) {
    auto ws = WsClient::Connect(ts.address(), "/ws");
    ASSERT_TRUE(ws) << ws.error().message();
    upgraded.push_back(std::move(*ws));
  }
  // Half close properly, half vanish without a close frame.
  for (int i = 0; i < kConnections; ++i) {
    if (i % 2) {
      EXPECT_TRUE(upgraded[i]->Close());
    } else {
      upgraded[i]->Shutdown();
    }
  }
  upgraded.clear();

  bool settled = waits::Eventually(
      [&] {
        Counts now;
        return now.descriptors <= before.descriptors && now.threads <= before.threads;
      },
      20s);
  Counts after;
  EXPECT_TRUE(settled) << "descriptors " << before.descriptors << " -> " << after.descriptors << ", threads "
                       << before.threads << " -> " << after.threads;
  EXPECT_EQ(ts.server().ConnectionCount(), 0u);
}

}  // namespace
}  // namespace tarvio::httpserver
