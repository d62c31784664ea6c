// Fixture bundles and fake hubs for the wizard's tests.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bundle.h"
#include "platform/PropertyList.h"
#include "platform/Script.h"
#include "support/FakeHost.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/Plist.h"
#include "support/QtWait.h"

namespace wizard_test {

namespace fs = std::filesystem;
using platform::PlistValue;

using testsupport::Dict;
using testsupport::I;
using testsupport::ReadFile;
using testsupport::S;
using testsupport::WaitForEvents;
using testsupport::WriteFile;

// A fresh folder under the build tree's scratch folder.
inline fs::path MakeTempDir(const std::string& tag) { return testsupport::MakeTempDir(tag, SW_TEST_SCRATCH); }


// A hub bundle whose executable records its arguments in <out>/args.<pid> (one per line)
// and then stays running while <out>/hold exists.
struct FakeHub {
  // The bundle and its output folder lie side by side, so records stay out of the bundle.
  fs::path app;
  fs::path out;

  FakeHub(const fs::path& folder, const std::string& name) : app(folder / (name + ".app")),
                                                             out(folder / (name + "-out")) {
    fs::create_directories(out);
    fs::create_directories(app / "Contents" / "Resources");
    platform::WritePropertyListAtomically(
        app / "Contents" / "Info.plist",
        Dict({{"CFBundleName", S(name)},
              {"CFBundleIdentifier", S("com.example.fakehub." + name)},
              {"CFBundleExecutable", S("hub")}}));
    // The arguments go to a temporary name and are then renamed, so starts() cannot read a
    // half-written record. The loop gives up after 600 waits of 0.1 s, about a minute, so a
    // forgotten hold does not leave the process running for good.
    WriteFile(app / "Contents" / "MacOS" / "hub",
              "#!/bin/sh\n"
              "d=" + platform::ShellQuote(out.string()) + "\n"
              "printf '%s\\n' \"$@\" > \"$d/tmp.$$\"\n"
              "mv \"$d/tmp.$$\" \"$d/args.$$\"\n"
              "n=0\n"
              "while [ -e \"$d/hold\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n",
              true);
  }

  // Call this before the hub starts: the script looks for the file right after recording its
  // arguments and ends if it is not there.
  void hold() const { WriteFile(out / "hold", ""); }
  void release() const { fs::remove(out / "hold"); }

  // pid -> arguments of every start so far.
  std::map<pid_t, std::vector<std::string>> starts() const {
    std::map<pid_t, std::vector<std::string>> found;
    for (const auto& e : fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      // Skips the hold file and records still under their temporary name.
      if (name.rfind("args.", 0) != 0) continue;
      std::vector<std::string> args;
      std::istringstream lines(ReadFile(e.path()));
      for (std::string line; std::getline(lines, line);) args.push_back(line);
      // The pid follows the five characters of "args.", so "args.4711" gives 4711. A start without
      // arguments is recorded as one empty line and reads as a single empty argument.
      found[static_cast<pid_t>(std::stol(name.substr(5)))] = args;
    }
    return found;
  }

  // The arguments of the one start, waiting for it.
  std::optional<std::vector<std::string>> waitForStart(std::size_t count = 1) const {
    if (!WaitForEvents([&] { return starts().size() >= count; })) return std::nullopt;
    return starts().rbegin()->second;
  }
};

// An installer bundle in a temporary folder: Info.plist, the layout from the source tree, and
// the two settings files when given.
struct FixtureBundle {
  fs::path root;
  fs::path app;
  std::string name;

  // root is declared before app because app's path is built from it.
  explicit FixtureBundle(const std::string& bundleName = "SetupWizard", const std::string& tag = "bundle")
      : root(MakeTempDir(tag)), app(root / (bundleName + ".app")), name(bundleName) {
    fs::create_directories(app / "Contents" / "MacOS");
    fs::create_directories(app / "Contents" / "Resources");
    platform::WritePropertyListAtomically(
        app / "Contents" / "Info.plist",
        Dict({{"CFBundleName", S(bundleName)},
              {"CFBundleIdentifier", S("com.quorvane.setupwizard")},
              {"CFBundleExecutable", S("SetupWizard")}}));
    fs::copy_file(SW_SOURCE_LAYOUT, resources() / "InstallerWindow.ui");
  }
  ~FixtureBundle() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }

  fs::path resources() const { return app / "Contents" / "Resources"; }
  // The name follows the bundle name, so "Example Setup" gives "Example SetupSetting.plist".
  void writeSettings(const PlistValue& dict) const {
    platform::WritePropertyListAtomically(resources() / (name + "Setting.plist"), dict);
  }
  void writePatchSetup(const PlistValue& dict) const {
    platform::WritePropertyListAtomically(resources() / "PatchSetup.plist", dict);
  }
  platform::Bundle bundle() const { return platform::Bundle(app); }
};

// Installation answers controlled by the test: the worker waits until answer() is called.
class InstallGate {
 public:
  // The call is counted before it blocks, so a test can see through calls() that the worker has
  // arrived and only then answer.
  bool wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !answers_.empty(); });
    // Still empty only after the 60 s limit, which then counts as a failed installation instead of
    // hanging the test.
    if (answers_.empty()) return false;
    const bool r = answers_.front();
    answers_.erase(answers_.begin());
    return r;
  }
  // Answers queue up and may come before the worker asks: true then false are handed to the next
  // two waits in that order.
  void answer(bool r) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(r);
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Guards both the answers and the call count, which the test and the worker use from different
  // threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> answers_;
  int calls_ = 0;
};

}  // namespace wizard_test
