/*
 * Adapts the scrcpy hub of the device layer to the interfaces a phone Session works with.
 * HubScreens wraps the shared hub in a Screens, which turns a control lease from the hub into a
 * ControlSender and passes hub errors on. ScreenOf copies a virtual screen's name, id and both of
 * its sizes into the record a session binds to.
 */
#include "server/internal/phone/hub_screens.h"

namespace tarvio::phone {
namespace {

// Sole owner of its lease. Close is forwarded on each call, so closing just once is left to the
// holder.
class LeaseSender : public ControlSender {
 public:
  explicit LeaseSender(std::unique_ptr<device::ControlLease> lease) : lease_(std::move(lease)) {}
  base::Status Send(const base::ContextPtr& ctx, const base::Json& event) override { return lease_->Send(ctx, event); }
  void Close() override { lease_->Close(); }

 private:
  std::unique_ptr<device::ControlLease> lease_;
};

class Screens : public ScreenHub {
 public:
  explicit Screens(std::shared_ptr<device::ScrcpyHub> hub) : hub_(std::move(hub)) {}

  base::Result<std::unique_ptr<ControlSender>> AttachScreenControl(const base::ContextPtr& ctx,
                                                                    const std::string& serial,
                                                                    const std::string& name) override {
    auto lease = hub_->AttachScreenControl(ctx, serial, name);
    if (!lease) return base::Fail(lease.error());
    return std::unique_ptr<ControlSender>(new LeaseSender(std::move(*lease)));
  }
  std::string QuietKeyboard(const base::ContextPtr& ctx, const std::string& serial) override {
    return hub_->QuietKeyboard(ctx, serial);
  }

 private:
  std::shared_ptr<device::ScrcpyHub> hub_;
};

}  // namespace

// Keep the returned pointer for as long as sessions use it, since a Session stores only a raw
// ScreenHub pointer.
std::shared_ptr<ScreenHub> HubScreens(std::shared_ptr<device::ScrcpyHub> hub) {
  return std::make_shared<Screens>(std::move(hub));
}

BackgroundScreen ScreenOf(const device::VirtualScreen& screen) {
  return BackgroundScreen{.Name = screen.Name,
                          .DisplayID = screen.DisplayID,
                          .Width = screen.Width,
                          .Height = screen.Height,
                          .DisplayWidth = screen.DisplayWidth,
                          .DisplayHeight = screen.DisplayHeight};
}

}  // namespace tarvio::phone
