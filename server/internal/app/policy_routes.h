#pragma once
// "GET /api/policy" and "PUT /api/policy": the server-wide default app
// policy, read from the SessionManager and replaced through the policy file.

#include <functional>
#include <memory>

#include "server/internal/app/policy.h"
#include "server/internal/httpserver/router.h"

namespace tarvio::app {

void RegisterPolicyRoutes(httpserver::Router& router, std::function<conversations::AppPolicy()> current,
                          std::shared_ptr<PolicyWriter> writer);

}  // namespace tarvio::app
