/*
 * Runs real processes and bundles laid out in a temporary folder to check three things: listing
 * and ending running applications, finding an application by path or name, and launching one. The
 * running tests copy sleep into bundles, since a process is matched to its bundle through the path
 * of its executable. The launch tests use a shell script that writes down how it was called.
 * Starting a process is asynchronous, so tests wait for a visible effect before they look at it,
 * and each fixture ends what its tests left running.
 */
#include "platform/Workspace.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "support/Wait.h"

using testsupport::InfoPlist;
using testsupport::ReadFileIfAny;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Returns as soon as the fork is done, possibly before the child has become the new program, so
// callers wait with SameExecutable. If the program cannot be started the child leaves through
// _exit and does not go on running a second copy of the tests.
pid_t Start(const std::filesystem::path& exe, const char* arg) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), arg, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::optional<platform::RunningApplication> FindPid(pid_t pid) {
  for (const auto& app : platform::RunningApplications())
    if (app.pid == pid) return app;
  return std::nullopt;
}

// The processes under test start asynchronously: their effects are waited for.
using testsupport::WaitFor;

// Between fork and exec the link still names the test program, so a match means that the new
// program is in place. Only the beginning is compared, because Linux adds " (deleted)" once the
// file is removed. A process that has gone sets the error code, and the answer is false rather
// than an exception.
bool SameExecutable(pid_t pid, const std::filesystem::path& exe) {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  return !ec && link.rfind(exe.string(), 0) == 0;
}

class RunningTest : public ::testing::Test {
 protected:
  // Three cases for the listing: a bundle with an identifier, a bundle without an Info.plist and a
  // program outside any bundle. The programs are copies because /proc shows the file that was run;
  // a script would show its interpreter instead.
  void SetUp() override {
    WriteFile(dir / "Hub.app/Contents/Info.plist",
              InfoPlist({{"CFBundleIdentifier", "com.quorvane.hub"}}));
    std::filesystem::create_directories(dir / "Hub.app/Contents/MacOS");
    std::filesystem::create_directories(dir / "Bare.app/Contents/MacOS");
    std::filesystem::copy_file("/bin/sleep", dir / "Hub.app/Contents/MacOS/hub");
    std::filesystem::copy_file("/bin/sleep", dir / "Bare.app/Contents/MacOS/bare");
    std::filesystem::copy_file("/bin/sleep", dir / "loose-sleep");
  }
  // Kills and then reaps, so no finished child remains for a later test. A test that has already
  // reaped its process must take it out of pids first.
  void TearDown() override {
    for (pid_t p : pids) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  pid_t startAndWait(const std::filesystem::path& exe) {
    pid_t p = Start(exe, "30");
    // Stored before waiting, so that TearDown ends the process even if it never becomes the
    // expected program.
    pids.push_back(p);
    EXPECT_TRUE(WaitFor([&] { return SameExecutable(p, exe); })) << exe;
    return p;
  }
  TempDir dir;
  std::vector<pid_t> pids;
};

TEST_F(RunningTest, ListsProcessesOfBundlesWithTheirIdentifiers) {
  pid_t hub = startAndWait(dir / "Hub.app/Contents/MacOS/hub");
  pid_t bare = startAndWait(dir / "Bare.app/Contents/MacOS/bare");
  pid_t loose = startAndWait(dir / "loose-sleep");

  auto hubApp = FindPid(hub);
  ASSERT_TRUE(hubApp);
  EXPECT_EQ(hubApp->bundlePath, dir / "Hub.app");
  EXPECT_EQ(hubApp->bundleIdentifier, "com.quorvane.hub");
  auto bareApp = FindPid(bare);
  ASSERT_TRUE(bareApp);
  EXPECT_EQ(bareApp->bundlePath, dir / "Bare.app");
  // A bundle without an Info.plist is still listed, with its path and no identifier.
  EXPECT_EQ(bareApp->bundleIdentifier, std::nullopt);
  EXPECT_FALSE(FindPid(loose));
  EXPECT_FALSE(FindPid(getpid()));
}

TEST_F(RunningTest, StillListsAProcessWhoseExecutableWasReplaced) {
  pid_t hub = startAndWait(dir / "Hub.app/Contents/MacOS/hub");
  // Removing the file does not stop the process that runs it, but its link in /proc then ends in "
  // (deleted)". The bundle has to be recognised all the same, as happens when an application is
  // updated while it is open.
  std::filesystem::remove(dir / "Hub.app/Contents/MacOS/hub");
  auto app = FindPid(hub);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundlePath, dir / "Hub.app");
  EXPECT_EQ(app->bundleIdentifier, "com.quorvane.hub");
}

