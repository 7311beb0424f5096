/*
 * Reads sizes from PNG and JPEG bytes, decodes them to tightly packed RGB, and encodes RGB as
 * JPEG, using libpng's simplified API and TurboJPEG. The format is chosen by the leading bytes,
 * and anything else fails as unknown. PNG sizes are read directly from the header, while JPEG
 * sizes come from a TurboJPEG handle that the full decode then uses again. Failures come back as
 * errors carrying the library's own text where there is one.
 */
#include "server/internal/device/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <memory>

#include <fmt/format.h>

namespace tarvio::device {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// substr shortens itself on input under 8 bytes, so short data compares unequal and does not
// throw.
bool IsPng(std::string_view b) { return b.substr(0, 8) == kPngSignature; }
bool IsJpeg(std::string_view b) {
  return b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xff && static_cast<uint8_t>(b[1]) == 0xd8 &&
         static_cast<uint8_t>(b[2]) == 0xff;
}

// The caller must make sure that at + 3 is inside the view. Each byte becomes unsigned before it
// is widened, so 0x80 and above cannot spread sign bits; 00 00 04 38 gives 1080.
uint32_t BigEndian32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// The decoder is handed back through handle, so DecodeImage can go on with the same one after the
// header is read.
base::Result<ImageSize> JpegSize(std::string_view bytes, TjHandle& handle) {
  handle.reset(tjInitDecompress());
  if (!handle) return base::Fail(base::ErrorKind::kOther, "jpeg: cannot start decoder");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &colorspace) != 0) {
    return base::Fail(base::ErrorKind::kOther, fmt::format("jpeg: {}", tjGetErrorStr2(handle.get())));
  }
  return ImageSize{w, h};
}

}  // namespace

base::Result<ImageSize> DecodeImageSize(std::string_view bytes) {
  if (IsPng(bytes)) {
    // The IHDR chunk comes first: length, "IHDR", width, height.
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") {
      return base::Fail(base::ErrorKind::kOther, "png: missing IHDR chunk");
    }
    // The 24 bytes checked above are 8 of signature, 4 of length, 4 of type and 4 for each side,
    // so both reads stay in range.
    uint32_t w = BigEndian32(bytes, 16), h = BigEndian32(bytes, 20);
    // PNG limits each side to 2^31 - 1, which also keeps the casts to int from going negative.
    if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) {
      return base::Fail(base::ErrorKind::kOther, "png: invalid size");
    }
    return ImageSize{static_cast<int>(w), static_cast<int>(h)};
  }
  if (IsJpeg(bytes)) {
    TjHandle handle;
    return JpegSize(bytes, handle);
  }
  return base::Fail(base::ErrorKind::kOther, "image: unknown format");
}

base::Result<RgbImage> DecodeImage(std::string_view bytes) { return DecodeImage(bytes, 0x000000); }

base::Result<RgbImage> DecodeImage(std::string_view bytes, uint32_t background) {
  if (IsPng(bytes)) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
      std::string why = image.message;
      png_image_free(&image);
      return base::Fail(base::ErrorKind::kOther, "png: " + why);
    }
    // Set before the buffer is sized, because PNG_IMAGE_SIZE works from the format: three bytes
    // per pixel here.
    image.format = PNG_FORMAT_RGB;
    RgbImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // Split into red, green and blue: 0x112233 gives 0x11, 0x22, 0x33.
    png_color under{static_cast<png_byte>(background >> 16), static_cast<png_byte>(background >> 8),
                    static_cast<png_byte>(background)};
    if (!png_image_finish_read(&image, &under, out.pixels.data(), 0, nullptr)) {
      std::string why = image.message;
      png_image_free(&image);
      return base::Fail(base::ErrorKind::kOther, "png: " + why);
    }
    return out;
  }
  if (IsJpeg(bytes)) {
    TjHandle handle;
    auto size = JpegSize(bytes, handle);
    if (!size) return base::Fail(size.error());
    RgbImage out{size->width, size->height, {}};
    // Widened before multiplying, so a large picture does not overflow int.
    out.pixels.resize(static_cast<size_t>(size->width) * size->height * 3);
    if (tjDecompress2(handle.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<unsigned long>(bytes.size()), out.pixels.data(), size->width, 0, size->height,
                      TJPF_RGB, 0) != 0) {
      return base::Fail(base::ErrorKind::kOther, fmt::format("jpeg: {}", tjGetErrorStr2(handle.get())));
    }
    return out;
  }
  return base::Fail(base::ErrorKind::kOther, "image: unknown format");
}

base::Result<std::string> EncodeJpeg(const RgbImage& image, int quality) {
  TjHandle handle(tjInitCompress());
  if (!handle) return base::Fail(base::ErrorKind::kOther, "jpeg: cannot start encoder");
  // Starting from null lets TurboJPEG allocate the output, which must then go back through tjFree
  // on both paths.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle.get(), image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &buf, &size,
                  TJSAMP_420, quality, 0) != 0) {
    std::string why = tjGetErrorStr2(handle.get());
    if (buf) tjFree(buf);
    return base::Fail(base::ErrorKind::kOther, "jpeg: " + why);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace tarvio::device
