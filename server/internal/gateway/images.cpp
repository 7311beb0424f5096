#include "server/internal/gateway/images.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace tarvio::gateway {
namespace {

base::Error ImageError(std::string message) { return base::Error(base::ErrorKind::kOther, std::move(message)); }

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

int64_t RoundAway(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // half away from zero
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

base::Result<std::string> EncodeJpeg(const RgbaImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return base::Fail(ImageError("jpeg: invalid image"));
  }
  std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
  if (!handle) return base::Fail(ImageError("jpeg: cannot start the encoder"));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), image.pixels.data(), image.width, 0, image.height, TJPF_RGBA, &buffer, &size,
                  TJSAMP_420, quality, 0) != 0) {
    std::string why = tjGetErrorStr2(handle.get());
    if (buffer != nullptr) tjFree(buffer);
    return base::Fail(ImageError("jpeg: " + why));
  }
  std::string out(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  return out;
}

RgbaImage ScaleNearest(const RgbaImage& src, int largest) {
  const int w = src.width, h = src.height;
  double s = std::min(1.0, static_cast<double>(largest) / std::max(w, h));
  RgbaImage out;
  out.width = static_cast<int>(std::max<int64_t>(1, RoundAway(w * s)));
  out.height = static_cast<int>(std::max<int64_t>(1, RoundAway(h * s)));
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  std::vector<int> columns(out.width);
  for (int j = 0; j < out.width; ++j) columns[j] = std::min(w - 1, static_cast<int>(std::trunc(j / s)));
  for (int i = 0; i < out.height; ++i) {
    int row = std::min(h - 1, static_cast<int>(std::trunc(i / s)));
    const uint8_t* from = src.pixels.data() + static_cast<size_t>(row) * w * 4;
    uint8_t* to = out.pixels.data() + static_cast<size_t>(i) * out.width * 4;
    for (int j = 0; j < out.width; ++j) std::copy_n(from + static_cast<size_t>(columns[j]) * 4, 4, to + j * 4);
  }
  return out;
}

base::Result<Preview> MakePreview(std::string_view picture, int largest) {
  auto src = DecodePng(picture);
  if (!src) return base::Fail(src.error());
  RgbaImage scaled = ScaleNearest(*src, largest);
  auto jpeg = EncodeJpeg(scaled, kPreviewQuality);
  if (!jpeg) return base::Fail(jpeg.error());
  return Preview{std::move(*jpeg), "image/jpeg", scaled.width, scaled.height};
}

base::Result<std::string> Crop(std::string_view png, int64_t x, int64_t y, int64_t w, int64_t h) {
  auto src = DecodePng(png);
  if (!src) return base::Fail(src.error());
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || w > src->width - x || h > src->height - y) {
    return base::Fail(ImageError("crop is outside the screenshot"));
  }
  RgbaImage out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int64_t row = 0; row < h; ++row) {
    const uint8_t* from = src->pixels.data() + (static_cast<size_t>(y + row) * src->width + x) * 4;
    std::copy_n(from, static_cast<size_t>(w) * 4, out.pixels.data() + static_cast<size_t>(row) * w * 4);
  }
  return EncodePng(out);
}

}  // namespace tarvio::gateway
