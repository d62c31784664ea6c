// UUIDs, the standard folders, the kernel version and finding tools.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>

#include <set>

#include "platform/Folders.h"
#include "platform/SystemVersion.h"
#include "TestSupport.h"
#include "platform/Tools.h"
#include "platform/Uuid.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

TEST(Uuid, UpperCaseRandomAndDistinct) {
  // 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
  auto wellFormed = [](const std::string& id) {
    // 32 digits and 4 dashes make 36. Checking this first keeps the fixed positions read below
    // inside the string.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      // The groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23, counting each dash
      // already passed.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison refuses both a missing dash and a dash where a digit belongs.
      if (dash != (id[i] == '-')) return false;
      if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F'))) return false;
    }
    // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
    // the variant fixes the top two bits as 10, leaving 8, 9, A or B.
    return id[14] == '4' && std::string("89AB").find(id[19]) != std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = platform::NewUuidString();
    EXPECT_TRUE(wellFormed(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count of 100 means that no value came twice.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Folders, UserLibraryFollowsHomeOrThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/home/someone else");
    EXPECT_EQ(platform::UserLibraryDirectory(), "/home/someone else/Library");
  }
  // Taken from the password database for the user running the test, so the expectation does not
  // depend on HOME.
  const std::filesystem::path pwHome = getpwuid(getuid())->pw_dir;
  // An unset HOME and an empty one must lead to the same place. An empty value taken literally
  // would give a relative "Library" folder.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(platform::UserLibraryDirectory(), pwHome / "Library");
  }
  EXPECT_EQ(platform::LocalApplicationSupportDirectory(), "/Library/Application Support");
}

// Up to three numbers are read, separated by dots, and reading stops at the first thing that does
// not fit: 6.5.0-rc1 gives 6, 5, 0 and a fourth number is ignored. Missing parts are 0. A sign is
// not accepted, and a number too large for 64 bits gives 0 for all parts, so the .1 after it is
// not taken as the minor version.
TEST(SystemVersion, ParsesKernelReleases) {
  struct Case {
    const char* release;
    int64_t major, minor, patch;
  } cases[] = {
      {"6.1.0-13-amd64", 6, 1, 0}, {"5.10", 5, 10, 0},        {"4.19.283", 4, 19, 283},
      {"6.5.0-rc1", 6, 5, 0},      {"6.8.12.4-extra", 6, 8, 12}, {"6", 6, 0, 0},
      {"6.", 6, 0, 0},             {"", 0, 0, 0},              {"garbage", 0, 0, 0},
      {"-1.2.3", 0, 0, 0},         {"99999999999999999999.1", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = platform::ParseKernelRelease(c.release);
    EXPECT_EQ(v.majorVersion, c.major) << c.release;
    EXPECT_EQ(v.minorVersion, c.minor) << c.release;
    EXPECT_EQ(v.patchVersion, c.patch) << c.release;
  }
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  auto current = platform::CurrentOperatingSystemVersion();
  auto expected = platform::ParseKernelRelease(u.release);
  // The parser answers 0 for text it cannot read, so a major version above 0 shows that the
  // running kernel's release was really understood.
  EXPECT_GT(current.majorVersion, 0);
  EXPECT_EQ(current.minorVersion, expected.minorVersion);
}

class ToolsTest : public ::testing::Test {
 protected:
  // Builds folders that differ in telling ways: tool is executable in all three, plain is
  // executable just in second, own exists just in fallback, and notrun cannot be executed. A wrong
  // search order therefore shows up as a different path.
  void SetUp() override {
    WriteFile(dir / "first/tool", "#!/bin/sh\n", true);
    WriteFile(dir / "second/tool", "#!/bin/sh\n", true);
    WriteFile(dir / "first/plain", "not executable");
    WriteFile(dir / "second/plain", "#!/bin/sh\n", true);
    std::filesystem::create_directories(dir / "first/folder");
    WriteFile(dir / "fallback/own", "#!/bin/sh\n", true);
    WriteFile(dir / "fallback/tool", "#!/bin/sh\n", true);
    WriteFile(dir / "fallback/notrun", "x");
  }
  TempDir dir;
};

// A folder that does not exist is passed over, and so is a file without execute permission: plain
// is found in second although first comes earlier. A directory does not count as a tool, even
// though directories usually carry the execute bit.
TEST_F(ToolsTest, PathOrderExecutableFilesOnly) {
  ScopedEnv path("PATH", (dir / "missing").string() + ":" + (dir / "first").string() + ":" +
                             (dir / "second").string());
  EXPECT_EQ(platform::FindOnPath("tool"), dir / "first/tool");
  EXPECT_EQ(platform::FindOnPath("plain"), dir / "second/plain");
  EXPECT_EQ(platform::FindOnPath("folder"), std::nullopt);
  EXPECT_EQ(platform::FindOnPath("nothing"), std::nullopt);
  EXPECT_EQ(platform::FindOnPath("first/tool"), std::nullopt);
  EXPECT_EQ(platform::FindOnPath(""), std::nullopt);
}

TEST_F(ToolsTest, EmptyPathEntriesDoNotMeanTheCurrentFolder) {
  ScopedEnv path("PATH", ":" + (dir / "second").string() + ":");
  // The current folder belongs to the whole process, so it is put back before the expectations,
  // and later tests do not start in a temporary folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir / "first");
  // ./tool is executable here, but the lookup goes on to the named folder.
  auto tool = platform::FindOnPath("tool");
  std::filesystem::current_path(old);
  EXPECT_EQ(tool, dir / "second/tool");
  // Without PATH nothing is found; no built-in list of folders takes its place.
  ScopedEnv none("PATH", std::nullopt);
  EXPECT_EQ(platform::FindOnPath("tool"), std::nullopt);
}

// PATH wins when both places have the tool. The fallback has to pass the same test for being
// executable, so notrun is not returned.
TEST_F(ToolsTest, FallbackFolderWhenPathHasNone) {
  ScopedEnv path("PATH", (dir / "first").string());
  EXPECT_EQ(platform::FindTool("tool", dir / "fallback"), dir / "first/tool");
  EXPECT_EQ(platform::FindTool("own", dir / "fallback"), dir / "fallback/own");
  EXPECT_EQ(platform::FindTool("notrun", dir / "fallback"), std::nullopt);
  EXPECT_EQ(platform::FindTool("missing", dir / "fallback"), std::nullopt);
  // Joined to first, this name would lead to an executable file that exists. Finding nothing shows
  // that a name containing a slash is refused rather than followed.
  EXPECT_EQ(platform::FindTool("../fallback/own", dir / "first"), std::nullopt);
}

}  // namespace

