// The nesting check that runs before libplist, and the bounded, non-blocking file read.
#include "platform/PlistNesting.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "platform/PlistNode.h"
#include "platform/PropertyList.h"
#include "TestSupport.h"

using platform::ParsePropertyList;
using platform::PropertyListNestingWithin;

namespace {

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// `depth` arrays inside each other around one string.
std::string XmlArrays(size_t depth, const std::string& open = "<array>") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
         Repeat(open, depth) + "<string>x</string>" + Repeat("</array>", depth) + "</plist>\n";
}

// A binary property list from its objects' bytes; references are one byte wide when there
// are fewer than 256 objects, otherwise four.
std::string Binary(const std::vector<std::string>& objects, uint64_t top = 0) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (const std::string& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const uint64_t table = out.size();
  for (uint64_t off : offsets)
    for (int k = 7; k >= 0; --k) out += static_cast<char>(off >> (8 * k));
  std::string trailer(6, '\0');
  trailer += static_cast<char>(8);                              // offset size
  trailer += static_cast<char>(objects.size() < 256 ? 1 : 4);  // reference size
  for (uint64_t v : {static_cast<uint64_t>(objects.size()), top, table})
    for (int k = 7; k >= 0; --k) trailer += static_cast<char>(v >> (8 * k));
  return out + trailer;
}

std::string Ref(uint64_t index, size_t objects) {
  if (objects < 256) return std::string(1, static_cast<char>(index));
  std::string r;
  for (int k = 3; k >= 0; --k) r += static_cast<char>(index >> (8 * k));
  return r;
}

// An array of the given references.
std::string ArrayOf(const std::vector<uint64_t>& refs, size_t objects) {
  std::string o;
  if (refs.size() < 15) {
    o += static_cast<char>(0xA0 | refs.size());
  } else {
    o += static_cast<char>(0xAF);
    o += static_cast<char>(0x11);  // two-byte count
    o += static_cast<char>(refs.size() >> 8);
    o += static_cast<char>(refs.size());
  }
  for (uint64_t r : refs) o += Ref(r, objects);
  return o;
}

// Objects 0 .. depth-1 are arrays, each holding the next; the last object is the string "x".
std::vector<std::string> Chain(size_t depth, size_t first = 0, size_t objects = 0) {
  if (objects == 0) objects = depth + 1;
  std::vector<std::string> out;
  for (size_t k = 0; k < depth; ++k) out.push_back(ArrayOf({first + k + 1}, objects));
  out.push_back("\x51x");
  return out;
}

TEST(PlistNesting, XmlDepthBound) {
  struct Case {
    size_t depth;
    bool accepted;
  } cases[] = {{1, true}, {512, true}, {513, false}, {175000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string xml = XmlArrays(c.depth);
    EXPECT_EQ(PropertyListNestingWithin(xml), c.accepted);
    EXPECT_EQ(ParsePropertyList(xml).has_value(), c.accepted);
  }
  // Dictionaries count as arrays do, and an opening tag may carry white space.
  EXPECT_FALSE(ParsePropertyList("<plist>" + Repeat("<dict><key>k</key>", 513) + "<true/>" +
                                 Repeat("</dict>", 513) + "</plist>"));
  EXPECT_FALSE(PropertyListNestingWithin(XmlArrays(513, "<array\n>")));
  EXPECT_TRUE(PropertyListNestingWithin(XmlArrays(512, "<array\t>")));
}

TEST(PlistNesting, XmlTagsThatOpenNothing) {
  // Empty containers, tags inside comments, CDATA, processing instructions and the DOCTYPE,
  // and siblings: none of them nests.
  const std::string deep = Repeat("<array>", 600);
  const std::string wide = "<plist><array>" + Repeat("<array/><dict/><array></array>", 2000) +
                           "<!-- " + deep + " --><?pi " + deep + " ?><string><![CDATA[" + deep +
                           "]]></string></array></plist>";
  EXPECT_TRUE(PropertyListNestingWithin(wide));
  const auto parsed = ParsePropertyList(wide);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->items().back().stringValue(), deep);
  EXPECT_TRUE(PropertyListNestingWithin("<!DOCTYPE plist [ <!ENTITY e \"<array>\"> ]>" +
                                        XmlArrays(512).substr(39)));
  // Closing tags of other elements, or more closing than opening ones, open no room.
  EXPECT_FALSE(PropertyListNestingWithin(
      "<plist></array></array>" + Repeat("<array><string></string>", 513) + "</plist>"));
}

