#pragma once
// The HTTP API: NewHandler builds the one router of the server, with every
// route, from the services built at start-up.

#include <filesystem>
#include <memory>
#include <string>

#include "server/internal/base/context.h"
#include "server/internal/httpserver/http.h"
#include "server/internal/httpserver/router.h"
#include "server/internal/paths/paths.h"

namespace tarvio::device {
class WebRTCViewers;
class ScrcpyHub;
class DeviceSettings;
}  // namespace tarvio::device
namespace tarvio::conversations {
class SessionManager;
}
namespace tarvio::providers {
class Store;
}
namespace tarvio::auth {
class CodexLogin;
}
namespace tarvio::guides {
class Store;
}
namespace tarvio::extractions {
class Service;
}
namespace tarvio::skills {
class Store;
class Installer;
}
namespace tarvio::tasks {
class Service;
}

namespace tarvio::web {

// What the routes are built over. A group of routes whose service is
// absent is not registered. Later route groups add their services here.
struct Services {
  std::string mode = "server";  // "server" or "embedded", as the health route reports it

  // Every folder and file location; the frame routes read
  // InterfaceSettingsPath, StaticIndexPath and StaticAssetsDir.
  paths::Paths paths;

  // Conversations, queues, runs, artifacts and the events socket; with it
  // also the model list and model checks, through its agent runtime.
  std::shared_ptr<conversations::SessionManager> sessions;

  // The user's model gateways (with sessions).
  std::shared_ptr<providers::Store> gateways;

  // The Codex account sign-in; its changes also clear the models cache.
  std::shared_ptr<auth::CodexLogin> codex;
  // Tasks, trial and task runs, schedules and the pause-all switch.
  std::shared_ptr<tasks::Service> tasks;

  // The tool endpoint, mounted at "/gw/mcp" for every method when given
  // (web::GatewayHandler adapts gateway::ToolEndpoint).
  httpserver::Handler gateway;
  // Per-app guides; their routes also need the sessions' store.
  std::shared_ptr<guides::Store> guides;
  // Background flow extractions and model suggestions.
  std::shared_ptr<extractions::Service> extractions;
  // The skill library and its installer.
  std::shared_ptr<skills::Store> skills;
  std::shared_ptr<skills::Installer> skill_installer;
  // The WebRTC viewers of the phones' displays.
  std::shared_ptr<device::WebRTCViewers> viewers;
  // Background screens and per-phone settings (with sessions), and the
  // displays of the video and control sockets; the device list needs only
  // paths.
  std::shared_ptr<device::ScrcpyHub> hub;
  std::shared_ptr<device::DeviceSettings> device_settings;
  // Ends when the server shuts down: waits that outlive a request (a
  // reboot's) end with it.
  base::ContextPtr shutdown;
};

// The router with every route. Serve it with httpserver::AsHandler.
std::shared_ptr<httpserver::Router> NewHandler(const Services& services);

}  // namespace tarvio::web
