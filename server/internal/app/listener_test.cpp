/*
 * Checks the address helpers as plain text functions and the opening of listeners with real
 * sockets. Tests bind to port 0 and read the chosen port back, so they need no fixed free port.
 * The embedded cases build descriptors as a parent would pass them, then probe the old number with
 * fcntl to see whether it was closed.
 */
#include "server/internal/app/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvio::app {
namespace {

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Leaves the mode and the inherited descriptor at their defaults; the embedded test sets both
// itself.
config::ServerConfig Config(std::string host, int64_t port) {
  config::ServerConfig cfg;
  cfg.Host = std::move(host);
  cfg.Port = port;
  return cfg;
}

TEST(ListenerTest, WebRTCGathersOnLoopbackBehindALoopbackListenerOnly) {
  EXPECT_EQ(WebRTCAddresses("127.0.0.1:8091"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(WebRTCAddresses("127.0.0.2:80"), std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(WebRTCAddresses("[::1]:8091"), std::vector<std::string>{"::1"});
  EXPECT_TRUE(WebRTCAddresses("0.0.0.0:8091").empty());
  EXPECT_TRUE(WebRTCAddresses("192.168.1.5:8091").empty());
  EXPECT_TRUE(WebRTCAddresses("/run/tarvio.sock").empty());
}

TEST(ListenerTest, TheAgentReachesItsToolsOnTheListenersOwnLoopbackHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8091", "http://127.0.0.1:8091/gw/mcp"}, {"127.0.0.2:8091", "http://127.0.0.2:8091/gw/mcp"},
      {"[::1]:8091", "http://[::1]:8091/gw/mcp"},         {"[::]:8091", "http://[::1]:8091/gw/mcp"},
      {"0.0.0.0:8091", "http://127.0.0.1:8091/gw/mcp"},
  };
  for (const auto& [address, url] : cases) EXPECT_EQ(ToolEndpointURL(address, 8091), url) << address;
}

TEST(ListenerTest, ListensOnTheGivenHostWithTheSystemsPortForZero) {
  struct Case {
    std::string host;
    // The port is unknown until the bind, so a case fixes only the text before it. "::1" and
    // "[::1]" must end in the same address.
    std::string prefix;
  } cases[] = {{"127.0.0.1", "127.0.0.1:"}, {"::1", "[::1]:"}, {"[::1]", "[::1]:"}};
  for (const auto& c : cases) {
    auto l = OpenListener(Config(c.host, 0));
    ASSERT_TRUE(l) << c.host << ": " << l.error().message();
    EXPECT_TRUE(l->tcp());
    EXPECT_GT(l->port(), 0);
    EXPECT_EQ(l->address(), c.prefix + std::to_string(l->port()));
    EXPECT_TRUE(CloseOnExec(l->fd()));
  }
}

TEST(ListenerTest, TakenPortFailsWithTheAddress) {
  auto first = OpenListener(Config("127.0.0.1", 0));
  ASSERT_TRUE(first);
  // The first listener is still in scope and holds the port, which makes this bind fail.
  auto second = OpenListener(Config("127.0.0.1", first->port()));
  ASSERT_FALSE(second);
  std::string addr = "127.0.0.1:" + std::to_string(first->port());
  EXPECT_EQ(second.error().message(), "监听 " + addr + "：listen tcp " + addr + ": bind: Address already in use");
  EXPECT_EQ(JoinHostPort("::1", 8091), "[::1]:8091");
}

TEST(ListenerTest, EmbeddedModeTakesOverTheInheritedSocketAndClosesIt) {
  auto parent = ListenSocket::Listen("127.0.0.1", 0);
  ASSERT_TRUE(parent);
  int inherited = ::dup(parent->fd());  // without close-on-exec, as a parent passes it
  config::ServerConfig cfg = Config("203.0.113.1", 1);  // not used
  cfg.Mode = config::Mode::kEmbedded;
  cfg.ListenerFD = inherited;
  auto l = OpenListener(cfg);
  ASSERT_TRUE(l) << l.error().message();
  // Both descriptors name one socket, so the address matches the parent's and not the host and
  // port in the configuration.
  EXPECT_EQ(l->address(), parent->address());
  EXPECT_TRUE(CloseOnExec(l->fd()));
  EXPECT_NE(l->fd(), inherited);
  EXPECT_EQ(::fcntl(inherited, F_GETFD), -1) << "the inherited descriptor stays open";

  // Server mode ignores the descriptor.
  cfg.Mode = config::Mode::kServer;
  cfg.Host = "127.0.0.1";
  cfg.Port = 0;
  // Were this number read in server mode, Inherit would fail on it, as no such descriptor is open
  // here.
  cfg.ListenerFD = 12345;
  EXPECT_TRUE(OpenListener(cfg));
}

TEST(ListenerTest, InheritedDescriptorThatIsNoListenerFails) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int connected[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, connected), 0);
  ::close(pipe_fds[1]);
  ::close(connected[1]);
  // Expects 1000 not to be open, so the first fcntl check refuses it and the message lacks the
  // prefix of the later failures.
  auto closed = ListenSocket::Inherit(1000);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "读取父进程监听文件描述符 1000 失败");
  // The pipe fails the socket type query. The socketpair end is a stream socket but not a
  // listening one, so only the second query refuses it.
  for (int fd : {pipe_fds[0], connected[0]}) {
    auto l = ListenSocket::Inherit(fd);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with("接收父进程监听 socket：")) << l.error().message();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed in every case";
  }
}

}  // namespace
}  // namespace tarvio::app
