// The digest list and the identifier spelled from it, with a fake profiler first on PATH.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "machineid.h"
#include "support/Profiler.h"

namespace {

using namespace testsupport;

// md5("VendorX1234567"), md5("ZetaS2"), computed independently of this library.
const char* kVendorDigest = "b255c11c1562896afe3129567493a89e";
const char* kZetaDigest = "6a06934e507681606d418983aa2e0206";

const std::string kOneDisk = ReportXml({ControllerXml({{"  Vendor SSD 850  ", " X1234567 "}})});
const std::string kTwoDisks = ReportXml(
    {ControllerXml({{"Zeta HDD", "S2"}}), ControllerXml({{"  Vendor SSD 850  ", " X1234567 "}})});
const std::string kNoDisk = ReportXml({});

// The identifier spelled by hand: even digest characters, last position first, low four bits
// of the character code into the coding table.
std::string SpellByHand(const std::string& digest, size_t size) {
  std::string id(size - 1, '?');
  id[0] = 'R';
  for (size_t k = 0; k + 1 < size - 1 && 2 * k < 32; ++k)
    id[size - 2 - k] = g_szCodingTable[digest[2 * k] & 0x0f];
  return id;
}

TEST(CodingTable, IsPinned) {
  // Identifiers are only comparable between builds with this very table.
  EXPECT_STREQ(g_szCodingTable, "3H8Q16V0K9X47N25");
  const std::string table(g_szCodingTable);
  std::set<char> digits, letters;
  for (char c : table) (c >= '0' && c <= '9' ? digits : letters).insert(c);
  EXPECT_EQ(digits.size(), 10u);
  EXPECT_EQ(letters.size(), 6u);
  for (char c : letters) EXPECT_TRUE(c >= 'A' && c <= 'Z') << c;
}

TEST(Identifier, FixtureDiskIsPinned) {
  FakeProfiler profiler(kOneDisk);
  char id[13] = {};
  PASSGetID(id, sizeof id);
  EXPECT_STREQ(id, "R8QVVKVHHQ68");
  EXPECT_EQ(std::string(id), SpellByHand(kVendorDigest, 13));
}

TEST(Identifier, SpellingRules) {
  FakeProfiler profiler(kOneDisk);
  char id[13] = {};
  PASSGetID(id, sizeof id);
  // The first digest character ('b', code 0x62) ends up in the last coded position, and a
  // letter selects by the low bits of its code: 'b' is entry 2, not 11.
  EXPECT_EQ(id[11], g_szCodingTable[2]);
  EXPECT_EQ(id[10], g_szCodingTable[5]);  // digest character 2 is '5'
  EXPECT_EQ(id[1], g_szCodingTable[2]);   // digest character 20 is '2'
  for (int p = 1; p <= 11; ++p)
    EXPECT_EQ(std::strchr("X47N25", id[p]), nullptr) << "entries 10 to 15 never appear";
}

TEST(Identifier, Sizes) {
  FakeProfiler profiler(kOneDisk);
  const struct {
    uint64_t size;
    std::string expected;
  } cases[] = {
      {2, "R"},
      {3, SpellByHand(kVendorDigest, 3)},
      {13, "R8QVVKVHHQ68"},
      {18, SpellByHand(kVendorDigest, 18)},  // all 16 usable digest characters
      {20, "RFF9H9068QVVKVHHQ68"},           // beyond those: "F"
  };
  for (const auto& c : cases) {
    std::string buffer(c.size + 4, '#');
    PASSGetID(buffer.data(), c.size);
    EXPECT_EQ(buffer.substr(0, c.size), c.expected + '\0') << c.size;
    EXPECT_EQ(buffer.substr(c.size), "####") << "nothing written past the buffer";
  }
  char one = '#';
  PASSGetID(&one, 1);
  EXPECT_EQ(one, '\0');
  char untouched = '#';
  PASSGetID(&untouched, 0);
  EXPECT_EQ(untouched, '#');
  PASSGetID(nullptr, 13);  // no crash, nothing to write
}

TEST(Identifier, NoDiskGivesTheNoIdentifierValue) {
  FakeProfiler profiler(kNoDisk);
  const struct {
    uint64_t size;
    const char* expected;
  } cases[] = {{13, "RFFFFFFFFFFF"}, {3, "RF"}, {2, "R"}};
  for (const auto& c : cases) {
    std::string buffer(c.size, 'x');  // not zero-filled
    PASSGetID(buffer.data(), c.size);
    EXPECT_STREQ(buffer.c_str(), c.expected) << c.size;
  }
}

TEST(Identifier, NulAtTwelveInABufferThatWasNotZeroFilled) {
  FakeProfiler profiler(kOneDisk);
  char id[13];
  std::memset(id, 'x', sizeof id);
  PASSGetID(id, sizeof id);
  EXPECT_EQ(id[12], '\0');
  EXPECT_EQ(std::strlen(id), 12u);
}

TEST(Identifier, OnlyTheFirstSortingDiskCounts) {
  FakeProfiler profiler(kOneDisk);
  char before[13] = {};
  PASSGetID(before, sizeof before);
  // A disk whose name word sorts later, on an earlier controller, changes nothing.
  profiler.SetReport(kTwoDisks);
  char after[13] = {};
  PASSGetID(after, sizeof after);
  EXPECT_STREQ(after, before);
}

TEST(Identifiers, TwoDisksFillTwoSlots) {
  FakeProfiler profiler(kTwoDisks);
  char ids[26];
  std::memset(ids, 'x', sizeof ids);
  uint64_t count = 99;
  PASSGetIDs(ids, 13, &count);
  EXPECT_EQ(count, 2u);
  // Key order: "Vendor" before "Zeta".
  EXPECT_EQ(std::string(ids, 26),
            SpellByHand(kVendorDigest, 13) + "," + SpellByHand(kZetaDigest, 13) + '\0');
  EXPECT_STREQ(ids, "R8QVVKVHHQ68,RK1VVK06193V");
}

TEST(Identifiers, NoDiskAndBadArguments) {
  FakeProfiler profiler(kNoDisk);
  char ids[13];
  uint64_t count = 99;
  PASSGetIDs(ids, 13, &count);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(ids, "RFFFFFFFFFFF");

  char one = '#';
  count = 99;
  PASSGetIDs(&one, 1, &count);
  EXPECT_EQ(one, '\0');
  EXPECT_EQ(count, 0u);
  PASSGetIDs(nullptr, 13, &count);
  EXPECT_EQ(count, 0u);
  PASSGetIDs(ids, 13, nullptr);  // no crash
}

TEST(DigestList, AppendsOneDigestPerDiskInKeyOrder) {
  FakeProfiler profiler(kTwoDisks);
  std::vector<std::wstring> digests{L"kept"};
  EXPECT_EQ(GetHDSerial(digests), 2);
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests[0], L"kept");
  EXPECT_EQ(digests[1], std::wstring(kVendorDigest, kVendorDigest + 32));
  EXPECT_EQ(digests[2], std::wstring(kZetaDigest, kZetaDigest + 32));
}

TEST(DigestList, HashesTheUtf8BytesWhateverTheLocale) {
  // md5 of the UTF-8 bytes of "Ünï" and "SÉR": the same in the C locale and in a UTF-8 one.
  FakeProfiler profiler(ReportXml({ControllerXml({{"\u00dcn\u00ef SSD", "S\u00c9R"}})}));
  const std::wstring expected = L"c3839b6f8e578915460a77cf5e89fd55";
  for (const char* locale : {"C", "C.UTF-8"}) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    std::vector<std::wstring> digests;
    EXPECT_EQ(GetHDSerial(digests), 1) << locale;
    std::setlocale(LC_ALL, previous.c_str());
    ASSERT_EQ(digests.size(), 1u);
    EXPECT_EQ(digests[0], expected) << locale;
  }
}

}  // namespace
