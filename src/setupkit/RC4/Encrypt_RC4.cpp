#include "Encrypt_RC4.h"

#include <locale.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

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

// The RC4 keystream over a scheduled state, applied piece by piece: each Apply goes on where
// the last one stopped. The state is held in 32-bit cells: stores to the output then cannot
// alias it, and no cell update is a partial-word store.
class Rc4Stream {
 public:
  // Standard key scheduling over keyCount (at least 1) key bytes repeated cyclically, done in
  // the 32-bit cells themselves.
  Rc4Stream(const unsigned char* __restrict key, uint32_t keyCount) {
    // The key repeated to 256 bytes first (only those can count), so the schedule reads
    // key[i] with no index of its own. The key bytes never alias the cells: without saying so,
    // every store to a cell would force the next key byte to be loaded again after it.
    unsigned char repeated[256];
    uint32_t filled = std::min<uint32_t>(keyCount, 256);
    std::memcpy(repeated, key, filled);
    while (filled < 256) {
      const uint32_t more = std::min<uint32_t>(filled, 256 - filled);
      std::memcpy(repeated + filled, repeated, more);
      filled += more;
    }
    uint32_t* __restrict s = s_;
    for (uint32_t k = 0; k < 256; ++k) s[k] = k;
    uint32_t j = 0;
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t t = s[i];
      j = (j + repeated[i] + t) & 0xFF;
      s[i] = s[j];
      s[j] = t;
    }
  }

  // The permutation as 256 bytes.
  void CopyState(unsigned char* state) const {
    for (int k = 0; k < 256; ++k) state[k] = static_cast<unsigned char>(s_[k]);
  }

  // `in` and `out` may be the same buffer.
  void Apply(const unsigned char* in, std::size_t count, unsigned char* out) {
    // After single steps up to an index of 7 mod 8, each block of eight bytes reads the cells
    // i+1 .. i+8 at fixed offsets (they never wrap inside a block); its keystream is gathered
    // into one word and applied with a single load and store.
    uint32_t i = i_, j = j_;
    std::size_t k = 0;
    auto step = [&]() -> uint32_t {
      i = (i + 1) & 0xFF;
      const uint32_t si = s_[i];
      j = (j + si) & 0xFF;
      const uint32_t sj = s_[j];
      s_[i] = sj;
      s_[j] = si;
      return s_[(si + sj) & 0xFF];
    };
    if constexpr (std::endian::native == std::endian::little) {
      for (; k < count && (i & 7) != 7; ++k) out[k] = static_cast<unsigned char>(in[k] ^ step());
      for (; count - k >= 8; k += 8) {
        uint32_t* const cells = s_ + ((i + 1) & 0xFF);
        const uint64_t stream = KeystreamBlock(s_, cells, j);
        i = (i + 8) & 0xFF;
        uint64_t word;
        std::memcpy(&word, in + k, 8);
        word ^= stream;
        std::memcpy(out + k, &word, 8);
      }
    }
    for (; k < count; ++k) out[k] = static_cast<unsigned char>(in[k] ^ step());
    i_ = i;
    j_ = j;
  }

 private:
  uint32_t s_[256];
  uint32_t i_ = 0, j_ = 0;
};

// A wide character the UTF-8 conversion stops at: the NUL, a surrogate, a code above 0x10FFFF.
inline bool EndsUtf8(wchar_t c) {
  const auto u = static_cast<uint32_t>(c);
  return u == 0 || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF);
}

