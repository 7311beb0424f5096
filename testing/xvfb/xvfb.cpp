#include "testing/xvfb/xvfb.h"

#include <csignal>
#include <thread>

#include "server/internal/base/context.h"

namespace tarvio::xvfb {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<Server>> Server::Start() {
  auto path = base::LookPath("Xvfb", std::nullopt);
  if (!path) return base::Fail(base::ErrorKind::kUnavailable, "Xvfb is not installed (scripts/setup installs it)");
  // -displayfd 1: Xvfb picks a free display and writes its number on stdout
  // once it accepts clients.
  auto child = base::Child::Start(
      base::Command{.argv = {*path, "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}},
      {.pipe_stdin = false, .stderr_mode = base::StderrMode::kTail});
  if (!child) return base::Fail(child.error());
  std::unique_ptr<Server> server(new Server());
  server->child_ = std::move(*child);
  // The line comes quickly or never; a watchdog ends the read if Xvfb hangs.
  base::Signal got;
  std::thread watchdog([&] {
    auto limit = base::Context::WithTimeout(base::Context::Background(), 20s);
    if (!got.Wait(*limit)) server->child_->Kill();
  });
  auto line = server->child_->ReadLine();
  got.Raise();
  watchdog.join();
  if (!line || !*line || (*line)->empty()) {
    return base::Fail(base::ErrorKind::kUnavailable, "Xvfb did not start: " + server->child_->StderrTail());
  }
  server->display_ = ":" + **line;
  return server;
}

Server::~Server() {
  if (!child_) return;
  child_->SignalGroup(SIGTERM);
  auto limit = base::Context::WithTimeout(base::Context::Background(), 5s);
  (void)child_->Wait(limit);
}

}  // namespace tarvio::xvfb
