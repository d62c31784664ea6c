// Arbitrary input through the hexadecimal decoder and the deciphering paths, byte-level and
// wide; the wide layer must agree with the step by step path. The first byte splits the rest
// into an enciphered text and a key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "RC4/Encrypt_RC4.h"
#include "setupkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = 1 + data[0] % (size);
  const std::string text(reinterpret_cast<const char*>(data + 1), split - 1);
  const std::string key(reinterpret_cast<const char*>(data + split), size - split);

  if (unsigned char* bytes = HexToByte(text.c_str())) {
    // Accepted text decodes to half as many bytes and encodes back to the same text. The
    // decoder reads ":" to "?" (the six codes after "9") as the digits 10 to 15, so those
    // come back as "A" to "F".
    const std::size_t n = std::strlen(text.c_str()) / 2;
    std::string expected(text.c_str(), 2 * n);
    for (char& c : expected)
      if (c >= ':' && c <= '?') c = static_cast<char>(c - ':' + 'A');
    char* again = ByteToHex(bytes, static_cast<uint32_t>(n));
    if (expected != again) __builtin_trap();
    delete[] again;
    delete[] bytes;
  }
  delete[] Decrypt(text.c_str(), key.c_str());

  // The same bytes as wide text: every byte one wide character, and every four bytes one
  // (possibly invalid) code.
  std::wstring wideText(text.begin(), text.end()), wideKey(key.begin(), key.end());
  std::wstring rawText(text.size() / sizeof(wchar_t), L'\0');
  std::memcpy(rawText.data(), text.data(), rawText.size() * sizeof(wchar_t));
  for (const std::wstring* t : {&wideText, &rawText}) {
    uint32_t length = 0;
    if (!DecryptWStringRC4(t->c_str(), wideKey.c_str(), nullptr, &length)) __builtin_trap();
    std::wstring out(length + 1, L'#');
    uint32_t again = 0;
    DecryptWStringRC4(t->c_str(), wideKey.c_str(), out.data(), &again);
    if (again != length || out[length] != L'\0') __builtin_trap();
    // The same result as the step by step path: the locale conversions and the byte layer.
    const std::string h = ConvertToString(*t), k = ConvertToString(wideKey);
    std::wstring expected;
    if (!h.empty() && !k.empty()) {
      if (char* plain = Decrypt(h.c_str(), k.c_str())) {
        expected = ConvertToWstring(plain);
        delete[] plain;
      }
    }
    if (std::wstring(out.c_str()) != expected) __builtin_trap();
  }
  // Enciphering the raw codes agrees with the step by step path too.
  {
    const std::string t = ConvertToString(rawText), k = ConvertToString(wideKey);
    std::wstring expected;
    if (!t.empty() && !k.empty()) {
      char* hex = Encrypt(t.c_str(), k.c_str());
      expected = ConvertToWstring(hex);
      delete[] hex;
    }
    if (EncryptStringRC4(rawText.c_str(), wideKey.c_str()) != expected) __builtin_trap();
  }
  return 0;
}
