// The installer settings, the package settings and the install decision.
#include <gtest/gtest.h>

#include "SetupWizard/InstallerWindowController.h"
#include "WizardFixture.h"

namespace {

using namespace wizard_test;

// A null pointer stands for an absent build and "" for a present but empty one. The table needs
// both, since "" is lower than "1" while an absent build is never lower.
OptValue Build(const char* text) {
  if (text == nullptr) return std::nullopt;
  return PlistValue::String(text);
}

// Components compare as numbers, so 1.9.0 is below 1.10.0 and 1.02 equals 1.2. Builds with
// different numbers of components are not ordered at all: "1.2.0" is not lower than "1.3" although
// 2 is below 3. The trailing dot in "1.2." adds an empty third component, which counts as 0 and so
// is below the 1 in "1.2.1".
TEST(BuildComparison, OrdersBuildsComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    bool lower;
  } cases[] = {
      {"1.2.3", "1.2.4", true},   {"1.2.4", "1.2.3", false}, {"1.2.3", "1.2.3", false},
      {"1.9.0", "1.10.0", true},  {"1.2", "1.2.0", false},   {"1.2.0", "1.3", false},
      {"2", "10", true},          {"1.02", "1.2", false},    {"1.2.3a", "1.2.4", true},
      {"", "1", true},            {nullptr, "1.2.3", false}, {"1.2.3", nullptr, false},
      {"1.2.", "1.2.1", true},    {"-1", "0", true},         {"1.2.3", "1.2.3 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstallerWindowController::isProductBuildLessThanProductBuild(Build(c.a), Build(c.b)),
              c.lower)
        << (c.a ? c.a : "none") << " < " << (c.b ? c.b : "none");
  }
  // A value that is not text counts as none.
  EXPECT_FALSE(InstallerWindowController::isProductBuildLessThanProductBuild(I(1), Build("2")));
  // An integer on either side must not be converted: read as text, both pairs would be 1 against 2
  // and come out lower.
  EXPECT_FALSE(InstallerWindowController::isProductBuildLessThanProductBuild(Build("1"), I(2)));
}

// The name is the bundle name followed directly by "Setting.plist". The second and third rows put
// a file under the bare suffix and under another bundle's name, and expect no fallback to either.
TEST(InstallerSettings, FileIsNamedAfterTheBundleName) {
  const struct {
    const char* bundleName;
    const char* fileName;
    bool read;
  } cases[] = {
      {"Example Setup", "Example SetupSetting.plist", true},
      {"Example Setup", "Setting.plist", false},
      {"Example Setup", "SetupWizardSetting.plist", false},
      {"SetupWizard", "SetupWizardSetting.plist", true},
  };
  for (const auto& c : cases) {
    FixtureBundle fx(c.bundleName);
    // The file has to be in place before the controller is created, because the settings are
    // checked straight after creation.
    platform::WritePropertyListAtomically(fx.resources() / c.fileName,
                                          Dict({{"Product Name", S("Example Studio")}}));
    auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->settings().m_settingDictionary.has_value(), c.read) << c.bundleName << " / " << c.fileName;
    // The result is optional, so its presence is asserted before it is dereferenced below.
    const OptValue name = ctl->loadPropertyByName(std::string("Product Name"));
    if (c.read) {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, S("Example Studio"));
    } else {
      EXPECT_FALSE(name);
    }
  }
}

// Values keep their property list type here: PID stays an integer and VID stays text. The package
// settings differ, as their fields hold text.
TEST(InstallerSettings, AbsentKeyOrNoKeyReadsAsNone) {
  FixtureBundle fx;
  // The fixture's default bundle name is SetupWizard, so this writes the same file that is
  // overwritten with an array further down.
  fx.writeSettings(Dict({{"PID", I(77)}, {"VID", S("3")}}));
  auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->loadPropertyByName(std::string("PID")), OptValue(I(77)));
  EXPECT_EQ(ctl->loadPropertyByName(std::string("VID")), OptValue(S("3")));
  EXPECT_FALSE(ctl->loadPropertyByName(std::string("LID")));
  // Asking without a key is a separate case from asking for a key the dictionary lacks, and both
  // give none.
  EXPECT_FALSE(ctl->loadPropertyByName(std::nullopt));
  // A settings file whose root is not a dictionary gives no settings.
  platform::WritePropertyListAtomically(fx.resources() / "SetupWizardSetting.plist",
                                        PlistValue::Array());
  // This controller is created after the overwrite so that its loading meets the array root.
  // Creation still has to succeed, and a lookup without a dictionary gives none.
  auto other = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  EXPECT_FALSE(other->settings().m_settingDictionary);
  EXPECT_FALSE(other->loadPropertyByName(std::string("PID")));
}

