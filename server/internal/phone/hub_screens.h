#pragma once
// The screen hub serving background-screen phone Sessions: control leases
// for their touches, keys and pastes, and the keyboard warning.

#include <memory>

#include "server/internal/device/hub.h"
#include "server/internal/phone/session.h"

namespace tarvio::phone {

std::shared_ptr<ScreenHub> HubScreens(std::shared_ptr<device::ScrcpyHub> hub);

// What a Session binds to on a background screen.
BackgroundScreen ScreenOf(const device::VirtualScreen& screen);

}  // namespace tarvio::phone
