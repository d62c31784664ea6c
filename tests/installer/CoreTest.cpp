// The package reader's pure parts: entry names, PackageInfo and the Distribution.
#include "Archive.h"
#include "Distribution.h"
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

namespace {

// The components that a Distribution's outline selects, as "id@member[@customLocation]".
TEST(ParseDistribution, FollowsTheOutlineInOrderAndEachComponentOnce) {
  const std::string refs =
      "<pkg-ref id='a' version='1' installKBytes='12'>#A.pkg</pkg-ref>"
      "<pkg-ref id='b'>  #B%20Two.pkg  </pkg-ref><pkg-ref id='b' version='2'/>"
      "<pkg-ref id='c'>#C.pkg</pkg-ref>";
  auto doc = [&](const std::string& body) { return "<installer-gui-script>" + body + refs + "</installer-gui-script>"; };
  struct Case {
    std::string name, xml, expected;  // expected: the components, or the error
  };
  const std::vector<Case> cases = {
      {"nested lines in document order, a component named twice installed once",
       doc("<choices-outline><line choice='g'><line choice='c2'/><line choice='ab'/></line><line choice='c'/>"
           "</choices-outline><choice id='g'/><choice id='ab'><pkg-ref id='a'/><pkg-ref id='b'/></choice>"
           "<choice id='c2' customLocation='/srv/C'><pkg-ref id='c'/></choice><choice id='c'><pkg-ref id='c'/></choice>"),
       "c@C.pkg@/srv/C a@A.pkg b@B Two.pkg "},
      {"false skips, a script selects",
       doc("<choices-outline><line choice='x'/><line choice='y'/></choices-outline>"
           "<choice id='x' start_selected=' false '><pkg-ref id='a'/></choice>"
           "<choice id='y' start_selected='my.choice.selected &amp;&amp; true'><pkg-ref id='b'/></choice>"),
       "b@B Two.pkg "},
      {"an undefined choice", doc("<choices-outline><line choice='nope'/></choices-outline>"),
       "refused: the Distribution's choices-outline names the choice \"nope\", which it does not define"},
      {"a file: reference", "<installer-gui-script><choices-outline><line choice='x'/></choices-outline>"
       "<choice id='x'><pkg-ref id='a'/></choice><pkg-ref id='a'>file:../A.pkg</pkg-ref></installer-gui-script>",
       "refused: the component \"a\" is not inside the archive (file:../A.pkg); only components inside the "
       "product archive are installed"},
      {"a name that climbs", "<installer-gui-script><choices-outline><line choice='x'/></choices-outline>"
       "<choice id='x'><pkg-ref id='a'/></choice><pkg-ref id='a'>#..%2Fetc</pkg-ref></installer-gui-script>",
       "refused: the component \"a\" is not inside the archive (#..%2Fetc); only components inside the "
       "product archive are installed"},
      {"another root element", "<pkg-info/>", "refused: the Distribution cannot be read: its root element is not installer-gui-script"},
      {"not XML", "<installer-gui-script>", "refused: the Distribution cannot be read"},
  };
  for (const Case& c : cases) {
    installer::Distribution d;
    std::string error, got;
    if (installer::ParseDistribution(c.xml, &d, &error)) {
      for (const auto& ref : d.components)
        got += ref.id + "@" + ref.member + (ref.customLocation ? "@" + *ref.customLocation : "") + " ";
    } else {
      got = error;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
  installer::Distribution d;
  std::string error;
  ASSERT_TRUE(installer::ParseDistribution(doc("<choices-outline><line choice='x'/></choices-outline>"
                                               "<choice id='x'><pkg-ref id='a'/><pkg-ref id='b'/></choice>"), &d, &error));
  ASSERT_EQ(d.components.size(), 2u);
  EXPECT_EQ(d.components[0].version, "1");
  EXPECT_EQ(d.components[0].installKBytes, 12u);
  EXPECT_EQ(d.components[1].version, "2");
}

}  // namespace
