// install(): the package goes to the installer tool through the elevated shell script, run by
// the real script runner (through a RecordingHost). A fake `pkexec` first on PATH and a fake
// `installer` in the bundle (the tool's place when the administrator folders have none) record
// the arguments they receive, NUL-separated.
#include <QCoreApplication>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Tools.h"
#include "HostFixture.h"

namespace {

using namespace hostfix;
using testsupport::SplitNul;

const char kVerboseOutput[] =
    "installer: Package name is Quorvane Hub\n"
    "installer: Installing at base path /\n"
    "installer: The install was successful.";

class InstallTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    cwd_ = root_ / "cwd";
    fs::create_directories(cwd_);
    oldCwd_ = fs::current_path();
    fs::current_path(cwd_);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    HostTest::TearDown();
    path_.reset();
  }

  // The fake administrator prompt: records its arguments, then runs them, or answers as
  // pkexec does when the file "dismiss" (dialog dismissed) or "refuse" (not authorized) exists.
  void InstallFakePkexec() {
    WriteFile(bin_ / "pkexec",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\" >> " + ShellQuote((root_ / "pkexec.args").string()) + "; done\n"
              "if [ -e " + ShellQuote((root_ / "dismiss").string()) + " ]; then\n"
              "  echo 'Error executing command as another user: Request dismissed' >&2; exit 126\n"
              "fi\n"
              "if [ -e " + ShellQuote((root_ / "refuse").string()) + " ]; then\n"
              "  printf 'Error executing command as another user: Not authorized\\n\\n"
              "This incident has been reported.\\n' >&2; exit 127\n"
              "fi\n"
              "exec \"$@\"\n",
              true);
  }

  // The fake package installer tool at `path`: records its arguments, prints verbose lines and
  // exits with the status in the file "installer.exit" (0 when there is none).
  void InstallFakeInstaller(const fs::path& path) {
    WriteFile(path,
              "#!/bin/sh\n"
              "out=" + ShellQuote((root_ / "installer.args").string()) + "\n"
              ": > \"$out\"\n"
              "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out\"; done\n"
              "code=0; exitFile=" + ShellQuote((root_ / "installer.exit").string()) + "\n"
              "if [ -f \"$exitFile\" ]; then read code < \"$exitFile\"; fi\n"
              "if [ \"$code\" != 0 ]; then echo 'installer: Error - the package is damaged' >&2; fi\n"
              "printf '%s\\n' " + ShellQuote(kVerboseOutput) + "\n"
              "exit \"$code\"\n",
              true);
  }

  // The controller, with the bundle's own fake installer unless `withTool` is false. The real
  // script runner, the process taken as not root unless `asRoot`: the tests run as root and
  // still ask for the password.
  InstallerWindowController& MakeInstallController(const std::string& folder = "Example Setup.app",
                                                   bool withTool = true, bool asRoot = false) {
    if (platform::FindAdministratorTool("installer", {}))
      ADD_FAILURE() << "an installer tool in the administrator folders would take the fake's place";
    auto host = std::make_shared<testsupport::RecordingHost>(root_ / "host");
    host->setProcessIsRoot(asRoot);
    InstallerWindowController& c =
        MakeController(Dict({{"Bundle ID", S("com.example.studio")}}), folder, host);
    WriteFile(bundle_ / "Contents" / "Resources" / "PreInstallQVL.pkg", "xar!fixture");
    if (withTool) InstallFakeInstaller(OwnTool());
    return c;
  }

  fs::path OwnTool() const { return bundle_ / "Contents" / "MacOS" / "installer"; }

  fs::path Package() const { return bundle_ / "Contents" / "Resources" / "PreInstallQVL.pkg"; }
  std::vector<std::string> InstallerArgs() const { return SplitNul(ReadFile(root_ / "installer.args")); }
  std::vector<std::string> PkexecArgs() const { return SplitNul(ReadFile(root_ / "pkexec.args")); }

  fs::path bin_, cwd_, oldCwd_;
  std::optional<ScopedEnv> path_;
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
    InstallerWindowController& c = MakeInstallController(name);

    LogCapture log;
    EXPECT_TRUE(c.install());

    EXPECT_EQ(InstallerArgs(),
              (std::vector<std::string>{"-verbose", "-pkg", Package().string(), "-target", "/"}));
    // Elevation was asked for, and the elevated command line names the tool by its absolute
    // path (the bundle's name, odd as it is, quoted there too).
    const std::vector<std::string> pk = PkexecArgs();
    ASSERT_EQ(pk.size(), 5u);
    EXPECT_EQ(pk[0], "/bin/sh");
    EXPECT_EQ(pk[4].rfind(ShellQuote(OwnTool().string()) + " -verbose -pkg ", 0), 0u) << pk[4];

    const std::string raw = log.raw();
    // The tool's lines on one log line, their breaks written out.
    EXPECT_NE(raw.find("] execute result = installer: Package name is Quorvane Hub\\ninstaller: "
                       "Installing at base path /\\ninstaller: The install was successful.\n"),
              std::string::npos)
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