// The result is null even though the fixture bundle does contain a layout file, so callers must
// test the pointer before use.
TEST(InstallerSettings, EmptyLayoutNameGivesNoController) {
  FixtureBundle fx;
  EXPECT_FALSE(InstallerWindowController::initWithWindowNibName(fx.bundle(), ""));
}

// Keys and fields often differ in name: "NewBase Title" fills pSOURCEPackName, "Version Code"
// fills pVersionLowerBound and "PRODUCT" fills pSOURCEProductName. A renamed key would leave its
// field empty without failing the creation, which is why each pair is checked.
TEST(PackageSettings, FillsTheTwelveFieldsFromTheirKeys) {
  FixtureBundle fx;
  fx.writePatchSetup(Dict({
      {"Main Program", S("/Applications/Quorvane Hub.app")},
      {"Plist Path", S("/tmp/hub.plist")},
      {"Bundle ID", S("com.quorvane.hub")},
      {"Version Code", I(310)},  // a number is taken as its decimal text
      {"NewBase Title", S("Hub Base")},
      {"Product Build", S("1.2.345")},
      {"VersionMajor", S("3")},
      {"VersionMinor", S("1")},
      {"PRODUCT", S("Quorvane Hub")},
      {"Product Title", S("Quorvane Hub Title")},
      {"Language", S("English")},
      {"Language ID", S("1")},
      {"Unlisted Key", S("kept for the patch list only")},
      {"Check Update Edition", PlistValue::Boolean(true)},
  }));
  auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->settings().pSOURCEApLocation, OptText("/Applications/Quorvane Hub.app"));
  EXPECT_EQ(ctl->settings().pPlistPath, OptText("/tmp/hub.plist"));
  EXPECT_EQ(ctl->settings().pSOURCEBundleID, OptText("com.quorvane.hub"));
  EXPECT_EQ(ctl->settings().pVersionLowerBound, OptText("310"));
  EXPECT_EQ(ctl->settings().pSOURCEPackName, OptText("Hub Base"));
  EXPECT_EQ(ctl->settings().pSOURCEProductBuild, OptText("1.2.345"));
  EXPECT_EQ(ctl->settings().pVersionMajor, OptText("3"));
  EXPECT_EQ(ctl->settings().pSOURCEVersionMinor, OptText("1"));
  EXPECT_EQ(ctl->settings().pSOURCEProductName, OptText("Quorvane Hub"));
  EXPECT_EQ(ctl->settings().pProductTitle, OptText("Quorvane Hub Title"));
  EXPECT_EQ(ctl->settings().pLanguage, OptText("English"));
  EXPECT_EQ(ctl->settings().pLanguageID, OptText("1"));
}

// Scalars become text and containers do not. Booleans turn into "0" and "1", while an array or a
// dictionary leaves the field empty, the same as a missing key.
TEST(PackageSettings, NonTextValuesAreTakenInTheirTextForms) {
  FixtureBundle fx;
  // The array holds a string, so the empty title field below cannot be put down to an empty list.
  PlistValue list = PlistValue::Array();
  list.append(S("x"));
  fx.writePatchSetup(Dict({
      {"Version Code", PlistValue::Boolean(false)},
      {"VersionMajor", PlistValue::Boolean(true)},
      {"NewBase Title", PlistValue::Date(0)},
      {"Language ID", PlistValue::Data({0x0a, 0x0b, 0x0c, 0x0d, 0x0e})},
      {"Product Title", list},
      {"Language", Dict({{"k", S("v")}})},
  }));
  auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->settings().pVersionLowerBound, OptText("0"));
  EXPECT_EQ(ctl->settings().pVersionMajor, OptText("1"));
  // Property list dates count from the start of 2001 in UTC, so 0 gives that instant.
  EXPECT_EQ(ctl->settings().pSOURCEPackName, OptText("2001-01-01 00:00:00 +0000"));
  // Bytes are written in hex with a space after every four. Five bytes are the shortest data that
  // shows the grouping.
  EXPECT_EQ(ctl->settings().pLanguageID, OptText("<0a0b0c0d 0e>"));
  EXPECT_EQ(ctl->settings().pProductTitle, std::nullopt);
  EXPECT_EQ(ctl->settings().pLanguage, std::nullopt);
}

