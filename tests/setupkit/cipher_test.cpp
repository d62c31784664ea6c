// The cipher's internals: RC4 against published keystreams, the hexadecimal form, the byte and
// wide-text layers, and the UTF-8 conversions under the caller's locale.
#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RC4/Encrypt_RC4.h"
#include "setupkit_internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  return out;
}

Bytes RunRC4(const Bytes& in, const Bytes& key) {
  Bytes out(in.size());
  uint32_t count = 12345;
  EXPECT_NE(RC4(in.data(), static_cast<uint32_t>(in.size()), key.data(),
                static_cast<uint32_t>(key.size()), out.data(), &count), 0);
  EXPECT_EQ(count, in.size());
  return out;
}

std::wstring Wide(std::initializer_list<wchar_t> chars) { return std::wstring(chars); }

std::string TakeString(char* owned) {
  std::string s = owned ? owned : "(null)";
  delete[] owned;
  return s;
}

// RFC 6229 keystreams: the cipher of zero bytes is the keystream itself.
TEST(RC4, MatchesPublishedKeystreams) {
  struct Case {
    const char* key;
    std::size_t offset;
    const char* keystream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
      {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
  };
  for (const Case& c : cases) {
    const Bytes out = RunRC4(Bytes(c.offset + 16, 0), FromHex(c.key));
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(c.offset), out.end()),
              FromHex(c.keystream))
        << "key " << c.key << " offset " << c.offset;
  }
}

// The keystream is produced in blocks after a few single steps; every length, offset and key
// length must still match the textbook loop.
TEST(RC4, AgreesWithTheTextbookLoopAtEveryLength) {
  auto textbook = [](const Bytes& in, const Bytes& key) {
    unsigned char S[256];
    for (int k = 0; k < 256; ++k) S[k] = static_cast<unsigned char>(k);
    for (int i = 0, j = 0; i < 256; ++i) {
      j = (j + key[static_cast<std::size_t>(i) % key.size()] + S[i]) % 256;
      std::swap(S[i], S[j]);
    }
    Bytes out(in.size());
    for (std::size_t k = 0, i = 0, j = 0; k < in.size(); ++k) {
      i = (i + 1) % 256;
      j = (j + S[i]) % 256;
      std::swap(S[i], S[j]);
      out[k] = in[k] ^ S[(S[i] + S[j]) % 256];
    }
    return out;
  };
  for (std::size_t keyLength : {1u, 5u, 16u, 255u, 256u, 300u}) {
    Bytes key(keyLength);
    for (std::size_t k = 0; k < keyLength; ++k) key[k] = static_cast<unsigned char>(k * 7 + 3);
    for (std::size_t length = 0; length <= 300; ++length) {
      Bytes storage(length + 3);
      for (std::size_t k = 0; k < storage.size(); ++k)
        storage[k] = static_cast<unsigned char>(k * 131);
      const Bytes in(storage.begin() + 3, storage.end());
      Bytes out(length + 1);  // written from an odd address
      uint32_t count = 0;
      ASSERT_NE(RC4(storage.data() + 3, static_cast<uint32_t>(length), key.data(),
                    static_cast<uint32_t>(keyLength), out.data() + 1, &count), 0);
      ASSERT_EQ(Bytes(out.begin() + 1, out.end()), textbook(in, key))
          << "length " << length << " key length " << keyLength;
    }
  }
}

TEST(RC4, WorksInPlaceAndRejectsMissingInput) {
  const Bytes key = FromHex("0102030405");
  Bytes buffer(32, 0);
  uint32_t count = 0;
  ASSERT_NE(RC4(buffer.data(), 32, key.data(), 5, buffer.data(), &count), 0);
  EXPECT_EQ(buffer, RunRC4(Bytes(32, 0), key));

  unsigned char out[4];
  const unsigned char in[4] = {1, 2, 3, 4};
  EXPECT_EQ(RC4(nullptr, 4, key.data(), 5, out, &count), 0);
  EXPECT_EQ(RC4(in, 4, nullptr, 5, out, &count), 0);
  EXPECT_EQ(RC4(in, 4, key.data(), 5, nullptr, &count), 0);
  EXPECT_EQ(RC4(in, 4, key.data(), 0, out, &count), 0);  // an empty key schedules nothing
  unsigned char state[256];
  EXPECT_EQ(GetKey(nullptr, 5, state), 0);
  EXPECT_EQ(GetKey(key.data(), 5, nullptr), 0);
}

