// Host integration: quit requests to running copies of the product, the login agent list and
// the patch list in the user's Preferences folder, the machine identifier's retries, and the
// removal of the older updater's folder.
#include <QCoreApplication>

#include <algorithm>
#include <map>

#include "HostFixture.h"

namespace {

using namespace hostfix;

// Doubles as the placeholder that plistAdd treats as no identifier: getting it causes another
// request, and a "RealDigits" entry holding it is replaced when the host has a real one.
const char kNoIdentifier[] = "RFFFFFFFFFFF";
const char kGuid[] = "6A1C9E7B-2F40-4D8A-9B35-0C7E51D2A4F8";
// The identifier the host answers once it finds the fixture disk.
const char kRealIdentifier[] = "RFX0042DISK1";

// {"key": json, ...} with the keys in byte order, as Python's json.dumps(sort_keys=True) spells it.
std::string Json(const std::map<std::string, std::string>& entries) {
  // Values go in verbatim, so callers pass finished JSON: {"a", "1"} and {"b", Q("x")} give {"a":
  // 1, "b": "x"}, and an empty map gives {}. Spacing must match json.dumps, because the tests
  // compare whole strings.
  std::string out = "{";
  for (const auto& [k, v] : entries) {
    // The opening brace already counts as one character, so a longer string means an entry has
    // been written and a separator is due.
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + v;
  }
  return out + "}";
}
// Adds quotes but escapes nothing. Text with quotes, backslashes or non-ASCII characters would
// come out differently from json.dumps and fail the comparison.
std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Changes the controller's settings as the test needs them.
template <typename Edit>
void EditSettings(InstallerWindowController& c, Edit edit) {
  // Works on a copy and hands it back whole, so fields the edit does not touch keep the values the
  // controller had.
  InstallerWindowController::Settings settings = c.settings();
  edit(settings);
  c.setSettings(std::move(settings));
}

class HostIntegrationTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Needs host_, so it must follow the base SetUp. Zero means the very first request gets the
    // real identifier.
    SetNoIdentifierAnswers(0);
  }

  // The host answers the no-identifier value for the first `answers` requests, then the real
  // identifier; the count of requests starts again.
  void SetNoIdentifierAnswers(int answers) {
    // The host's counter keeps running through a test, so the current total is stored as a
    // baseline and subtracted later. This lets one test start a fresh count for each of its cases.
    requestsBefore_ = host_->machineIdentifierRequests();
    // The count already includes the request being answered. With answers = 1, the first request
    // gives 1 <= 1 and the no-identifier value, the second 2 <= 1 and the real one. `answers` is
    // captured by value because the callback outlives this call.
    host_->answerMachineIdentifier([this, answers] {
      return host_->machineIdentifierRequests() - requestsBefore_ <= answers ? kNoIdentifier
                                                                             : kRealIdentifier;
    });
  }
  int IdentifierRequests() const { return host_->machineIdentifierRequests() - requestsBefore_; }

  // Both paths point below /nonexistent, so by default plistAdd finds no installed hub and copies
  // the package settings. Tests of the other branch replace the paths through EditSettings.
  static platform::PlistValue PackageSettings(const std::string& bundleID) {
    platform::PlistValue d = Dict({
        {"Main Program", S("/nonexistent/Quorvane Hub.app")},
        {"Plist Path", S("/nonexistent/hub.plist")},
        {"Bundle ID", S(bundleID)},
        {"Version Code", S("120")},
        {"NewBase Title", S("Studio 12")},
        {"Product Build", S("12.0.5")},
        {"VersionMajor", S("12")},
        {"VersionMinor", S("0")},
        {"PRODUCT", S("STUDIO")},
        {"Product Title", S("Example Studio")},
        {"Language", S("")},
        {"Language ID", S("1033")},
        {"Check Update Edition", S("3")},
    });
    // The one entry that is not a string, which shows that copying keeps a value's type: it must
    // read back as 42, not "42".
    d.set("Extra Number", platform::PlistValue::Integer(42));
    return d;
  }
  // The package settings above as JSON entries.
  static std::map<std::string, std::string> PackageSettingsJson(const std::string& bundleID) {
    // Must be kept in step with PackageSettings, entry by entry, since the tests compare the
    // complete written list with it.
    return {{"Main Program", Q("/nonexistent/Quorvane Hub.app")},
            {"Plist Path", Q("/nonexistent/hub.plist")},
            {"Bundle ID", Q(bundleID)},
            {"Version Code", Q("120")},
            {"NewBase Title", Q("Studio 12")},
            {"Product Build", Q("12.0.5")},
            {"VersionMajor", Q("12")},
            {"VersionMinor", Q("0")},
            {"PRODUCT", Q("STUDIO")},
            {"Product Title", Q("Example Studio")},
            {"Language", Q("")},
            {"Language ID", Q("1033")},
            {"Check Update Edition", Q("3")},
            {"Extra Number", "42"}};
  }

  int requestsBefore_ = 0;
};

