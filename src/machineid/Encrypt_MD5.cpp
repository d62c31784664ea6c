// The digest text: 32 lower-case hexadecimal digits of the MD5 of a NUL-terminated text.
#include <cstring>

#include "machineid.h"

char* EncryptStringMD5(const char* text) {
  if (text == nullptr) text = "";  // a missing text hashes as the empty one

  MD5Context ctx;
  MD5Init(&ctx);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t left = std::strlen(text);
  while (left != 0) {  // MD5Update takes a 32-bit count
    const uint32_t chunk = left > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(left);
    MD5Update(&ctx, bytes, chunk);
    bytes += chunk;
    left -= chunk;
  }
  unsigned char digest[16];
  MD5Final(&ctx, digest);

  static constexpr char kHex[] = "0123456789abcdef";
  char* out = new char[33]();
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}
