// The wizard window and its step machine, driven through its buttons.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <atomic>

#include "SetupWizard/AppDelegate.h"
#include "SetupWizard/Application.h"
#include "SetupWizard/InstallerWindowController.h"
#include "WizardFixture.h"
#include "support/Profiler.h"

namespace {

using namespace wizard_test;
using Tags = std::vector<std::string>;

// The window must show these texts to the letter. "Quorvane Hub" as product name selects the plain
// ones; the trial ones are filled in for the product "Example Studio", which ProductFor()
// supplies.
const std::string kWelcomePlain =
    "This Program will install Quorvane Hub on your computer. To continue, click \"Next\".";
const std::string kFinishedPlain =
    "Quorvane Hub has finished. Click \"Open\" to start the Quorvane Hub.";
const std::string kNoticePlain =
    "Setup has found a previous installation of Quorvane Hub in your system.\n"
    "Please uninstall the previous version before running setup again.\n"
    "Setup program will now terminate.";
const std::string kWelcomeTrial =
    "This Program will install Example Studio Trial on your computer. To continue, click \"Next\".";
const std::string kReadyTrial =
    "The Example Studio Trial environment preparation has finished. Click \"Continue\" to start "
    "the Example Studio setup.";

// What the user sees of the window.
struct View {
  // The fields are filled by position, here and in the expected values, so a new or moved field
  // means changing each View{...} in the tests.
  std::string title;
  std::string info;
  bool infoShown;
  std::string next;
  bool nextEnabled;
  bool backEnabled;
  bool cancelShown;
  bool busyShown;
  bool busyAnimating;

  bool operator==(const View&) const = default;
};

// Prints the fields by name, because a failed comparison of several flags in a row is otherwise
// hard to read.
std::ostream& operator<<(std::ostream& os, const View& v) {
  return os << "{title=\"" << v.title << "\" info=\"" << v.info << "\" infoShown=" << v.infoShown
            << " next=\"" << v.next << "\" nextEnabled=" << v.nextEnabled
            << " backEnabled=" << v.backEnabled << " cancelShown=" << v.cancelShown
            << " busyShown=" << v.busyShown << " busyAnimating=" << v.busyAnimating << "}";
}

// One wizard run on a fixture bundle: the hub bundle exists (so it can be launched); whether
// it counts as installed depends on the hub's property list.
class WizardRun {
 public:
  // The fixture stands first because the members below take their paths from its root while they
  // are being built.
  FixtureBundle fx;
  FakeHub hub{fx.root, "Quorvane Hub"};
  fs::path hubPlist = fx.root / "hub.plist";
  // The fixture folder's name is part of the identifier and so of the list file names, which keeps
  // the lists of two fixtures apart.
  std::string bundleID = "com.example.wizardtest." + fx.root.filename().string();
  Application app;
  InstallGate gate;
  // The hub really starts and the identifier is really computed; the elevated script is
  // answered through the gate.
  std::shared_ptr<testsupport::RecordingHost> host =
      std::make_shared<testsupport::RecordingHost>(fx.root);
  testsupport::LogCapture log;
  std::unique_ptr<InstallerWindowController> c;
  // Elevated scripts that came when both lists were already written.
  std::atomic<int> scriptsAfterLists{0};

  explicit WizardRun(std::optional<PlistValue> productName, bool hubInstalled = false,
                     PlistValue pid = S("1234"), PlistValue vid = I(5)) {
    // An absent product name leaves the key out instead of storing an empty text. PID is text and
    // VID a number by default, so the launch argument "PID=1234@VID=5" covers both kinds. The
    // report endpoint is on the loopback interface, so reports do not leave the machine.
    PlistValue settings = Dict({{"PID", pid},
                                {"VID", vid},
                                {"Report Endpoint", S("https://127.0.0.1:1/installer/log")}});
    if (productName) settings.set("Product Name", *productName);
    fx.writeSettings(settings);
    fx.writePatchSetup(Dict({{"Main Program", S(hub.app.string())},
                             {"Plist Path", S(hubPlist.string())},
                             {"Bundle ID", S(bundleID)},
                             {"Product Build", S("3.1.7")}}));
    // The hub's own list carries the same build, 3.1.7, as the patch setup, and that makes it
    // count as installed. Its bundle exists in both cases.
    if (hubInstalled)
      platform::WritePropertyListAtomically(hubPlist, Dict({{"Product Build", S("3.1.7")}}));
  }

