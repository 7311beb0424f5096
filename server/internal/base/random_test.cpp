#include "server/internal/base/random.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tarvio::base {
namespace {

TEST(RandomTest, BytesAndDigests) {
  auto bytes = RandomBytes(16);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16u);
  EXPECT_NE(*bytes, *RandomBytes(16));
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A worker that still needs random bytes while the process exits (an id for
// a last record, say) must get them: the exit handler registered before the
// first use runs after anything the library registered on that use.
TEST(RandomTest, RandomBytesStillComeWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, OpenSSL untouched
  EXPECT_EXIT(
      {
        std::atexit([] {
          if (!RandomBytes(8)) std::_Exit(3);
        });
        if (!RandomBytes(8)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvio::base
