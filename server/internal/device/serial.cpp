/*
 * Checks the length first, then each byte against explicit ASCII ranges, so the locale has no say
 * and multi-byte UTF-8 fails.
 */
#include "server/internal/device/serial.h"

namespace tarvio::device {

bool ValidSerial(std::string_view serial) {
  if (serial.empty() || serial.size() > 64) return false;
  for (char c : serial) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarvio::device