  ~WizardRun() {
    // The script handler uses this object, so waiting scripts are let go and the controller is
    // dropped while the other members still exist.
    for (int i = 0; i < 4; ++i) gate.answer(false);  // no worker stays blocked
    c.reset();
  }

  fs::path preferences() const { return host->preferences(); }
  fs::path patchList() const { return preferences() / (bundleID + ".patch.plist"); }
  fs::path agentList() const { return preferences() / (bundleID + ".launchAgents.plist"); }

  void open() {
    // The package is handed to the host's elevated script, which answers through the gate.
    WriteFile(fx.resources() / "PreInstallQVL.pkg", "xar!fixture");
    // Lists from before this run would make the handler's check pass without the controller having
    // written them.
    fs::remove(patchList());
    fs::remove(agentList());
    // The handler runs on the installation's worker and blocks there in the gate, so the window's
    // thread stays free for the test. It must be set before the window opens, since a click can
    // start the script.
    host->answerScripts([this](const std::string&, platform::ScriptError* error) {
      // The machine is prepared before the installation starts.
      if (fs::exists(patchList()) && fs::exists(agentList())) ++scriptsAfterLists;
      // A true answer gives the output "installed". A false one gives no output and error number
      // 1; the first field of the result is true in both cases.
      if (gate.wait()) return platform::ScriptRun{true, std::string("installed")};
      error->number = 1;
      return platform::ScriptRun{true, std::nullopt};
    });
    c = InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow", host);
    // A failed ASSERT leaves open() alone; the test that called it goes on.
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->showWindow());
  }

  // The step tags of the reports requested so far, in order: each report logs its text
  // ("sUserLog: {...,"Name":"<tag>",...}") on the report queue, one at a time.
  Tags tags() {
    // Reports are logged on a queue of their own, so the log is read after they are done, or after
    // 60 seconds. Without the wait, a report just requested could be missing. Once the controller
    // is gone, the log is read as it stands.
    if (c) c->waitForReports(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    Tags found;
    const std::string mark = "\"Name\":\"";
    for (const std::string& line : log.linesSoFar()) {
      // Searching backwards from position 0 can match at the start alone, so this is a test for
      // the prefix.
      if (line.rfind("sUserLog: ", 0) != 0) continue;
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      // The tag runs to the next quote: from "Name":"Install-step1" it takes Install-step1.
      const size_t start = at + mark.size();
      found.push_back(line.substr(start, line.find('"', start) - start));
    }
    return found;
  }

  View view() const {
    // isHidden() tells whether the control itself was hidden. isVisible() would also be false for
    // a control in a hidden window. A progress bar whose minimum and maximum are both 0 shows Qt's
    // busy animation.
    return View{c->window()->windowTitle().toStdString(),
                c->m_pInformationLabel->text().toStdString(),
                !c->m_pInformationLabel->isHidden(),
                c->m_pNextBtn->text().toStdString(),
                c->m_pNextBtn->isEnabled(),
                c->m_pBackBtn->isEnabled(),
                !c->m_pCancelBtn->isHidden(),
                !c->m_pBusyView->isHidden(),
                c->m_pBusyView->minimum() == 0 && c->m_pBusyView->maximum() == 0};
  }

  // A real mouse event, which a disabled button ignores, so the test cannot press what the user
  // could not.
  void clickNext() { QTest::mouseClick(c->m_pNextBtn, Qt::LeftButton); }

  // Answers the running installation and waits for the window to take the answer.
  void finishInstall(bool result) {
    // The count does not go back to zero. On a retry this wait ends at once, and the wait for the
    // busy indicator below is what holds the test until the second answer has been taken.
    ASSERT_TRUE(WaitForEvents([&] { return gate.calls() > 0; }));
    gate.answer(result);
    // The indicator is hidden after success and after failure, so callers compare the view to tell
    // the two apart.
    ASSERT_TRUE(WaitForEvents([&] { return c->m_pBusyView->isHidden(); }));
  }
};

// The information text stays in its label while the label is hidden, so the expected view still
// carries the welcome text. Next keeps its caption but is disabled.
View Installing(const std::string& title, const std::string& info) {
  return View{title, info, false, "Next", false, false, false, true, true};
}

// What differs between the two modes. The tests that use it follow the same steps in both, so a
// difference that is not listed here shows up as a failure.
struct ModeCase {
  const char* name;
  bool trial;
  std::string title;
  std::string welcome;
  std::string installedText;
  std::string installedNext;
};

// GoogleTest finds this by the argument's type and prints the short name in place of the object's
// bytes.
void PrintTo(const ModeCase& m, std::ostream* os) { *os << m.name; }

class BothModes : public testing::TestWithParam<ModeCase> {};

// The last argument turns the case's name into the test's name, giving endings "/Plain" and
// "/Trial". GoogleTest needs these names to be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Wizard, BothModes,
    testing::Values(ModeCase{"Plain", false, "Quorvane Hub Setup", kWelcomePlain, kFinishedPlain, "Open"},
                    ModeCase{"Trial", true, "Example Studio Trial Setup", kWelcomeTrial, kReadyTrial,
                             "Continue"}),
    [](const auto& param) { return std::string(param.param.name); });