// The message must name the file looked for and appear only when it is missing, so the same steps
// run once without the file and once with it.
TEST(InstallerSettings, MissingFileIsLoggedWithTheDefaultsTheWindowUses) {
  const std::string line =
      "installer settings Example SetupSetting.plist missing: the window uses its defaults "
      "(trial mode for the product \"Product\", no PID or VID, the build's report endpoint "
      "and key)";
  for (const bool present : {false, true}) {
    FixtureBundle fx("Example Setup");
    if (present) fx.writeSettings(Dict({{"Product Name", S("Example Studio")}}));
    // The capture has to start before the controller is created, because the line is logged during
    // creation.
    testsupport::LogCapture capture;
    auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
    const std::string log = capture.raw();
    ASSERT_TRUE(ctl);
    // One comparison covers both directions: the line must be found when the file is absent and
    // must not be found when it is present.
    EXPECT_EQ(log.find(line) != std::string::npos, !present) << log;
  }
}

// No file, unparsable bytes and a valid list with the wrong root all end alike: the controller is
// still created, the same error is logged and the fields stay empty.
TEST(PackageSettings, MissingOrUnreadableFileLogsAndLeavesFieldsEmpty) {
  const struct {
    const char* what;
    std::optional<std::string> bytes;
  } cases[] = {
      {"missing", std::nullopt},
      {"not a property list", std::string("this is not a property list")},
      {"root is an array", std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                                       "<string>x</string></array></plist>")},
  };
  for (const auto& c : cases) {
    FixtureBundle fx;
    // A row without bytes writes nothing, which is the missing file case.
    if (c.bytes) WriteFile(fx.resources() / "PatchSetup.plist", *c.bytes);
    testsupport::LogCapture capture;
    auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
    const std::string log = capture.raw();
    ASSERT_TRUE(ctl);
    EXPECT_NE(log.find("read PatchSetup plist error"), std::string::npos) << c.what;
    // The optionals are joined with "or", so a single filled field fails the check.
    EXPECT_FALSE(ctl->settings().pSOURCEApLocation || ctl->settings().pPlistPath || ctl->settings().pSOURCEBundleID ||
                 ctl->settings().pSOURCEProductBuild || ctl->settings().pLanguageID)
        << c.what;
    // With no program or list path known, nothing counts as installed and the decision falls to
    // installing.
    EXPECT_TRUE(ctl->isNeedInstall()) << c.what;
  }
}

// The program counts as present only when both the bundle and its property list exist, and without
// both the answer is to install. With both there, only a comparably lower installed build leads to
// an install: 1.2.2 against 1.2.3 does, while an unreadable or missing build, or 1.2 against
// 1.2.3, does not.
TEST(InstallDecision, FollowsTheDiskAtEveryCall) {
  enum class Plist { Absent, WithBuild, WithoutBuild, Unreadable };
  const struct {
    const char* what;
    bool app;
    Plist plist;
    // Read only in WithBuild rows, which must therefore give a text and not null.
    const char* installedBuild;
    const char* packageBuild;
    bool apExists;
    bool install;
  } cases[] = {
      {"nothing installed", false, Plist::Absent, nullptr, "1.2.3", false, true},
      {"app only", true, Plist::Absent, nullptr, "1.2.3", false, true},
      {"property list only", false, Plist::WithBuild, "1.2.3", "1.2.3", false, true},
      {"equal builds", true, Plist::WithBuild, "1.2.3", "1.2.3", true, false},
      {"older installed", true, Plist::WithBuild, "1.2.2", "1.2.3", true, true},
      {"newer installed", true, Plist::WithBuild, "1.3.0", "1.2.3", true, false},
      {"builds of other lengths", true, Plist::WithBuild, "1.2", "1.2.3", true, false},
      {"installed list without build", true, Plist::WithoutBuild, nullptr, "1.2.3", true, false},
      {"installed list unreadable", true, Plist::Unreadable, nullptr, "1.2.3", true, false},
      {"package without build", true, Plist::WithBuild, "1.2.3", nullptr, true, false},
  };
  for (const auto& c : cases) {
    FixtureBundle fx;
    const fs::path hub = fx.root / "Quorvane Hub.app";
    const fs::path hubPlist = fx.root / "hub.plist";
    // An empty folder is enough, as the check is for existence and not for a working bundle.
    if (c.app) fs::create_directories(hub);
    if (c.plist == Plist::WithBuild)
      platform::WritePropertyListAtomically(hubPlist, Dict({{"Product Build", S(c.installedBuild)}}));
    if (c.plist == Plist::WithoutBuild)
      platform::WritePropertyListAtomically(hubPlist, Dict({{"Other", S("x")}}));
    // The list exists but cannot be parsed, so the program still counts as present while its build
    // is unknown.
    if (c.plist == Plist::Unreadable) WriteFile(hubPlist, "garbage");
    PlistValue patch = Dict({{"Main Program", S(hub.string())}, {"Plist Path", S(hubPlist.string())}});
    // A null package build leaves the key out altogether instead of storing an empty text, which
    // would compare as a number.
    if (c.packageBuild) patch.set("Product Build", S(c.packageBuild));
    fx.writePatchSetup(patch);
    auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
    ASSERT_TRUE(ctl);
    EXPECT_EQ(ctl->isAPExist(), c.apExists) << c.what;
    EXPECT_EQ(ctl->isNeedInstall(), c.install) << c.what;
  }
}

