#pragma once
// Just enough image handling for phone screenshots: header sizes, decoding
// PNG or JPEG to RGB, and JPEG encoding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::device {

struct ImageSize {
  int width = 0;
  int height = 0;
};

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// Width and height from a PNG or JPEG header, without decoding pixels.
base::Result<ImageSize> DecodeImageSize(std::string_view bytes);
// Transparent parts of a PNG are composed onto black.
base::Result<RgbImage> DecodeImage(std::string_view bytes);
// The same with transparent parts composed onto this colour (0xRRGGBB).
base::Result<RgbImage> DecodeImage(std::string_view bytes, uint32_t background);
base::Result<std::string> EncodeJpeg(const RgbImage& image, int quality);

}  // namespace tarvio::device
