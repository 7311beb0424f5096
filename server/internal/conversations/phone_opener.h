#pragma once

#include <string>

#include "server/internal/conversations/manager.h"

namespace tarvio::conversations {

// Opens a conversation's phone over adb on its main display. Background
// screens need the screen hub, which this opener does not have.
PhoneOpener AdbPhoneOpener(std::string adb_path, std::string scrcpy_server_path);

}  // namespace tarvio::conversations