TEST_F(HostIntegrationTest, QuitRequestGoesOnceToEachExactMatch) {
  const std::string id = "com.example.studio";
  auto app = [&](pid_t pid, const std::string& folder, const std::optional<std::string>& bundleID) {
    return platform::RunningApplication{pid, root_ / "apps" / folder, bundleID};
  };
  // Only the first two carry the exact identifier. The others cover a longer identifier that
  // begins with it, a difference in case, and no identifier at all, which a request for
  // std::nullopt must not match either.
  host_->setRunningApplications({app(101, "First.app", id), app(102, "Second.app", id),
                                 app(103, "Other.app", id + ".helper"),
                                 app(104, "Upper.app", "COM.EXAMPLE.STUDIO"),
                                 app(105, "None.app", std::nullopt)});
  InstallerWindowController& c = MakeController(PackageSettings(id));

  // None of these names any of the applications.
  c.killProcessesNamed(std::nullopt);
  c.killProcessesNamed(std::string());
  // A leading part of the identifiers in use, so matching by prefix would show up here as quit
  // requests.
  c.killProcessesNamed(std::string("com.example"));
  EXPECT_TRUE(host_->quitRequests().empty());

  c.killProcessesNamed(id);
  EXPECT_EQ(host_->quitRequests(), (std::vector<pid_t>{101, 102}));
}

TEST_F(HostIntegrationTest, RemovesOnlyTheOldUpdaterFolder) {
  const fs::path support = host_->applicationSupport();
  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));

  struct Case {
    const char* name;
    bool folder;  // Updrift is a folder with content (else a plain file)
  };
  // Both rounds use the same path, so the order matters: the plain file can only be written
  // because the folder round has removed the folder of that name.
  for (const Case& k : {Case{"folder", true}, Case{"file", false}}) {
    SCOPED_TRACE(k.name);
    if (k.folder) {
      WriteFile(support / "Quorvane" / "Updrift" / "Updrift.app" / "Contents" / "Info.plist", "x");
      WriteFile(support / "Quorvane" / "Updrift" / "state", "y");
    } else {
      WriteFile(support / "Quorvane" / "Updrift", "z");
    }
    // A sibling of the removed entry, to show that the shared parent folder and its other content
    // survive.
    WriteFile(support / "Quorvane" / "Hub" / "keep", "k");
    LogCapture log;
    c.removeOldUpdrift();
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(support / "Quorvane" / "Updrift")));
    EXPECT_EQ(ReadFile(support / "Quorvane" / "Hub" / "keep"), "k");
    EXPECT_TRUE(log.lines().empty());
  }
  {
    // Relies on the rounds above having removed the entry. Having nothing to remove is not an
    // error and logs nothing.
    SCOPED_TRACE("absent");
    LogCapture log;
    c.removeOldUpdrift();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(support / "Quorvane" / "Updrift"));
  }
}

