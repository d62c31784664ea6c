// libsetupkit as a caller sees it: the exported symbols and the exported cipher functions,
// through the shared library itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setupkit.h"
#include "support/Command.h"

namespace {

// These tests load the shared library as any caller would, checking first which symbols it exports
// and then how its two wide-string RC4 functions behave. Encrypted and Decrypted wrap the two-call
// pattern, asking for the length with a null buffer and then filling one of that size, and most
// cipher tests build on them. The rest call the functions directly to pin down the edges: null
// arguments answer false and touch nothing, empty or malformed text answers true with an empty
// result, and the output may overwrite the input.
TEST(Exports, ExactlyThePlainCFunctions) {
  const testsupport::CommandRun nm =
      testsupport::RunCommand("nm -D --defined-only '" SETUPKIT_LIBRARY_PATH "'");
  ASSERT_EQ(nm.status, 0);
  std::set<std::string> names;
  std::istringstream lines(nm.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) parts.push_back(f);
    // nm prints the name last on each line, after the address and type, so the last field is the
    // symbol.
    if (!parts.empty()) names.insert(parts.back());
  }
  const std::set<std::string> expected = {
      "EncryptWStringRC4", "DecryptWStringRC4",    "CreateHttpRequest",
      "SetHttpPostKeyAndValue", "SetHttpPostBody", "SendHttpRequest",
      "GetRequestReturn",  "GetRequestReturnBounded"};
  // Equal sets mean that a missing function fails, and so does an extra one, such as a C++ helper
  // that leaks out under its mangled name.
  EXPECT_EQ(names, expected);
}

std::wstring Encrypted(const wchar_t* text, const wchar_t* key) {
  uint32_t length = 0;
  EXPECT_TRUE(EncryptWStringRC4(text, key, nullptr, &length));
  // The length leaves out the terminator, hence the extra element. The '#' filling shows that the
  // zero found at the end was written by the call.
  std::vector<wchar_t> out(length + 1, L'#');
  uint32_t again = 0;
  EXPECT_TRUE(EncryptWStringRC4(text, key, out.data(), &again));
  EXPECT_EQ(again, length);  // a null buffer reports the same length
  EXPECT_EQ(out[length], L'\0');
  return std::wstring(out.data(), length);
}

// The same two steps in the other direction: 18 hex digits of ASCII text report a length of 9.
std::wstring Decrypted(const wchar_t* text, const wchar_t* key) {
  uint32_t length = 0;
  EXPECT_TRUE(DecryptWStringRC4(text, key, nullptr, &length));
  std::vector<wchar_t> out(length + 1, L'#');
  uint32_t again = 0;
  EXPECT_TRUE(DecryptWStringRC4(text, key, out.data(), &again));
  EXPECT_EQ(again, length);
  EXPECT_EQ(out[length], L'\0');
  return std::wstring(out.data(), length);
}

TEST(ExportedCipher, PublishedExamplesBothWays) {
  struct Case {
    const wchar_t* key;
    const wchar_t* text;
    const wchar_t* hex;
  } cases[] = {
      {L"Key", L"Plaintext", L"BBF316E8D940AF0AD3"},
      {L"Wiki", L"pedia", L"1021BF0420"},
      {L"Secret", L"Attack at dawn", L"459448701A190F4FA514250A38D4"},
  };
  for (const Case& c : cases) {
    // Each byte becomes two capital hex digits, so the 5 letters of "pedia" give 10. The repeated
    // call would differ if cipher state were carried over from the one before.
    EXPECT_EQ(Encrypted(c.text, c.key), c.hex);
    EXPECT_EQ(Encrypted(c.text, c.key), c.hex);  // no nonce: the same every time
    EXPECT_EQ(Decrypted(c.hex, c.key), c.text);
  }
}

TEST(ExportedCipher, NonAsciiAndEmbeddedNul) {
  // The text is enciphered as UTF-8: the accented letter takes two bytes and the other four one
  // each, so 6 bytes give 12 digits. The key has an accent too and must be converted the same way
  // both times.
  const std::wstring accented = Encrypted(L"h\u00E9llo", L"cl\u00E9");
  EXPECT_EQ(accented.size(), 12u);  // six UTF-8 bytes
  EXPECT_EQ(accented.find_first_not_of(L"0123456789ABCDEF"), std::wstring::npos);
  EXPECT_EQ(Decrypted(accented.c_str(), L"cl\u00E9"), L"h\u00E9llo");

  // A character beyond the 16-bit range takes four UTF-8 bytes, hence 8 digits, and must come back
  // whole.
  const std::wstring astral = Encrypted(L"\U0001F600", L"Key");
  EXPECT_EQ(astral.size(), 8u);
  EXPECT_EQ(Decrypted(astral.c_str(), L"Key"), L"\U0001F600");

  const wchar_t withNul[] = L"Plain\0text";
  // The functions take no text length, so the first NUL ends the text and "text" is never seen.
  EXPECT_EQ(Encrypted(withNul, L"Key"), Encrypted(L"Plain", L"Key"));
}

