/*
 * Turns one JSON control event into the bytes of one scrcpy control message. encodeControlEvent
 * picks an encoder by the event's type; the encoder reads its fields through the shared helpers,
 * which apply defaults and ranges, and appends them with Put in wire order. The first bad field
 * ends the work with an invalid-input error, so a partly built message is never returned. No state
 * is kept between calls; the video size passed in only supplies default screen dimensions.
 */
#include "server/internal/device/control.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "server/internal/base/text.h"
#include "server/internal/device/scrcpy_session.h"

namespace tarvio::device {

using base::ErrorKind;
using base::Fail;
using base::Json;
using base::Result;

namespace {

// Held as int64_t so that the range checks compare without wrapping.
constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMinI32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxI32 = std::numeric_limits<int32_t>::max();

std::unexpected<base::Error> Refuse(std::string message) { return Fail(ErrorKind::kInvalidInput, std::move(message)); }

std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing key or a null value takes the field's default.
const Json* Field(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return nullptr;
  return &*it;
}

// A wrong type and a value out of range give the same message. With no screen_width in the event
// and a stream width of 0, the fallback 0 is below the minimum 1 and is refused.
Result<int64_t> IntegerField(const Json& event, const char* key, int64_t fallback, int64_t min, int64_t max,
                             const std::string& message) {
  const Json* v = Field(event, key);
  // Defaults are checked too: a stream without a size yet has none to give.
  auto n = v ? controlInteger(*v, message) : Result<int64_t>(fallback);
  if (!n) return Fail(n.error());
  if (*n < min || *n > max) return Refuse(message);
  return *n;
}

// Unlike IntegerField, the fallback is returned unchecked, so callers must pass one within range.
Result<double> NumberField(const Json& event, const char* key, double fallback, double min, double max,
                           const std::string& message) {
  const Json* v = Field(event, key);
  if (!v) return fallback;
  if (!v->is_number()) return Refuse(message);
  double d = v->get<double>();
  // Written as a negated "inside" test so that NaN, for which every comparison is false, is
  // refused too.
  if (!(d >= min && d <= max)) return Refuse(message);
  return d;
}

// Takes a name in any letter case or a number from 0 to 255: "Move" gives 2, and 7 stays 7. A null
// fallback makes the field required.
Result<int64_t> ActionField(const Json& event, const char* fallback) {
  const Json* v = Field(event, "action");
  static const char* kNotByte = "control action must be a byte";
  if (!v) {
    if (!fallback) return Refuse(kNotByte);
    v = nullptr;
  }
  // Without a value the fallback is non-null here, so it goes through the same name table as a
  // sent string.
  std::string text = v ? (v->is_string() ? v->get<std::string>() : std::string()) : fallback;
  if (!v || v->is_string()) {
    static const std::pair<const char*, int64_t> kNames[] = {{"down", 0}, {"up", 1}, {"move", 2}, {"cancel", 3}};
    std::string lower = LowerAscii(text);
    for (const auto& [name, code] : kNames) {
      if (lower == name) return code;
    }
    return Refuse(fmt::format("unsupported control action: {}", base::Quote(text)));
  }
  auto n = controlInteger(*v, kNotByte);
  if (!n || *n < 0 || *n > 255) return Refuse(kNotByte);
  return *n;
}

// A value of another type reads as empty text and is not refused.
std::string TextField(const Json& event, const char* key) {
  const Json* v = Field(event, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 and "true" read as false.
bool BoolField(const Json& event, const char* key) {
  const Json* v = Field(event, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Big-endian appends.
void Put(std::string& out, uint64_t value, int bytes) {
  // Bits above the requested width are dropped, so callers check ranges first. The value 300 in 4
  // bytes becomes 00 00 01 2c.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

int64_t RoundAway(double v) { return static_cast<int64_t>(std::round(v)); }

struct ScreenFields {
  int64_t width = 0, height = 0, x = 0, y = 0;
};

// The upper bound is 65535 because PutPosition writes each dimension in two bytes.
Result<ScreenFields> ScreenSize(const Json& event, const VideoMetadata& meta) {
  ScreenFields f;
  auto w = IntegerField(event, "screen_width", meta.Width, 1, 65535, "screen_width must be between 1 and 65535");
  if (!w) return Fail(w.error());
  auto h = IntegerField(event, "screen_height", meta.Height, 1, 65535, "screen_height must be between 1 and 65535");
  if (!h) return Fail(h.error());
  f.width = *w;
  f.height = *h;
  return f;
}

// Takes the checked size by value and adds the point to it. The point is not held to the screen:
// negative coordinates and ones past the edge pass.
Result<ScreenFields> Position(const Json& event, ScreenFields f) {
  auto x = IntegerField(event, "x", 0, kMinI32, kMaxI32, "x is outside signed 32-bit range");
  if (!x) return Fail(x.error());
  auto y = IntegerField(event, "y", 0, kMinI32, kMaxI32, "y is outside signed 32-bit range");
  if (!y) return Fail(y.error());
  f.x = *x;
  f.y = *y;
  return f;
}

void PutPosition(std::string& out, const ScreenFields& f) {
  // Going through int32_t and then uint32_t keeps the two's complement form, so -1 is sent as ff
  // ff ff ff. The whole block takes 12 bytes.
  Put(out, static_cast<uint32_t>(static_cast<int32_t>(f.x)), 4);
  Put(out, static_cast<uint32_t>(static_cast<int32_t>(f.y)), 4);
  Put(out, static_cast<uint64_t>(f.width), 2);
  Put(out, static_cast<uint64_t>(f.height), 2);
}

Result<std::string> Key(const Json& event) {
  auto action = ActionField(event, nullptr);
  if (!action) return Fail(action.error());
  std::string out(1, '\x00');
  Put(out, static_cast<uint64_t>(*action), 1);
  // The loop order is the wire order; with type and action the message comes to 14 bytes.
  for (const char* key : {"keycode", "repeat", "meta_state"}) {
    auto v = IntegerField(event, key, 0, 0, kMaxU32, fmt::format("{} must fit an unsigned 32-bit integer", key));
    if (!v) return Fail(v.error());
    Put(out, static_cast<uint64_t>(*v), 4);
  }
  return out;
}

Result<std::string> Text(const Json& event) {
  std::string text = TextField(event, "text");
  // Counts bytes, not characters: 100 characters of three bytes each already fill the limit.
  if (text.size() > kMaxTextInput) return Refuse("text input is limited to 300 UTF-8 bytes per control message");
  std::string out(1, '\x01');
  Put(out, text.size(), 4);
  return out + text;
}

// All fields are checked before the first byte is written. The message is 32 bytes: type 1, action
// 1, pointer 8, position 12, pressure 2 and the two button fields 4 each.
Result<std::string> Touch(const Json& event, const VideoMetadata& meta) {
  auto screen = ScreenSize(event, meta);
  if (!screen) return Fail(screen.error());
  auto action = ActionField(event, nullptr);
  if (!action) return Fail(action.error());
  auto pointer = IntegerField(event, "pointer_id", 0, 0, std::numeric_limits<int64_t>::max(),
                              "pointer_id must be non-negative");
  if (!pointer) return Fail(pointer.error());
  auto pos = Position(event, *screen);
  if (!pos) return Fail(pos.error());
  auto pressure = NumberField(event, "pressure", 1, 0, 1, "pressure must be between 0 and 1");
  if (!pressure) return Fail(pressure.error());
  auto button = IntegerField(event, "action_button", 1, 0, kMaxU32, "action_button must fit an unsigned 32-bit integer");
  if (!button) return Fail(button.error());
  auto buttons = IntegerField(event, "buttons", 0, 0, kMaxU32, "buttons must fit an unsigned 32-bit integer");
  if (!buttons) return Fail(buttons.error());
  std::string out(1, '\x02');
  Put(out, static_cast<uint64_t>(*action), 1);
  Put(out, static_cast<uint64_t>(*pointer), 8);
  PutPosition(out, *pos);
  Put(out, static_cast<uint64_t>(RoundAway(*pressure * 65535)), 2);
  Put(out, static_cast<uint64_t>(*button), 4);
  Put(out, static_cast<uint64_t>(*buttons), 4);
  return out;
}

Result<std::string> Scroll(const Json& event, const VideoMetadata& meta) {
  auto screen = ScreenSize(event, meta);
  if (!screen) return Fail(screen.error());
  auto pos = Position(event, *screen);
  if (!pos) return Fail(pos.error());
  auto h = NumberField(event, "h_scroll", 0, -1, 1, "h_scroll must be between -1 and 1");
  if (!h) return Fail(h.error());
  auto v = NumberField(event, "v_scroll", 0, -1, 1, "v_scroll must be between -1 and 1");
  if (!v) return Fail(v.error());
  auto buttons = IntegerField(event, "buttons", 0, 0, kMaxU32, "buttons must fit an unsigned 32-bit integer");
  if (!buttons) return Fail(buttons.error());
  std::string out(1, '\x03');
  PutPosition(out, *pos);
  // Scaling by 32767 keeps both ends within int16_t: 1 becomes 7f ff and -1 becomes -32767, sent
  // as 80 01. The cast through int16_t keeps the sign bits within two bytes.
  Put(out, static_cast<uint16_t>(static_cast<int16_t>(RoundAway(*h * 32767))), 2);
  Put(out, static_cast<uint16_t>(static_cast<int16_t>(RoundAway(*v * 32767))), 2);
  Put(out, static_cast<uint64_t>(*buttons), 4);
  return out;
}

Result<std::string> Back(const Json& event) {
  // The only encoder with a default action: an event without one sends "up", the bytes 04 01.
  auto action = ActionField(event, "up");
  if (!action) return Fail(action.error());
  std::string out(1, '\x04');
  Put(out, static_cast<uint64_t>(*action), 1);
  return out;
}

// A 14-byte head comes before the text: type 1, sequence 8, paste flag 1 and length 4. The size
// limit counts UTF-8 bytes.
Result<std::string> Clipboard(const Json& event) {
  std::string text = TextField(event, "text");
  if (text.size() > kMaxClipboardPaste) return Refuse("clipboard text is limited to 64 KiB");
  auto sequence = IntegerField(event, "sequence", 0, 0, std::numeric_limits<int64_t>::max(),
                               "clipboard sequence must be non-negative");
  if (!sequence) return Fail(sequence.error());
  std::string out(1, '\x09');
  Put(out, static_cast<uint64_t>(*sequence), 8);
  out.push_back(BoolField(event, "paste") ? '\x01' : '\x00');
  Put(out, text.size(), 4);
  return out + text;
}

}  // namespace

Result<int64_t> controlInteger(const Json& value, const std::string& message) {
  // is_number_integer is true for unsigned values as well. They are kept out here because one
  // above 2^63-1 would turn negative in the conversion.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Refuse(message);
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 3.0 passes as 3, while 2.5 is refused. So is 1e10, although the integer 10000000000 passes
    // above. The range test also keeps the cast defined.
    if (std::isfinite(d) && d == std::trunc(d) && d >= kMinI32 && d <= kMaxI32) return static_cast<int64_t>(d);
  }
  return Refuse(message);
}

// The type matches in any letter case, but a refusal quotes it as it was sent. A missing or
// non-string type reads as empty and is refused at the end.
Result<std::string> encodeControlEvent(const Json& event, const VideoMetadata& metadata) {
  if (!event.is_object()) return Refuse("unsupported browser control event: \"\"");
  std::string sent = TextField(event, "type");
  std::string type = LowerAscii(sent);
  if (type == "key") return Key(event);
  if (type == "text") return Text(event);
  if (type == "touch") return Touch(event, metadata);
  if (type == "scroll") return Scroll(event, metadata);
  if (type == "back") return Back(event);
  if (type == "clipboard") return Clipboard(event);
  // Braces build the string from two characters, so a zero second byte is kept. A missing "on"
  // sends off.
  if (type == "display_power") return std::string{'\x0a', BoolField(event, "on") ? '\x01' : '\x00'};
  static const std::pair<const char*, char> kBare[] = {
      {"expand_notifications", '\x05'}, {"expand_settings", '\x06'}, {"collapse_panels", '\x07'},
      {"rotate", '\x0b'},               {"reset_video", '\x11'},
  };
  // These messages are their type byte alone; other fields in the event are ignored.
  for (const auto& [name, byte] : kBare) {
    if (type == name) return std::string(1, byte);
  }
  return Refuse(fmt::format("unsupported browser control event: {}", base::Quote(sent)));
}

}  // namespace tarvio::device
