#pragma once
// The scrcpy control protocol as its client: control events (the browser's
// JSON objects, or records the server builds the same way) become binary
// control messages, and the phone's clipboard is read through a short-lived
// scrcpy server of its own. All numbers on the wire are big-endian.

#include <cstdint>
#include <string>

#include "server/internal/base/context.h"
#include "server/internal/base/error.h"
#include "server/internal/base/json.h"
#include "server/internal/device/net.h"

namespace tarvio::device {

struct VideoMetadata;

// The scrcpy server version every start names; its jar is pushed under this.
inline constexpr const char* kScrcpyVersion = "3.2";
inline constexpr const char* kScrcpyServerClass = "com.genymobile.scrcpy.Server";
// A clipboard text the phone sends may be this long, no longer.
inline constexpr size_t kMaxClipboardRead = 256 * 1024;
inline constexpr size_t kMaxTextInput = 300;
inline constexpr size_t kMaxClipboardPaste = 64 * 1024;

// One control event as one control message. Only the metadata's size is used
// (the default screen size of touches and scrolls). Pure; any thread.
base::Result<std::string> encodeControlEvent(const base::Json& event, const VideoMetadata& metadata);

// The integer rule of control fields: signed integers as they are, unsigned
// up to 2^63-1, reals only when whole and within signed 32 bits. `message`
// is the field's refusal text.
base::Result<int64_t> controlInteger(const base::Json& value, const std::string& message);

// The phone's clipboard text, read through a scrcpy server started only for
// this (video and audio off) and removed again. Reads of one phone take turns;
// either path may be empty (adb lookup, SCRCPY_SERVER_PATH).
base::Result<std::string> ReadClipboard(const base::ContextPtr& ctx, const std::string& serial,
                                        const std::string& adb_path, const std::string& server_path);

// One clipboard exchange on one connection; `retryable` is set when a new
// connection may do better.
base::Result<std::string> requestClipboard(const base::ContextPtr& ctx, const Conn& conn, bool& retryable);

base::Result<int> freeTCPPort();
// 8 lower-case hexadecimal digits of a 31-bit random number.
base::Result<std::string> randomSCID();
// adb -s serial args..., bound to ctx, output collected for the error.
base::Status runADB(const base::ContextPtr& ctx, const std::string& adb_path, const std::string& serial,
                    const std::vector<std::string>& args);

}  // namespace tarvio::device
