#pragma once
// The composition root of tarvio-server: configuration, folders, the stop
// request, then every service in a fixed order, closed in reverse.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/config/config.h"
#include "server/internal/paths/paths.h"

namespace tarvio::app {

// The program: runs the server and turns the outcome into the exit status. A
// failure is logged in one line first.
int Main(const std::vector<std::string>& args, const paths::Environment& sys);

// Raises this process's soft limit of open descriptors to its hard limit:
// each WebRTC viewer holds dozens, and running out aborts the process (in
// GLib). Children inherit the raised limit.
void RaiseDescriptorLimit();

// Start-up up to the server: configuration, folders, the state folder and the
// stop request (signals; in embedded mode the end of standard input and of
// the parent process).
base::Status run(const std::vector<std::string>& args, const paths::Environment& sys);

// Closing steps, run in reverse order of registration by Close or at the end
// of the owner's scope, whatever the way out.
class Closers {
 public:
  Closers() = default;
  Closers(const Closers&) = delete;
  Closers& operator=(const Closers&) = delete;
  ~Closers() { Close(); }

  void Add(std::function<void()> close) { steps_.push_back(std::move(close)); }
  void Close();

 private:
  std::vector<std::function<void()>> steps_;
};

struct Services;

class Server {
 public:
  Server(config::ServerConfig cfg, paths::Paths paths) : cfg_(std::move(cfg)), paths_(std::move(paths)) {}

  // Builds the services, serves until `stop` ends, then closes everything.
  base::Status Run(const base::ContextPtr& stop);

 private:
  base::Status build(const base::ContextPtr& stop, Services& s, Closers& closers);
  base::Status serve(const base::ContextPtr& stop, const std::shared_ptr<Services>& s);

  config::ServerConfig cfg_;
  paths::Paths paths_;
};

}  // namespace tarvio::app
