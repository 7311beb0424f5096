#pragma once
// Inside the package: each route group registers itself on the router.
// A new group: put its service into Services, write NAME_routes.cpp with
// RegisterNameRoutes(router, services, state), declare it below and call it
// from NewHandler when its service is given. Handlers read bodies with
// DecodeBody, answer with WriteJSON / WriteError (conventions.h), and are
// tested in memory with httptest::Serve.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/internal/base/json.h"
#include "server/internal/httpserver/router.h"
#include "server/internal/base/json.h"
#include "server/internal/web/api.h"

namespace tarvio::device {
class WebRTCViewers;
}

namespace tarvio::web {

// The agent's last model list, kept for a while since every listing starts
// an agent. Its lock is never held while the agent lists.
struct ModelsCache {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> fetched;  // none: nothing cached
  base::Json models;                                             // null when the list was empty
  std::optional<std::string> error;
};

// State that NewHandler makes and that lives as long as the router.
struct RouterState {
  std::mutex interface_settings_mu;  // the interface settings file's reads and writes
  ModelsCache models;
};

void RegisterFrameRoutes(httpserver::Router& router, const Services& services,
                         const std::shared_ptr<RouterState>& state);
void RegisterConversationRoutes(httpserver::Router& router, const Services& services);
void RegisterModelRoutes(httpserver::Router& router, const Services& services,
                         const std::shared_ptr<RouterState>& state);
void RegisterCodexRoutes(httpserver::Router& router, const Services& services);
void RegisterGuideRoutes(httpserver::Router& router, const Services& services);
void RegisterDraftRoutes(httpserver::Router& router, const Services& services);
// The flow-run routes always; the flow and flow-settings routes when the
// manager has a flow repository (and settings).
void RegisterFlowRoutes(httpserver::Router& router, const Services& services);
void RegisterExtractionRoutes(httpserver::Router& router, const Services& services);
void RegisterSkillRoutes(httpserver::Router& router, const Services& services);
void RegisterDeviceListRoutes(httpserver::Router& router, const Services& services);
void RegisterDeviceRoutes(httpserver::Router& router, const Services& services);

// The WebRTC signalling routes; the device routes register them last.
void registerWebRTCRoutes(httpserver::Router& router, std::shared_ptr<device::WebRTCViewers> viewers);
// Text from outside as one log line: line breaks and other control
// characters escaped.
std::string OneLogLine(std::string_view text);

// The display name of a well-known app, or null.
base::Json AppLabel(const std::string& package);
void RegisterTaskRoutes(httpserver::Router& router, const Services& services);

}  // namespace tarvio::web
