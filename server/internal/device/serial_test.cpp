/*
 * Probes ValidSerial at its edges: lengths 0, 64 and 65, an address with a port, and a space and a
 * slash, which are refused.
 */
#include "server/internal/device/serial.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvio::device {
namespace {

TEST(ValidSerialTest, Pattern) {
  EXPECT_TRUE(ValidSerial("emulator-5554"));
  EXPECT_TRUE(ValidSerial("192.168.1.5:5555"));
  EXPECT_TRUE(ValidSerial(std::string(64, 'a')));
  EXPECT_FALSE(ValidSerial(std::string(65, 'a')));
  EXPECT_FALSE(ValidSerial(""));
  EXPECT_FALSE(ValidSerial("a b"));
  EXPECT_FALSE(ValidSerial("a/b"));
}

}  // namespace
}  // namespace tarvio::device