// pkexec's refusals carry its own words in a line of their own; the tool's own failures, 126
// included, its last error line and their status.
TEST_F(InstallTest, FailuresAnswerFalseWithTheirLines) {
  struct Case {
    const char* name;
    const char* flag;          // the file that makes the fake pkexec refuse, if any
    const char* toolExit;      // the tool's exit status, if any
    std::vector<std::string> lines;
    bool toolRan;
  } cases[] = {
      {"dialog dismissed", "dismiss", nullptr,
       {"pkexec error = Error executing command as another user: Request dismissed",
        "execute error = The administrator password is required to do this.",
        "execute error number = -128"},
       false},
      {"not authorized", "refuse", nullptr,
       {"pkexec error = Error executing command as another user: Not authorized This incident has "
        "been reported.",
        "execute error number = 127"},
       false},
      {"tool fails", nullptr, "3",
       {"installer error = installer: Error - the package is damaged", "execute error number = 3"},
       true},
      {"tool exits 126 itself", nullptr, "126",
       {"installer error = installer: Error - the package is damaged", "execute error number = 126"},
       true},
  };
  InstallFakePkexec();
  InstallerWindowController& c = MakeInstallController();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove(root_ / "installer.args");
    fs::remove(root_ / "dismiss");
    fs::remove(root_ / "refuse");
    fs::remove(root_ / "installer.exit");
    if (k.flag) WriteFile(root_ / k.flag, "");
    if (k.toolExit) WriteFile(root_ / "installer.exit", k.toolExit);

    LogCapture log;
    EXPECT_FALSE(c.install());
    EXPECT_EQ(log.lines(), k.lines);
    EXPECT_EQ(fs::exists(root_ / "installer.args"), k.toolRan);
  }
}

TEST_F(InstallTest, MissingPackageAnswersFalseAndRunsNothing) {
  InstallFakePkexec();
  InstallerWindowController& c = MakeInstallController();
  fs::remove(Package());

  LogCapture log;
  EXPECT_FALSE(c.install());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "install error = the package PreInstallQVL.pkg is missing from the bundle"});
  EXPECT_FALSE(fs::exists(root_ / "pkexec.args"));
  EXPECT_FALSE(fs::exists(root_ / "installer.args"));
}

