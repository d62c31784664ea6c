// Exact conversions between UTF-8 text and wide text (one 32-bit wide character per code
// point), independent of the process locale. Bytes that do not form UTF-8 (stray
// continuation bytes, over-long forms, surrogates, values above U+10FFFF, cut sequences)
// each become U+FFFD, so every result is well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

namespace platform {

// Decodes one code point starting at s[i]; advances i past it. Invalid input gives U+FFFD,
// advances by one byte and, when `valid` is given, clears it.
inline char32_t DecodeUtf8At(std::string_view s, std::size_t& i, bool* valid = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    if (valid) *valid = false;
    return 0xFFFD;
  }
  if (s.size() - i <= need) {  // fewer bytes left than the lead byte announces
    ++i;
    if (valid) *valid = false;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      if (valid) *valid = false;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    if (valid) *valid = false;
    return 0xFFFD;
  }
  i += need + 1;
  return cp;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out += static_cast<wchar_t>(DecodeUtf8At(s, i));
  return out;
}

// None when the bytes are not well-formed UTF-8.
inline std::optional<std::wstring> Utf8ToWideStrict(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  bool valid = true;
  for (std::size_t i = 0; i < s.size() && valid;) out += static_cast<wchar_t>(DecodeUtf8At(s, i, &valid));
  if (!valid) return std::nullopt;
  return out;
}

// True when every wide character is a Unicode scalar value (no surrogate, nothing above U+10FFFF).
inline bool IsWellFormedWide(std::wstring_view w) {
  for (wchar_t c : w) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

inline std::string WideToUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t c : w) AppendUtf8(out, static_cast<char32_t>(static_cast<uint32_t>(c)));
  return out;
}

}  // namespace platform
