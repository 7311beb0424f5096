#pragma once
// The pictures the screen tools handle: PNG screenshots decoded (images/png.h),
// previews scaled by nearest-neighbour sampling and encoded as JPEG with
// libturbojpeg, crops written back as PNG.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/base/error.h"
#include "server/internal/images/png.h"

namespace tarvio::gateway {

inline constexpr int kPreviewQuality = 85;

using images::DecodePng;
using images::EncodePng;
using images::RgbaImage;
base::Result<std::string> EncodeJpeg(const RgbaImage& image, int quality);

// Nearest-neighbour reduction to fit `largest` on the longer side; never
// enlarged.
RgbaImage ScaleNearest(const RgbaImage& source, int largest);

// Reduced to fit `largest` on its longer side, never enlarged.
struct Preview {
  std::string image;
  std::string mime = "image/jpeg";
  int width = 0;
  int height = 0;
};
base::Result<Preview> MakePreview(std::string_view picture, int largest);

// The rectangle (x, y, w, h) of a PNG as a new PNG; "crop is outside the
// screenshot" unless it lies wholly inside.
base::Result<std::string> Crop(std::string_view png, int64_t x, int64_t y, int64_t w, int64_t h);

// Rounds half away from zero, saturating at the int64 range (NaN gives 0).
int64_t RoundAway(double value);

}  // namespace tarvio::gateway