// A bracket in an ordinary tag opens no internal subset, and a container name ends however the
// reader ends it. The reader ends `<plist [>` at its
// first '>', so the nine arrays after it are nine levels to the check too (a scan that took
// the bracket for a DOCTYPE's subset skipped them all, up to the "]>" at the end).
TEST(PlistNesting, TagsThatAScanCouldMisreadHideNoNesting) {
  const std::string nine = Repeat("<array>", 9) + Repeat("</array>", 9);
  for (const std::string& text : {"<plist [>" + nine + "]>", "<plist a=\"[\" [>" + nine + "]>",
                                  "<plist>" + nine + "<x [>]>",
                                  // the reader takes a name ended by a NUL for an array too
                                  "<plist>" + std::string("<array\0>", 8) + Repeat("<array>", 8) +
                                      Repeat("</array>", 9)}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(PropertyListNestingWithin(text, 8));
    EXPECT_TRUE(PropertyListNestingWithin(text, 9));
  }
  // In a DOCTYPE the bracketed subset is still skipped whole.
  EXPECT_TRUE(PropertyListNestingWithin(
      "<!DOCTYPE plist [ <!ENTITY a \"<array><array>\"> ]><plist>" + Repeat("<array>", 8) +
          Repeat("</array>", 8) + "</plist>", 8));
}

// Markup in which a scan of tags can lose its place (a lone quote, an attribute value in single
// quotes, a quote inside a comment or a DOCTYPE), in front of nesting far past the bound:
// libplist's reader builds all of it, so it is refused without a crash whatever the scan
// makes of it; and a tree that tall, once built, is freed without recursing down it.
TEST(PlistNesting, MarkupThatMisleadsAScanThenDeepNesting) {
  const std::string deep = Repeat("<array>", 300000) + "<string>x</string>" +
                           Repeat("</array>", 300000) + "</plist>";
  for (const std::string head :
       {"<plist version=\"1.0\" \">", "<plist version=\"1.0\"'>", "<plist version=\"1.0\" a='>",
        "<!-- \" --><plist version=\"1.0\">",
        "<!DOCTYPE plist [ <!ENTITY a \"]>\" > ]><plist version=\"1.0\">",
        "<?xml version=\"1.0\"?><!DOCTYPE plist ' [ <!-- ] --> ]><plist version=\"1.0\">",
        "<plist version=\"1.0\"><![CDATA[ \" ]]>"}) {
    SCOPED_TRACE(head);
    EXPECT_FALSE(ParsePropertyList(head + deep));
    EXPECT_FALSE(ParsePropertyList(head + deep + "'\""));  // the lost quote closed at the end
  }
  plist_t tall = nullptr;
  const std::string xml = "<plist version=\"1.0\">" + deep;
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &tall);
  ASSERT_NE(tall, nullptr);
  platform::PlistNode owner(tall);  // freed at the end of the test, without a crash
  const std::string dicts = "<plist><dict>" + Repeat("<key>k</key><dict><key>a</key><true/>", 300000) +
                            Repeat("</dict>", 300001) + "</plist>";
  plist_t tallDict = nullptr;
  plist_from_memory(dicts.data(), static_cast<uint32_t>(dicts.size()), &tallDict);
  ASSERT_NE(tallDict, nullptr);
  platform::PlistNode dictOwner(tallDict);
}