TEST_F(RunningTest, TerminateSendsSigterm) {
  pid_t hub = startAndWait(dir / "Hub.app/Contents/MacOS/hub");
  auto app = FindPid(hub);
  ASSERT_TRUE(app);
  EXPECT_TRUE(platform::TerminateApplication(*app));
  int status = 0;
  // The wait status tells which signal ended the process, so this proves that it was SIGTERM and
  // not merely that the process ended.
  ASSERT_EQ(waitpid(hub, &status, 0), hub);
  // The process is reaped and its id may be given to another one, so TearDown must not send a
  // signal to it.
  pids.clear();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(platform::TerminateApplication(*app));  // gone now
  EXPECT_FALSE(platform::TerminateApplication(platform::RunningApplication{}));
}

// Another account's copy of the same bundle is not ours to list or to ask to quit, even for
// root; the account's own copy is.
TEST_F(RunningTest, OtherAccountsProcessesAreLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account";
  // The other account has to be able to enter the temporary folder to run the copy inside it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  const std::filesystem::path exe = dir / "Hub.app/Contents/MacOS/hub";
  pid_t other = fork();
  if (other == 0) {
    // The groups are dropped before the user, because a process that has given up root may no
    // longer change them. Status 126 marks a failure here, and 127 a failure to start the program.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  pids.push_back(other);
  ASSERT_TRUE(WaitFor([&] { return SameExecutable(other, exe); }));
  pid_t own = startAndWait(exe);

  EXPECT_TRUE(FindPid(own));
  EXPECT_FALSE(FindPid(other));
  // Filled in by hand, since the listing would not supply it. All the details are right, so a
  // refusal has to come from a check of the process's owner at the time of the request.
  platform::RunningApplication app;
  app.pid = other;
  app.bundlePath = dir / "Hub.app";
  app.bundleIdentifier = "com.quorvane.hub";
  EXPECT_FALSE(platform::TerminateApplication(app));
  EXPECT_EQ(kill(other, 0), 0) << "the other account's process was ended";
  int status = 0;
  // Signal 0 also succeeds for a child that has ended but is not yet reaped. A result of 0 from
  // waitpid rules that out: the child is still running.
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0);
}

// Text with a slash is taken as a path and must name an existing folder, which need not end in
// .app. A bare name is looked up under Applications in HOME, with .app added if it is missing. A
// trailing slash is left out of the result.
TEST(FullPathForApplication, PathsAndNames) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home/Applications/Quorvane Hub.app");
  std::filesystem::create_directories(dir / "elsewhere/Hub Copy.app");
  std::filesystem::create_directories(dir / "plain folder");
  WriteFile(dir / "home/Applications/File.app", "not a folder");
  ScopedEnv home("HOME", (dir / "home").string());

  EXPECT_EQ(platform::FullPathForApplication((dir / "elsewhere/Hub Copy.app").string()),
            dir / "elsewhere/Hub Copy.app");
  EXPECT_EQ(platform::FullPathForApplication((dir / "elsewhere/Hub Copy.app/").string()),
            dir / "elsewhere/Hub Copy.app");
  EXPECT_EQ(platform::FullPathForApplication((dir / "plain folder").string()), dir / "plain folder");
  EXPECT_EQ(platform::FullPathForApplication("Quorvane Hub"), dir / "home/Applications/Quorvane Hub.app");
  EXPECT_EQ(platform::FullPathForApplication("Quorvane Hub.app"),
            dir / "home/Applications/Quorvane Hub.app");

  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir / "elsewhere");
  // The leading ./ makes this a path, so it is resolved against the current folder and comes back
  // absolute.
  auto relative = platform::FullPathForApplication("./Hub Copy.app");
  auto bareName = platform::FullPathForApplication("Hub Copy.app");
  std::filesystem::current_path(old);
  EXPECT_EQ(relative, dir / "elsewhere/Hub Copy.app");
  EXPECT_EQ(bareName, std::nullopt);  // a name is looked up in the Applications folders only

  // File and File.app both lead to the plain file created above, which is no bundle. Joined to the
  // Applications folder, .. would name a folder that exists, so it has to be refused as a name.
  for (const char* missing : {"", "Nothing Here", "File", "File.app", ".."})
    EXPECT_EQ(platform::FullPathForApplication(missing), std::nullopt) << missing;
  EXPECT_EQ(platform::FullPathForApplication((dir / "elsewhere/Gone.app").string()), std::nullopt);
}

class LaunchTest : public ::testing::Test {
 protected:
  // A bundle whose program writes its pid, its argv[0] and its arguments (each ended by a NUL)
  // to `record`, then stays running.
  std::filesystem::path MakeBundle(const std::string& name) {
    auto app = dir / (name + ".app");
    WriteFile(app / "Contents/Info.plist", InfoPlist({{"CFBundleExecutable", "hub"}}));
    // The record is written under another name and then moved, so a test that sees it can rely on
    // it being complete. The final exec keeps the process id, so the id written as $$ is also that
    // of the sleep that follows.
    WriteFile(app / "Contents/MacOS/hub",
              "#!/bin/sh\n"
              "printf '%s\\0' \"$$\" \"$0\" \"$@\" > '" + record.string() + ".tmp'\n"
              "mv '" + record.string() + ".tmp' '" + record.string() + "'\n"
              "exec sleep 30\n",
              true);
    return app;
  }
  // Each part ends at a NUL, so empty arguments are kept: "a", NUL, NUL gives "a" and "". Text
  // after the last NUL is dropped.
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\0') {
        parts.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return parts;
  }
  void TearDown() override {
    // The launched program is not a child of the test, so it cannot be waited for here. The check
    // for 0 matters because kill() with 0 would signal the test's own process group.
    if (launched > 0) kill(launched, SIGKILL);
  }
  TempDir dir;
  std::filesystem::path record = dir / "record";
  pid_t launched = 0;
};