// The mode is not set directly: a product name equal to the hub's gives the plain mode, another
// one the trial.
PlistValue ProductFor(const ModeCase& m) { return S(m.trial ? "Example Studio" : "Quorvane Hub"); }

// The whole path of a good run: welcome, installation, finished text, launch and quit. The tags
// are compared after each stage, so a report sent too early or twice is found where it happens.
TEST_P(BothModes, WelcomeInstallLaunch) {
  const ModeCase& m = GetParam();
  WizardRun run(ProductFor(m));
  run.open();
  EXPECT_EQ(run.c->m_bTrialMode, m.trial);
  EXPECT_EQ(run.view(), (View{m.title, m.welcome, true, "Next", true, false, false, false, false}));
  EXPECT_EQ(run.tags(), (Tags{"Install-step1"}));

  run.clickNext();
  // No events are handled between the click and this check, so the window must have switched
  // before the click returned.
  EXPECT_EQ(run.view(), Installing(m.title, m.welcome));
  EXPECT_FALSE(run.c->m_pCancelBtn->isEnabled());
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2"}));

  run.finishInstall(true);
  EXPECT_EQ(run.scriptsAfterLists, 1) << "the lists were written before the installation";
  EXPECT_EQ(run.view(),
            (View{m.title, m.installedText, true, m.installedNext, true, false, false, false, false}));
  // The step is 1 after success and 0 after failure, which decides whether the next click launches
  // or installs.
  EXPECT_EQ(run.c->m_nInstallStep, 1);
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2"})) << "the completion reports nothing";

  run.clickNext();
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step3"}));
  // Launching also ends the program: the same click hides the window and asks for termination
  // once.
  EXPECT_EQ(run.app.terminateRequests(), 1);
  EXPECT_FALSE(run.c->window()->isVisible());
  const auto args = run.hub.waitForStart();
  ASSERT_TRUE(args);
  // The host's record further down shows what was asked for; this shows what the started program
  // received.
  EXPECT_EQ(*args, (std::vector<std::string>{"/LITE", "PID=1234@VID=5"}));
  EXPECT_EQ(run.gate.calls(), 1);
  // What the host was asked: one elevated script handing over the bundle's package, and one
  // launch of the hub.
  const std::vector<std::string> scripts = run.host->scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The search covers the quoted package path, the target and the request for administrator
  // rights, and leaves the start of the script open.
  EXPECT_NE(scripts[0].find(" -verbose -pkg '" + (run.fx.resources() / "PreInstallQVL.pkg").string() +
                            "' -target /\" with administrator privileges"),
            std::string::npos)
      << scripts[0];
  const auto launches = run.host->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].bundlePath, run.hub.app);
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"/LITE", "PID=1234@VID=5"}));
}

// A failure shows no text of its own: the window goes back to the welcome view, and the same
// button tries again.
TEST_P(BothModes, FailedInstallationReturnsToWelcomeAndRetries) {
  const ModeCase& m = GetParam();
  WizardRun run(ProductFor(m));
  run.open();
  run.clickNext();
  run.finishInstall(false);
  EXPECT_EQ(run.view(), (View{m.title, m.welcome, true, "Next", true, false, false, false, false}));
  // With a minimum of 0, a maximum of 1 ends the animation. A hidden bar left at 0 and 0 would
  // still count as animating.
  EXPECT_EQ(run.c->m_pBusyView->maximum(), 1) << "the busy indicator has stopped";
  EXPECT_EQ(run.c->m_nInstallStep, 0);

  run.clickNext();
  EXPECT_EQ(run.view(), Installing(m.title, m.welcome));
  // The failure itself reports nothing; the second Install-step2 comes from the second click.
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step2"}));
  run.finishInstall(true);
  EXPECT_EQ(run.view(),
            (View{m.title, m.installedText, true, m.installedNext, true, false, false, false, false}));
  EXPECT_EQ(run.gate.calls(), 2);
  EXPECT_EQ(run.scriptsAfterLists, 2) << "each retry prepares the machine again first";
  EXPECT_EQ(run.app.terminateRequests(), 0);
}