TEST(PlistNesting, BinaryDepthBound) {
  struct Case {
    size_t depth;
    bool accepted;
  } cases[] = {{1, true}, {512, true}, {513, false}, {100000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string bin = Binary(Chain(c.depth));
    EXPECT_EQ(PropertyListNestingWithin(bin), c.accepted);
    EXPECT_EQ(ParsePropertyList(bin).has_value(), c.accepted);
  }
  // A dictionary's values count: {k: [[...]]} with 512 levels in all passes, 513 does not.
  for (size_t arrays : {511u, 512u}) {
    const size_t n = 2 + arrays + 1;
    std::vector<std::string> objects = {"\xD1" + Ref(1, n) + Ref(2, n), "\x51k"};
    for (const std::string& o : Chain(arrays, 2, n)) objects.push_back(o);
    EXPECT_EQ(PropertyListNestingWithin(Binary(objects)), arrays == 511) << arrays;
  }
}

TEST(PlistNesting, BinaryCyclesAndSharedObjects) {
  // An array holding itself, and two arrays holding each other.
  EXPECT_FALSE(PropertyListNestingWithin(Binary({ArrayOf({0}, 1)})));
  EXPECT_FALSE(ParsePropertyList(Binary({ArrayOf({1}, 2), ArrayOf({0}, 2)})));
  // A child held twice is read twice.
  const auto shared = ParsePropertyList(Binary({ArrayOf({1, 1}, 3), ArrayOf({2}, 3), "\x51x"}));
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->items().size(), 2u);
  EXPECT_EQ(shared->items()[0], shared->items()[1]);
  // A shared chain met first near the top, then again deep down: its depth counts from
  // where it is met the second time. Root = [C, X]; X = 300 arrays ending in C; C = 300
  // arrays around a string: 1 + 300 + 300 levels.
  const size_t n = 1 + 300 + 301;
  std::vector<std::string> objects = {ArrayOf({301, 1}, n)};  // C starts at 301, X at 1
  for (size_t k = 1; k <= 300; ++k) objects.push_back(ArrayOf({k + 1}, n));
  for (const std::string& o : Chain(300, 301, n)) objects.push_back(o);
  ASSERT_EQ(objects.size(), n);
  EXPECT_FALSE(PropertyListNestingWithin(Binary(objects)));
  EXPECT_TRUE(PropertyListNestingWithin(Binary(objects), 601));
}

// Arrays that each hold the next one twice: k of them stand for 2^(k+1) - 1 objects once
// read out. Past 2^20 objects such a list is refused, before libplist reads it out.
TEST(PlistNesting, BinarySharingThatWouldExpandWithoutLimit) {
  auto doubling = [](size_t k) {
    std::vector<std::string> objects;
    for (size_t i = 0; i < k; ++i) objects.push_back(ArrayOf({i + 1, i + 1}, k + 1));
    objects.push_back("\x51x");
    return Binary(objects);
  };
  EXPECT_TRUE(PropertyListNestingWithin(doubling(19)));   // 2^20 - 1 objects
  EXPECT_FALSE(PropertyListNestingWithin(doubling(20)));  // 2^21 - 1
  EXPECT_FALSE(ParsePropertyList(doubling(60)));
}

TEST(PlistNesting, BinaryLayoutThatDoesNotHold) {
  std::string bin = Binary(Chain(3));
  EXPECT_TRUE(PropertyListNestingWithin(bin));
  std::string badRef = bin;
  badRef[8 + 1] = 9;  // the first array's reference points past the last object
  EXPECT_FALSE(PropertyListNestingWithin(badRef));
  EXPECT_FALSE(ParsePropertyList(badRef));
  std::string badTop = bin;
  badTop[badTop.size() - 9] = 7;  // top object past the end
  EXPECT_FALSE(PropertyListNestingWithin(badTop));
  EXPECT_FALSE(PropertyListNestingWithin(bin.substr(0, 30)));
}

using testsupport::TempDir;
using testsupport::WriteFile;

// Only regular files of at most 8 MiB are read; a FIFO or a device is refused at once.
TEST(PlistFileRead, OnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string head = "<plist><string>";
  const std::string tail = "</string></plist>";
  const size_t fill = platform::kMaxPropertyListFileSize - head.size() - tail.size();
  WriteFile(dir / "largest.plist", head + std::string(fill, 'a') + tail);
  WriteFile(dir / "too-large.plist", head + std::string(fill + 1, 'a') + tail);
  const auto largest = platform::ReadPropertyListFile(dir / "largest.plist");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->stringValue()->size(), fill);
  EXPECT_FALSE(platform::ReadPropertyListFile(dir / "too-large.plist"));
  EXPECT_FALSE(platform::ReadPropertyListBytes(dir / "too-large.plist"));

  EXPECT_FALSE(platform::ReadPropertyListFile("/dev/zero"));
  EXPECT_FALSE(platform::ReadPropertyListFile(dir.path()));  // a folder
  WriteFile(dir / "deep.plist", XmlArrays(100000));
  EXPECT_FALSE(platform::ReadDictionaryFile(dir / "deep.plist"));

  const auto fifo = dir / "fifo.plist";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&] { return platform::ReadPropertyListFile(fifo); });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO blocked";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
  }
  EXPECT_FALSE(read.get());
}

}  // namespace
