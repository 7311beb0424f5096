// Serves the phone tool endpoint on 127.0.0.1 (a free port) with a toolbox on
// an in-memory phone, for clients under test. Prints "<url> <token>" on the
// first line of its output and serves until its input closes.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "server/internal/base/context.h"
#include "server/internal/gateway/mcp.h"
#include "server/internal/gateway/registry.h"
#include "server/internal/httpserver/router.h"
#include "server/internal/httpserver/server.h"
#include "server/internal/web/gateway_handler.h"
#include "testing/toolfakes/memory_phone.h"

using namespace tarvio;

// Wires the phone, toolbox, registry and router together, then serves on a second thread while the
// main thread blocks on standard input.
int main() {
  toolfakes::MemoryPhone::State state;
  gateway::Node send;
  send.text = "发送";
  send.clickable = true;
  send.bounds[0] = 900;
  send.bounds[1] = 2200;
  send.bounds[2] = 1060;
  send.bounds[3] = 2300;
  // The phone's only node: 160 by 100 pixels, with its centre at (980, 2250).
  state.nodes = {send};

  // The two null pointers mean that this toolbox runs without a store and without flows.
  auto box = gateway::NewToolbox("conv-demo", std::make_unique<toolfakes::MemoryPhone>(state), nullptr, nullptr, "/tmp",
                                 base::Json::object());
  box->SetHumanGate(std::make_shared<toolfakes::ScriptedGate>());
  box->SetRunID("run-demo");
  box->BeginRun(base::Context::WithCancel(base::Context::Background()));

  const std::string token = "demo-token-0123456789abcdefghijk";
  auto registry = gateway::NewRegistry();
  registry->Register(token, gateway::NewBinding("conv-demo", box));

  auto router = std::make_shared<httpserver::Router>();
  router->Handle("/gw/mcp", web::GatewayHandler(gateway::NewHTTPHandler(registry)));

  // Port 0 lets the system pick a free port.
  auto listener = httpserver::Listener::Listen("127.0.0.1", 0);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  // Read now, because the listener is moved into the serving thread below.
  int port = listener->port();
  httpserver::Server server(httpserver::AsHandler(router));
  std::thread serving([&] { (void)server.Serve(std::move(*listener)); });

  std::printf("http://127.0.0.1:%d/gw/mcp %s\n", port, token.c_str());
  // Output to a pipe is buffered, so without the flush a client would wait for the first line
  // while this program waits for its input.
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  // Close has to come before join, since the serving thread is in Serve until the server closes.
  server.Close();
  serving.join();
  return 0;
}
