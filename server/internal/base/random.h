#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "server/internal/base/error.h"

namespace tarvio::base {

// Sets OpenSSL up once, before anything else does; whoever calls OpenSSL
// directly (or through a library such as curl) calls this first.
void InitCrypto();
// Cryptographically random bytes (OpenSSL).
Result<std::string> RandomBytes(size_t n);
std::string HexEncode(std::string_view bytes);
// URL-safe base64 without padding.
std::string Base64UrlEncode(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// SHA-256 digest as lower-case hexadecimal.
std::string Sha256Hex(std::string_view bytes);

}  // namespace tarvio::base
