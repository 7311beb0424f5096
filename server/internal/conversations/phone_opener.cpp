#include "server/internal/conversations/phone_opener.h"

#include "server/internal/phone/session.h"
#include "server/internal/phonebind/phonebind.h"

namespace tarvio::conversations {

PhoneOpener AdbPhoneOpener(std::string adb_path, std::string scrcpy_server_path) {
  return [adb_path, scrcpy_server_path](const base::ContextPtr&, const persistence::Conversation& conv)
             -> base::Result<std::unique_ptr<gateway::Phone>> {
    if (conv.display != "main") return base::Fail(base::ErrorKind::kOther, "后台屏幕不可用");
    auto session = phone::NewSession(conv.serial, adb_path, scrcpy_server_path);
    if (!session) return std::unexpected(session.error());
    return phonebind::ForTools(std::move(*session));
  };
}

}  // namespace tarvio::conversations
