/*
 * Builds the opener that turns a stored conversation into a gateway phone, and the adapter through
 * which the manager reaches the screen hub. The opener picks its path by the conversation's
 * display: "main" gets a plain session, while another name first has its virtual screen ensured
 * and then gets a session bound to that screen. Both paths end in phonebind::ForTools, and an
 * error on the way goes back to the caller.
 */
#include "server/internal/conversations/phone_opener.h"

#include "server/internal/phone/hub_screens.h"
#include "server/internal/phone/session.h"
#include "server/internal/phonebind/phonebind.h"

namespace tarvio::conversations {

namespace {

class Screens : public ScreenHub {
 public:
  explicit Screens(std::shared_ptr<device::ScrcpyHub> hub) : hub_(std::move(hub)) {}
  base::Result<std::string> NewVirtualScreenName() override { return device::NewVirtualScreenName(); }
  base::Status EnsureVirtualScreen(const base::ContextPtr& ctx, const std::string& serial,
                                   const std::string& name) override {
    // The hub returns the screen itself, but this interface reports just success or failure, so
    // the screen is dropped here.
    auto screen = hub_->EnsureVirtualScreen(ctx, serial, name);
    if (!screen) return base::Fail(screen.error());
    return base::Ok();
  }
  bool HasVirtualScreen(const std::string& serial, const std::string& name) override {
    return hub_->HasVirtualScreen(serial, name);
  }
  bool ReleaseVirtualScreen(const std::string& serial, const std::string& name) override {
    return hub_->ReleaseVirtualScreen(serial, name);
  }

 private:
  std::shared_ptr<device::ScrcpyHub> hub_;
};

}  // namespace

// hub must not be null: the adapter calls through it without a check.
std::shared_ptr<ScreenHub> HubScreens(std::shared_ptr<device::ScrcpyHub> hub) {
  return std::make_shared<Screens>(std::move(hub));
}

PhoneOpener AdbPhoneOpener(std::string adb_path, std::string scrcpy_server_path,
                           std::shared_ptr<device::ScrcpyHub> hub) {
  // Stays null without a hub, and the lambda then returns before using it. The lambda's copy owns
  // the adapter, because NewDisplaySession is handed a raw pointer.
  std::shared_ptr<phone::ScreenHub> screens = hub ? phone::HubScreens(hub) : nullptr;
  return [adb_path, scrcpy_server_path, hub, screens](const base::ContextPtr& ctx,
                                                      const persistence::Conversation& conv)
             -> base::Result<std::unique_ptr<gateway::Phone>> {
    // Tested before the hub, so a conversation on the main display opens even when hub is null.
    if (conv.display == "main") {
      auto session = phone::NewSession(conv.serial, adb_path, scrcpy_server_path);
      if (!session) return std::unexpected(session.error());
      return phonebind::ForTools(std::move(*session));
    }
    if (!hub) return base::Fail(base::ErrorKind::kOther, "后台屏幕不可用");
    auto screen = hub->EnsureVirtualScreen(ctx, conv.serial, conv.display);
    if (!screen) return std::unexpected(screen.error());
    auto session = phone::NewDisplaySession(ctx, conv.serial, conv.display, adb_path, scrcpy_server_path,
                                            screens.get(), phone::ScreenOf(*screen));
    if (!session) return std::unexpected(session.error());
    return phonebind::ForTools(std::move(*session));
  };
}

}  // namespace tarvio::conversations
