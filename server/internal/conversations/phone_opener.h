#pragma once

#include <memory>
#include <string>

#include "server/internal/conversations/manager.h"
#include "server/internal/device/hub.h"

namespace tarvio::conversations {

// Opens a conversation's phone over adb: on its main display, or on its
// background screen through the screen hub (none: background screens are
// unavailable).
PhoneOpener AdbPhoneOpener(std::string adb_path, std::string scrcpy_server_path,
                           std::shared_ptr<device::ScrcpyHub> hub = nullptr);

// The screen hub as the manager uses it.
std::shared_ptr<ScreenHub> HubScreens(std::shared_ptr<device::ScrcpyHub> hub);

}  // namespace tarvio::conversations
