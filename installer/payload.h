#pragma once
// The installer's payload: a ZIP archive behind the program's own image,
// closed by a 32-byte footer (magic, then the archive's offset and size as
// signed little-endian 64-bit numbers). The footer lies in the last 64 bytes
// before the boundary: the code-signing certificate table of a signed PE
// image, else the end of the file.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "server/internal/base/error.h"

namespace tarvio::installer {

inline constexpr std::array<uint8_t, 16> kFooterMagic = {'V', 'E', 'L', 'k', 'I', 'n', 's', 't',
                                                          'a', 'l', 'l', 'e', 'r', 0x00, 0x00, 0x01};
inline constexpr size_t kFooterSize = 32;
// How far before the boundary the footer may begin.
inline constexpr size_t kFooterWindow = 64;
// The program headers read to find the boundary.
inline constexpr size_t kHeaderBytes = 64 << 10;

// A part of an open file.
struct Section {
  int64_t offset = 0;
  int64_t size = 0;
};

// Where the payload's part of the file ends, from the file's first bytes
// and its size: an ELF file's size, a PE image's certificate table offset
// (or its size when unsigned). Any other format is refused.
base::Result<int64_t> payloadBoundary(std::span<const uint8_t> header, int64_t file_size);

// The archive's section, from the bytes before the boundary (window) and
// the boundary itself.
base::Result<Section> findPayload(std::span<const uint8_t> window, int64_t boundary);

// The footer for an archive at [offset, offset + size).
std::array<uint8_t, kFooterSize> EncodeFooter(int64_t offset, int64_t size);

// An open installer file and its archive's section; closes the file when
// destroyed.
class Payload {
 public:
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  int fd() const { return fd_; }
  const Section& section() const { return section_; }

 private:
  friend base::Result<std::unique_ptr<Payload>> OpenPayload(const std::string& path);
  Payload(int fd, Section section) : fd_(fd), section_(section) {}
  int fd_;
  Section section_;
};

// Opens the program file and finds its payload; nothing stays open on error.
base::Result<std::unique_ptr<Payload>> OpenPayload(const std::string& path);
// The section of the payload in an open program file.
base::Result<Section> payloadReader(int fd);

}  // namespace tarvio::installer