namespace {

// The tool run as root: the given administrator folders in order, then the fallback folder;
// whatever PATH says is never looked at.
TEST_F(ToolsTest, AdministratorToolNeverComesFromPath) {
  // Both files are executable and lie on PATH, so a lookup that consulted it would return one of
  // them in place of the expected path.
  WriteFile(dir / "onpath/tool", "#!/bin/sh\n", true);
  WriteFile(dir / "onpath/own", "#!/bin/sh\n", true);
  ScopedEnv path("PATH", (dir / "onpath").string());
  const std::vector<std::filesystem::path> folders = {dir / "missing", dir / "first",
                                                      dir / "second"};
  EXPECT_EQ(platform::FindAdministratorTool("tool", dir / "fallback", folders), dir / "first/tool");
  EXPECT_EQ(platform::FindAdministratorTool("plain", dir / "fallback", folders),
            dir / "second/plain");
  EXPECT_EQ(platform::FindAdministratorTool("own", dir / "fallback", folders), dir / "fallback/own");
  // An empty fallback path means that there is no fallback folder, and the search ends with the
  // given ones.
  EXPECT_EQ(platform::FindAdministratorTool("own", {}, folders), std::nullopt);
  EXPECT_EQ(platform::FindAdministratorTool("notrun", dir / "fallback", folders), std::nullopt);
  EXPECT_EQ(platform::FindAdministratorTool("../onpath/tool", dir / "fallback", folders),
            std::nullopt);
  // A relative folder would depend on the current folder: skipped.
  const auto old = std::filesystem::current_path();
  // The current folder now contains first/tool, so the relative entry would succeed if it were
  // used.
  std::filesystem::current_path(dir.path());
  auto relative = platform::FindAdministratorTool("tool", {}, {"first"});
  std::filesystem::current_path(old);
  EXPECT_EQ(relative, std::nullopt);

  // The order is part of what is checked, because the first folder with a match wins.
  EXPECT_EQ(platform::AdministratorFolders(),
            (std::vector<std::filesystem::path>{"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                "/usr/bin", "/sbin", "/bin"}));
}

}  // namespace
