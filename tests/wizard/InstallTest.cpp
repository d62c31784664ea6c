// install(): the package goes to the installer tool through the elevated shell script. Fake
// `pkexec` and `installer` commands record the arguments they receive, NUL-separated.
#include <QCoreApplication>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostFixture.h"

namespace {

using namespace hostfix;

std::vector<std::string> SplitNul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

const char kVerboseOutput[] =
    "installer: Package name is Quorvane Hub\n"
    "installer: Installing at base path /\n"
    "installer: The install was successful.";

class InstallTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    cwd_ = root_ / "cwd";
    fs::create_directories(cwd_);
    oldCwd_ = fs::current_path();
    fs::current_path(cwd_);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    HostTest::TearDown();
  }

  // The fake administrator prompt: records its arguments, then runs them, or answers 126
  // (dialog dismissed) when the file "dismiss" exists.
  void InstallFakePkexec() {
    WriteFile(bin_ / "pkexec",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\" >> " + Sh((root_ / "pkexec.args").string()) + "; done\n"
              "if [ -e " + Sh((root_ / "dismiss").string()) + " ]; then exit 126; fi\n"
              "exec \"$@\"\n",
              true);
  }

  // The fake package installer tool at `path`: records its arguments, prints verbose lines and
  // exits with the status in the file "installer.exit" (0 when there is none).
  void InstallFakeInstaller(const fs::path& path) {
    WriteFile(path,
              "#!/bin/sh\n"
              "out=" + Sh((root_ / "installer.args").string()) + "\n"
              ": > \"$out\"\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
              "code=0; exitFile=" + Sh((root_ / "installer.exit").string()) + "\n"
              "if [ -f \"$exitFile\" ]; then read code < \"$exitFile\"; fi\n"
              "if [ \"$code\" != 0 ]; then echo 'installer: Error - the package is damaged' >&2; fi\n"
              "printf '%s\\n' " + Sh(kVerboseOutput) + "\n"
              "exit \"$code\"\n",
              true);
  }

  InstallerWindowController& MakeInstallController(const std::string& folder = "Example Setup.app") {
    // The real machine, taken as not root: the tests run as root and still ask for the
    // password.
    InstallerWindowController& c =
        MakeController(Dict({{"Bundle ID", S("com.example.studio")}}), folder,
                       std::make_shared<platform::RealHost>(false));
    WriteFile(bundle_ / "Contents" / "Resources" / "PreInstallQVL.pkg", "xar!fixture");
    return c;
  }

  fs::path Package() const { return bundle_ / "Contents" / "Resources" / "PreInstallQVL.pkg"; }
  std::vector<std::string> InstallerArgs() const { return SplitNul(ReadFile(root_ / "installer.args")); }
  std::vector<std::string> PkexecArgs() const { return SplitNul(ReadFile(root_ / "pkexec.args")); }

  fs::path cwd_, oldCwd_;
};

// Bundle folder names that a shell or the script's string literal would take apart.
TEST_F(InstallTest, PackagePathReachesTheToolAsOneArgumentAndNothingElseRuns) {
  const std::string names[] = {
      "Example Setup.app",
      "Quote\" Dollar$HOME Semi; touch PWNED1 Sub$(touch PWNED2) Tick`touch PWNED3`.app",
      "Single' ; touch PWNED4 ; echo '.app",
      "Back\\slash\\n \\\" Line\nBreak\ttab.app",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(root_ / "installer.args");
    fs::remove_all(root_ / "pkexec.args");
    InstallFakePkexec();
    InstallFakeInstaller(bin_ / "installer");
    InstallerWindowController& c = MakeInstallController(name);

    LogCapture log;
    EXPECT_TRUE(c.install());

    EXPECT_EQ(InstallerArgs(),
              (std::vector<std::string>{"-verbose", "-pkg", Package().string(), "-target", "/"}));
    // Elevation was asked for, and the elevated shell names the tool by its absolute path.
    const std::vector<std::string> pk = PkexecArgs();
    ASSERT_EQ(pk.size(), 3u);
    EXPECT_EQ(pk[0], "/bin/sh");
    EXPECT_EQ(pk[1], "-c");
    EXPECT_EQ(pk[2].rfind(Sh((bin_ / "installer").string()) + " -verbose -pkg ", 0), 0u) << pk[2];

    const std::string raw = log.raw();
    EXPECT_NE(raw.find("] execute result = " + std::string(kVerboseOutput) + "\n"), std::string::npos)
        << raw;
    // Nothing ran but the tool: no file appeared anywhere in the scratch folder.
    EXPECT_TRUE(fs::is_empty(cwd_));
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const std::string leaf = entry.path().filename().string();
      EXPECT_FALSE(leaf.size() == 6 && leaf.rfind("PWNED", 0) == 0) << entry.path();
    }

    controller_.reset();
    fs::remove_all(bundle_);
  }
}

