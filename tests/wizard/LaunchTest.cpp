// Starting the hub: its arguments, how it is found, and that it outlives the wizard. The hub
// really starts (through a RecordingHost), except where only the host's answer matters.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include "SetupWizard/InstallerWindowController.h"
#include "WizardFixture.h"

// Passed to posix_spawn in HubOutlivesTheWizard, so that the helper process gets this test's
// environment. POSIX leaves the declaration to the program.
extern char** environ;

namespace {

using namespace wizard_test;
using Args = std::vector<std::string>;

// Writes "Main Program" into the bundle before the controller is created. A test that needs the
// setup without that key has to build its controller directly.
std::unique_ptr<InstallerWindowController> ControllerFor(
    const FixtureBundle& fx, const std::string& mainProgram,
    std::shared_ptr<platform::Host> host = nullptr) {
  fx.writePatchSetup(Dict({{"Main Program", S(mainProgram)}}));
  if (!host) host = std::make_shared<testsupport::RecordingHost>(fx.root / "host");
  return InstallerWindowController::initWithWindowNibName(fx.bundle(), "InstallerWindow", host);
}

TEST(Launch, ArgumentsFollowThePidAndVid) {
  // The second argument appears only when both values are usable; one bad side drops the pair and
  // leaves "/LITE" alone. A usable value goes in as written, not as parsed: "12x" and " 7" give
  // "PID=12x@VID= 7", with the trailing letter and the space kept.
  const struct {
    const char* what;
    OptValue pid;
    OptValue vid;
    Args args;
  } cases[] = {
      {"both as text", S("1234"), S("5"), {"/LITE", "PID=1234@VID=5"}},
      {"VID absent", S("1234"), std::nullopt, {"/LITE"}},
      {"PID absent", std::nullopt, S("5"), {"/LITE"}},
      {"PID 0", S("0"), S("5"), {"/LITE"}},
      {"VID -1", S("1234"), S("-1"), {"/LITE"}},
      {"PID not a number", S("abc"), S("5"), {"/LITE"}},
      {"PID empty", S(""), S("5"), {"/LITE"}},
      {"PID a number, VID text", I(77), S("3"), {"/LITE", "PID=77@VID=3"}},
      {"text kept as it stands", S("12x"), S(" 7"), {"/LITE", "PID=12x@VID= 7"}},
      {"neither a number nor text", PlistValue::Boolean(true), S("5"), {"/LITE"}},
  };
  // A fixture and hub of its own for each case, so that a start recorded for one row can't answer
  // for the next.
  for (const auto& c : cases) {
    FixtureBundle fx;
    FakeHub hub(fx.root, "Quorvane Hub");
    auto ctl = ControllerFor(fx, hub.app.string());
    ctl->startLiteLaunchWithPIDWithVID(c.pid, c.vid);
    const auto args = hub.waitForStart();
    ASSERT_TRUE(args) << c.what;
    EXPECT_EQ(*args, c.args) << c.what;
  }
}

// "Main Program" as it stands goes to the host's application lookup, and the application it
// finds is the one launched.
TEST(Launch, HubNamedWithoutPathIsLaunchedWhereTheHostFindsIt) {
  FixtureBundle fx;
  auto host = std::make_shared<testsupport::FakeHost>(fx.root / "host");
  const fs::path found = fx.root / "Applications" / "Quorvane Hub.app";
  // The path is only registered with the host; the test itself creates no application there. The
  // check therefore rests on what the host recorded, not on a running hub.
  host->addApplication("Quorvane Hub", found);
  auto ctl = ControllerFor(fx, "Quorvane Hub", host);
  ctl->startLiteLaunchWithPIDWithVID(S("1"), S("2"));
  const auto launches = host->launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].bundlePath, found);
  EXPECT_EQ(launches[0].arguments, (Args{"/LITE", "PID=1@VID=2"}));
}

