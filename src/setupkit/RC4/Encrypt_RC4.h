// The RC4 text cipher with its capital-hexadecimal form, and the UTF-8 conversions it rests
// on. Internal to libsetupkit. Every byte array returned here is allocated with new[] and is
// released by the caller with delete[]; wide texts are returned by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Wide text to UTF-8, up to the first NUL wide character. A character with no UTF-8 form
// (a surrogate, a code above 0x10FFFF) ends the result there.
std::string ConvertToString(std::wstring text);
// UTF-8 to wide text, up to the first NUL byte. An invalid sequence ends the result there.
std::wstring ConvertToWstring(std::string text);

// The enciphered text (capital hexadecimal) as wide text; empty on any failure.
std::wstring EncryptStringRC4(const wchar_t* text, const wchar_t* key);
// The reverse of EncryptStringRC4; empty on any failure.
std::wstring DecryptStringRC4(const wchar_t* text, const wchar_t* key);

// The results of EncryptStringRC4 and DecryptStringRC4 without a wide-text temporary: each
// answers the result's length and, when `out` is not null, writes the result and its NUL
// there (room for length + 1 wide characters). Null text or key answers 0.
std::size_t EncipherWide(const wchar_t* text, const wchar_t* key, wchar_t* out);
std::size_t DecipherWide(const wchar_t* text, const wchar_t* key, wchar_t* out);

// RC4 over strlen(text) bytes under strlen(key) bytes, as a NUL-terminated hexadecimal text;
// null on failure.
char* Encrypt(const char* text, const char* key);
// Hexadecimal text back to NUL-terminated plain bytes; null for invalid hexadecimal.
char* Decrypt(const char* hex, const char* key);

// Standard RC4: key scheduling over the key repeated cyclically, then one keystream byte per
// input byte. `in` and `out` may be the same buffer. Non-zero on success.
int RC4(const unsigned char* in, uint32_t inCount, const unsigned char* key, uint32_t keyCount,
        unsigned char* out, uint32_t* outCount);
// Key scheduling into a 256-byte state. Non-zero on success; 0 for a null pointer or an
// empty key.
int GetKey(const unsigned char* key, uint32_t keyCount, unsigned char* state);

// Two capital hexadecimal digits per byte, high digit first, NUL-terminated; null for null.
char* ByteToHex(const unsigned char* bytes, uint32_t count);
// count/2 bytes (not terminated) from a NUL-terminated hexadecimal text; null when the text
// is null, empty, of odd length or holds a digit the decoder rejects.
unsigned char* HexToByte(const char* hex);
