// The reports of a whole wizard run, as the service receives them: the window walked through
// its steps on the offscreen platform, fixture settings, a fake profiler and an HTTPS service
// that answers slowly, so the reports still travel when the program ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include "SetupWizard/Application.h"
#include "SetupWizard/InstallerWindowController.h"
#include "support/FakeHost.h"
#include "TestSupport.h"
#include "support/QtWait.h"
#include "machineid.h"

using nlohmann::json;
using platform::PlistValue;

namespace {

// Both SetUp, which writes it as "Report Key", and Reports, which deciphers with it, use this
// value. It differs from the build's default key, so a report that parses under it shows that the
// setting took effect.
const std::string kKey = "wizard-test-key";

// SetUp only lays out the bundle on disk, Open builds the controller from it, and Reports
// deciphers what service_ has recorded. A test may therefore change the settings files between
// SetUp and Open.
class WizardReports : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fbtest::MakeTempDir("wizard");
    // The fake profiler has to be on PATH before PASSGetID runs below, so that the expected
    // identifier comes from the fixture disk and not from the host's hardware.
    profiler_.emplace(root_ / "profiler", fbtest::ProfilerReport("WizardDisk 7", "WZ-0042"));
    // Twelve characters and the terminating zero.
    char id[13] = {};
    PASSGetID(id, sizeof id);
    expectedMachineId_ = id;

    app_ = root_ / "SetupWizard.app";
    const fbtest::fs::path res = app_ / "Contents" / "Resources";
    fbtest::fs::create_directories(app_ / "Contents" / "MacOS");
    fbtest::fs::create_directories(res);
    PlistValue info = PlistValue::Dictionary();
    info.set("CFBundleName", PlistValue::String("SetupWizard"));
    info.set("CFBundleIdentifier", PlistValue::String("com.quorvane.setupwizard"));
    info.set("CFBundleExecutable", PlistValue::String("SetupWizard"));
    platform::WritePropertyListAtomically(app_ / "Contents" / "Info.plist", info);
    fbtest::fs::copy_file(SW_SOURCE_LAYOUT, res / "InstallerWindow.ui");

    PlistValue settings = PlistValue::Dictionary();
    settings.set("Product Name", PlistValue::String("Example Studio"));
    settings.set("PID", PlistValue::String("17"));
    // An integer here and text for PID and LID: both kinds must reach the report as bare numbers.
    // No OEM entry is written, which is what makes TargetOEM null.
    settings.set("VID", PlistValue::Integer(2));
    settings.set("LID", PlistValue::String("1"));
    settings.set("Report Endpoint", PlistValue::String(service_.endpoint()));
    settings.set("Report Key", PlistValue::String(kKey));
    platform::WritePropertyListAtomically(res / "SetupWizardSetting.plist", settings);

    PlistValue patch = PlistValue::Dictionary();
    patch.set("Main Program", PlistValue::String((root_ / "No Hub.app").string()));
    patch.set("Plist Path", PlistValue::String((root_ / "hub.plist").string()));
    patch.set("Bundle ID", PlistValue::String("com.example.reports." + root_.filename().string()));
    patch.set("Product Build", PlistValue::String("3.1.7"));
    patch.set("Check Update Edition", PlistValue::String("2"));
    patch.set("Language ID", PlistValue::Integer(4));
    patch.set("EM2", PlistValue::String("SN-TEST"));
    platform::WritePropertyListAtomically(res / "PatchSetup.plist", patch);
  }
  void TearDown() override {
    // The controller goes before the folder that its bundle and host were given.
    c_.reset();
    fbtest::fs::remove_all(root_);
  }

  void Open() {
    fbtest::WriteFile(app_ / "Contents" / "Resources" / "PreInstallQVL.pkg", "xar!fixture");
    c_ = InstallerWindowController::initWithWindowNibName(
        platform::Bundle(app_), "InstallerWindow",
        std::make_shared<testsupport::FakeHost>(root_));
    ASSERT_TRUE(c_);
    ASSERT_TRUE(c_->showWindow());
  }

  // The reports received so far, deciphered with the test's own RC4.
  std::vector<json> Reports() const {
    // The order is that of arrival, as the service appends each request once its delay is over.
    // RC4 is its own inverse, so the same routine deciphers; under a wrong key json::parse would
    // throw and fail the test.
    std::vector<json> out;
    for (const auto& r : service_.requests()) {
      EXPECT_EQ(r.contentType, "text/plain");
      EXPECT_EQ(r.contentLength, std::to_string(r.body.size()));
      out.push_back(json::parse(fbtest::Rc4(fbtest::Unhex(r.body), kKey)));
    }
    return out;
  }
  static std::vector<std::string> Names(const std::vector<json>& reports) {
    std::vector<std::string> names;
    for (const json& r : reports) names.push_back(r["UserActivityLog"]["Name"]);
    return names;
  }

  // Each answer takes a while: without the wait at termination the later reports would
  // still be on their way when terminate() returns.
  fbtest::ReportService service_{"OK", std::chrono::milliseconds(300)};
  fbtest::fs::path root_;
  std::optional<fbtest::FakeProfilerFirstOnPath> profiler_;
  fbtest::fs::path app_;
  std::string expectedMachineId_;
  Application application_;
  // Declared last and so destroyed first: the application and the service outlive the controller
  // even without the reset in TearDown.
  std::unique_ptr<InstallerWindowController> c_;
};

}  // namespace

