/*
 * Assembles the server's router in one pass over the services. The frame, device list and screen
 * socket groups are added in any case; the others depend on the services named in their
 * conditions.
 */
#include "server/internal/web/api.h"

#include "server/internal/web/routes.h"
#include "server/internal/web/screen_sockets.h"

namespace tarvio::web {

std::shared_ptr<httpserver::Router> NewHandler(const Services& services) {
  auto router = std::make_shared<httpserver::Router>();
  // One state object is shared by the frame and the model routes, so both must get this same
  // pointer.
  auto state = std::make_shared<RouterState>();
  RegisterFrameRoutes(*router, services, state);
  if (services.sessions) RegisterConversationRoutes(*router, services);
  if (services.sessions) RegisterModelRoutes(*router, services, state);
  if (services.codex) RegisterCodexRoutes(*router, services);
  if (services.sessions) RegisterDraftRoutes(*router, services);
  if (services.sessions) RegisterFlowRoutes(*router, services);
  if (services.sessions && services.guides) RegisterGuideRoutes(*router, services);
  if (services.extractions) RegisterExtractionRoutes(*router, services);
  if (services.skills && services.skill_installer) RegisterSkillRoutes(*router, services);
  if (services.tasks) RegisterTaskRoutes(*router, services);
  RegisterDeviceListRoutes(*router, services);
  if (services.sessions && services.hub && services.device_settings) {
    RegisterDeviceRoutes(*router, services);  // the WebRTC routes last among them
  } else if (services.viewers) {
    // Without the full set of device services the WebRTC routes can still stand alone. The else
    // keeps them from being registered twice.
    registerWebRTCRoutes(*router, services.viewers);
  }
  RegisterScreenSocketRoutes(*router, services.hub ? HubScreenSource(services.hub) : nullptr,
                             services.sessions ? SessionInputGate(services.sessions) : nullptr);
  if (services.gateway) router->Handle("/gw/mcp", services.gateway);
  return router;
}

}  // namespace tarvio::web
