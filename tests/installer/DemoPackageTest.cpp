// The demo package, installed with the real installer tool into a temporary target, and
// the hub it installs, started the way the wizard starts it.
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

// POSIX leaves this declaration to the program; the hub test copies environ to build the child's
// environment.
extern char** environ;

namespace {

using namespace testsupport;

// plist_free on the root frees the whole tree, so nodes taken from it live no longer than the
// Plist that owns it.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist ReadPlist(const fs::path& path) {
  std::string bytes = ReadFile(path);
  // root stays null when the file is empty or does not parse, and StringOf then answers nullopt
  // instead of touching it.
  plist_t root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return Plist(root);
}

// A null tree, a root that is no dictionary, a missing key and a value of another type give
// nullopt, so a comparison fails where a read would crash. plist_get_string_val hands out its own
// copy, which is freed here; the node stays the dictionary's.
std::optional<std::string> StringOf(const Plist& dict, const char* key) {
  if (!dict || plist_get_node_type(dict.get()) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(dict.get(), key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  free(value);
  return out;
}

// Joining with an absolute path would drop the target: target / "/a/b" is "/a/b". relative_path
// takes the root off first, which gives target/a/b.
fs::path UnderTarget(const fs::path& target, const std::string& absolute) {
  return target / fs::path(absolute).relative_path();
}

TEST(DemoPackage, InstallsTheHubWhereThePackageSettingsSay) {
  TempDir target;
  RunResult r = RunProgram({INSTALLER_PATH, "-verbose", "-pkg", DEMO_PACKAGE, "-target",
                     target.path().string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("installer: The install was successful."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Running postinstall"), std::string::npos) << r.out;

  Plist settings = ReadPlist(fs::path(DEMO_RESOURCES) / "PatchSetup.plist");
  ASSERT_TRUE(settings);
  std::optional<std::string> mainProgram = StringOf(settings, "Main Program");
  std::optional<std::string> plistPath = StringOf(settings, "Plist Path");
  ASSERT_TRUE(mainProgram && plistPath);

  fs::path app = UnderTarget(target.path(), *mainProgram);
  Plist info = ReadPlist(app / "Contents/Info.plist");
  EXPECT_EQ(StringOf(info, "CFBundleName"), "Quorvane Hub");
  EXPECT_EQ(StringOf(info, "CFBundleIdentifier"), StringOf(settings, "Bundle ID"));
  EXPECT_EQ(StringOf(info, "CFBundleExecutable"), "Quorvane Hub");
  EXPECT_TRUE(StringOf(info, "CFBundleShortVersionString"));
  fs::path exe = app / "Contents/MacOS/Quorvane Hub";
  EXPECT_EQ(access(exe.c_str(), X_OK), 0) << exe;

  Plist record = ReadPlist(UnderTarget(target.path(), *plistPath));
  ASSERT_TRUE(record) << *plistPath;
  // Two absent values compare equal as well, so the next line makes sure that the settings do name
  // a build.
  EXPECT_EQ(StringOf(record, "Product Build"), StringOf(settings, "Product Build"));
  EXPECT_TRUE(StringOf(settings, "Product Build"));
  EXPECT_FALSE(StringOf(record, "Installer GUID"));

  // Both demo installer settings name the same identifiers; one of them the hub itself.
  Plist trial = ReadPlist(fs::path(DEMO_RESOURCES) / "SetupWizardSetting.plist");
  Plist plain = ReadPlist(fs::path(DEMO_RESOURCES) / "SetupWizardSetting-hub.plist");
  EXPECT_EQ(StringOf(plain, "Product Name"), "Quorvane Hub");
  EXPECT_NE(StringOf(trial, "Product Name"), "Quorvane Hub");
  EXPECT_EQ(StringOf(trial, "PID"), "1234");
}

TEST(DemoPackage, InstalledHubLogsItsArgumentsAndQuitsOnSigterm) {
  TempDir target, home;
  ASSERT_EQ(RunProgram({INSTALLER_PATH, "-pkg", DEMO_PACKAGE, "-target", target.path().string()}).status, 0);
  Plist settings = ReadPlist(fs::path(DEMO_RESOURCES) / "PatchSetup.plist");
  fs::path exe = UnderTarget(target.path(), StringOf(settings, "Main Program").value_or("")) /
                 "Contents/MacOS/Quorvane Hub";

  // A map lets HOME and QT_QPA_PLATFORM replace inherited entries instead of adding a second one.
  // The fresh HOME puts the hub's log in a folder of this test; the offscreen platform needs no
  // display.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = home.path().string();
  env["QT_QPA_PLATFORM"] = "offscreen";
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers are taken once envText is complete, since growth of the vector would move the
  // strings. The closing null ends the list for posix_spawn; argv is built the same way.
  std::vector<char*> envp;
  for (auto& t : envText) envp.push_back(t.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe.string(), "/LITE", "PID=1234@VID=5", "two words"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  fs::path log = home / "Library/Logs/Quorvane Hub.log";
  const std::string expectedArgs = "/LITE\nPID=1234@VID=5\ntwo words\n";
  std::string text;
  testsupport::WaitFor(
      [&] {
        text = ReadFile(log);
        return text.find(expectedArgs) != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_NE(text.find("Quorvane Hub[" + std::to_string(pid) + "] started with 3 arguments\n" +
                      expectedArgs),
            std::string::npos)
      << text;

  // It keeps running like an application until asked to quit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // WNOHANG returns 0 while the child runs. Had it ended, this call would have reaped it.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the hub ended on its own";
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A normal exit with status 0 shows that the hub handled SIGTERM; the signal's default action
  // would not count as an exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