TEST_F(WizardReports, WholeRunReportsEachStepWithTheFixtureValues) {
  Open();
  QTest::mouseClick(c_->m_pNextBtn, Qt::LeftButton);  // install step
  // The second click must wait for this, because a disabled button ignores clicks.
  ASSERT_TRUE(testsupport::WaitForEvents([&] { return c_->m_pNextBtn->isEnabled(); }));
  QTest::mouseClick(c_->m_pNextBtn, Qt::LeftButton);  // launch step: the program ends
  ASSERT_TRUE(application_.isTerminating());

  // terminate() has returned: every report requested before it has arrived.
  const std::vector<json> reports = Reports();
  // Opening the window accounts for the first name and the two clicks for the others. Comparing
  // the whole list also catches a duplicate or a report out of order.
  ASSERT_EQ(Names(reports),
            (std::vector<std::string>{"Install-step1", "Install-step2", "Install-step3"}));
  // With 300 ms spent on each answer, reports sent side by side would overlap in the handler and
  // raise this to 2 or 3.
  EXPECT_EQ(service_.maxInFlight(), 1);
  // One GUID serves the whole run, unlike a GUID made per report; the loop compares both halves of
  // each report with it.
  ASSERT_TRUE(c_->m_pGuid && fbtest::HasShape(*c_->m_pGuid, fbtest::kUuidShape));
  for (const json& r : reports) {
    SCOPED_TRACE(r.dump());
    const json& info = r["UserActivityInfo"];
    const json& log = r["UserActivityLog"];
    EXPECT_EQ(info["GUID"], *c_->m_pGuid);
    EXPECT_EQ(log["GUID"], *c_->m_pGuid);
    EXPECT_EQ(info["MachineID"], expectedMachineId_);
    EXPECT_EQ(info["SN"], "SN-TEST");
    EXPECT_EQ(info["ProductBuild"], "3.1.7");
    EXPECT_EQ(info["CheckUpdateEdition"], "2");
    EXPECT_EQ(info["PackageLanguageID"], 4);
    EXPECT_EQ(info["OS_Name"], "Mac OS X");
    EXPECT_EQ(log["TargetPID"], 17);
    EXPECT_EQ(log["TargetVID"], 2);
    EXPECT_EQ(log["TargetLID"], 1);
    EXPECT_TRUE(log["TargetOEM"].is_null());  // not in the installer settings
  }
  // Without this, the comparison in the loop would also hold if both sides had fallen back to the
  // value given when no disk is found.
  EXPECT_NE(expectedMachineId_, "RFFFFFFFFFFF");
}

TEST_F(WizardReports, EarlyQuitReportsStep999BeforeTheProgramEnds) {
  Open();
  // No click comes first, so the list holds the opening step and the quit step but no install
  // step. Reports can be read at once because terminate returns only after the pending ones are
  // delivered.
  application_.terminate(nullptr);
  EXPECT_EQ(Names(Reports()), (std::vector<std::string>{"Install-step1", "Install-step999"}));
}

// An installer setting "Report Key" that is not ASCII text is refused: the reports go out
// under the build's default key, and the log says why.
TEST_F(WizardReports, RefusedReportKeyLeavesTheBuildsDefault) {
  // Only the key is replaced in the file SetUp wrote; the endpoint must stay, or the reports would
  // not reach service_.
  const fbtest::fs::path file = app_ / "Contents/Resources/SetupWizardSetting.plist";
  std::optional<PlistValue> settings = platform::ReadDictionaryFile(file);
  ASSERT_TRUE(settings);
  // The bytes C3 A9 are one accented letter in UTF-8, and both lie above the ASCII limit of 7F.
  settings->set("Report Key", PlistValue::String("cl\xC3\xA9 du service"));
  platform::WritePropertyListAtomically(file, *settings);

  // Capturing starts before Open so that a message logged while the window is being set up is not
  // missed.
  fbtest::LogCapture log;
  Open();
  application_.terminate(nullptr);
  const std::string logText = log.raw();
  EXPECT_NE(logText.find("Report Key refused: not ASCII text; the build's default report key "
                         "stands"),
            std::string::npos);
  // The raw requests are used here, since Reports deciphers with kKey, the wrong key in this test.
  const auto requests = service_.requests();
  // The opening step and the quit step; the assertion also guards the index below.
  ASSERT_EQ(requests.size(), 2u);
  const std::string defaultKey = "Kq7#vM2!pZx4&tR9wL";
  EXPECT_EQ(json::parse(fbtest::Rc4(fbtest::Unhex(requests[0].body), defaultKey))
                ["UserActivityLog"]["Name"],
            "Install-step1");
}

int main(int argc, char** argv) {
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  // Qt picks its platform when QApplication is constructed, so the variable must be set before
  // that. A value already in the environment wins over offscreen.
  testsupport::ScopedEnv offscreen("QT_QPA_PLATFORM", platformName ? platformName : "offscreen");
  // Widgets need a living QApplication, so it is created before the tests run and lasts until they
  // have finished.
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
