/*
 * Starts the server child, polls its health route until it answers correctly, and later stops and
 * reaps it. Start hands the child to a waiter thread before the first probe, so an early exit is
 * noticed while waitReady is still polling. The waiter alone calls Wait on the child; waitReady,
 * Err and Stop learn of the end through done_. A child that fails to become ready goes through the
 * same Stop as one that ran normally.
 */
#include "desktop/internal/backend/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/internal/httpclient/client.h"
#include "server/internal/netproxy/proxy.h"

namespace tarvio::backend {
namespace {

constexpr base::Duration kProbeInterval = 100ms;
constexpr base::Duration kProbeTimeout = 400ms;
constexpr size_t kHealthReplyLimit = 4096;

base::Error SystemError(std::string_view what) {
  return base::Error(base::ErrorKind::kOther, fmt::format("{}: {}", what, std::strerror(errno)));
}

// A port the system picked on 127.0.0.1, free again once the socket closes:
// only reserved, since the server binds it itself.
base::Result<int> reservePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SystemError("listen tcp 127.0.0.1:0"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, which asks the system to choose; getsockname then
  // writes the chosen port back into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Built before close, which could overwrite errno. On success the text is meaningless and is
  // dropped.
  auto error = SystemError("listen tcp 127.0.0.1:0");
  ::close(fd);
  if (!ok) return base::Fail(error);
  return ntohs(addr.sin_port);
}

// A client that never goes through a proxy, whatever the environment says.
httpclient::Client directClient() {
  netproxy::ResolverOptions options;
  // Both sources of proxy settings are replaced by empty ones, so a configured proxy cannot catch
  // the loopback probe.
  options.environ = [] { return std::vector<std::string>{}; };
  options.detect_system = [] { return netproxy::SystemProxy{}; };
  auto resolver = netproxy::NewResolver(std::move(options));
  httpclient::ClientOptions client;
  client.connect_timeout = kProbeTimeout;
  client.idle_pool = 1;
  return httpclient::Client(resolver->NewTransport(), client);
}

bool healthy(httpclient::Response& response) {
  std::string body;
  bool read = static_cast<bool>(response.ReadAll(body, kHealthReplyLimit));
  // Closed before the checks, so that no return path leaves the response open.
  response.Close();
  if (!read || response.status() != 200) return false;
  auto reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return false;
  auto ok = reply.find("ok");
  auto service = reply.find("service");
  // The type tests come before the get calls, which throw on a mismatched type. A 200 from some
  // other program on the port fails on the service name.
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>() && service != reply.end() &&
         service->is_string() && service->get<std::string>() == kHealthService;
}

}  // namespace

void prepareCommand(base::Command& command) {
  bool embedded = false;
  // A prefix test: "--mode=embeddedx" counts as embedded too.
  for (const auto& arg : command.argv) embedded = embedded || arg.starts_with("--mode=embedded");
  if (!embedded) return;
  command.argv.push_back("--listener-fd=-1");
  command.argv.push_back("--lock-fd=-1");
}

void requestStop(base::Child& child) { child.CloseStdin(); }

base::Result<std::shared_ptr<Process>> Start(const base::ContextPtr& ctx, const std::string& executable,
                                             std::vector<std::string> args, std::vector<std::string> env,
                                             base::Duration stop_limit) {
  auto port = reservePort();
  if (!port) return base::FailWrap(port.error(), "监听回环地址: " + port.error().message());
  env.push_back(fmt::format("SELVANE_WEB_PORT={}", *port));
  env.push_back(fmt::format("TARVIO_PARENT_PID={}", ::getpid()));
  base::Command command{.argv = {executable}, .env = std::move(env)};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  prepareCommand(command);

  base::ChildOptions options;
  options.output_to_our_stderr = true;
  auto child = base::Child::Start(command, options);
  if (!child) return base::FailWrap(child.error(), "启动后端: " + child.error().message());

  std::shared_ptr<Process> process(new Process());
  process->child_ = std::move(*child);
  process->stop_limit_ = stop_limit;
  process->port_ = *port;
  process->url_ = fmt::format("http://127.0.0.1:{}", *port);
  // A raw pointer on purpose: a shared one would keep the object alive until the child exits, and
  // its last release could make the waiter thread join itself. The destructor's join keeps self
  // valid.
  Process* self = process.get();
  process->waiter_ = std::thread([self] {
    auto status = self->child_->Wait(base::Context::Background());
    if (!status) {
      self->wait_err_ = base::Fail(status.error());
    } else if (!status->Success()) {
      self->wait_err_ = base::Fail(base::ErrorKind::kOther, status->Describe());
    }
    // Raised last, since readers of wait_err_ take no lock and rely on this order.
    self->done_.Raise();
  });

  // Stop returns only once the child is reaped, so an error never leaves a server running.
  if (auto ready = process->waitReady(ctx); !ready) {
    process->Stop();
    return base::Fail(ready.error());
  }
  return process;
}

base::Status Process::waitReady(const base::ContextPtr& ctx) {
  auto client = directClient();
  auto next_tick = ctx->clock().Now();
  while (true) {
    // Ticks lie on a fixed 100 ms grid. A refused connection at 5 ms waits until 100 ms; a probe
    // that times out at 400 ms is already past its tick, so max gives the present and the next
    // probe follows at once.
    next_tick += kProbeInterval;
    auto response = client.Do(ctx, {.url = url_ + "/api/health", .timeout = kProbeTimeout});
    // A malformed request would fail the same way each time, so it ends the wait; other errors
    // just mean not yet.
    if (!response && response.error().Is(httpclient::kErrBadRequest)) return base::Fail(response.error());
    if (response && healthy(**response)) return base::Ok();

    // Until the next tick, the end of the context or the child's exit.
    auto tick = base::Context::WithDeadline(ctx, std::max(next_tick, ctx->clock().Now()));
    bool exited = static_cast<bool>(done_.Wait(*tick));
    // Tested before the context, so when both have ended the error names the exit, the more
    // telling cause.
    if (exited) {
      auto err = wait_err_ ? std::string("exit status 0") : wait_err_.error().message();
      return base::Fail(base::ErrorKind::kUnavailable, "后端在就绪前退出: " + err);
    }
    if (ctx->Done()) {
      auto cause = ctx->Err().value_or(base::CancelledError());
      return base::FailWrap(cause, "等待后端就绪: " + cause.message());
    }
  }
}

base::Status Process::Err() const {
  done_.Wait(*base::Context::Background());
  return wait_err_;
}

void Process::Stop() {
  // An early return inside the body still uses up the flag, so later calls do nothing.
  std::call_once(once_, [this] {
    if (done_.Raised()) return;
    requestStop(*child_);
    auto limit = base::Context::WithTimeout(base::Context::Background(), stop_limit_);
    if (done_.Wait(*limit)) return;
    child_->Kill();
    // Needs no limit: the kill ends the child and the waiter then raises done_.
    done_.Wait(*base::Context::Background());
  });
}

Process::~Process() {
  Stop();
  // Destroying a joinable std::thread would terminate the program. Stop comes first, or the join
  // could wait for as long as the server runs.
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace tarvio::backend