TEST(RC4, OnlyTheFirst256KeyBytesCount) {
  Bytes a(300, 0x41), b(300, 0x41);
  for (std::size_t k = 256; k < 300; ++k) b[k] = static_cast<unsigned char>(k);
  Bytes c = a;
  c[255] = 0x42;
  const Bytes in(64, 0x55);
  EXPECT_EQ(RunRC4(in, a), RunRC4(in, b));
  EXPECT_NE(RunRC4(in, a), RunRC4(in, c));

  std::wstring keyA(256, L'k'), keyB = keyA + L"tail that does not matter", keyC = keyA;
  keyC[255] = L'K';
  EXPECT_EQ(EncryptStringRC4(L"same text", keyA.c_str()),
            EncryptStringRC4(L"same text", keyB.c_str()));
  EXPECT_NE(EncryptStringRC4(L"same text", keyA.c_str()),
            EncryptStringRC4(L"same text", keyC.c_str()));
}

// The widely published text examples, through the byte layer and the wide layer.
TEST(Cipher, PublishedTextExamples) {
  struct Case {
    const char* key;
    const char* text;
    const char* hex;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TakeString(Encrypt(c.text, c.key)), c.hex);
    EXPECT_EQ(TakeString(Decrypt(c.hex, c.key)), c.text);
    const std::wstring wkey = ConvertToWstring(c.key), wtext = ConvertToWstring(c.text),
                       whex = ConvertToWstring(c.hex);
    EXPECT_EQ(EncryptStringRC4(wtext.c_str(), wkey.c_str()), whex);
    EXPECT_EQ(DecryptStringRC4(whex.c_str(), wkey.c_str()), wtext);
  }
}

TEST(Hex, EveryByteInCapitalDigitsAndBack) {
  Bytes all(256);
  for (std::size_t k = 0; k < 256; ++k) all[k] = static_cast<unsigned char>(k);
  const std::string hex = TakeString(ByteToHex(all.data(), 256));
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(2 * 0xA9, 2), "A9");
  EXPECT_EQ(hex.substr(510), "FF");
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  std::unique_ptr<unsigned char[]> back(HexToByte(hex.c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Bytes(back.get(), back.get() + 256), all);
  EXPECT_EQ(TakeString(ByteToHex(all.data(), 0)), "");
  EXPECT_EQ(ByteToHex(nullptr, 3), nullptr);
}

TEST(Hex, DecodingRejectsWhatIsNotCapitalHex) {
  const char* rejected[] = {
      "",      // empty
      "A",     // odd length
      "ABC",   // odd length
      "0a",    // small letter
      "ff00",  // small letters
      "0G",    // past "F"
      "@0",    // just below "A"
      "0/",    // just below "0"
      " 0",    // space
      "\xC3\xA9",  // a byte above 127
  };
  for (const char* text : rejected) {
    EXPECT_EQ(HexToByte(text), nullptr) << '"' << text << '"';
    EXPECT_EQ(Decrypt(text, "key"), nullptr) << '"' << text << '"';
  }
  EXPECT_EQ(HexToByte(nullptr), nullptr);
  EXPECT_EQ(Decrypt(nullptr, "key"), nullptr);
  EXPECT_EQ(Decrypt("00", nullptr), nullptr);
  EXPECT_EQ(Encrypt(nullptr, "key"), nullptr);
  EXPECT_EQ(Encrypt("text", nullptr), nullptr);
}

TEST(Cipher, DecipheredZeroByteEndsTheText) {
  const unsigned char plain[] = {'A', 0, 'B'};
  unsigned char cipher[3];
  uint32_t count = 0;
  ASSERT_NE(RC4(plain, 3, reinterpret_cast<const unsigned char*>("Key"), 3, cipher, &count), 0);
  const std::string hex = TakeString(ByteToHex(cipher, 3));
  EXPECT_EQ(TakeString(Decrypt(hex.c_str(), "Key")), "A");
  EXPECT_EQ(DecryptStringRC4(ConvertToWstring(hex).c_str(), L"Key"), L"A");
}

TEST(Cipher, WideTextEdges) {
  // Enciphering stops at an embedded NUL wide character.
  const wchar_t withNul[] = L"ab\0cd";
  EXPECT_EQ(EncryptStringRC4(withNul, L"Key"), EncryptStringRC4(L"ab", L"Key"));
  // Two UTF-8 bytes give four digits, four bytes give eight; both come back whole.
  const std::wstring accented = EncryptStringRC4(L"h\u00E9llo", L"Key");
  EXPECT_EQ(accented.size(), 12u);
  EXPECT_EQ(DecryptStringRC4(accented.c_str(), L"Key"), L"h\u00E9llo");
  const std::wstring astral = EncryptStringRC4(L"\U0001F600", L"Key");
  EXPECT_EQ(astral.size(), 8u);
  EXPECT_EQ(DecryptStringRC4(astral.c_str(), L"Key"), L"\U0001F600");
  // Empty or missing text or key.
  EXPECT_EQ(EncryptStringRC4(L"", L"Key"), L"");
  EXPECT_EQ(EncryptStringRC4(L"text", L""), L"");
  EXPECT_EQ(EncryptStringRC4(nullptr, L"Key"), L"");
  EXPECT_EQ(DecryptStringRC4(L"00", nullptr), L"");
  EXPECT_EQ(DecryptStringRC4(L"0a", L"Key"), L"");
}