// Appends the UTF-8 form of the code point c (one that does not end the conversion) at p;
// answers the byte count.
inline std::size_t PutUtf8(uint32_t c, unsigned char* p) {
  if (c < 0x80) {
    p[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    p[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    p[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  p[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

// The UTF-8 bytes of a wide text up to where ConvertToString stops.
std::string Utf8Prefix(const wchar_t* text) {
  std::string bytes;
  unsigned char units[4];
  for (; !EndsUtf8(*text); ++text)
    bytes.append(reinterpret_cast<const char*>(units), PutUtf8(static_cast<uint32_t>(*text), units));
  return bytes;
}

std::size_t Utf8PrefixLength(const wchar_t* text) {
  std::size_t n = 0;
  for (; !EndsUtf8(*text); ++text) {
    const auto c = static_cast<uint32_t>(*text);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// Every byte value's two capital hexadecimal digits as wide characters.
struct HexPairs {
  wchar_t digits[256][2];
  constexpr HexPairs() : digits() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      digits[b][0] = kDigits[b >> 4];
      digits[b][1] = kDigits[b & 0x0F];
    }
  }
};
constexpr HexPairs kHexPairs;

// Every ASCII code's digit value as HexToByte reads it (code - 48 up to '@', code - 55 above),
// or -1 where HexToByte rejects it.
struct HexValues {
  signed char value[128];
  constexpr HexValues() : value() {
    for (int c = 0; c < 128; ++c) {
      const int v = c <= 64 ? c - 48 : c - 55;
      value[c] = static_cast<signed char>(v >= 0 && v <= 15 ? v : -1);
    }
  }
};
constexpr HexValues kHexValues;

// A wide character's digit value, or -1 for one whose UTF-8 form HexToByte rejects (every
// character from 0x80 on has only bytes above 127).
inline int HexValue(wchar_t c) {
  const auto u = static_cast<uint32_t>(c);
  return u < 0x80 ? kHexValues.value[u] : -1;
}

// Writes the wide text mbstowcs makes of UTF-8 bytes under a UTF-8 locale, as glibc reads
// them: the original forms of up to six bytes (codes up to 0x7FFFFFFF), each in its shortest
// form, no surrogates. The conversion stops at a NUL byte and at the first invalid or cut
// sequence. Answers the count of wide characters; writes them only when `out` is not null.
std::size_t WideFromUtf8(const unsigned char* bytes, std::size_t count, wchar_t* out) {
  std::size_t pos = 0, length = 0;
  while (pos < count) {
    // Runs of ASCII first, the common case.
    if (out != nullptr) {
      while (pos < count && bytes[pos] - 1u < 0x7Fu) out[length++] = bytes[pos++];
    } else {
      const std::size_t from = pos;
      while (pos < count && bytes[pos] - 1u < 0x7Fu) ++pos;
      length += pos - from;
    }
    if (pos == count) break;
    const unsigned char lead = bytes[pos];
    std::size_t need;
    uint32_t cp, min;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      need = 3, cp = lead & 0x07, min = 0x10000;
    } else if (lead >= 0xF8 && lead <= 0xFB) {
      need = 4, cp = lead & 0x03, min = 0x200000;
    } else if (lead >= 0xFC && lead <= 0xFD) {
      need = 5, cp = lead & 0x01, min = 0x4000000;
    } else {
      break;  // the NUL, a continuation byte, 0xC0, 0xC1, 0xFE, 0xFF
    }
    if (count - pos - 1 < need) break;  // cut short
    bool valid = true;
    for (std::size_t k = 1; k <= need; ++k) {
      const unsigned char cc = bytes[pos + k];
      valid &= (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid || cp < min || (cp >= 0xD800 && cp <= 0xDFFF)) break;
    if (out != nullptr) out[length] = static_cast<wchar_t>(cp);
    ++length;
    pos += need + 1;
  }
  return length;
}

constexpr std::size_t kPiece = 4096;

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

std::size_t EncipherWide(const wchar_t* text, const wchar_t* key, wchar_t* out) {
  if (text == nullptr || key == nullptr) return 0;
  const std::string keyBytes = Utf8Prefix(key);
  if (keyBytes.empty()) {
    if (out != nullptr) out[0] = L'\0';
    return 0;
  }
  if (out == nullptr) return 2 * Utf8PrefixLength(text);
  // The result is written ahead of where the text is read, so a text that shares memory with
  // the output is read from a copy (the key is already read).
  const std::size_t textLength = std::wcslen(text);
  const auto address = [](const wchar_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
  std::wstring copy;
  if (address(text) <= address(out) + 2 * sizeof(wchar_t) * (textLength * 4 + 1) &&
      address(out) <= address(text) + sizeof(wchar_t) * textLength) {
    copy.assign(text, textLength);
    text = copy.c_str();
  }
  // The text is converted, enciphered and written out a piece at a time. The counters are
  // plain locals (no lambda holds them by reference), so the byte stores cannot make the
  // compiler keep them in memory.
  Rc4Stream stream(reinterpret_cast<const unsigned char*>(keyBytes.data()),
                   static_cast<uint32_t>(keyBytes.size()));
  unsigned char piece[kPiece + 4];  // a character of up to four bytes may start at kPiece - 1
  // Every character before the NUL is non-zero, so a block of eight below `end` is ASCII when
  // their codes together stay below 0x80.
  const wchar_t* const end = text + textLength;
  std::size_t written = 0;
  for (bool more = true; more;) {
    std::size_t filled = 0;
    while (filled < kPiece) {
      if (end - text >= 8 && kPiece - filled >= 8) {
        uint32_t any = 0;
        for (int k = 0; k < 8; ++k) any |= static_cast<uint32_t>(text[k]);
        if (any < 0x80) {
          for (std::size_t k = 0; k < 8; ++k) piece[filled + k] = static_cast<unsigned char>(text[k]);
          filled += 8;
          text += 8;
          continue;
        }
      }
      if (text == end || EndsUtf8(*text)) {
        more = false;
        break;
      }
      filled += PutUtf8(static_cast<uint32_t>(*text), piece + filled);
      ++text;
    }
    stream.Apply(piece, filled, piece);
    wchar_t* at = out + written;
    for (std::size_t k = 0; k < filled; ++k, at += 2)
      std::memcpy(at, kHexPairs.digits[piece[k]], 2 * sizeof(wchar_t));
    written += 2 * filled;
  }
  out[written] = L'\0';
  return written;
}

std::size_t DecipherWide(const wchar_t* text, const wchar_t* key, wchar_t* out) {
  if (text == nullptr || key == nullptr) {
    if (out != nullptr) out[0] = L'\0';
    return 0;
  }
  // The whole text is decoded, and the key read, before anything is written: a text that
  // turns out invalid late leaves only the empty result, and the output may be the text's or
  // the key's own memory.
  const auto empty = [out] {
    if (out != nullptr) out[0] = L'\0';
    return std::size_t{0};
  };
  const std::size_t bound = std::wcslen(text);
  std::unique_ptr<unsigned char[]> owned(new unsigned char[bound / 2 + 1]);
  unsigned char* const bytes = owned.get();
  std::size_t count = 0;
  for (std::size_t at = 0;; at += 2) {
    const int high = HexValue(text[at]);
    if (high < 0) {
      if (!EndsUtf8(text[at])) return empty();  // a character that is not a digit
      break;
    }
    const int low = HexValue(text[at + 1]);
    if (low < 0) return empty();  // not a digit, or an odd count of them
    bytes[count++] = static_cast<unsigned char>(16 * high + low);
  }
  if (count == 0) return empty();
  const std::string keyBytes = Utf8Prefix(key);
  if (keyBytes.empty()) return empty();

  Rc4Stream(reinterpret_cast<const unsigned char*>(keyBytes.data()),
            static_cast<uint32_t>(keyBytes.size()))
      .Apply(bytes, count, bytes);
  const std::size_t length = WideFromUtf8(bytes, count, out);
  if (out != nullptr) out[length] = L'\0';
  return length;
}

std::wstring EncryptStringRC4(const wchar_t* text, const wchar_t* key) {
  std::wstring result(EncipherWide(text, key, nullptr), L'\0');
  if (!result.empty()) EncipherWide(text, key, result.data());
  return result;
}

std::wstring DecryptStringRC4(const wchar_t* text, const wchar_t* key) {
  std::wstring result(DecipherWide(text, key, nullptr), L'\0');
  if (!result.empty()) DecipherWide(text, key, result.data());
  return result;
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
  Rc4Stream(key, keyCount).CopyState(state);
  return 1;
}

int RC4(const unsigned char* in, uint32_t inCount, const unsigned char* key, uint32_t keyCount,
        unsigned char* out, uint32_t* outCount) {
  if (in == nullptr || key == nullptr || out == nullptr || keyCount == 0) return 0;
  // The state lives on the stack for the length of the call.
  Rc4Stream(key, keyCount).Apply(in, inCount, out);
  if (outCount != nullptr) *outCount = inCount;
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
