/*
 * Checks how a Bundle is found from the path of a file inside it, and what it then reads from its
 * folder. The fixture lays out a small app folder in a temporary folder before each test, with
 * further files placed where a name containing ".." could lead. The tests look up paths around
 * that folder, rewrite its Info.plist under a live Bundle, and ask for resources by name and type.
 * Lookups that fail are expected to give an empty result.
 */
#include "platform/Bundle.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

using platform::Bundle;
using testsupport::InfoPlist;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir / "Quorvane Setup.app";
    WriteFile(app / "Contents/Info.plist",
              InfoPlist({{"CFBundleName", "Quorvane"}, {"CFBundleExecutable", "SetupWizard"},
                         {"CFBundleIdentifier", "com.quorvane.setup"}}));
    WriteFile(app / "Contents/MacOS/SetupWizard", "#!/bin/sh\n", true);
    WriteFile(app / "Contents/Resources/Quorvane Setting.plist", "x");
    // From Contents/Resources, "../../../outside.plist" leads to this file, so the refusal tested
    // below cannot come from the file merely being absent.
    WriteFile(dir / "outside.plist", "x");
    // What a name holding ".." would reach if it were not refused.
    WriteFile(app / "Contents/Resources/...plist", "x");
  }
  TempDir dir;
  std::filesystem::path app;
};

TEST_F(BundleTest, FindsTheBundleAroundAFile) {
  // Only SetupWizard exists among these, so the answer depends on the folders in the path and not
  // on the file. Deeper folders and "." or ".." parts still lead to the same bundle path.
  for (const auto& file : {app / "Contents/MacOS/SetupWizard", app / "Contents/MacOS/libsetupkit.so",
                           app / "Contents/MacOS/plugins/lib.so",
                           app / "Contents/MacOS/../MacOS/./SetupWizard"}) {
    auto b = Bundle::Containing(file);
    ASSERT_TRUE(b) << file;
    EXPECT_EQ(b->bundlePath(), app) << file;
  }
  // None of these has the full chain of an .app folder, Contents and MacOS; the empty path must be
  // refused as well.
  for (const auto& file : {app / "Contents/Resources/x", dir / "bin/SetupWizard",
                           dir / "Contents/MacOS/SetupWizard", dir / "X.app/MacOS/x",
                           std::filesystem::path()}) {
    EXPECT_FALSE(Bundle::Containing(file)) << file;
  }
  // This test program does not lie in a bundle.
  EXPECT_FALSE(Bundle::Main());
}

TEST_F(BundleTest, FindsTheBundleThroughALinkedFolder) {
  // The path through `bin` names no .app folder, so the bundle can be found only by resolving the
  // link.
  std::filesystem::create_directory_symlink(app / "Contents/MacOS", dir / "bin");
  auto b = Bundle::Containing(dir / "bin/SetupWizard");
  ASSERT_TRUE(b);
  // The answer comes from the resolved path, so the expected one is resolved too; the temporary
  // folder may itself lie behind a link.
  EXPECT_EQ(b->bundlePath(), std::filesystem::canonical(app));
}

TEST_F(BundleTest, ReadsTheInformationDictionaryAfresh) {
  Bundle b(app);
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleName"), "Quorvane");
  EXPECT_EQ(b.objectForInfoDictionaryKey("Missing"), std::nullopt);
  EXPECT_EQ(b.executablePath(), app / "Contents/MacOS/SetupWizard");

  // The same Bundle object must see the new file, so nothing read earlier may be kept. The new
  // dictionary has no CFBundleExecutable, hence no executable path.
  WriteFile(app / "Contents/Info.plist", InfoPlist({{"CFBundleName", "Changed"}}));
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleName"), "Changed");
  EXPECT_EQ(b.executablePath(), std::nullopt);

  // Taken from Contents/MacOS, this name climbs out of the bundle, so it yields no path.
  WriteFile(app / "Contents/Info.plist", InfoPlist({{"CFBundleExecutable", "../../../evil"}}));
  EXPECT_EQ(b.executablePath(), std::nullopt);

  std::filesystem::remove(app / "Contents/Info.plist");
  EXPECT_FALSE(b.infoDictionary());
  EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleName"), std::nullopt);
}

TEST_F(BundleTest, FindsResourcesOnlyInsideResources) {
  Bundle b(app);
  EXPECT_EQ(b.pathForResource("Quorvane Setting", "plist"),
            app / "Contents/Resources/Quorvane Setting.plist");
  // An empty type means the name is already complete, and no dot is added.
  EXPECT_EQ(b.pathForResource("Quorvane Setting.plist", ""),
            app / "Contents/Resources/Quorvane Setting.plist");
  // The type can climb as well as the name: "x" with "/../../Info.plist" leads to
  // Contents/Info.plist. The name ".." with "plist" joins to "...plist", a file SetUp really
  // creates.
  struct Case {
    const char* name;
    const char* type;
  } refused[] = {{"Missing", "plist"}, {"Quorvane Setting", "txt"}, {"../../../outside", "plist"},
                 {"../Info", "plist"}, {"x", "/../../Info.plist"}, {"", "plist"},
                 {"..", "plist"}, {"..", ""}};
  for (const auto& c : refused) EXPECT_EQ(b.pathForResource(c.name, c.type), std::nullopt) << c.name;
}

}  // namespace