// One controller is kept while the disk changes under it. It answers install with nothing there,
// no install at 2.0.0 against 2.0.0, and install again at 1.9.9. An answer remembered from an
// earlier call would fail one of these steps.
TEST(InstallDecision, IsReadAfreshFromDisk) {
  FixtureBundle fx;
  const fs::path hub = fx.root / "Hub.app";
  const fs::path hubPlist = fx.root / "hub.plist";
  fx.writePatchSetup(Dict({{"Main Program", S(hub.string())},
                           {"Plist Path", S(hubPlist.string())},
                           {"Product Build", S("2.0.0")}}));
  auto ctl = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  EXPECT_TRUE(ctl->isNeedInstall());
  fs::create_directories(hub);
  platform::WritePropertyListAtomically(hubPlist, Dict({{"Product Build", S("2.0.0")}}));
  EXPECT_FALSE(ctl->isNeedInstall());
  platform::WritePropertyListAtomically(hubPlist, Dict({{"Product Build", S("1.9.9")}}));
  EXPECT_TRUE(ctl->isNeedInstall());
  // The hub is a folder, so the existence check accepts folders as well as plain files.
  EXPECT_TRUE(ctl->checkFileExist(hub.string()));
  EXPECT_FALSE(ctl->checkFileExist((fx.root / "nothing").string()));
  EXPECT_FALSE(ctl->checkFileExist(std::nullopt));
  EXPECT_EQ(ctl->getAPPlistPropertyByName(hubPlist.string(), "Product Build"), OptValue(S("1.9.9")));
  EXPECT_FALSE(ctl->getAPPlistPropertyByName(hubPlist.string(), "Nothing"));
  // An absent path gives none, just like an absent key in a readable list.
  EXPECT_FALSE(ctl->getAPPlistPropertyByName(std::nullopt, "Product Build"));
}

// The GUID is settled when a controller is created, so each stage below changes the disk first and
// then creates a new controller.
TEST(InstallerGuid, TakenOverFromTheInstalledHubElseNew) {
  FixtureBundle fx;
  const fs::path hub = fx.root / "Hub.app";
  const fs::path hubPlist = fx.root / "hub.plist";
  fx.writePatchSetup(Dict({{"Main Program", S(hub.string())}, {"Plist Path", S(hubPlist.string())}}));

  auto a = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  auto b = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  ASSERT_TRUE(a->m_pGuid && b->m_pGuid);
  // 36 characters are 32 hex digits and four hyphens, which leaves no room for enclosing braces.
  EXPECT_EQ(a->m_pGuid->size(), 36u);
  // Upper-casing must change nothing, which shows that the letters are already upper case.
  EXPECT_EQ(*a->m_pGuid, QString::fromStdString(*a->m_pGuid).toUpper().toStdString());
  EXPECT_NE(*a->m_pGuid, *b->m_pGuid) << "each run without an installed hub has a new GUID";

  fs::create_directories(hub);
  platform::WritePropertyListAtomically(
      hubPlist, Dict({{"Installer GUID", S("11111111-2222-3333-4444-555555555555")}}));
  auto kept = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  // The installed GUID is taken over unchanged, so a reinstallation keeps the identity already on
  // the machine.
  EXPECT_EQ(kept->m_pGuid, OptText("11111111-2222-3333-4444-555555555555"));

  // Something other than text under the key is no GUID.
  platform::WritePropertyListAtomically(hubPlist, Dict({{"Installer GUID", I(5)}}));
  auto fresh = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow");
  ASSERT_TRUE(fresh->m_pGuid);
  // The integer 5 is not turned into the text "5"; a newly made GUID of full length takes its
  // place.
  EXPECT_EQ(fresh->m_pGuid->size(), 36u);
}

}  // namespace
