// The package reader's pure parts: entry names and PackageInfo.
#include "Archive.h"
#include "Package.h"

#include <gtest/gtest.h>

namespace {

// The whole optional is compared, so a refused name (nullopt) differs from a name that stands for
// the root itself, such as "./", which gives an empty list.
TEST(SplitEntryName, NormalisesRelativeNamesAndRejectsEscapes) {
  using Parts = std::vector<std::string>;
  // Empty and "." components drop out, so "a//./b/" gives a and b. A component counts as an escape
  // when it is exactly ".."; "..b" and "c.." are plain names. "a/.." would lead back to the root,
  // yet it is refused too: ".." is not resolved.
  const std::pair<std::string, std::optional<Parts>> cases[] = {
      {"./a/b", Parts{"a", "b"}},
      {"a//./b/", Parts{"a", "b"}},
      {".", Parts{}},
      {"./", Parts{}},
      {"a/..b/c..", Parts{"a", "..b", "c.."}},
      {"/etc/passwd", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(installer::SplitEntryName(name), expected) << name;
}

TEST(ParsePackageInfo, ReadsTheAttributesOfPkgInfo) {
  struct Case {
    std::string xml;
    bool ok;
    std::string identifier, location;
  };
  // A missing or empty install-location comes out as "/", a missing identifier as an empty string.
  // &#xE9; turns into the UTF-8 bytes C3 A9 and &#66; into B.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\n<!-- <pkg-info install-location=\"/wrong\"> -->\n"
       "<pkg-info identifier=\"com.a\" install-location=\"/opt/A\"><payload/></pkg-info>",
       true, "com.a", "/opt/A"},
      {"<pkg-info identifier='com.b&amp;c' version=\"2\">", true, "com.b&c", "/"},
      {"<pkg-info install-location=\"/opt/Caf&#xE9; &#66;\"/>", true, "", "/opt/Caf\xC3\xA9 B"},
      {"<pkg-info\n  install-location = \"\" >", true, "", "/"},
      {"<installer-gui-script/>", false, "", ""},
      {"no markup at all", false, "", ""},
      {"<pkg-info identifier=\"unterminated>", false, "", ""},
      {"<pkg-info identifier=\"a\"install-location=\"/b\">", false, "", ""},
      {"<pkg-info identifier=\"&bogus;\">", false, "", ""},
      {"<pkg-info install-location=\"/opt/../etc\">", false, "", ""},
      // Declared entities are never expanded, nor external ones fetched.
      {"<!DOCTYPE pkg-info [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n"
       "<pkg-info identifier=\"&x;\"/>", false, "", ""},
      {"<!DOCTYPE pkg-info [<!ENTITY x \"/opt/X\">]>\n<pkg-info install-location=\"&x;\"/>",
       false, "", ""},
  };
  for (const Case& c : cases) {
    installer::Package pkg;
    std::string error;
    bool ok = installer::ParsePackageInfo(c.xml, &pkg, &error);
    EXPECT_EQ(ok, c.ok) << c.xml << " -> " << error;
    // The attributes are compared when parsing succeeded as expected; a refusal must give a
    // message.
    if (ok && c.ok) {
      EXPECT_EQ(pkg.identifier, c.identifier) << c.xml;
      EXPECT_EQ(pkg.installLocation, c.location) << c.xml;
    } else if (!ok) {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