TEST(Launch, FailuresAreLoggedAndReturn) {
  FixtureBundle fx;
  {
    // The launch returns nothing, so the log is the only place where the failure shows. The
    // message quotes the full path in curly quotes, U+201C and U+201D.
    auto ctl = ControllerFor(fx, (fx.root / "Nowhere Hub.app").string());
    testsupport::LogCapture capture;
    ctl->startLiteLaunchWithPIDWithVID(S("1"), S("2"));
    const std::string log = capture.raw();
    EXPECT_NE(log.find("error = no application found for \u201c" + (fx.root / "Nowhere Hub.app").string() +
                       "\u201d"),
              std::string::npos)
        << log;
  }
  {
    FakeHub hub(fx.root, "Broken Hub");
    // Replaces all permission bits, leaving no execute bit for anyone. On Linux even root can't
    // execute such a file, so the start fails when the tests run as root too.
    fs::permissions(hub.app / "Contents" / "MacOS" / "hub", fs::perms::owner_read);
    auto ctl = ControllerFor(fx, hub.app.string());
    testsupport::LogCapture capture;
    ctl->startLiteLaunchWithPIDWithVID(S("1"), S("2"));
    const std::string log = capture.raw();
    EXPECT_NE(log.find("error = "), std::string::npos) << log;
    EXPECT_NE(log.find("Broken Hub"), std::string::npos) << log;
    EXPECT_TRUE(hub.starts().empty());
  }
  {
    // No "Main Program" at all.
    fx.writePatchSetup(Dict({}));
    // Built without ControllerFor, which would write a "Main Program" again. The host has no
    // application registered either.
    auto ctl = InstallerWindowController::initWithWindowNibName(
        fx.bundle(), "InstallerWindow", std::make_shared<testsupport::FakeHost>(fx.root / "host"));
    testsupport::LogCapture capture;
    ctl->startLiteLaunchWithPIDWithVID(S("1"), S("2"));
    EXPECT_NE(capture.raw().find("error = no application found"),
              std::string::npos);
  }
}

// Signal 0 delivers nothing and only checks that the process exists. A process that has ended but
// has not been reaped still counts as alive.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(Launch, StartsANewInstanceBesideARunningOne) {
  FixtureBundle fx;
  FakeHub hub(fx.root, "Quorvane Hub");
  // Keeps the first copy running, so that the second launch meets a live one and both can be
  // checked together.
  hub.hold();
  auto ctl = ControllerFor(fx, hub.app.string());
  ctl->startLiteLaunchWithPIDWithVID(std::nullopt, std::nullopt);
  // The second launch must wait until the first copy has really started; otherwise the two could
  // simply overlap while starting.
  ASSERT_TRUE(hub.waitForStart(1));
  ctl->startLiteLaunchWithPIDWithVID(std::nullopt, std::nullopt);
  ASSERT_TRUE(hub.waitForStart(2));
  const auto starts = hub.starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& [pid, args] : starts) {
    EXPECT_TRUE(Alive(pid)) << "both copies run at once";
    EXPECT_EQ(args, (Args{"/LITE"}));
  }
  hub.release();
}

TEST(Launch, HubOutlivesTheWizard) {
  FixtureBundle fx;
  FakeHub hub(fx.root, "Quorvane Hub");
  hub.hold();
  fx.writePatchSetup(Dict({{"Main Program", S(hub.app.string())}}));
  // The helper takes no PID or VID on its command line; it reads both from the bundle through
  // loadPropertyByName, so they have to be in the settings here.
  fx.writeSettings(Dict({{"PID", S("9")}, {"VID", S("8")}}));
  // The wizard side runs in a process of its own that ends right after the launch.
  std::string helper = SW_LAUNCH_HELPER;
  std::string bundle = fx.app.string();
  // posix_spawn wants writable strings and a null at the end, hence the named std::string objects,
  // which must outlive the call.
  char* argv[] = {helper.data(), bundle.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, helper.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // Once this returns, the wizard's process is gone and reaped. Status 0 only says that the
  // controller was created and the launch call returned; waitForStart below shows that the hub
  // started.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto args = hub.waitForStart();
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (Args{"/LITE", "PID=9@VID=8"}));
  const pid_t hubPid = hub.starts().begin()->first;
  EXPECT_TRUE(Alive(hubPid)) << "the hub keeps running after the wizard has gone";
  hub.release();
  // Holds only after the ended hub has also been reaped, since Alive still sees it until then.
  EXPECT_TRUE(WaitForEvents([&] { return !Alive(hubPid); })) << "the hub ends on its own";
}

}  // namespace