// Where the tool comes from: the administrator folders (none has it here), else the bundle's
// own; an installer first on PATH is never the one that runs as root. With no tool at all the
// bundle's path stays and the shell reports it missing.
TEST_F(InstallTest, InstallerToolNeverComesFromPath) {
  InstallFakePkexec();
  WriteFile(bin_ / "installer",
            "#!/bin/sh\ntouch " + ShellQuote((root_ / "path-installer-ran").string()) + "\n", true);
  ScopedEnv path("PATH", bin_.string() + ":/usr/bin:/bin");
  for (bool asRoot : {false, true}) {
    SCOPED_TRACE(asRoot ? "already root" : "through pkexec");
    InstallerWindowController& c = MakeInstallController("Example Setup.app", true, asRoot);
    fs::remove(root_ / "installer.args");
    EXPECT_TRUE(c.install());
    EXPECT_EQ(InstallerArgs().size(), 5u);
    EXPECT_FALSE(fs::exists(root_ / "path-installer-ran"));
  }
  ASSERT_EQ(PkexecArgs().size(), 5u);
  EXPECT_EQ(PkexecArgs()[4].rfind(ShellQuote(OwnTool().string()) + " -verbose -pkg ", 0), 0u) << PkexecArgs()[4];

  InstallerWindowController& c = MakeInstallController("Example Setup.app", false);
  fs::remove(OwnTool());
  fs::remove(root_ / "pkexec.args");
  LogCapture log;
  EXPECT_FALSE(c.install());
  ASSERT_EQ(PkexecArgs().size(), 5u);
  EXPECT_EQ(PkexecArgs()[4].rfind(ShellQuote(OwnTool().string()) + " -verbose -pkg ", 0), 0u) << PkexecArgs()[4];
  EXPECT_EQ(log.count("execute error number = 127"), 1u);
  EXPECT_FALSE(fs::exists(root_ / "path-installer-ran"));
}

// The statement handed to the host: the tool the host finds in its administrator folders, else
// the bundle's own, each as one quoted word, then the package, elevated.
TEST_F(InstallTest, ScriptNamesTheToolTheHostFinds) {
  const fs::path adminTool = root_ / "sbin dir" / "installer";
  for (bool hostHasTool : {true, false}) {
    SCOPED_TRACE(hostHasTool ? "administrator folder" : "bundle's own");
    auto host = std::make_shared<testsupport::FakeHost>(root_ / "host");
    if (hostHasTool) host->addAdministratorTool("installer", adminTool);
    InstallerWindowController& c =
        MakeController(Dict({{"Bundle ID", S("com.example.studio")}}), "Example Setup.app", host);
    WriteFile(Package(), "xar!fixture");
    EXPECT_TRUE(c.install());
    const std::string commandLine =
        ShellQuote((hostHasTool ? adminTool : OwnTool()).string()) + " -verbose -pkg " +
        ShellQuote(Package().string()) + " -target /";
    EXPECT_EQ(host->scripts(),
              std::vector<std::string>{"do shell script \"" +
                                       platform::ScriptStringLiteralEscape(commandLine) +
                                       "\" with administrator privileges"});
  }
}

// "Package Signer" names the signer's certificate in Resources: the tool is told to take only
// a package that it signed, the certificate's path one quoted word. A name that reaches out of
// Resources fails the install before anything runs.
TEST_F(InstallTest, PackageSignerMakesTheToolRequireThatSignature) {
  for (const std::string name : {"Maker's signer.pem", "signer.pem"}) {
    SCOPED_TRACE(name);
    auto host = std::make_shared<testsupport::FakeHost>(root_ / "host");
    InstallerWindowController& c = MakeController(
        Dict({{"Bundle ID", S("com.example.studio")}, {"Package Signer", S(name)}}), "Example Setup.app", host);
    WriteFile(Package(), "xar!fixture");
    EXPECT_TRUE(c.install());
    const std::string commandLine = ShellQuote(OwnTool().string()) + " -verbose -pkg " +
                                    ShellQuote(Package().string()) + " -target / -require-signature -trust-anchor " +
                                    ShellQuote((bundle_ / "Contents" / "Resources" / name).string());
    EXPECT_EQ(host->scripts(), std::vector<std::string>{"do shell script \"" +
                                                        platform::ScriptStringLiteralEscape(commandLine) +
                                                        "\" with administrator privileges"});
  }
  for (const std::string name : {"../outside.pem", "certs/signer.pem", "..", ""}) {
    SCOPED_TRACE(name);
    auto host = std::make_shared<testsupport::FakeHost>(root_ / "host");
    InstallerWindowController& c = MakeController(
        Dict({{"Bundle ID", S("com.example.studio")}, {"Package Signer", S(name)}}), "Example Setup.app", host);
    WriteFile(Package(), "xar!fixture");
    LogCapture log;
    EXPECT_FALSE(c.install());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"install error = the package setting \"Package Signer\" must "
                                                    "name a certificate file in the bundle's Resources, not " + name});
    EXPECT_TRUE(host->scripts().empty());
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
