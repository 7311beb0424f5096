/*
 * Supplies random bytes and SHA-256 digests from OpenSSL, and turns bytes into hexadecimal or
 * base64 text. RandomBytes and Sha256Hex call InitCrypto before their first use of the library,
 * because its exit handling can be chosen only before it has set itself up. The encoders and the
 * decoder are plain loops with no shared state.
 */
#include "server/internal/base/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tarvio::base {

void InitCrypto() {
  // By default OpenSSL tears itself down in an exit handler, while worker
  // threads may still draw random bytes or finish: they then fail, or leave
  // their per-thread state behind. The process is ending anyway.
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}

// A length of zero gives an empty string without asking the library. A failing source gives an
// error, never a partly filled string.
Result<std::string> RandomBytes(size_t n) {
  InitCrypto();
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(ErrorKind::kOther, "random source failed");
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps values from 0x80 up from becoming negative indexes. 0xAF
  // gives "a" and then "f".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes make 24 bits, cut into four groups of six from the top. The test i + 2 < size also
  // holds for empty input, where size - 2 would wrap.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte fills two characters and two leftover bytes fill three, padded to four with
  // "=". "M" is 0x4D, giving indexes 19 and 16 and so "TQ==".
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += {table[(v >> 18) & 63], table[(v >> 12) & 63], '=', '='};
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {table[(v >> 18) & 63], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Accepts the standard and the URL-safe alphabet, even mixed, with or without padding. Reading
// stops at the first "="; other characters outside the alphabets, line breaks included, are
// errors.
Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return Fail(ErrorKind::kInvalidInput, "invalid base64");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // A byte is emitted as soon as 8 bits are waiting, so at most 6 are carried over. Older bits
    // may shift out of acc harmlessly, as they have been written already. Bits left at the end are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  InitCrypto();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tarvio::base
