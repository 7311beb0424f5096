#include "server/internal/gateway/images.h"

#include <gtest/gtest.h>

#include "testing/toolfakes/tools_fixture.h"

namespace tarvio::gateway {
namespace {

using toolfakes::PatternPng;

RgbaImage Image(int width, int height) { return *DecodePng(PatternPng(width, height)); }

TEST(ImagesTest, PreviewSizesFitTheLongerSideAndNeverGrow) {
  struct Case {
    int w, h, largest, pw, ph;
  } cases[] = {
      {1080, 2400, 1024, 461, 1024},
      {720, 1024, 1024, 720, 1024},
      {2400, 1080, 1024, 1024, 461},
      {300, 200, 1024, 300, 200},
      {1080, 2400, 512, 230, 512},
      {5000, 1, 1024, 1024, 1},  // each side at least one pixel
  };
  for (const Case& c : cases) {
    RgbaImage scaled = ScaleNearest(Image(c.w, c.h), c.largest);
    EXPECT_EQ(scaled.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.height, c.ph) << c.w << "x" << c.h;
    EXPECT_EQ(scaled.pixels.size(), size_t(c.pw) * c.ph * 4);
  }
  auto preview = MakePreview(PatternPng(1080, 2400), 1024);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->mime, "image/jpeg");
  EXPECT_EQ(preview->image.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(preview->width, 461);
}

TEST(ImagesTest, NearestNeighbourTakesTheTruncatedSourcePixel) {
  // 10x4 into a longer side of 4: s = 0.4, preview 4x2, source column
  // trunc(j / 0.4) = 0, 2, 5, 7 and row 0, 2.
  RgbaImage scaled = ScaleNearest(Image(10, 4), 4);
  ASSERT_EQ(scaled.width, 4);
  ASSERT_EQ(scaled.height, 2);
  const int columns[] = {0, 2, 5, 7};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      const uint8_t* p = scaled.pixels.data() + (i * 4 + j) * 4;
      EXPECT_EQ(p[0], columns[j]) << i << "," << j;
      EXPECT_EQ(p[1], i * 2) << i << "," << j;
    }
  }
}

TEST(ImagesTest, CropCopiesTheRectangleAndRefusesWhatLeavesThePicture) {
  auto png = Crop(PatternPng(40, 30), 5, 7, 10, 3);
  ASSERT_TRUE(png) << png.error().message();
  RgbaImage cut = *DecodePng(*png);
  ASSERT_EQ(cut.width, 10);
  ASSERT_EQ(cut.height, 3);
  EXPECT_EQ(cut.pixels[0], 5);
  EXPECT_EQ(cut.pixels[1], 7);
  const uint8_t* last = cut.pixels.data() + (2 * 10 + 9) * 4;
  EXPECT_EQ(last[0], 14);
  EXPECT_EQ(last[1], 9);

  struct Case {
    int64_t x, y, w, h;
  } outside[] = {{-1, 0, 5, 5}, {0, -1, 5, 5}, {0, 0, 0, 5}, {0, 0, 5, 0}, {36, 0, 5, 5}, {0, 26, 5, 5},
                 {1, 1, INT64_MAX, 1}};
  for (const Case& c : outside) {
    auto refused = Crop(PatternPng(40, 30), c.x, c.y, c.w, c.h);
    ASSERT_FALSE(refused) << c.x << "," << c.y << "," << c.w << "," << c.h;
    EXPECT_EQ(refused.error().message(), "crop is outside the screenshot");
  }
  EXPECT_TRUE(Crop(PatternPng(40, 30), 35, 25, 5, 5));
}

TEST(ImagesTest, ANonPngFailsToDecode) {
  auto preview = MakePreview("not a picture", 1024);
  ASSERT_FALSE(preview);
  EXPECT_TRUE(preview.error().message().starts_with("png: ")) << preview.error().message();
}

TEST(ImagesTest, RoundingIsHalfAwayFromZeroAndSaturates) {
  EXPECT_EQ(RoundAway(2.5), 3);
  EXPECT_EQ(RoundAway(-2.5), -3);
  EXPECT_EQ(RoundAway(2.4999), 2);
  EXPECT_EQ(RoundAway(1e300), INT64_MAX);
  EXPECT_EQ(RoundAway(-1e300), INT64_MIN);
  EXPECT_EQ(RoundAway(std::nan("")), 0);
}

}  // namespace
}  // namespace tarvio::gateway