TEST_F(HostIntegrationTest, LoginAgentListHasExactlyTheThreeEntries) {
  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
  EditSettings(c, [&](InstallerWindowController::Settings& s) {
    s.pSOURCEBundleID = "com.example.studio";
    s.pSOURCEApLocation = "/Applications/Quorvane Hub.app";
  });
  // A list already there is replaced, whatever it held.
  WriteFile(Preferences() / "com.example.studio.launchAgents.plist", "<plist>broken");

  LogCapture log;
  c.addStartUp();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LaunchAgents success"});
  // The program path is the app location plus Contents/MacOS and the app folder's name without its
  // extension: "Quorvane Hub.app" gives "Quorvane Hub". The broken earlier content does not stop
  // the write.
  EXPECT_EQ(PythonReadsPlist(Preferences() / "com.example.studio.launchAgents.plist"),
            Json({{"Label", Q("com.example.studio")},
                  {"ProgramArguments",
                   "[\"/Applications/Quorvane Hub.app/Contents/MacOS/Quorvane Hub\", \"/STARTUP\"]"},
                  {"RunAtLoad", "true"}}));
  // That list is all that was written.
  std::vector<fs::path> written;
  // The comparison below depends on order, which is stable here because a folder is visited before
  // its content and each level holds one entry. A temporary file left by the write would also
  // appear and fail the test.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "host"))
    written.push_back(entry.path());
  EXPECT_EQ(written, (std::vector<fs::path>{Preferences(),
                                            Preferences() / "com.example.studio.launchAgents.plist"}))
      << "nothing else, and nothing in a LaunchAgents folder";
}

TEST_F(HostIntegrationTest, WritesThatCannotHappenAreLogged) {
  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
  EditSettings(c, [&](InstallerWindowController::Settings& s) {
    s.pSOURCEBundleID = "com.example.studio";
    s.pSOURCEApLocation = "/Applications/Quorvane Hub.app";
  });
  // Preferences is a file, so no list can be written into it.
  WriteFile(Preferences(), "not a folder");

  LogCapture log;
  c.addStartUp();
  c.plistAdd(std::string("com.example.studio"));
  const auto lines = log.lines();
  // The log texts are compared letter by letter, including this spelling, so a change to the
  // controller's message must be made here too. Counting leaves room for other lines in the log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "LaunchAgents falied"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Add Plist Failed"), 1);
  EXPECT_EQ(ReadFile(Preferences()), "not a folder");
}

