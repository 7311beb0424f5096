/*
 * Checks the payload search on two levels. The boundary test passes headers built in memory
 * straight to payloadBoundary, with a file size that need not match their length. The
 * PayloadFileTest cases write whole images to a temporary folder and go through OpenPayload, so
 * they also cover the reads and the placing of the window. Results and error messages are both
 * turned into one string, which lets a single table column hold either outcome.
 */
#include "installer/payload.h"

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "server/internal/base/files.h"
#include "server/internal/base/random.h"

namespace tarvio::installer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Writes the low byte first and grows the vector when the value would not fit, so fields can be
// placed in any order.
void Put(Bytes& b, size_t at, uint64_t v, int size) {
  if (b.size() < at + size) b.resize(at + size);
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A PE image's headers, made byte by byte: DOS header, signature, file
// header and an optional header with `directories` data directories.
Bytes Pe(uint16_t magic, uint32_t directories, uint32_t certificates, size_t size = 1024) {
  Bytes b(size, 0);
  b[0] = 'M', b[1] = 'Z';
  const size_t pe = 0x80;
  Put(b, 0x3c, pe, 4);
  b[pe] = 'P', b[pe + 1] = 'E';
  // Mirrors the offsets in PeBoundary. Other magics also get 108, so the 0x30b case is well formed
  // except for its magic.
  size_t count_at = magic == 0x10b ? 92 : 108;
  // 16 directories in PE32+ give 108 + 4 + 128 = 240 bytes.
  Put(b, pe + 20, count_at + 4 + 8 * directories, 2);  // SizeOfOptionalHeader
  size_t opt = pe + 24;
  Put(b, opt, magic, 2);
  Put(b, opt + count_at, directories, 4);
  if (directories > 4) Put(b, opt + count_at + 4 + 4 * 8, certificates, 4);
  return b;
}

// Shortens the bytes only; the header fields still declare their full sizes, which is what the
// truncation cases need.
Bytes Cut(Bytes b, size_t size) {
  b.resize(size);
  return b;
}

Bytes Elf(size_t size = 256) {
  Bytes b(size, 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  return b;
}

// The limits are tried from just outside: a table at 31 is one byte short of a footer. The cut
// optional header keeps 100 of its 240 declared bytes, and the cut file header keeps 10 of the 24
// bytes that the signature check asks for.
TEST(PayloadTest, TheBoundaryOfEachImage) {
  struct Case {
    std::string what;
    Bytes header;
    int64_t size;
    std::string want;  // the boundary, or the error
  } cases[] = {
      {"elf", Elf(), 5000, "5000"},
      {"pe32+ unsigned", Pe(0x20b, 16, 0), 5000, "5000"},
      {"pe32+ signed", Pe(0x20b, 16, 4000), 5000, "4000"},
      {"pe32 signed", Pe(0x10b, 16, 3000), 5000, "3000"},
      {"four directories", Pe(0x20b, 4, 4000), 5000, "5000"},
      {"table beyond the file", Pe(0x20b, 16, 6000), 5000, "invalid installer payload boundary"},
      {"table too early", Pe(0x20b, 16, 31), 5000, "invalid installer payload boundary"},
      {"tiny elf", Elf(4), 4, "invalid installer payload boundary"},
      {"cut optional header", Cut(Pe(0x20b, 16, 4000), 0x80 + 24 + 100), 5000,
       "invalid PE image: truncated optional header"},
      {"cut file header", Cut(Pe(0x20b, 16, 4000), 0x80 + 10), 5000, "invalid PE image: no PE signature"},
      {"bad magic", Pe(0x30b, 16, 4000), 5000, "invalid PE image: unknown optional header magic"},
      {"script", Bytes{'#', '!', '/', 'b'}, 5000, "installer image is neither an ELF nor a PE file"},
      {"empty", Bytes{}, 0, "installer image is neither an ELF nor a PE file"},
  };
  // A header pointer near the top of 32 bits: adding 24 to it in 32-bit arithmetic would wrap to a
  // small offset that looks valid.
  Bytes far = Pe(0x20b, 16, 4000);
  Put(far, 0x3c, 0xFFFFFFF0u, 4);
  auto far_result = payloadBoundary(far, 5000);
  EXPECT_EQ(far_result.error().message(), "invalid PE image: no PE signature");
  for (const auto& c : cases) {
    auto b = payloadBoundary(c.header, c.size);
    EXPECT_EQ(b ? std::to_string(*b) : b.error().message(), c.want) << c.what;
  }
}

class PayloadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("payload-" + base::HexEncode(*base::RandomBytes(6)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const Bytes& bytes) {
    auto path = (dir_ / "installer").string();
    EXPECT_TRUE(base::WriteFileAtomic(path, std::string(bytes.begin(), bytes.end())));
    return path;
  }
  static void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
  static Bytes Footer(int64_t offset, int64_t size) {
    auto f = EncodeFooter(offset, size);
    return Bytes(f.begin(), f.end());
  }
  // Gives "offset+size" or the error message. Each call replaces the same file, and the Payload
  // closes its descriptor on return.
  std::string Open(const Bytes& bytes) {
    auto p = OpenPayload(Write(bytes));
    if (!p) return p.error().message();
    return std::to_string((*p)->section().offset) + "+" + std::to_string((*p)->section().size);
  }

  fs::path dir_;
};

TEST_F(PayloadFileTest, TheFooterIsFoundWhereverItMayBe) {
  const Bytes zip(100, 'z');
  Bytes plain = Elf(300);
  Append(plain, zip);
  Append(plain, Footer(300, 100));
  EXPECT_EQ(Open(plain), "300+100");

  // 32 bytes of footer and 32 of padding fill the 64-byte window, so the magic sits at its very
  // first byte.
  Bytes padded = plain;
  Append(padded, Bytes(32, 0));
  EXPECT_EQ(Open(padded), "300+100");

  // Signed: the certificate table follows, and the boundary is its offset.
  Bytes signed_image = Cut(Pe(0x20b, 16, 300 + 100 + 32 + 8), 300);
  // The cut at 300 just keeps the certificate table's offset, which fills bytes 296 to 299. That
  // offset is 440, so the window runs from 376 to 440 and holds the footer at 400, while the 500
  // certificate bytes lie outside it.
  Append(signed_image, zip);
  Append(signed_image, Footer(300, 100));
  Append(signed_image, Bytes(8, 0));
  Append(signed_image, Bytes(500, 'c'));
  EXPECT_EQ(Open(signed_image), "300+100");
}

TEST_F(PayloadFileTest, ALyingFooterIsRefused) {
  // The image takes 300 bytes and the archive 100, so the footer starts at 400 and only sizes that
  // end there can pass.
  auto with = [](Bytes footer, size_t padding = 0) {
    Bytes b = Elf(300);
    b.resize(400, 'z');
    Append(b, footer);
    Append(b, Bytes(padding, 0));
    return b;
  };
  // The magic is whole, but only 31 bytes remain from its start.
  Bytes cut = with(Footer(300, 100));
  cut.resize(cut.size() - 1);
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string what;
    Bytes file;
    std::string want;
  } cases[] = {
      {"no magic", Elf(500), "installer has no payload footer"},
      {"cut footer", cut, "installer has no payload footer"},
      {"beyond the window", with(Footer(300, 100), 33), "installer has no payload footer"},
      {"gap before the footer", with(Footer(300, 90)), "invalid installer payload size"},
      {"past the footer", with(Footer(300, 110)), "invalid installer payload size"},
      {"negative offset", with(Footer(-100, 500)), "invalid installer payload size"},
      {"most negative offset", with(Footer(kMin, kMax)), "invalid installer payload size"},
      {"huge offset", with(Footer(kMax, 1)), "invalid installer payload size"},
      {"negative size", with(Footer(500, -100)), "invalid installer payload size"},
      {"huge size", with(Footer(0, kMax)), "invalid installer payload size"},
  };
  // Some pairs add up and fail on one check alone: -100 and 500 end at 400 and are stopped by the
  // sign of the offset, 500 and -100 by the offset lying past the footer. A padding of 33 puts the
  // magic 65 bytes before the end, one too far for the window.
  for (const auto& c : cases) EXPECT_EQ(Open(c.file), c.want) << c.what;
  // Offset 0 passes although the section then takes in the ELF header: findPayload checks the
  // arithmetic, not what the bytes are.
  EXPECT_EQ(Open(with(Footer(0, 400))), "0+400");
  EXPECT_EQ(OpenPayload((dir_ / "missing").string()).error().message(),
            "open " + (dir_ / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarvio::installer
