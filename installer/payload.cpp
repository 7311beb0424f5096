/*
 * Finds the archive appended to an installer image and opens the file for reading it. OpenPayload
 * passes its descriptor to payloadReader, which reads the first bytes, gets the boundary from
 * payloadBoundary, reads the short window that ends there and has findPayload turn the footer in
 * it into a Section. The boundary must be known first, because the window is placed by it.
 * EncodeFooter writes the layout that findPayload reads, so the two must change together.
 */
#include "installer/payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tarvio::installer {
namespace {

constexpr size_t kSecurityDirectory = 4;

base::Error Fault(std::string message) { return base::Error(base::ErrorKind::kInvalidInput, std::move(message)); }

// The text comes from errno, so call this straight after the system call that failed.
base::Error SystemError(std::string_view what) {
  return base::Error(base::ErrorKind::kOther, std::string(what) + ": " + std::strerror(errno));
}

// Little-endian reads that fail beyond the bytes at hand.
struct Bytes {
  std::span<const uint8_t> data;
  // Subtracts instead of adding offset and size, so a huge value cannot wrap around: with 100
  // bytes, Has(90, 24) fails because 24 > 10.
  bool Has(uint64_t offset, uint64_t size) const { return offset <= data.size() && size <= data.size() - offset; }
  // Checks no bounds itself; the range must be known to lie in data. Bytes 34 12 give 0x1234.
  uint64_t Read(uint64_t offset, int size) const {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | data[offset + i];
    return v;
  }
};

base::Result<int64_t> PeBoundary(const Bytes& b, int64_t file_size) {
  auto bad = [](std::string_view what) { return base::Fail(Fault("invalid PE image: " + std::string(what))); };
  if (!b.Has(0x3c, 4)) return bad("truncated DOS header");
  uint64_t pe = b.Read(0x3c, 4);
  // 24 bytes are the 4-byte signature and the 20-byte file header. The range test must stay first,
  // since memcmp reads at an offset taken from the file.
  if (!b.Has(pe, 24) || std::memcmp(b.data.data() + pe, "PE\0\0", 4) != 0) return bad("no PE signature");
  uint64_t optional_size = b.Read(pe + 20, 2);
  uint64_t opt = pe + 24;
  if (!b.Has(opt, optional_size) || optional_size < 2) return bad("truncated optional header");
  uint64_t magic = b.Read(opt, 2);
  // The directory count lies further in for PE32+ (0x20b) than for PE32 (0x10b), whose
  // address-sized fields are narrower; 0 marks an unknown format.
  uint64_t count_at = magic == 0x10b ? 92 : magic == 0x20b ? 108 : 0;
  if (count_at == 0) return bad("unknown optional header magic");
  if (optional_size < count_at + 4) return bad("truncated optional header");
  uint64_t directories = b.Read(opt + count_at, 4);
  // Fewer than five directories: no certificate table.
  if (directories <= kSecurityDirectory) return file_size;
  uint64_t entry = opt + count_at + 4 + kSecurityDirectory * 8;
  // The declared count may promise entries that the header has no room for. In PE32+ the entry
  // starts at 108 + 4 + 32 = 144, so the optional header needs at least 152 bytes.
  if (entry + 8 > opt + optional_size) return bad("truncated data directories");
  uint64_t table = b.Read(entry, 4);
  return table == 0 ? file_size : static_cast<int64_t>(table);
}

}  // namespace

base::Result<int64_t> payloadBoundary(std::span<const uint8_t> header, int64_t file_size) {
  Bytes b{header};
  int64_t boundary;
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
  if (b.Has(0, 4) && std::memcmp(header.data(), "\x7f" "ELF", 4) == 0) {
    boundary = file_size;
  } else if (b.Has(0, 2) && header[0] == 'M' && header[1] == 'Z') {
    auto pe = PeBoundary(b, file_size);
    if (!pe) return pe;
    boundary = *pe;
  } else {
    return base::Fail(Fault("installer image is neither an ELF nor a PE file"));
  }
  // Guarantees room for a whole footer, so payloadReader's window holds 32 to 64 bytes and never
  // starts before the file.
  if (boundary < static_cast<int64_t>(kFooterSize) || boundary > file_size) {
    return base::Fail(Fault("invalid installer payload boundary"));
  }
  return boundary;
}

base::Result<Section> findPayload(std::span<const uint8_t> window, int64_t boundary) {
  // Takes the last match, so the same bytes earlier in the window, such as archive data, do not
  // win over the footer.
  auto found = std::ranges::find_end(window, kFooterMagic);
  if (found.empty() || static_cast<size_t>(window.end() - found.begin()) < kFooterSize) {
    return base::Fail(Fault("installer has no payload footer"));
  }
  size_t at = static_cast<size_t>(found.begin() - window.begin());
  Bytes b{window};
  auto offset = static_cast<int64_t>(b.Read(at + 16, 8));
  auto size = static_cast<int64_t>(b.Read(at + 24, 8));
  // The window ends at the boundary: with boundary 432, a 64-byte window and a match at 32, the
  // footer starts at 432 - 64 + 32 = 400.
  int64_t footer = boundary - static_cast<int64_t>(window.size()) + static_cast<int64_t>(at);
  // Both numbers come from the file: a negative offset would read before it.
  if (offset < 0 || offset > footer || size != footer - offset) {
    return base::Fail(Fault("invalid installer payload size"));
  }
  return Section{offset, size};
}

std::array<uint8_t, kFooterSize> EncodeFooter(int64_t offset, int64_t size) {
  std::array<uint8_t, kFooterSize> out{};
  std::ranges::copy(kFooterMagic, out.begin());
  for (int i = 0; i < 8; ++i) {
    out[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
    out[24 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  }
  return out;
}

base::Result<Section> payloadReader(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(SystemError("stat installer"));
  std::vector<uint8_t> header(std::min<size_t>(kHeaderBytes, static_cast<size_t>(st.st_size)));
  if (::pread(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
    return base::Fail(SystemError("read installer header"));
  }
  auto boundary = payloadBoundary(header, st.st_size);
  if (!boundary) return base::Fail(boundary.error());
  std::vector<uint8_t> window(std::min<int64_t>(kFooterWindow, *boundary));
  if (::pread(fd, window.data(), window.size(), *boundary - static_cast<int64_t>(window.size())) !=
      static_cast<ssize_t>(window.size())) {
    return base::Fail(SystemError("read installer footer"));
  }
  return findPayload(window, *boundary);
}

base::Result<std::unique_ptr<Payload>> OpenPayload(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SystemError("open " + path));
  auto section = payloadReader(fd);
  if (!section) {
    ::close(fd);
    return base::Fail(section.error());
  }
  // The Payload owns the descriptor from here on. Its constructor is private, so make_unique could
  // not call it.
  return std::unique_ptr<Payload>(new Payload(fd, *section));
}

Payload::~Payload() { ::close(fd_); }

}  // namespace tarvio::installer