TEST(ExportedCipher, NullArgumentsAnswerFalseAndWriteNothing) {
  // The known contents of out and length show that a refused call leaves both alone, unlike the
  // empty results in the next test.
  wchar_t out[8] = L"keep";
  uint32_t length = 99;
  EXPECT_FALSE(EncryptWStringRC4(nullptr, L"Key", out, &length));
  EXPECT_FALSE(EncryptWStringRC4(L"text", nullptr, out, &length));
  EXPECT_FALSE(DecryptWStringRC4(nullptr, L"Key", out, &length));
  EXPECT_FALSE(DecryptWStringRC4(L"00", nullptr, out, &length));
  EXPECT_FALSE(EncryptWStringRC4(L"text", L"Key", out, nullptr));
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(std::wstring(out), L"keep");
}

// Empty input, an empty key and every rejected enciphered text: true, length 0, empty text.
TEST(ExportedCipher, EmptyResultsAreTrueWithLengthZero) {
  const std::wstring valid = Encrypted(L"Plaintext", L"Key");
  std::wstring lower = valid;
  // The digits include letters, so this really changes the text; only capital hex is accepted.
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  struct Case {
    bool decrypt;
    std::wstring text;
    std::wstring key;
  } cases[] = {
      {false, L"", L"Key"},
      {false, L"text", L""},
      {true, L"", L"Key"},
      {true, L"00", L""},
      {true, lower, L"Key"},
      {true, valid.substr(1), L"Key"},  // odd length
      {true, L"0G", L"Key"},
      {true, L"0 ", L"Key"},
      {true, L"\u00C9\u00C9", L"Key"},
  };
  for (const Case& c : cases) {
    // Both start with leftovers, so a call that returned true without storing the empty result
    // would be caught.
    wchar_t out[8] = L"garbage";
    uint32_t length = 99;
    const bool ok = c.decrypt ? DecryptWStringRC4(c.text.c_str(), c.key.c_str(), out, &length)
                              : EncryptWStringRC4(c.text.c_str(), c.key.c_str(), out, &length);
    EXPECT_TRUE(ok);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], L'\0');
  }
}

}  // namespace

// The output buffer may be the text's own (or the key's): both directions work in place and
// give what separate buffers give.
TEST(ExportedCipher, InPlaceCallsGiveTheSameResult) {
  // Enciphering makes the text longer: "Plaintext" grows from 9 characters to 18 digits. Writing
  // digits before all the input was read would destroy letters still to come. The last text, 3002
  // bytes in UTF-8, tries the same at length.
  for (const std::wstring& text : {std::wstring(L"Plaintext"), std::wstring(L"h\u00E9llo \U0001F600"),
                                  std::wstring(3000, L'a') + L"\u00E9"}) {
    SCOPED_TRACE(text.size());
    const std::wstring hex = Encrypted(text.c_str(), L"Key");
    // Sized for the hex, the longer of the two forms, so the same buffer serves both directions.
    std::vector<wchar_t> buffer(hex.size() + 1, L'#');
    std::copy(text.begin(), text.end(), buffer.begin());
    buffer[text.size()] = L'\0';
    uint32_t length = 0;
    ASSERT_TRUE(EncryptWStringRC4(buffer.data(), L"Key", buffer.data(), &length));
    EXPECT_EQ(std::wstring(buffer.data(), length), hex);
    EXPECT_EQ(buffer[length], L'\0');

    length = 0;
    ASSERT_TRUE(DecryptWStringRC4(buffer.data(), L"Key", buffer.data(), &length));
    EXPECT_EQ(std::wstring(buffer.data(), length), text);
    EXPECT_EQ(buffer[length], L'\0');
  }
  // The output is the key's buffer.
  wchar_t key[32] = L"Key";
  uint32_t length = 0;
  ASSERT_TRUE(DecryptWStringRC4(L"BBF316E8D940AF0AD3", key, key, &length));
  EXPECT_EQ(std::wstring(key, length), L"Plaintext");
  // The call before left "Plaintext" where the key was, so the key has to be put back.
  wcscpy(key, L"Key");
  ASSERT_TRUE(EncryptWStringRC4(L"Plain", key, key, &length));
  EXPECT_EQ(std::wstring(key, length), Encrypted(L"Plain", L"Key"));
  // An invalid text in place: true, the empty result.
  wchar_t odd[] = L"BBF";
  // Three digits are an odd number, so the text is rejected and its own buffer becomes the empty
  // string.
  ASSERT_TRUE(DecryptWStringRC4(odd, L"Key", odd, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(odd[0], L'\0');
}
