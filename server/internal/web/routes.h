#pragma once
// Inside the package: each route group registers itself on the router.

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

}  // namespace tarvio::web
