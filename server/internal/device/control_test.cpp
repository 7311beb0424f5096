/*
 * Pins down the exact bytes that browser control events turn into and the exact error text for
 * refused ones, by running tables of JSON events through encodeControlEvent. Smaller tests cover
 * the integer rule behind those events, the frame a VideoPacket is sent in and the form of session
 * ids. The encoder gets the event and the stream's metadata as arguments, so no phone, hub or
 * session takes part. Expected bytes are written as hex field by field, which lets a wrong width
 * or order be read off the failing case.
 */
#include "server/internal/device/control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/internal/device/scrcpy_session.h"

namespace tarvio::device {
namespace {

using base::Json;

// The loop variable is unsigned because a plain char from 0x80 up can be negative, and would print
// with a minus sign instead of as two digits.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

VideoMetadata Stream(int w, int h) {
  VideoMetadata m;
  m.Codec = "h264";
  m.Width = w;
  m.Height = h;
  return m;
}

TEST(ControlEncoding, MessagesAreLaidOutByteForByte) {
  const VideoMetadata screen = Stream(1080, 2400);
  struct Case {
    const char* name;
    Json event;
    std::string hex;
  };
  const Json touch{{"type", "touch"}, {"action", "down"}, {"x", 100}, {"y", 200}};
  // Overwrites just the patched members, so a case differs from the base touch in one field. A
  // null in a merge patch removes the member instead of setting it, so a null value has to be
  // tested with an event written out in full.
  auto with = [](Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  };
  // Numbers are big-endian: 1080 is 0438 and 2400 is 0960. Pressure 1 is FFFF, so 0.5 is 32767.5
  // and must round up to 8000. Scroll amounts are signed 16-bit values on a scale of 32767: 0.5 is
  // 16383.5, giving 4000, and -1 is -32767, giving 8001.
  const std::vector<Case> cases = {
      {"touch down, default pressure and size", touch,
       "02" "00" "0000000000000000" "00000064" "000000C8" "0438" "0960" "FFFF" "00000001" "00000000"},
      {"pressure 0.5 rounds half away", with(touch, {{"pressure", 0.5}}),
       "02" "00" "0000000000000000" "00000064" "000000C8" "0438" "0960" "8000" "00000001" "00000000"},
      {"negative x", with(touch, {{"x", -1}}), 
       "02" "00" "0000000000000000" "FFFFFFFF" "000000C8" "0438" "0960" "FFFF" "00000001" "00000000"},
      {"scroll", {{"type", "scroll"}, {"x", 1}, {"y", 2}, {"h_scroll", 0.5}, {"v_scroll", -1}, {"buttons", 3}},
       "03" "00000001" "00000002" "0438" "0960" "4000" "8001" "00000003"},
      {"clipboard paste", {{"type", "clipboard"}, {"text", "hi"}, {"sequence", 7}, {"paste", true}},
       "09" "0000000000000007" "01" "00000002" "6869"},
      {"back defaults to up", {{"type", "back"}}, "0401"},
      {"reset video", {{"type", "reset_video"}}, "11"},
      {"key, any case", {{"type", "KEY"}, {"action", "DOWN"}, {"keycode", 4}}, "00" "00" "00000004" "00000000" "00000000"},
      {"text", {{"type", "text"}, {"text", "ab"}}, "01000000026162"},
      {"display power off", {{"type", "display_power"}, {"on", false}}, "0A00"},
      {"display power, non-boolean is false", {{"type", "display_power"}, {"on", "yes"}}, "0A00"},
      {"rotate", {{"type", "rotate"}}, "0B"},
      {"whole real as integer", {{"type", "key"}, {"action", 1.0}, {"keycode", 66.0}}, "00" "01" "00000042" "00000000" "00000000"},
      {"null takes the default", {{"type", "back"}, {"action", nullptr}}, "0401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encodeControlEvent(c.event, screen);
    // An assertion, since the lines below read the bytes and there are none when the event was
    // refused.
    ASSERT_TRUE(bytes) << bytes.error().message();
    std::string want = c.hex;
    std::erase(want, ' ');
    EXPECT_EQ(Hex(*bytes), want);
  }
  // A touch adds up to 1+1+8+4+4+2+2+2+4+4 = 32 bytes, a scroll to 1+4+4+2+2+2+2+4 = 21. The
  // scroll event here has nothing but its type, so its position, amounts and buttons must all have
  // defaults.
  EXPECT_EQ(encodeControlEvent(touch, screen)->size(), 32u);
  EXPECT_EQ(encodeControlEvent(Json{{"type", "scroll"}}, screen)->size(), 21u);
}

// The order of the checks is part of what is tested: a touch without an action is refused for the
// action, and a 0 by 0 stream for its width, not its height. The base touch has no x or y, yet the
// pointer_id and pressure cases get past both, so they must default.
TEST(ControlEncoding, RefusalsNameTheFirstBadField) {
  const VideoMetadata screen = Stream(1080, 2400);
  const Json touch{{"type", "touch"}, {"action", "down"}};
  auto with = [](Json base, const Json& patch) {
    base.merge_patch(patch);
    return base;
  };
  struct Case {
    Json event;
    VideoMetadata meta;
    std::string message;
  };
  // Many values sit just past a limit: 256 for a byte, 4294967296 for 32 unsigned bits, 301 bytes
  // of text. The largest unsigned 64-bit pointer_id gets the same message as -1, because neither
  // is a non-negative signed 64-bit number. Strings and booleans are not converted to numbers.
  const std::vector<Case> cases = {
      {{{"type", "tap"}}, screen, "unsupported browser control event: \"tap\""},
      {{{"type", 5}}, screen, "unsupported browser control event: \"\""},
      {{{"type", "touch"}}, screen, "control action must be a byte"},
      {with(touch, {{"action", "press"}}), screen, "unsupported control action: \"press\""},
      {with(touch, {{"action", 256}}), screen, "control action must be a byte"},
      {touch, Stream(0, 0), "screen_width must be between 1 and 65535"},
      {with(touch, {{"screen_height", 70000}}), screen, "screen_height must be between 1 and 65535"},
      {with(touch, {{"x", 1.5}}), screen, "x is outside signed 32-bit range"},
      {with(touch, {{"y", 3000000000.0}}), screen, "y is outside signed 32-bit range"},
      {with(touch, {{"x", "5"}}), screen, "x is outside signed 32-bit range"},
      {with(touch, {{"x", true}}), screen, "x is outside signed 32-bit range"},
      {with(touch, {{"pointer_id", -1}}), screen, "pointer_id must be non-negative"},
      {with(touch, {{"pointer_id", 18446744073709551615u}}), screen, "pointer_id must be non-negative"},
      {with(touch, {{"pressure", 1.5}}), screen, "pressure must be between 0 and 1"},
      {with(touch, {{"pressure", "1"}}), screen, "pressure must be between 0 and 1"},
      {with(touch, {{"buttons", 4294967296}}), screen, "buttons must fit an unsigned 32-bit integer"},
      {{{"type", "key"}, {"action", 0}, {"keycode", -1}}, screen, "keycode must fit an unsigned 32-bit integer"},
      {{{"type", "scroll"}, {"v_scroll", -1.01}}, screen, "v_scroll must be between -1 and 1"},
      {{{"type", "text"}, {"text", std::string(301, 'a')}}, screen,
       "text input is limited to 300 UTF-8 bytes per control message"},
      {{{"type", "clipboard"}, {"text", std::string(65537, 'a')}}, screen, "clipboard text is limited to 64 KiB"},
      {{{"type", "clipboard"}, {"sequence", -2}}, screen, "clipboard sequence must be non-negative"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because one clipboard case carries 65537 bytes of text.
    SCOPED_TRACE(c.event.dump().substr(0, 80));
    auto bytes = encodeControlEvent(c.event, c.meta);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), c.message);
  }
  // Both limits are inclusive: 300 and 65536 bytes pass, while one byte more is refused in the
  // table above.
  EXPECT_TRUE(encodeControlEvent(Json{{"type", "text"}, {"text", std::string(300, 'a')}}, screen));
  EXPECT_TRUE(encodeControlEvent(Json{{"type", "clipboard"}, {"text", std::string(65536, 'a')}}, screen));
}

TEST(ControlEncoding, IntegerRuleAcceptsOnlyExactIntegers) {
  struct Case {
    Json value;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {-5, -5},
      {Json(uint64_t{9223372036854775807u}), 9223372036854775807},
      {Json(uint64_t{9223372036854775808u}), std::nullopt},
      {2147483647.0, 2147483647},
      {-2147483648.0, -2147483648},
      {2147483648.0, std::nullopt},
      {0.5, std::nullopt},
      {"5", std::nullopt},
      {false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto n = controlInteger(c.value, "bad");
    if (c.want) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, *c.want);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), "bad");
    }
  }
}

// The PTS has eight different bytes, so a swapped byte order would show. With Config and Keyframe
// both set the flag byte is 03; clearing Config leaves 02. Hex digits 8 and 9 are that fifth byte,
// right after the four-byte prefix.
TEST(ControlEncoding, FrameOnTheBrowserSocket) {
  VideoPacket p{.PTS = 0x0102030405060708, .Config = true, .Keyframe = true, .Payload = "ab"};
  EXPECT_EQ(Hex(p.Wire()), "41475631" "03" "0102030405060708" "00000002" "6162");
  p.Config = false;
  EXPECT_EQ(Hex(p.Wire()).substr(8, 2), "02");
}

// A first digit of at most 7 means the top bit of the 32 is clear. The ids are random, so one draw
// could pass by luck; fifty make that very unlikely.
TEST(ControlEncoding, SessionIdsAreThirtyOneBitHex) {
  for (int i = 0; i < 50; ++i) {
    auto id = randomSCID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 8u);
    EXPECT_LE((*id)[0], '7');
  }
}

}  // namespace
}  // namespace tarvio::device