// The wide layer converts and enciphers in pieces; it must give what the step by step path
// gives (the locale conversions, the byte layer, the locale conversion back), at every place a
// character can fall against a piece boundary and for every kind of byte the deciphering meets.
std::wstring ReferenceEncrypt(const std::wstring& text, const std::wstring& key) {
  const std::string t = ConvertToString(text), k = ConvertToString(key);
  if (t.empty() || k.empty()) return L"";
  return ConvertToWstring(TakeString(Encrypt(t.c_str(), k.c_str())));
}

std::wstring ReferenceDecrypt(const std::wstring& hex, const std::wstring& key) {
  const std::string h = ConvertToString(hex), k = ConvertToString(key);
  if (h.empty() || k.empty()) return L"";
  char* plain = Decrypt(h.c_str(), k.c_str());
  return plain ? ConvertToWstring(TakeString(plain)) : L"";
}

TEST(Cipher, WideLayerMatchesTheStepByStepPath) {
  const std::wstring key = L"cl\u00E9 \U0001F511";
  // Texts of mixed widths, long enough to cross several pieces, cut at every offset near the
  // piece size so each kind of character straddles a boundary.
  const std::wstring unit = L"ab\u00E9\u20AC\U0001F600z";
  std::wstring longText;
  while (longText.size() < 3 * 4096) longText += unit;
  std::vector<std::wstring> texts = {L"x", L"Plaintext", unit, longText,
                                     Wide({L'a', static_cast<wchar_t>(0xDFFF), L'b'}),
                                     Wide({L'a', static_cast<wchar_t>(0x110000), L'b'})};
  for (std::size_t cut = 4090; cut < 4100; ++cut) texts.push_back(longText.substr(0, cut));
  for (std::size_t shift = 0; shift < unit.size(); ++shift)
    texts.push_back(longText.substr(shift, 1500 + shift));
  for (const std::wstring& t : texts) {
    const std::wstring hex = EncryptStringRC4(t.c_str(), key.c_str());
    ASSERT_EQ(hex, ReferenceEncrypt(t, key)) << "text length " << t.size();
    ASSERT_EQ(DecryptStringRC4(hex.c_str(), key.c_str()), ReferenceDecrypt(hex, key));
  }

  // Plain bytes that are not all well-formed UTF-8, deciphered: the result must stop where the
  // locale conversion stops (a NUL, a bad or cut sequence), wherever the piece boundary is.
  const std::string tails[] = {
      "\xC3\xA9",  "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80", "\xFD\xBF\xBF\xBF\xBF\xBF",  // five and six bytes
      "\xC0\x80",  "\xE0\x80\xAF", "\xF8\x80\x80\x80\x80",   // over-long
      "\xED\xA0\x80", "\xFE", "\xFF", "\x80", "\xC3", "\xE2\x82", "\xC3" "A", std::string(1, '\0')};
  for (const std::string& tail : tails) {
    for (std::size_t lead : {0u, 1u, 4090u, 4091u, 4092u, 4093u, 4094u, 4095u, 4096u, 8191u}) {
      std::string plain(lead, 'p');
      plain += tail;
      plain += "end";
      unsigned char* cipher = new unsigned char[plain.size()];
      uint32_t count = 0;
      ASSERT_NE(RC4(reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<uint32_t>(plain.size()),
                    reinterpret_cast<const unsigned char*>("Key"), 3, cipher, &count), 0);
      const std::wstring hex = ConvertToWstring(TakeString(ByteToHex(cipher, count)));
      delete[] cipher;
      // Cut sequences at the very end as well.
      for (const std::wstring& h : {hex, hex.substr(0, hex.size() - 6)}) {
        ASSERT_EQ(DecryptStringRC4(h.c_str(), L"Key"), ReferenceDecrypt(h, L"Key"))
            << "lead " << lead << " tail " << ::testing::PrintToString(tail);
      }
    }
  }

  // Enciphered texts the decoder rejects, among them the six codes after "9" that it reads as
  // the digits 10 to 15.
  for (const wchar_t* hex : {L"0:", L"?;", L"0a", L"\u00E90", L"0@", L"ABC", L"0G"})
    EXPECT_EQ(DecryptStringRC4(hex, L"Key"), ReferenceDecrypt(hex, L"Key")) << hex;
}

