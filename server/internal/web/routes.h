#pragma once
// Inside the package: each route group registers itself on the router.
// A new group: put its service into Services, write NAME_routes.cpp with
// RegisterNameRoutes(router, services, state), declare it below and call it
// from NewHandler when its service is given. Handlers read bodies with
// DecodeBody, answer with WriteJSON / WriteError (conventions.h), and are
// tested in memory with httptest::Serve.

#include <memory>
#include <mutex>

#include "server/internal/httpserver/router.h"
#include "server/internal/web/api.h"

namespace tarvio::web {

// State that NewHandler makes and that lives as long as the router.
struct RouterState {
  std::mutex interface_settings_mu;  // the interface settings file's reads and writes
};

void RegisterFrameRoutes(httpserver::Router& router, const Services& services,
                         const std::shared_ptr<RouterState>& state);
void RegisterConversationRoutes(httpserver::Router& router, const Services& services);

}  // namespace tarvio::web