// A bundle identifier that names no file inside the Preferences folder writes nothing at all.
TEST_F(HostIntegrationTest, UnusableBundleIdentifierWritesNothing) {
  // Covers a missing and an empty identifier, the two dot names, and ones with separators. "/abs"
  // matters because joining an absolute path to a folder with std::filesystem drops the folder,
  // giving /abs.patch.plist at the disk's root.
  const std::optional<std::string> ids[] = {std::nullopt, "", "..", ".", "../../escape",
                                            "sub/dir", "/abs"};
  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
  for (const auto& id : ids) {
    SCOPED_TRACE(id ? "\"" + *id + "\"" : "none");
    EditSettings(c, [&](InstallerWindowController::Settings& s) {
      s.pSOURCEBundleID = id;
    });
    LogCapture log;
    c.addStartUp();
    c.plistAdd(id);
    c.killProcessesNamed(id);
    const auto lines = log.lines();
    // Two lines for three calls: addStartUp and plistAdd each log a refusal in that order, while
    // killProcessesNamed stays silent. It is an ASSERT because the next lines index into the list.
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can only match at the start, so this is a prefix test; whatever
    // follows the equals sign is left open.
    EXPECT_EQ(lines[0].rfind("LaunchAgents not written = ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("patch plist not written = ", 0), 0u) << lines[1];
  }
  for (const char* escaped : {"/abs.patch.plist", "/abs.launchAgents.plist"})
    EXPECT_FALSE(fs::exists(escaped));
  // Even the parent folders must not appear, so the identifier has to be refused before any folder
  // is created.
  EXPECT_FALSE(fs::exists(root_ / "host"));
}

TEST_F(HostIntegrationTest, HubNotInstalledCopiesEveryPackageSetting) {
  const std::string real = kRealIdentifier;

  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
  c.m_pGuid = kGuid;
  // The previous list is never a source: its identifier and extra entry go.
  WritePlist(Preferences() / "com.example.studio.patch.plist",
             Dict({{"RealDigits", S("R00000000000")}, {"Stale", S("x")}}));

  LogCapture log;
  c.plistAdd(std::string("com.example.studio"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Add Plist success"});

  // Only two entries come from elsewhere: the identifier from the host and the GUID from m_pGuid.
  // "Stale" is missing from the expectation, so a merge with the previous list would fail.
  auto expected = PackageSettingsJson("com.example.studio");
  expected["RealDigits"] = Q(real);
  expected["Installer GUID"] = Q(kGuid);
  EXPECT_EQ(PythonReadsPlist(Preferences() / "com.example.studio.patch.plist"), Json(expected));
}

TEST_F(HostIntegrationTest, HubInstalledLaysThePackageVersionOverTheInstalledList) {
  const fs::path hubApp = root_ / "Applications" / "Quorvane Hub.app";
  const fs::path installed = root_ / "hub" / "com.example.studio.plist";
  // An existing app folder together with a readable list at pPlistPath selects the branch that
  // starts from the installed list; an empty folder is enough for the app.
  fs::create_directories(hubApp);
  WritePlist(installed, Dict({{"Product Build", S("11.2.0")},
                              {"Language", S("Deutsch")},
                              {"Language ID", S("1031")},
                              {"Version Code", S("112")},
                              {"VersionMinor", S("2")},
                              {"RealDigits", S("R1234567890A")},
                              {"Installer GUID", S("OLD-GUID")},
                              {"Serial", S("keep me")}}));

  struct Case {
    const char* name;
    OptText productBuild;
    const char* expectedBuild;
  };
  // For the product build, empty and absent differ: an empty string overwrites "11.2.0", while
  // std::nullopt leaves it. The language setting below behaves otherwise, as an empty one keeps
  // the installed entry.
  for (const Case& k : {Case{"build given", "12.0.5", "12.0.5"},
                        Case{"build empty", "", ""},
                        Case{"build absent", std::nullopt, "11.2.0"}}) {
    SCOPED_TRACE(k.name);
    // Each round replaces the fixture's controller, so a reference from the previous round is no
    // longer valid and the settings must be applied again.
    InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
    c.m_pGuid = kGuid;
    EditSettings(c, [&](InstallerWindowController::Settings& s) {
      s.pSOURCEApLocation = hubApp.string();
      s.pPlistPath = installed.string();
      s.pSOURCEProductBuild = k.productBuild;
      // This field ends up under "Version Code", and pSOURCEPackName under "NewBase Title"; the
      // field names do not show the keys they are written to.
      s.pVersionLowerBound = "120";
      s.pSOURCEVersionMinor = std::nullopt;
      s.pVersionMajor = "12";
      s.pSOURCEPackName = "Studio 12";
      s.pProductTitle = "Example Studio";
      s.pLanguage = "";
      s.pLanguageID = "1033";
    });

    LogCapture log;
    c.plistAdd(std::string("com.example.studio"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Add Plist success"});
    // Package entries without a counterpart here, such as "PRODUCT" and "Extra Number", must not
    // appear: this branch overlays selected settings and does not merge the whole package list.
    EXPECT_EQ(PythonReadsPlist(Preferences() / "com.example.studio.patch.plist"),
              Json({{"Product Build", Q(k.expectedBuild)},
                    {"Language", Q("Deutsch")},        // empty setting: the installed entry stays
                    {"Language ID", Q("1033")},
                    {"Version Code", Q("120")},
                    {"VersionMinor", Q("2")},          // no setting: the installed entry stays
                    {"VersionMajor", Q("12")},
                    {"NewBase Title", Q("Studio 12")},
                    {"Product Title", Q("Example Studio")},
                    {"RealDigits", Q("R1234567890A")}, // a real identifier already held stays
                    {"Installer GUID", Q("OLD-GUID")},
                    {"Serial", Q("keep me")}}));
  }
}

TEST_F(HostIntegrationTest, PlistPathNamingThePatchListItselfFallsBackToThePackage) {
  const std::string real = kRealIdentifier;
  const fs::path hubApp = root_ / "Applications" / "Quorvane Hub.app";
  fs::create_directories(hubApp);
  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
  c.m_pGuid = kGuid;
  EditSettings(c, [&](InstallerWindowController::Settings& s) {
    s.pSOURCEApLocation = hubApp.string();
    s.pPlistPath = (Preferences() / "com.example.studio.patch.plist").string();
  });
  // A valid list with its own GUID, so the outcome tells the branches apart: used as the installed
  // list it would keep "OLD", whereas the package copy takes m_pGuid and drops "1.0.0".
  WritePlist(*c.settings().pPlistPath, Dict({{"Product Build", S("1.0.0")}, {"Installer GUID", S("OLD")}}));

  c.plistAdd(std::string("com.example.studio"));
  auto expected = PackageSettingsJson("com.example.studio");
  expected["RealDigits"] = Q(real);
  expected["Installer GUID"] = Q(kGuid);
  EXPECT_EQ(PythonReadsPlist(*c.settings().pPlistPath), Json(expected));
}

TEST_F(HostIntegrationTest, UnreadableInstalledListLeavesNoPatchList) {
  const fs::path hubApp = root_ / "Applications" / "Quorvane Hub.app";
  const fs::path installed = root_ / "hub" / "com.example.studio.plist";
  fs::create_directories(hubApp);
  // The file exists but breaks off inside a key, so it cannot be parsed. Unlike a hub that is not
  // installed, this does not fall back to the package settings.
  WriteFile(installed, "<?xml version=\"1.0\"?><plist><dict><key>cut short");
  InstallerWindowController& c = MakeController(PackageSettings("com.example.studio"));
  EditSettings(c, [&](InstallerWindowController::Settings& s) {
    s.pSOURCEApLocation = hubApp.string();
    s.pPlistPath = installed.string();
  });
  WritePlist(Preferences() / "com.example.studio.patch.plist", Dict({{"Old", S("list")}}));

  // The identifier is still asked for, with its repeats, before the write fails.
  SetNoIdentifierAnswers(100);
  LogCapture log;
  c.plistAdd(std::string("com.example.studio"));
  // One first request plus three repeats. Each repeat logs a line, hence three of them before the
  // final failure line.
  EXPECT_EQ(IdentifierRequests(), 4);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"get machine id failed", "get machine id failed",
                                                   "get machine id failed", "Add Plist Failed"}));
  // The list written above was valid, yet it must be gone: a failed plistAdd leaves no outdated
  // list behind.
  EXPECT_FALSE(fs::exists(Preferences() / "com.example.studio.patch.plist"));
}

// The identifier is asked for again while it is the no-identifier value, at most 3 times, with
// one log line after each repeat.
TEST_F(HostIntegrationTest, MachineIdentifierRetries) {
  const std::string real = kRealIdentifier;

  struct Case {
    int noDiskCalls;           // no-identifier answers before the disk shows
    OptText sourceRealDigits;  // "RealDigits" already in the package settings
    int expectedCalls;
    size_t expectedLines;
    std::string expectedRealDigits;
  };
  // With 3 empty answers the fourth request succeeds, yet three lines are logged, since a repeat
  // logs whatever it returns. With 4 the limit is reached and the no-identifier value itself is
  // written. A real identifier in the package settings wins in either case but does not save the
  // requests, while a stored no-identifier value gives way to the host's answer.
  const Case cases[] = {
      {0, std::nullopt, 1, 0, real},
      {1, std::nullopt, 2, 1, real},
      {3, std::nullopt, 4, 3, real},
      {4, std::nullopt, 4, 3, kNoIdentifier},
      {100, std::nullopt, 4, 3, kNoIdentifier},
      {100, std::string("R1234567890A"), 4, 3, "R1234567890A"},
      {0, std::string(kNoIdentifier), 1, 0, real},
      {0, std::string("R1234567890A"), 1, 0, "R1234567890A"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.noDiskCalls) + " / " + k.sourceRealDigits.value_or("none"));
    platform::PlistValue settings = PackageSettings("com.example.studio");
    if (k.sourceRealDigits) settings.set("RealDigits", S(*k.sourceRealDigits));
    InstallerWindowController& c = MakeController(settings);
    c.m_pGuid = kGuid;
    // The host is shared by all rounds, so the baseline must be reset here, just before the call
    // whose requests are counted.
    SetNoIdentifierAnswers(k.noDiskCalls);

    LogCapture log;
    c.plistAdd(std::string("com.example.studio"));
    EXPECT_EQ(IdentifierRequests(), k.expectedCalls);
    EXPECT_EQ(log.count("get machine id failed"), k.expectedLines);
    EXPECT_EQ(log.count("Add Plist success"), 1u);
    auto written = platform::ReadDictionaryFile(Preferences() / "com.example.studio.patch.plist");
    ASSERT_TRUE(written);
    const platform::PlistValue* digits = written->find("RealDigits");
    // Guards both dereferences below: the entry may be missing, or may hold something other than a
    // string.
    ASSERT_TRUE(digits && digits->stringValue());
    EXPECT_EQ(*digits->stringValue(), k.expectedRealDigits);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Created before any test runs and alive until the last one ends, since Qt expects one
  // application object for the process. It keeps a reference to argc, which therefore has to
  // outlive it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
