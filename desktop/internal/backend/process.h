#pragma once
// The server child of the desktop program. Start reserves a loopback port,
// starts the server on it with its output on our standard error and its
// standard input on a pipe, and returns once the server's health route says
// it is ready. Stop closes that pipe (the server's stop request), and kills
// the server's process group when it has not ended within the stop limit.
//
// Threads: one waiter per child reaps it, stores its result, then raises
// Done; Err and the exit result are read only after Done. Stop may be called
// from any thread, any number of times: its body runs once and a second
// caller waits until the first has finished.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/base/clock.h"
#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/process.h"

namespace tarvio::backend {

using namespace std::chrono_literals;

// What the readiness probe waits for in the health reply's "service".
inline constexpr std::string_view kHealthService = "android-agent-control-plane";
// How long a stopped server may take before it is killed.
inline constexpr base::Duration kStopLimit = 10s;

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // "http://127.0.0.1:<port>", no trailing slash.
  const std::string& URL() const { return url_; }
  int Port() const { return port_; }
  pid_t Pid() const { return child_->pid(); }

  const base::Signal& Done() const { return done_; }
  // Waits for Done, then gives the child's end: Ok for exit code 0, else
  // an error such as "exit status 3".
  base::Status Err() const;

  void Stop();

 private:
  friend base::Result<std::shared_ptr<Process>> Start(const base::ContextPtr&, const std::string&,
                                                      std::vector<std::string>, std::vector<std::string>,
                                                      base::Duration);
  Process() = default;
  base::Status waitReady(const base::ContextPtr& ctx);

  std::unique_ptr<base::Child> child_;
  base::Signal done_;
  base::Status wait_err_;  // written once, before done_ is raised
  std::once_flag once_;
  base::Duration stop_limit_ = kStopLimit;
  std::string url_;
  int port_ = 0;
  std::thread waiter_;
};

// Starts the server program with the arguments and the environment (NAME=value
// entries; SELVANE_WEB_PORT and TARVIO_PARENT_PID are appended). The context
// bounds the readiness wait; a child that is not ready is stopped before the
// error returns.
base::Result<std::shared_ptr<Process>> Start(const base::ContextPtr& ctx, const std::string& executable,
                                             std::vector<std::string> args, std::vector<std::string> env,
                                             base::Duration stop_limit = kStopLimit);

// The steps of Start, open for tests.
// Adds "--listener-fd=-1" and "--lock-fd=-1" for an embedded server: it binds
// the reserved port itself and the state lock stays with us.
void prepareCommand(base::Command& command);
// Asks the child to stop: the end of its standard input.
void requestStop(base::Child& child);

}  // namespace tarvio::backend