TEST_F(LaunchTest, LaunchedProgramGetsItsArgumentsAndOutlivesTheLauncher) {
  const auto app = MakeBundle("Quorvane Hub");
  const std::vector<std::string> args = {"-install", "a b", "", "quote\"'", "$HOME;`id`", "line\nbreak"};

  // The launcher is a process of its own that exits right after launching.
  pid_t launcher = fork();
  if (launcher == 0) {
    std::string error;
    // The exit status carries the result back to the test, and _exit keeps the forked copy from
    // running the remaining tests.
    _exit(platform::LaunchApplication(app, args, &error) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(record); }));
  auto parts = Split(ReadFileIfAny(record).value_or(""));
  // The process id and argv[0] come before the six arguments, which makes eight parts. The empty
  // argument counts too, so a launcher that dropped it would fail here.
  ASSERT_EQ(parts.size(), 2 + args.size());
  launched = std::stoi(parts[0]);
  EXPECT_EQ(parts[1], (app / "Contents/MacOS/hub").string());
  EXPECT_EQ(std::vector<std::string>(parts.begin() + 2, parts.end()), args);

  // Still running after its launcher is gone, in a session of its own, streams on /dev/null.
  EXPECT_TRUE(WaitFor([&] { return SameExecutable(launched, "/usr/bin/sleep") ||
                                      SameExecutable(launched, "/bin/sleep"); }));
  EXPECT_EQ(kill(launched, 0), 0);
  EXPECT_NE(getsid(launched), getsid(0));
  EXPECT_NE(getpgid(launched), getpgid(0));
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(launched) + "/fd/" +
                                            std::to_string(fd)),
              "/dev/null");
  }
}

TEST_F(LaunchTest, LeavesNoChildBehindInTheCaller) {
  const auto app = MakeBundle("Hub");
  // Filled beforehand to show that a successful launch clears the text left by an earlier failure.
  std::string error = "stale";
  ASSERT_TRUE(platform::LaunchApplication(app, {}, &error)) << error;
  EXPECT_EQ(error, "");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(record); }));
  auto parts = Split(ReadFileIfAny(record).value_or(""));
  ASSERT_EQ(parts.size(), 2u);
  launched = std::stoi(parts[0]);
  int status = 0;
  errno = 0;
  // Asks for any child, running or finished. ECHILD means that there is none, so a caller never
  // has to reap the launched program. A child left over from another test would also make this
  // fail.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The cases damage one and the same bundle in turn, so their order matters: the damage adds up
// unless a later step rewrites the file, and removing the whole bundle has to come last.
TEST_F(LaunchTest, ExplainsWhyALaunchFailed) {
  const auto app = MakeBundle("Quorvane Hub");
  struct Case {
    const char* what;
    std::function<void()> breakIt;
    const char* mention;
  } cases[] = {
      {"not executable", [&] { ::chmod((app / "Contents/MacOS/hub").c_str(), 0644); }, "hub"},
      {"bad interpreter",
       [&] { WriteFile(app / "Contents/MacOS/hub", "#!/nonexistent/interpreter\n", true); },
       "could not be started"},
      {"executable missing", [&] { std::filesystem::remove(app / "Contents/MacOS/hub"); }, "hub"},
      {"no executable named",
       [&] { WriteFile(app / "Contents/Info.plist", InfoPlist({{"CFBundleName", "x"}})); },
       "Info.plist"},
      {"no Info.plist", [&] { std::filesystem::remove(app / "Contents/Info.plist"); }, "Info.plist"},
      {"no bundle", [&] { std::filesystem::remove_all(app); }, "found"},
  };
  for (const auto& c : cases) {
    c.breakIt();
    std::string error;
    EXPECT_FALSE(platform::LaunchApplication(app, {"x"}, &error)) << c.what;
    // Finding the text at position 0 means that the message begins with it. The bundle is named
    // without its .app ending.
    EXPECT_EQ(error.rfind("The application \u201cQuorvane Hub\u201d could not be launched because ", 0), 0u)
        << c.what << ": " << error;
    EXPECT_NE(error.find(c.mention), std::string::npos) << c.what << ": " << error;
  }
  // Checked once after all the cases: had the program run in any of them, its record would be
  // here.
  EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
