#include "Encrypt_RC4.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// A UTF-8 character-type locale, made once and kept for the life of the process. Null when
// the system has none, in which case the conversions run under the thread's locale as it is.
locale_t Utf8Locale() {
  static locale_t utf8 = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    }
    return static_cast<locale_t>(0);
  }();
  return utf8;
}

// Switches the calling thread, and only it, to the UTF-8 locale while in scope. The
// process-wide locale is never touched, so other threads never see the switch.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale() : utf8_(Utf8Locale()) {
    if (utf8_) previous_ = uselocale(utf8_);
  }
  ~ScopedUtf8Locale() {
    if (utf8_) uselocale(previous_);
  }
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};

// The first strlen(s) bytes of s in a fresh array of strlen(s) + 1 bytes.
char* CopyOf(const std::string& s) {
  const std::size_t n = std::strlen(s.c_str());
  char* copy = new char[n + 1];
  std::memcpy(copy, s.c_str(), n);
  copy[n] = '\0';
  return copy;
}

// Encrypt or Decrypt applied to the UTF-8 forms of two wide texts.
std::wstring ApplyToWide(const wchar_t* text, const wchar_t* key,
                         char* (*apply)(const char*, const char*)) {
  if (text == nullptr || key == nullptr) return std::wstring();
  const std::string textBytes = ConvertToString(text);
  const std::string keyBytes = ConvertToString(key);
  if (std::strlen(textBytes.c_str()) == 0 || std::strlen(keyBytes.c_str()) == 0)
    return std::wstring();
  char* textCopy = CopyOf(textBytes);
  char* keyCopy = CopyOf(keyBytes);
  std::wstring result;
  if (char* out = apply(textCopy, keyCopy)) {
    result = ConvertToWstring(out);
    delete[] out;
  }
  delete[] textCopy;
  delete[] keyCopy;
  return result;
}

// Eight keystream bytes, the first in the lowest byte, from the cells i+1 .. i+8 (`cells`,
// which do not wrap) of the 32-bit state `s`; j is carried in and out.
inline uint64_t KeystreamBlock(uint32_t* s, uint32_t* cells, uint32_t& j) {
#if defined(__x86_64__) && defined(__GNUC__)
  // The same steps as the portable loop below, with the index arithmetic done on byte
  // registers (an 8-bit add is the "mod 256") and each keystream byte put into the low byte
  // of the result before rotating it down: eight instructions a byte. Every cell holds a
  // value below 256, so the 32-bit loads leave the upper bits of the index registers zero.
  uint64_t jj = j, stream, si, sj;
#define SETUPKIT_RC4_STEP(offset)                 \
  "movl " #offset "(%[cells]), %k[si]\n\t"        \
  "addb %b[si], %b[j]\n\t"                         \
  "movl (%[s],%[j],4), %k[sj]\n\t"                 \
  "movl %k[si], (%[s],%[j],4)\n\t"                 \
  "movl %k[sj], " #offset "(%[cells])\n\t"         \
  "addb %b[si], %b[sj]\n\t"                        \
  "movb (%[s],%[sj],4), %b[stream]\n\t"            \
  "rorq $8, %[stream]\n\t"
  __asm__(SETUPKIT_RC4_STEP(0) SETUPKIT_RC4_STEP(4) SETUPKIT_RC4_STEP(8) SETUPKIT_RC4_STEP(12)
          SETUPKIT_RC4_STEP(16) SETUPKIT_RC4_STEP(20) SETUPKIT_RC4_STEP(24) SETUPKIT_RC4_STEP(28)
          : [j] "+r"(jj), [stream] "=&r"(stream), [si] "=&r"(si), [sj] "=&r"(sj)
          : [cells] "r"(cells), [s] "r"(s)
          : "memory", "cc");
#undef SETUPKIT_RC4_STEP
  j = static_cast<uint32_t>(jj);
  return stream;
#else
  uint64_t stream = 0;
  for (int b = 0; b < 8; ++b) {
    const uint32_t si = cells[b];
    j = (j + si) & 0xFF;
    const uint32_t sj = s[j];
    cells[b] = sj;
    s[j] = si;
    stream |= static_cast<uint64_t>(s[(si + sj) & 0xFF]) << (8 * b);
  }
  return stream;
#endif
}

}  // namespace

std::string ConvertToString(std::wstring text) {
  // glibc's converter writes codes above 0x10FFFF as if they were characters; they have no
  // UTF-8 form, so the text ends before the first of them, as at any unconvertible one.
  const auto beyond = std::find_if(text.begin(), text.end(), [](wchar_t c) {
    return static_cast<uint32_t>(c) > 0x10FFFF;
  });
  text.erase(beyond, text.end());
  ScopedUtf8Locale utf8;
  // No UTF-8 character takes more than four bytes, so this always leaves room for the NUL.
  const std::size_t size = 4 * text.size() + 4;
  char* buffer = new char[size]();
  if (std::wcstombs(buffer, text.c_str(), size) == size) buffer[size - 1] = '\0';
  std::string result(buffer);
  delete[] buffer;
  return result;
}

std::wstring ConvertToWstring(std::string text) {
  ScopedUtf8Locale utf8;
  const std::size_t size = text.size() + 1;
  wchar_t* buffer = new wchar_t[size]();
  std::mbstowcs(buffer, text.c_str(), size);
  buffer[size - 1] = L'\0';
  std::wstring result(buffer);
  delete[] buffer;
  return result;
}

std::wstring EncryptStringRC4(const wchar_t* text, const wchar_t* key) {
  return ApplyToWide(text, key, Encrypt);
}

std::wstring DecryptStringRC4(const wchar_t* text, const wchar_t* key) {
  return ApplyToWide(text, key, Decrypt);
}

