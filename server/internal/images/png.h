#pragma once
// PNG pictures in memory through libpng: the screenshots the phone tools
// read and crop, and the test picture the model checks send.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"

namespace tarvio::images {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom
};

base::Result<RgbaImage> DecodePng(std::string_view bytes);
base::Result<std::string> EncodePng(const RgbaImage& image);

}  // namespace tarvio::images
