#pragma once
// The few GStreamer pieces the WebRTC viewers stand on: library start-up,
// owned references, promises waited for, and the ICE agent's addresses.
// Nothing here keeps state of its own; every call may come from any thread.

#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::device {

// Starts GStreamer once per process.
void gstInit();

struct gstObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
template <class T>
using GstRef = std::unique_ptr<T, gstObjectUnref>;
struct gstCapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
using GstCapsRef = std::unique_ptr<GstCaps, gstCapsUnref>;

// The named elements, or an error naming the first one that is not
// installed ("GStreamer element \"webrtcbin\" is not installed").
base::Status gstHaveElements(const std::vector<std::string>& factories);
base::Result<GstElement*> gstMakeElement(const std::string& factory, const std::string& name);

// Emits a webrtcbin action that answers through a promise and waits for it;
// the promise's reply (null for none), or its error's text.
base::Result<const GstStructure*> gstAwaitPromise(GstPromise* promise);

// Gives webrtcbin's ICE agent these local addresses only; an empty list
// leaves the agent's own discovery (every interface) on. Either way the
// agent maps no ports through UPnP.
base::Status gstLimitICEAddresses(GstElement* webrtcbin, const std::vector<std::string>& addresses);

}  // namespace tarvio::device