TEST_F(InstallTest, DismissedPasswordRequestAnswersFalseWithTheTwoLines) {
  InstallFakePkexec();
  InstallFakeInstaller(bin_ / "installer");
  WriteFile(root_ / "dismiss", "");
  InstallerWindowController& c = MakeInstallController();

  LogCapture log;
  EXPECT_FALSE(c.install());
  const auto lines = log.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "execute error = The administrator password is required to do this.",
                       "execute error number = -128"}));
  EXPECT_FALSE(fs::exists(root_ / "installer.args")) << "the tool ran without the password";
}

TEST_F(InstallTest, InstallerFailureAnswersFalseWithItsExitStatus) {
  InstallFakePkexec();
  InstallFakeInstaller(bin_ / "installer");
  WriteFile(root_ / "installer.exit", "3");
  InstallerWindowController& c = MakeInstallController();

  LogCapture log;
  EXPECT_FALSE(c.install());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"execute error number = 3"});
  EXPECT_EQ(InstallerArgs().size(), 5u);
}

TEST_F(InstallTest, MissingPackageAnswersFalseAndRunsNothing) {
  InstallFakePkexec();
  InstallFakeInstaller(bin_ / "installer");
  InstallerWindowController& c = MakeInstallController();
  fs::remove(Package());

  LogCapture log;
  EXPECT_FALSE(c.install());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "install error = the package PreInstallQVL.pkg is missing from the bundle"});
  EXPECT_FALSE(fs::exists(root_ / "pkexec.args"));
  EXPECT_FALSE(fs::exists(root_ / "installer.args"));
}

// Where the tool comes from: PATH first, else the stand-in beside the program, else the bare
// name (the shell then reports it missing).
TEST_F(InstallTest, InstallerToolIsResolvedBeforeElevation) {
  InstallFakePkexec();
  // Only the fake pkexec's folder on PATH, so no other installer can be found.
  ScopedEnv path("PATH", bin_.string());
  {
    SCOPED_TRACE("beside the program");
    InstallerWindowController& c = MakeInstallController();
    const fs::path beside = bundle_ / "Contents" / "MacOS" / "installer";
    InstallFakeInstaller(beside);
    EXPECT_TRUE(c.install());
    EXPECT_EQ(InstallerArgs().size(), 5u);
    ASSERT_EQ(PkexecArgs().size(), 3u);
    EXPECT_EQ(PkexecArgs()[2].rfind(Sh(beside.string()) + " ", 0), 0u) << PkexecArgs()[2];
    fs::remove(beside);
    fs::remove(root_ / "pkexec.args");
  }
  {
    SCOPED_TRACE("nowhere");
    InstallerWindowController& c = *controller_;
    LogCapture log;
    EXPECT_FALSE(c.install());
    ASSERT_EQ(PkexecArgs().size(), 3u);
    EXPECT_EQ(PkexecArgs()[2].rfind("installer -verbose -pkg ", 0), 0u) << PkexecArgs()[2];
    EXPECT_EQ(log.count("execute error number = 127"), 1u);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