// A profiler that finds no disk and answers only when the test lets it: the machine
// identifier is being computed for as long as the test holds it.
class HeldProfiler {
 public:
  // The folder goes in front of the inherited PATH instead of replacing it, because the script
  // below calls sleep and cat. ReportXml with no controllers gives a report without a disk.
  HeldProfiler() : path_("PATH", dir_.path().string() + ":" + getenv("PATH")) {
    const fs::path d = dir_.path();
    WriteFile(d / "report.xml", testsupport::ReportXml({}));
    const std::string q = platform::ShellQuote(d.string());
    // Held for 3 s at most, so a window that waits for it fails the test instead of hanging.
    WriteFile(d / "system_profiler",
              "#!/bin/sh\n"
              "d=" + q + "\n"
              ": > \"$d/started.$$\"\n"
              "n=0; while [ ! -e \"$d/release\" ] && [ $n -lt 30 ]; do sleep 0.1; n=$((n+1)); done\n"
              "cat \"$d/report.xml\"\n"
              ": > \"$d/done.$$\"\n",
              true);
  }
  // The file stays, so runs that start after the release pass straight through.
  void release() const { WriteFile(dir_.path() / "release", ""); }
  // The script puts its process number in its marker names, so runs going on at the same time
  // leave separate files and can be counted.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      n += e.path().filename().string().rfind(prefix, 0) == 0;
    return n;
  }
  int started() const { return count("started."); }
  // A run counts from its "started" marker to its "done" marker, so those held in the waiting loop
  // are included.
  int running() const { return started() - count("done."); }

 private:
  testsupport::TempDir dir_{"sw-held-profiler"};
  testsupport::ScopedEnv path_;
};

