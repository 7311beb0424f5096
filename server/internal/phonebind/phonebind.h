#pragma once
// The phone Session as the flow interpreter's and the phone tools' phone:
// thin adapters that convert the Session's records into theirs.

#include <memory>

#include "server/internal/flows/phone.h"
#include "server/internal/gateway/phone.h"
#include "server/internal/phone/session.h"

namespace tarvio::phonebind {

// The tools' phone; it owns the session and closes it on Close.
std::unique_ptr<gateway::Phone> ForTools(std::unique_ptr<phone::Session> session);

// The flow interpreter's phone over a session the caller keeps open.
std::unique_ptr<flows::Phone> ForFlows(std::shared_ptr<phone::Session> session);

}  // namespace tarvio::phonebind
