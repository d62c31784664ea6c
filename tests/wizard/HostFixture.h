// Shared helpers of the installation and host-integration tests: a scratch folder, a fixture
// bundle, a host double, the log lines written meanwhile, and an independent reader for the
// property lists the controller writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Bundle.h"
#include "SetupWizard/InstallerWindowController.h"
#include "platform/PropertyList.h"
#include "platform/Script.h"
#include "support/FakeHost.h"
#include "support/Command.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/Plist.h"

namespace hostfix {

namespace fs = std::filesystem;

using testsupport::Dict;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::S;
using testsupport::ScopedEnv;
using testsupport::WriteFile;

inline fs::path MakeScratchFolder() { return testsupport::MakeTempDir("sw-hostinstall"); }

using platform::ShellQuote;


inline void WritePlist(const fs::path& path, const platform::PlistValue& value) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::WritePropertyListAtomically(path, value)) << path;
}

// The file as Python's plistlib reads it, as JSON with sorted keys; "ERROR" when plistlib
// does not take it as a property list.
inline std::string PythonReadsPlist(const fs::path& path) {
  const std::string program =
      "import json,plistlib,sys\n"
      "try:\n"
      "  print(json.dumps(plistlib.load(open(sys.argv[1],'rb'),fmt=plistlib.FMT_XML),"
      "sort_keys=True))\n"
      "except Exception:\n"
      "  print('ERROR')\n";
  std::string out = RunCommand("python3 -c " + ShellQuote(program) + " " + ShellQuote(path.string())).output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A scratch folder with a fixture installer bundle and a FakeHost whose folders lie in it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder();
    host_ = std::make_shared<testsupport::FakeHost>(root_ / "host");
  }
  void TearDown() override {
    controller_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Makes <root>/<folder>/ as an installer bundle named "Example Setup" with the package
  // settings given, and creates the controller from it.
  // `host` answers for the machine (the fixture's FakeHost when none is given).
  InstallerWindowController& MakeController(const platform::PlistValue& patchSetup,
                                            const std::string& folder = "Example Setup.app",
                                            std::shared_ptr<platform::Host> host = nullptr) {
    bundle_ = root_ / folder;
    WritePlist(bundle_ / "Contents" / "Info.plist",
               Dict({{"CFBundleName", S("Example Setup")},
                     {"CFBundleIdentifier", S("com.example.setup")},
                     {"CFBundleExecutable", S("SetupWizard")}}));
    WritePlist(bundle_ / "Contents" / "Resources" / "Example SetupSetting.plist",
               Dict({{"Product Name", S("Example Studio")}, {"PID", S("7")}, {"VID", S("9")}}));
    WritePlist(bundle_ / "Contents" / "Resources" / "PatchSetup.plist", patchSetup);
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    controller_ = InstallerWindowController::initWithWindowNibName(
        platform::Bundle(bundle_), "InstallerWindow", host ? host : host_);
    EXPECT_TRUE(controller_);
    return *controller_;
  }

  fs::path Preferences() const { return host_->preferences(); }

  fs::path root_, bundle_;
  std::shared_ptr<testsupport::FakeHost> host_;
  std::unique_ptr<InstallerWindowController> controller_;
};

}  // namespace hostfix