// ---------------------------------------------------------------------------------------
// Conversions

TEST(Conversion, WideToUtf8StopsAtNulAndAtCharactersWithoutUtf8Form) {
  struct Case {
    std::wstring in;
    std::string out;
  } cases[] = {
      {L"h\u00E9llo", "h\xC3\xA9llo"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      {Wide({L'a', L'b', 0, L'c', L'd'}), "ab"},
      {L"", ""},
      {Wide({L'a', L'b', static_cast<wchar_t>(0xD800), L'c'}), "ab"},
      {Wide({L'a', L'b', static_cast<wchar_t>(0x110000), L'c'}), "ab"},
      {Wide({L'a', L'b', static_cast<wchar_t>(0x7FFFFFFF), L'c'}), "ab"},
      {Wide({L'a', L'b', static_cast<wchar_t>(-1), L'c'}), "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertToString(c.in), c.out);
}

TEST(Conversion, Utf8ToWide) {
  EXPECT_EQ(ConvertToWstring("0123456789ABCDEF"), L"0123456789ABCDEF");
  EXPECT_EQ(ConvertToWstring("h\xC3\xA9llo"), L"h\u00E9llo");
  EXPECT_EQ(ConvertToWstring(""), L"");
  EXPECT_EQ(ConvertToWstring("ab\xFF" "cd"), L"ab");  // stops at the invalid byte
}

TEST(Conversion, PlatformStringsKeepEveryCharacter) {
  const std::wstring astral = NSStringToStringW("\xF0\x9F\x98\x80");
  ASSERT_EQ(astral.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(astral[0]), 0x1F600u);
  EXPECT_EQ(NSStringToStringW(std::string("a\0b", 3)), Wide({L'a', 0, L'b'}));
  EXPECT_EQ(StringWToNSString(Wide({L'a', 0, L'b'})), std::string("a\0b", 3));
  EXPECT_EQ(StringWToNSString(L"\U0001F600h\u00E9"), "\xF0\x9F\x98\x80h\xC3\xA9");
  EXPECT_EQ(NSStringToStringW(""), L"");
  EXPECT_EQ(StringWToNSString(L""), "");

  for (const char* invalid : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF",
                              "\x80", "\xE2\x82"})
    EXPECT_EQ(NSStringToStringW(invalid), L"") << invalid;
  EXPECT_EQ(StringWToNSString(Wide({L'a', static_cast<wchar_t>(0xDC00)})), "");

  // Both ways round over a spread of code points in every UTF-8 length.
  std::wstring all;
  for (uint32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x800 ? 1 : 97))
    if (cp < 0xD800 || cp > 0xDFFF) all += static_cast<wchar_t>(cp);
  EXPECT_EQ(NSStringToStringW(StringWToNSString(all)), all);
  EXPECT_EQ(ConvertToWstring(ConvertToString(all)), all);
  EXPECT_EQ(ConvertToString(all), StringWToNSString(all));
}

// The conversions switch only the calling thread's locale, and put it back.
TEST(Conversion, LocaleIsLeftAsItWas) {
  const std::string before = setlocale(LC_ALL, nullptr);
  EXPECT_EQ(ConvertToString(L"h\u00E9llo").size(), 6u);  // UTF-8 although the process is in "C"
  EXPECT_EQ(ConvertToWstring("h\xC3\xA9llo"), L"h\u00E9llo");
  EXPECT_EQ(std::string(setlocale(LC_ALL, nullptr)), before);

  locale_t posix = newlocale(LC_ALL_MASK, "POSIX", static_cast<locale_t>(0));
  ASSERT_NE(posix, static_cast<locale_t>(0));
  const locale_t saved = uselocale(posix);
  ConvertToString(L"x");
  ConvertToWstring("x");
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), posix);
  uselocale(saved);
  freelocale(posix);
}

// While conversions run on other threads, this thread's locale-dependent work keeps seeing
// its own "C" locale, and every conversion sees UTF-8.
TEST(Conversion, ConcurrentConversionsDisturbNoOne) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        if (ConvertToString(L"h\u00E9llo") != "h\xC3\xA9llo") ++wrong;
        if (ConvertToWstring("h\xC3\xA9llo") != L"h\u00E9llo") ++wrong;
      }
    });
  }
  int cLocaleMisses = 0;
  for (int k = 0; k < 2000; ++k) {
    char buffer[8];
    // The "C" locale has no form for U+00E9.
    if (std::wcstombs(buffer, L"\u00E9", sizeof buffer) != static_cast<std::size_t>(-1))
      ++cLocaleMisses;
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cLocaleMisses, 0);
}

}  // namespace
