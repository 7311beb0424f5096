/*
 * Wraps GStreamer and libnice calls so that a missing element, a failed promise or an unusable
 * address comes back as a base error. The element functions start the library themselves, so they
 * need no earlier call to gstInit. The other two work on a promise or webrtcbin that stays the
 * caller's.
 */
#include "server/internal/device/gst.h"

#include <nice/agent.h>

#include <mutex>

#include <fmt/format.h>

namespace tarvio::device {

using base::ErrorKind;
using base::Fail;

void gstInit() {
  // A thread that arrives during the first call waits until gst_init has finished.
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

base::Status gstHaveElements(const std::vector<std::string>& factories) {
  gstInit();
  for (const auto& name : factories) {
    GstRef<GstElementFactory> factory(gst_element_factory_find(name.c_str()));
    if (!factory) return Fail(ErrorKind::kUnavailable, fmt::format("GStreamer element \"{}\" is not installed", name));
  }
  return base::Ok();
}

base::Result<GstElement*> gstMakeElement(const std::string& factory, const std::string& name) {
  gstInit();
  // The new element carries a floating reference, which the bin it is added to takes over.
  GstElement* element = gst_element_factory_make(factory.c_str(), name.c_str());
  if (!element) return Fail(ErrorKind::kUnavailable, fmt::format("GStreamer element \"{}\" is not installed", factory));
  return element;
}

base::Result<const GstStructure*> gstAwaitPromise(GstPromise* promise) {
  GstPromiseResult result = gst_promise_wait(promise);
  // The promise owns the reply, so the returned structure is valid only as long as the caller
  // keeps the promise.
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) return Fail(ErrorKind::kDeviceFailure, "webrtcbin gave no answer");
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* error = nullptr;
    // This hands out a copy of the error, which is freed once its text is taken.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "webrtcbin failed";
    if (error) g_error_free(error);
    return Fail(ErrorKind::kDeviceFailure, text);
  }
  return reply;
}

base::Status gstLimitICEAddresses(GstElement* webrtcbin, const std::vector<std::string>& addresses) {
  GstRef<GstObject> ice;
  {
    GstObject* raw = nullptr;
    g_object_get(webrtcbin, "ice-agent", &raw, nullptr);
    ice.reset(raw);
  }
  // The property is looked up first because reading an unknown one only logs a warning.
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
    return Fail(ErrorKind::kUnavailable, "webrtcbin's ICE agent has no libnice agent");
  }
  NiceAgent* agent = nullptr;
  g_object_get(ice.get(), "agent", &agent, nullptr);
  if (!agent) return Fail(ErrorKind::kUnavailable, "webrtcbin's ICE agent has no libnice agent");
  // With UPnP on, libnice searches the LAN for a router (SSDP on every
  // interface) and may ask it to forward ports to us.
  g_object_set(agent, "upnp", FALSE, nullptr);
  base::Status st = base::Ok();
  for (const auto& text : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    // Leaves the loop instead of returning, so that the agent's reference is still dropped below.
    // Addresses added before the bad one stay.
    if (!nice_address_set_from_string(&address, text.c_str()) || !nice_agent_add_local_address(agent, &address)) {
      st = Fail(ErrorKind::kInvalidInput, fmt::format("ICE address {:?} is not usable", text));
      break;
    }
  }
  g_object_unref(agent);
  return st;
}

}  // namespace tarvio::device