char* Encrypt(const char* text, const char* key) {
  if (text == nullptr || key == nullptr) return nullptr;
  const uint32_t count = static_cast<uint32_t>(std::strlen(text));
  unsigned char* out = new unsigned char[count];
  uint32_t outCount = 0;
  if (!RC4(reinterpret_cast<const unsigned char*>(text), count,
           reinterpret_cast<const unsigned char*>(key), static_cast<uint32_t>(std::strlen(key)),
           out, &outCount)) {
    delete[] out;
    return nullptr;
  }
  char* hex = ByteToHex(out, outCount);
  delete[] out;
  return hex;
}

char* Decrypt(const char* hex, const char* key) {
  if (hex == nullptr || key == nullptr) return nullptr;
  const std::size_t hexLength = std::strlen(hex);
  if (hexLength % 2 != 0) return nullptr;
  const uint32_t count = static_cast<uint32_t>(hexLength / 2);
  unsigned char* bytes = HexToByte(hex);
  unsigned char* out = new unsigned char[count + 1]();
  uint32_t outCount = 0;
  if (!RC4(bytes, count, reinterpret_cast<const unsigned char*>(key),
           static_cast<uint32_t>(std::strlen(key)), out, &outCount)) {
    delete[] bytes;
    delete[] out;
    return nullptr;
  }
  out[outCount] = '\0';
  delete[] bytes;
  return reinterpret_cast<char*>(out);
}

int GetKey(const unsigned char* key, uint32_t keyCount, unsigned char* state) {
  if (key == nullptr || state == nullptr || keyCount == 0) return 0;
  // Scheduled in 32-bit cells (no partial-word stores in the swaps), then narrowed.
  uint32_t s[256];
  for (uint32_t k = 0; k < 256; ++k) s[k] = k;
  uint32_t j = 0, keyIndex = 0;
#pragma GCC unroll 4
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t t = s[i];
    j = (j + key[keyIndex] + t) & 0xFF;
    s[i] = s[j];
    s[j] = t;
    keyIndex = keyIndex + 1 == keyCount ? 0 : keyIndex + 1;  // key[i mod keyCount]
  }
  for (int k = 0; k < 256; ++k) state[k] = static_cast<unsigned char>(s[k]);
  return 1;
}

int RC4(const unsigned char* in, uint32_t inCount, const unsigned char* key, uint32_t keyCount,
        unsigned char* out, uint32_t* outCount) {
  if (in == nullptr || key == nullptr || out == nullptr) return 0;
  unsigned char* state = new unsigned char[256];
  if (!GetKey(key, keyCount, state)) {
    delete[] state;
    return 0;
  }
  // The keystream runs on a local copy of the state in 32-bit cells: stores to `out` then
  // cannot alias it, and no cell update is a partial-word store. After single steps up to an
  // index of 7 mod 8, each block of eight bytes reads the cells i+1 .. i+8 at fixed offsets
  // (they never wrap inside a block); its keystream is gathered into one word and applied
  // with a single load and store.
  uint32_t s[256];
  for (int k = 0; k < 256; ++k) s[k] = state[k];
  uint32_t i = 0, j = 0;
  uint32_t k = 0;
  auto step = [&]() -> uint32_t {
    i = (i + 1) & 0xFF;
    const uint32_t si = s[i];
    j = (j + si) & 0xFF;
    const uint32_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    return s[(si + sj) & 0xFF];
  };
  if constexpr (std::endian::native == std::endian::little) {
    for (; k < inCount && (i & 7) != 7; ++k) out[k] = static_cast<unsigned char>(in[k] ^ step());
    for (; inCount - k >= 8; k += 8) {
      uint32_t* const cells = s + ((i + 1) & 0xFF);
      const uint64_t stream = KeystreamBlock(s, cells, j);
      i = (i + 8) & 0xFF;
      uint64_t word;
      std::memcpy(&word, in + k, 8);
      word ^= stream;
      std::memcpy(out + k, &word, 8);
    }
  }
  for (; k < inCount; ++k) out[k] = static_cast<unsigned char>(in[k] ^ step());
  if (outCount != nullptr) *outCount = inCount;
  delete[] state;
  return 1;
}

char* ByteToHex(const unsigned char* bytes, uint32_t count) {
  if (bytes == nullptr) return nullptr;
  static const char kDigits[] = "0123456789ABCDEF";
  char* hex = new char[2 * static_cast<std::size_t>(count) + 1];
  for (uint32_t k = 0; k < count; ++k) {
    hex[2 * k] = kDigits[bytes[k] >> 4];
    hex[2 * k + 1] = kDigits[bytes[k] & 0x0F];
  }
  hex[2 * static_cast<std::size_t>(count)] = '\0';
  return hex;
}

unsigned char* HexToByte(const char* hex) {
  if (hex == nullptr) return nullptr;
  const std::size_t length = std::strlen(hex);
  if (length == 0 || length % 2 != 0) return nullptr;
  // A digit's value: code - 48 up to '@' (64), code - 55 above it. Only "0"-"9" and capital
  // "A"-"F" are meant; anything whose value falls outside 0..15 is rejected.
  auto digit = [](char ch) {
    const int c = static_cast<signed char>(ch);
    return c <= 64 ? c - 48 : c - 55;
  };
  unsigned char* bytes = new unsigned char[length / 2];
  for (std::size_t k = 0; k < length; k += 2) {
    const int high = digit(hex[k]);
    const int low = digit(hex[k + 1]);
    if (high < 0 || high > 15 || low < 0 || low > 15) {
      delete[] bytes;
      return nullptr;
    }
    bytes[k / 2] = static_cast<unsigned char>(16 * high + low);
  }
  return bytes;
}
