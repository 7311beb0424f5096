// WebRTC signalling: a browser's offer gets a viewer's complete answer, the
// browser's own report goes to the log, and a viewer is closed by its id.

#include <fmt/format.h>

#include "server/internal/base/log.h"
#include "server/internal/device/hub.h"
#include "server/internal/device/serial.h"
#include "server/internal/device/webrtc.h"
#include "server/internal/web/json_fields.h"
#include "server/internal/web/replies.h"
#include "server/internal/web/request_bodies.h"
#include "server/internal/web/routes.h"

namespace tarvio::web {

namespace {

using base::Json;

// What a browser may say about its side of a connection.
constexpr size_t kBrowserReportLimit = 8192;

// Fields ties each member to its JSON key. Both members start out empty, and AnswerOffer refuses
// an empty value in either, so an offer that was never filled in does not reach the viewers.
struct Offer {
  std::string type;
  std::string sdp;
  void Fields(JsonFields& f) { f("type", type)("sdp", sdp); }
};

// Every failed check writes its own reply and returns at once, so a request gets one reply. The
// request is checked first and the media service last: a malformed offer is told what is wrong
// with it even when no service is configured.
void AnswerOffer(const std::shared_ptr<device::WebRTCViewers>& viewers, Request& request, Response& response) {
  std::string serial = request.PathValue("serial");
  if (!device::ValidSerial(serial)) return WriteDetail(response, 400, "设备序列号不合法");
  Offer offer;
  if (auto st = DecodeBody(request, offer); !st) return WriteError(response, st.error());
  if (offer.type != "offer" || offer.sdp.empty()) {
    return WriteDetail(response, 400, R"(send {"type": "offer", "sdp": ...})");
  }
  // A missing screen parameter and an empty one both become "", which skips the name check and is
  // handed to Answer as it is.
  std::string screen = request.Query("screen").value_or("");
  if (!screen.empty() && !device::ValidVirtualScreenName(screen)) {
    return WriteDetail(response, 400, "后台屏幕名称不合法");
  }
  if (!viewers) return WriteDetail(response, 502, "WebRTC 媒体服务未配置");
  auto answer = viewers->Answer(request.context(), serial, screen, offer.sdp);
  if (!answer) return WriteDetail(response, 502, answer.error().message());
  WriteJSON(response, 200, device::ToJson(*answer));
}

void LogBrowserReport(Request& request, Response& response) {
  std::string report;
  char buf[1024];
  while (report.size() < kBrowserReportLimit) {
    // The read size is cut to the room left, so the report cannot pass the limit: with 8000 bytes
    // held, the next read asks for at most 192. Whatever follows the limit is not read here and
    // not logged.
    auto n = request.ReadBodySome(buf, std::min(sizeof buf, kBrowserReportLimit - report.size()));
    // A failed read ends the loop just as the end of the body does; the part that did arrive is
    // still logged and answered with 200.
    if (!n || *n == 0) break;
    report.append(buf, *n);
  }
  // Neither text is checked: a line break in either must not start a log line.
  base::Logf("WebRTC browser report for {}: {}", OneLogLine(request.PathValue("serial")), OneLogLine(report));
  WriteJSON(response, 200, Json{{"ok", true}});
}

}  // namespace

// Backslashes are doubled so that the escapes stay unambiguous: a real line feed becomes \n, while
// a backslash followed by an n in the text becomes \\n. Bytes from 0x80 up pass unchanged, which
// keeps UTF-8 text readable.
std::string OneLogLine(std::string_view text) {
  std::string out;
  // The bytes must be unsigned here: as a signed char, a UTF-8 byte would be negative, fall below
  // 0x20 and be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// The handlers capture the shared pointer by value, so the viewers live at least as long as the
// handlers that use them.
void registerWebRTCRoutes(httpserver::Router& router, std::shared_ptr<device::WebRTCViewers> viewers) {
  router.Handle("POST /api/devices/{serial}/webrtc",
                [viewers](Request& request, Response& response) { AnswerOffer(viewers, request, response); });
  router.Handle("POST /api/devices/{serial}/webrtc-report", LogBrowserReport);
  router.Handle("DELETE /api/devices/{serial}/webrtc/{viewer_id}", [viewers](Request& request, Response& response) {
    // The viewer is found by its id alone; the serial in the path is not looked at. Null viewers
    // and an id that closes nothing both give false, still with status 200.
    bool closed = viewers && viewers->Close(request.PathValue("viewer_id"));
    WriteJSON(response, 200, Json{{"closed", closed}});
  });
}

}  // namespace tarvio::web