// While the machine identifier is computed (for a report, then for the patch list), the window
// keeps answering: it shows the busy indicator with its buttons disabled, and a posted event is
// handled at once.
TEST(Wizard, WindowAnswersWhileTheMachineIdentifierIsComputed) {
  HeldProfiler profiler;
  WizardRun run(S("Example Studio"));
  run.open();
  // The first run belongs to the report sent when the window opens, before a button is pressed.
  ASSERT_TRUE(WaitForEvents([&] { return profiler.started() == 1; }));
  EXPECT_EQ(run.view(), (View{"Example Studio Trial Setup", kWelcomeTrial, true, "Next", true,
                              false, false, false, false}))
      << "the report's identifier is computed away from the window";

  run.clickNext();
  // The first report still holds the report queue, so the second run is the patch list's.
  ASSERT_TRUE(WaitForEvents([&] { return profiler.started() >= 2; }));
  // Two held runs at once show that the patch list does not wait for the report's identifier.
  EXPECT_EQ(profiler.running(), 2);
  EXPECT_EQ(run.view(), Installing("Example Studio Trial Setup", kWelcomeTrial));
  // The list contains the identifier, so it cannot be there while the profiler is held.
  EXPECT_FALSE(fs::exists(run.patchList()));
  bool handled = false;
  // A queued call runs when the event loop gets to it. The limit of one second is shorter than the
  // three the profiler can be held, so a window blocked on the identifier would miss it.
  QMetaObject::invokeMethod(qApp, [&] { handled = true; }, Qt::QueuedConnection);
  EXPECT_TRUE(WaitForEvents([&] { return handled; }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(profiler.running(), 2) << "the identifier was still being computed";
  EXPECT_EQ(run.gate.calls(), 0) << "the installation waits for the patch list";

  // No disk: three more runs for the patch list, then the lists, then the installation.
  profiler.release();
  run.finishInstall(true);
  EXPECT_EQ(run.scriptsAfterLists, 1);
  // One line for each of the three further runs, none of which finds a disk.
  EXPECT_EQ(run.log.count("get machine id failed"), 3u);
  const auto patch = platform::ReadDictionaryFile(run.patchList());
  ASSERT_TRUE(patch);
  const platform::PlistValue* digits = patch->find("RealDigits");
  ASSERT_TRUE(digits && digits->stringValue());
  // With no disk found the list still gets this fixed identifier, and the installation goes on.
  EXPECT_EQ(*digits->stringValue(), "RFFFFFFFFFFF");
  EXPECT_EQ(run.view(), (View{"Example Studio Trial Setup", kReadyTrial, true, "Continue", true,
                              false, false, false, false}));
}

// With the hub in place there is nothing to install: the window opens on the ready text,
// Install-step2 is reported without a click, and the first click launches. The gate's count of
// zero shows that no script ran.
TEST(Wizard, TrialWithHubInstalledOpensReadyAndLaunches) {
  WizardRun run(S("Example Studio"), /*hubInstalled=*/true);
  run.open();
  EXPECT_EQ(run.view(), (View{"Example Studio Trial Setup", kReadyTrial, true, "Continue", true,
                              false, false, false, false}));
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2"}));
  run.clickNext();
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step3"}));
  EXPECT_EQ(run.app.terminateRequests(), 1);
  const auto args = run.hub.waitForStart();
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/LITE", "PID=1234@VID=5"}));
  EXPECT_EQ(run.gate.calls(), 0);
}

// The plain mode would install the hub itself, so an existing one stops the setup. The notice
// reuses the Next button with the caption "OK", and pressing it quits.
TEST(Wizard, PlainWithHubInstalledShowsNoticeAndQuitsWithoutLaunch) {
  WizardRun run(S("Quorvane Hub"), /*hubInstalled=*/true);
  run.open();
  EXPECT_EQ(run.view(), (View{"Quorvane Hub Setup", kNoticePlain, true, "OK", true, false, false,
                              false, false}));
  EXPECT_TRUE(run.c->m_bCloseAp);
  run.clickNext();
  // The last tag comes twice: the click and the termination that follows each add one. A quit from
  // outside adds one alone, as OutsideQuitReportsOnceAndOnlyOnce shows.
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step999", "Install-step999"}));
  EXPECT_EQ(run.app.terminateRequests(), 1);
  EXPECT_FALSE(run.c->window()->isVisible());
  // A launch that should not happen cannot be waited for, so the hub gets a moment in which a
  // wrong start would show.
  QTest::qWait(300);
  EXPECT_TRUE(run.hub.starts().empty()) << "nothing was launched";
  EXPECT_EQ(run.gate.calls(), 0);
}

// Answers the next modal alert by the title of one of its buttons, noting what it showed.
struct AlertAnswer {
  std::string text;
  std::vector<std::string> buttons;
  QMessageBox::Icon icon = QMessageBox::NoIcon;

  // Must be called before the step that opens the alert: that step blocks in the alert's own event
  // loop, where the timer then fires. The timer writes into this object, so it has to live until
  // then. When no alert is open, the fields keep their initial values.
  void arm(const QString& press) {
    QTimer::singleShot(50, [this, press] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      text = box->text().toStdString();
      icon = box->icon();
      QAbstractButton* target = nullptr;
      // Buttons in the order they stand, left to right.
      auto list = box->findChildren<QPushButton*>();
      // The search returns the buttons in the order of the object tree. Sorting by screen position
      // gives the order the user sees, such as "Ok" before "Cancel".
      std::sort(list.begin(), list.end(),
                [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x(); });
      for (QPushButton* b : list) {
        if (!b->isVisible()) continue;
        buttons.push_back(b->text().toStdString());
        if (b->text() == press) target = b;
      }
      // The caption must match exactly; without a match no button is pressed and the alert stays
      // open.
      if (target) target->click();
    });
  }
};

TEST(Wizard, CancelAlertAnsweredCancelChangesNothing) {
  WizardRun run(S("Example Studio"));
  run.open();
  // Taken before the alert, so the comparison afterwards covers the texts and the flags without
  // listing them.
  const View before = run.view();
  AlertAnswer answer;
  answer.arm("Cancel");
  run.c->m_pCancelBtn->click();  // the action stays bound although the button is hidden
  EXPECT_EQ(answer.text, "Exit Installer");
  EXPECT_EQ(answer.buttons, (std::vector<std::string>{"Ok", "Cancel"}));
  EXPECT_EQ(answer.icon, QMessageBox::Information);
  EXPECT_EQ(run.view(), before);
  EXPECT_EQ(run.tags(), (Tags{"Install-step1"}));
  EXPECT_EQ(run.app.terminateRequests(), 0);
  EXPECT_TRUE(run.c->window()->isVisible());
}

// Calls the action directly instead of clicking the hidden button. The result is that of the
// notice's OK: two Install-step999 reports and one termination request.
TEST(Wizard, CancelAlertAnsweredOkQuits) {
  WizardRun run(S("Example Studio"));
  run.open();
  AlertAnswer answer;
  answer.arm("Ok");
  run.c->pressCancelBtn();
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step999", "Install-step999"}));
  EXPECT_EQ(run.app.terminateRequests(), 1);
  EXPECT_FALSE(run.c->window()->isVisible());
}

// Requests are counted as they come, so the count is 2, while the report and the hiding of the
// window belong to the first.
TEST(Wizard, OutsideQuitReportsOnceAndOnlyOnce) {
  WizardRun run(S("Example Studio"));
  run.open();
  run.app.terminate(nullptr);
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step999"}));
  run.app.terminate(nullptr);  // a second request while terminating does nothing more
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step999"}));
  EXPECT_EQ(run.app.terminateRequests(), 2);
  EXPECT_FALSE(run.c->window()->isVisible());
}

// The click has already asked for termination. The quit from outside is the second request, so
// Install-step3 stays the last tag and no Install-step999 follows.
TEST(Wizard, OutsideQuitAfterLaunchReportsNothingMore) {
  WizardRun run(S("Example Studio"), /*hubInstalled=*/true);
  run.open();
  run.clickNext();
  run.app.terminate(nullptr);
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step3"}));
  // The hub starts as a process of its own; waiting for it keeps the fixture's folder in place
  // until it has come up.
  ASSERT_TRUE(run.hub.waitForStart());
}

// The close box reports one Install-step999, like a quit from outside and unlike the Cancel
// alert's Ok, which reports two.
TEST(Wizard, CloseBoxEndsTheProgramLikeAQuit) {
  WizardRun run(S("Quorvane Hub"));
  run.open();
  run.c->window()->close();
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step999"}));
  EXPECT_EQ(run.app.terminateRequests(), 1);
  EXPECT_FALSE(run.c->window()->isVisible());
}

// A quit while the installation runs waits for it only within the termination's bound; past
// it the log says the installation goes on alone, the delegate hears that work is unfinished,
// and the controller can go while the worker is still in the host's script.
TEST(Wizard, QuitDuringInstallationWaitsOnlyWithinTheBound) {
  using namespace std::chrono_literals;
  const std::string goesOn = "the installation goes on without the installer window";
  const struct {
    const char* what;
    bool endsInTime;
  } cases[] = {{"installation ends within the bound", true}, {"installation never ends", false}};
  for (const auto& k : cases) {
    WizardRun run(S("Example Studio"));
    run.open();
    // Empty means the delegate was not called, which differs from being told false, that work is
    // unfinished.
    std::optional<bool> finished;
    run.app.setWillTerminateDelegate([&](bool f) { finished = f; });
    // Short enough for a test, yet five times the 300 ms after which the first case is answered.
    run.app.setTerminationGrace(1500ms);
    run.clickNext();
    ASSERT_TRUE(WaitForEvents([&] { return run.gate.calls() > 0; })) << k.what;
    std::thread answer;
    // Closing the window blocks this thread while it waits for the installation, so the answer has
    // to come from another one.
    if (k.endsInTime) answer = std::thread([&] { std::this_thread::sleep_for(300ms); run.gate.answer(true); });
    const auto start = std::chrono::steady_clock::now();
    run.c->window()->close();
    const auto took = std::chrono::steady_clock::now() - start;
    if (answer.joinable()) answer.join();
    // The limit leaves 2.5 seconds above the grace for a slow machine, and still catches a wait
    // without end.
    EXPECT_LT(took, 4s) << k.what;
    EXPECT_EQ(finished, std::optional<bool>(k.endsInTime)) << k.what;
    EXPECT_EQ(run.log.hasLine(goesOn), !k.endsInTime) << k.what;
    if (!k.endsInTime) {
      // 100 ms below the grace, to allow for timers that are not exact.
      EXPECT_GE(took, 1400ms) << "the installation had the whole bound";
    }
    // The quit is reported once whether or not the installation ended in time.
    EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step999"})) << k.what;
    EXPECT_FALSE(run.c->window()->isVisible()) << k.what;
    // Dropping the controller does not wait for the installation; the worker, answered only
    // afterwards, uses nothing of it.
    const auto dropStart = std::chrono::steady_clock::now();
    run.c.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - dropStart, 1s) << k.what;
    // In the second case the script has been blocked in the gate until now, so it ends when the
    // controller no longer exists.
    if (!k.endsInTime) run.gate.answer(true);
    EXPECT_TRUE(WaitForEvents([&] { return run.log.hasLine("execute result = installed"); })) << k.what;
    // Handles what the worker posted to this thread, so a completion that still used the
    // controller would fail here, inside the test.
    QApplication::processEvents();  // the completion finds no controller
  }
}

