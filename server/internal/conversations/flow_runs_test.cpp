/*
 * Checks the parts of a flow run that need neither a phone nor a store: parameter merging, the
 * serial check, the launch policy and the stored screenshot. The tests call these functions
 * directly with tables of inputs, where an empty error text means that the input is accepted. The
 * screenshot test goes through real PNG and JPEG coding, so it covers the scaling and the
 * background together.
 */
#include "server/internal/conversations/flow_runs.h"

#include <gtest/gtest.h>

#include "server/internal/device/image.h"
#include "server/internal/images/png.h"
#include "testing/fake-adb/harness.h"

namespace tarvio::conversations {
namespace {

using base::Json;
using Params = std::map<std::string, std::string>;

// The rows cover a default that fills a gap, a request that overrides one, an extra name that is
// kept, and an explicit empty value that cancels a default.
TEST(FlowRunTest, ParametersAndSerialsAreCheckedBeforeARunIsRecorded) {
  struct Case {
    Params defaults, given;
    std::string error;  // empty: accepted
    Params merged;
  } params[] = {
      {{{"LOGIN", ""}}, {}, "这些参数需要填写后才能运行：LOGIN", {}},
      {{{"LOGIN", ""}}, {{"LOGIN", "me"}}, "", {{"LOGIN", "me"}}},
      {{{"B", ""}, {"A", ""}, {"C", "x"}}, {}, "这些参数需要填写后才能运行：A, B", {}},
      {{{"NAME", "默认"}}, {{"NAME", "新"}, {"EXTRA", "1"}}, "", {{"NAME", "新"}, {"EXTRA", "1"}}},
      {{{"NAME", "默认"}}, {{"NAME", ""}}, "这些参数需要填写后才能运行：NAME", {}},
  };
  for (const auto& c : params) {
    auto merged = MergeFlowParams(c.defaults, c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(merged) << merged.error().message();
      EXPECT_EQ(*merged, c.merged);
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message(), c.error);
    }
  }
  struct Serial {
    std::string serial, error;
  } serials[] = {
      {"emulator-5554", ""}, {"192.168.1.2:5555", ""}, {"", "需要选择设备"}, {"   ", "需要选择设备"},
      {" SER1", "设备序列号不合法"}, {"SER 1", "设备序列号不合法"}, {std::string(65, 'a'), "设备序列号不合法"},
      {"a;rm", "设备序列号不合法"},
  };
  for (const auto& c : serials) {
    auto st = CheckFlowSerial(c.serial);
    // Comparing with an empty text on success lets one line check both accepted and refused
    // serials. The 65-letter row is one past the longest length allowed.
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.serial;
  }
}

// Besides the deny and allow lists, the rows pin what a flow ignores: the "approve" and "users"
// entries do not stop a launch. The launcher passes although the allow list lacks it, and so does
// an empty package.
TEST(FlowRunTest, TheGuardRefusesWhatTheDefaultPolicyKeepsOut) {
  auto ctx = base::Context::Background();
  struct Case {
    Json policy;
    std::string package, error;
  } cases[] = {
      {Json{{"deny", {"com.evil"}}}, "com.evil", "com.evil is blocked by policy"},
      {Json{{"allow", {"com.ok"}}}, "com.other", "com.other is not in the allowed apps for this Flow"},
      {Json{{"allow", {"com.ok"}}}, "com.ok", ""},
      {Json{{"allow", {"com.ok"}}}, "com.android.launcher3", ""},
      {Json{{"allow", nullptr}, {"approve", {"com.tencent.mm"}}, {"users", {10}}}, "com.tencent.mm", ""},
      {Json{{"deny", {"com.evil"}}}, "", ""},
  };
  for (const auto& c : cases) {
    FlowPolicyGuard guard(c.policy);
    auto st = guard.Launch(ctx, c.package);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.package;
    // Steps are accepted even under a policy that has just refused the launch.
    EXPECT_TRUE(guard.Step(ctx, "launchApp"));
  }
}

TEST(FlowRunTest, TheFinalScreenIsStoredSmallAndOnWhite) {
  struct Case {
    // The sizes cover a tall screen, one already small enough, a wide one and a strip whose width
    // would round down to 0.
    int w, h, want_w, want_h;
  } sizes[] = {{1080, 2400, 230, 512}, {400, 300, 400, 300}, {2400, 1080, 512, 230}, {1, 3000, 1, 512}};
  for (const auto& c : sizes) {
    auto jpeg = JpegFlowShot(fakeadb::MakePng(c.w, c.h));
    ASSERT_TRUE(jpeg) << c.w << "x" << c.h;
    auto size = device::DecodeImageSize(*jpeg);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, c.want_w);
    EXPECT_EQ(size->height, c.want_h);
  }
  EXPECT_FALSE(JpegFlowShot(""));
  EXPECT_FALSE(JpegFlowShot("not an image"));

  // All-zero RGBA is transparent black, so a decoder that merely dropped the alpha channel would
  // give a black picture.
  images::RgbaImage clear{8, 8, std::vector<uint8_t>(8 * 8 * 4, 0)};
  auto png = images::EncodePng(clear);
  ASSERT_TRUE(png);
  auto jpeg = JpegFlowShot(*png);
  ASSERT_TRUE(jpeg);
  auto decoded = device::DecodeImage(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_GT(decoded->pixels[0], 240);  // white, not black
}

}  // namespace
}  // namespace tarvio::conversations
