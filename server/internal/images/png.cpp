/*
 * Converts between PNG bytes and packed RGBA pixels through libpng's simplified API, entirely in
 * memory. Each direction takes one png_image through two stages: reading parses the header and
 * then the pixels, writing measures the output and then fills it. A failure at either stage
 * becomes an error carrying libpng's message.
 */
#include "server/internal/images/png.h"

#include <png.h>

#include <fmt/format.h>

namespace tarvio::images {
namespace {

// Far above any phone screen; keeps a hostile header from asking for
// gigabytes.
constexpr uint64_t kMaxPixels = uint64_t{1} << 27;

base::Error ImageError(std::string message) { return base::Error(base::ErrorKind::kOther, std::move(message)); }

}  // namespace

base::Result<RgbaImage> DecodePng(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail(ImageError("png: " + why));
  }
  // This runs before the pixel buffer is allocated, since 2^27 pixels at 4 bytes each already take
  // 512 MiB. The 64-bit product of two 32-bit sides cannot wrap.
  if (uint64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return base::Fail(ImageError(fmt::format("png: image of {}x{} is too large", image.width, image.height)));
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail(ImageError("png: " + why));
  }
  return out;
}

base::Result<std::string> EncodePng(const RgbaImage& src) {
  // libpng reads width * height * 4 bytes from the vector without knowing its length, so a shorter
  // buffer must be refused here.
  if (src.width <= 0 || src.height <= 0 ||
      src.pixels.size() != static_cast<size_t>(src.width) * src.height * 4) {
    return base::Fail(ImageError("png: invalid image"));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(src.width);
  image.height = static_cast<png_uint_32>(src.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, src.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail(ImageError("png: " + why));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, src.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return base::Fail(ImageError("png: " + why));
  }
  // The write call leaves the number of bytes produced in size.
  out.resize(size);
  return out;
}

}  // namespace tarvio::images