TEST(Wizard, EscapeDoesNotHideTheWindow) {
  WizardRun run(S("Quorvane Hub"));
  run.open();
  QTest::keyClick(run.c->window(), Qt::Key_Escape);
  EXPECT_TRUE(run.c->window()->isVisible());
  EXPECT_EQ(run.app.terminateRequests(), 0);
}

// With the hub installed Next launches at once, so a single key press is enough to show that
// Return reaches the button.
TEST(Wizard, ReturnPressesNext) {
  WizardRun run(S("Example Studio"), /*hubInstalled=*/true);
  run.open();
  EXPECT_TRUE(run.c->m_pNextBtn->isDefault());
  QTest::keyClick(run.c->window(), Qt::Key_Return);
  EXPECT_EQ(run.tags(), (Tags{"Install-step1", "Install-step2", "Install-step3"}));
  ASSERT_TRUE(run.hub.waitForStart());
}

TEST(Wizard, ProductNameChoosesModeAndFillsTexts) {
  // The name is compared with its letter case, so "quorvane hub" is a trial product. A number is
  // shown in decimal, while a missing or boolean value falls back to "Product". The "%@" must come
  // through as text, not be filled in like a placeholder.
  const struct {
    const char* what;
    std::optional<PlistValue> name;
    bool trial;
    std::string title;
    std::string welcome;
  } cases[] = {
      {"hub name", S("Quorvane Hub"), false, "Quorvane Hub Setup", kWelcomePlain},
      {"letter case differs", S("quorvane hub"), true, "quorvane hub Trial Setup",
       "This Program will install quorvane hub Trial on your computer. To continue, click \"Next\"."},
      {"absent", std::nullopt, true, "Product Trial Setup",
       "This Program will install Product Trial on your computer. To continue, click \"Next\"."},
      {"a number", I(42), true, "42 Trial Setup",
       "This Program will install 42 Trial on your computer. To continue, click \"Next\"."},
      {"not text", PlistValue::Boolean(true), true, "Product Trial Setup",
       "This Program will install Product Trial on your computer. To continue, click \"Next\"."},
      {"placeholder and markup stay text", S("A %@ <b>B</b>"), true, "A %@ <b>B</b> Trial Setup",
       "This Program will install A %@ <b>B</b> Trial on your computer. To continue, click \"Next\"."},
  };
  for (const auto& c : cases) {
    WizardRun run(c.name);
    run.open();
    EXPECT_EQ(run.c->m_bTrialMode, c.trial) << c.what;
    EXPECT_EQ(run.view(), (View{c.title, c.welcome, true, "Next", true, false, false, false, false}))
        << c.what;
  }
}

