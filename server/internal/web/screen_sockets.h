#pragma once
// The live screen over WebSockets: the video socket sends one display's
// H.264 stream, the control socket hands a person's input to the phone while
// the phone's queue lets a person act. The sockets reach the screen hub and
// the conversations through the small interfaces below (adapters over the
// real services come with them), so tests can put stand-ins in their place.
//
// One socket is one session: the video socket runs on its request's thread
// beside the WebSocket facility's background reader; the control socket adds
// one reader thread and one watcher of the phone's session, both joined
// before the request returns. Only the request's thread writes to a socket.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/device/scrcpy_session.h"
#include "server/internal/httpserver/router.h"

namespace tarvio::device {
class ScrcpyHub;
}
namespace tarvio::conversations {
class SessionManager;
}

namespace tarvio::web {

// A control message may be this long: room for a 64 KiB paste as JSON text
// with its escapes.
inline constexpr size_t kControlReadLimit = 128 * 1024;

// One display's stream for one viewer.
class ScreenVideo {
 public:
  virtual ~ScreenVideo() = default;
  virtual const device::VideoMetadata& Metadata() const = 0;
  // The next packet; nullptr once the stream ended; nullopt when ctx ended.
  virtual std::optional<device::PacketPtr> Next(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// One hold on a display's control channel.
class ScreenControl {
 public:
  virtual ~ScreenControl() = default;
  virtual base::Status Send(const base::ContextPtr& ctx, const base::Json& event) = 0;
  // Raised when the phone's session ends.
  virtual base::Signal Done() = 0;
  virtual void Close() = 0;
};

// The displays: `screen` empty is the phone's main display, otherwise a
// background screen, made when it does not run yet.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual base::Result<std::unique_ptr<ScreenVideo>> Subscribe(const base::ContextPtr& ctx, const std::string& serial,
                                                               const std::string& screen, size_t buffer) = 0;
  virtual base::Result<std::unique_ptr<ScreenControl>> Attach(const base::ContextPtr& ctx, const std::string& serial,
                                                              const std::string& screen) = 0;
};

// Whether a person may act on the phone now, and where that action is kept.
class InputGate {
 public:
  virtual ~InputGate() = default;
  virtual std::pair<bool, std::string> DeviceInputAllowed(const std::string& serial) = 0;
  virtual void RecordDeviceInput(const std::string& serial, const base::Json& action) = 0;
};

std::shared_ptr<ScreenSource> HubScreenSource(std::shared_ptr<device::ScrcpyHub> hub);
std::shared_ptr<InputGate> SessionInputGate(std::shared_ptr<conversations::SessionManager> sessions);

// "GET /api/devices/{serial}/video" and "GET /api/devices/{serial}/control".
// Without `screens` both sockets refuse with 1011; the control socket is
// only registered with `input`.
void RegisterScreenSocketRoutes(httpserver::Router& router, std::shared_ptr<ScreenSource> screens,
                                std::shared_ptr<InputGate> input);

}  // namespace tarvio::web