// The name appears twice in this text, once with "Trial" and once without, and the fallback
// "Product" has to fill both places.
TEST(Wizard, AbsentProductNameInTheLaterTexts) {
  WizardRun run(std::nullopt, /*hubInstalled=*/true);
  run.open();
  EXPECT_EQ(run.view().info,
            "The Product Trial environment preparation has finished. Click \"Continue\" to start "
            "the Product setup.");
}

// Window texts take the product's name cut to 256 characters (255 and "…"), counted as
// characters, not bytes; the cut is logged once with the name's length.
TEST(Wizard, LongProductNameIsCutInEveryText) {
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // The four characters take 2, 2, 3 and 4 bytes, and the last one needs two UTF-16 units.
  // Repeated 131072 times they make 524288 characters, so counting bytes or UTF-16 units gives a
  // different number.
  const std::string megabyte = repeat("\u00c5\u00df\u4e2d\U0001F600", 1 << 17);  // 4 characters, 11 bytes
  // 63 whole groups are 252 characters in 693 bytes. The next three characters add 7 bytes, which
  // makes 255 characters in 700 bytes, and the ellipsis is the 256th.
  const std::string cutMegabyte = megabyte.substr(0, 63 * 11 + 2 + 2 + 3) + "\u2026";  // 255 + "…"
  const struct {
    const char* what;
    std::string name;
    std::string shown;
    std::string logLine;  // empty: none
  } cases[] = {
      {"1 MB of non-ASCII text", megabyte, cutMegabyte,
       "the \"Product Name\" setting has 524288 characters; the window shows it cut to 256"},
      {"256 characters in 768 bytes stay whole", repeat("\u4e2d", 256), repeat("\u4e2d", 256), ""},
      {"257 ASCII characters", repeat("a", 257), repeat("a", 255) + "\u2026",
       "the \"Product Name\" setting has 257 characters; the window shows it cut to 256"},
  };
  // The hub counts as installed here because the ready text uses the name twice, and the title
  // once more.
  for (const auto& k : cases) {
    WizardRun run(S(k.name), /*hubInstalled=*/true);
    run.open();
    const View v = run.view();
    EXPECT_EQ(v.title, k.shown + " Trial Setup") << k.what;
    EXPECT_EQ(v.info, "The " + k.shown + " Trial environment preparation has finished. Click "
                      "\"Continue\" to start the " + k.shown + " setup.") << k.what;
    // The name is shown in three places, but the cut is expected in the log once, and not at all
    // for a name that fits.
    std::size_t cutLines = 0;
    for (const std::string& line : run.log.linesSoFar())
      if (line.find("\"Product Name\" setting has") != std::string::npos) ++cutLines;
    EXPECT_EQ(cutLines, k.logLine.empty() ? 0u : 1u) << k.what;
    if (!k.logLine.empty()) {
      EXPECT_TRUE(run.log.hasLine(k.logLine)) << k.what;
    }
  }
  // The welcome text of the installation path takes the same cut name.
  WizardRun run(S(megabyte));
  run.open();
  EXPECT_EQ(run.view().info, "This Program will install " + cutMegabyte +
                                 " Trial on your computer. To continue, click \"Next\".");
}

// Creating the controller succeeds even without a layout; the refusal comes from showWindow(),
// which returns false.
TEST(Wizard, MissingLayoutOrControlIsRefused) {
  WizardRun run(S("Example Studio"));
  fs::remove(run.fx.resources() / "InstallerWindow.ui");
  auto c = InstallerWindowController::initWithWindowNibName(run.fx.bundle(), "InstallerWindow");
  EXPECT_FALSE(c->showWindow());
  std::string layout = ReadFile(SW_SOURCE_LAYOUT);
  const auto at = layout.find("name=\"m_pBusyView\"");
  // Guards the replacement below, which would throw if the control's name were not in the layout.
  ASSERT_NE(at, std::string::npos);
  // The 18 characters are the whole text name="m_pBusyView". The layout stays valid XML and loads,
  // but one control the controller needs has another name.
  layout.replace(at, 18, "name=\"somethingElse\"");
  WriteFile(run.fx.resources() / "InstallerWindow.ui", layout);
  auto d = InstallerWindowController::initWithWindowNibName(run.fx.bundle(), "InstallerWindow");
  EXPECT_FALSE(d->showWindow());
  // A refused layout leaves no half-built window behind.
  EXPECT_EQ(d->window(), nullptr);
}

}  // namespace

namespace {

// The delegate owns the controller in the program. The quits below run inside the window's
// own event handling (a key press, the close box), and the window must outlive them.
TEST(Delegate, DropsTheControllerAtTermination) {
  // Return and Click go through the Next button, CloseBox through the window's close event. The
  // notice is used because its button quits without an installation or a launch.
  enum How { Return, Click, CloseBox };
  const struct {
    const char* what;
    How how;
  } cases[] = {{"Return on the notice", Return}, {"click on the notice's OK", Click},
               {"close box", CloseBox}};
  for (const auto& k : cases) {
    WizardRun run(S("Quorvane Hub"), /*hubInstalled=*/true);
    run.open();
    AppDelegate delegate(run.app);
    // From here the delegate is the owner and run.c is empty, so the buttons are reached through
    // the delegate, and tags() reads the log without waiting for reports.
    delegate.m_pWindowController = std::move(run.c);
    // Fetched before the quit, while the controller still exists.
    QWidget* window = delegate.m_pWindowController->window();
    if (k.how == CloseBox)
      window->close();
    else if (k.how == Click)
      QTest::mouseClick(delegate.m_pWindowController->m_pNextBtn, Qt::LeftButton);
    else
      QTest::keyClick(window, Qt::Key_Return);
    // Pending events are handled before the checks, so a drop put off until the window's own event
    // had ended has taken place by then.
    QApplication::processEvents();
    EXPECT_EQ(run.app.terminateRequests(), 1) << k.what;
    EXPECT_FALSE(delegate.m_pWindowController) << k.what;
    // The button paths report Install-step999 twice and the close box once, as in the tests
    // without a delegate.
    EXPECT_EQ(run.tags(), (k.how == CloseBox ? Tags{"Install-step1", "Install-step2", "Install-step999"}
                                    : Tags{"Install-step1", "Install-step2", "Install-step999",
                                           "Install-step999"}))
        << k.what;
  }
}

}  // namespace
