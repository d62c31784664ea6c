// Shared helpers of the installation and host-integration tests: a scratch folder, a fixture
// bundle, fake commands first on PATH, the log lines written meanwhile, and an independent
// reader for the property lists the controller writes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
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

namespace hostfix {

namespace fs = std::filesystem;

inline fs::path MakeScratchFolder() {
  std::string pattern = (fs::temp_directory_path() / "sw-hostinstall-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
  return fs::path(buf.data());
}

inline void WriteFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A text as one POSIX shell word.
inline std::string Sh(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline platform::PlistValue Dict(
    std::initializer_list<std::pair<std::string, platform::PlistValue>> entries) {
  platform::PlistValue d = platform::PlistValue::Dictionary();
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}
inline platform::PlistValue S(const std::string& s) { return platform::PlistValue::String(s); }

inline void WritePlist(const fs::path& path, const platform::PlistValue& value) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::WritePropertyListAtomically(path, value)) << path;
}

// Runs a command line through /bin/sh and answers its standard output.
inline std::string Capture(const std::string& commandLine, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen(commandLine.c_str(), "r");
  if (!f) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(f);
  if (status) *status = rc;
  return out;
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
  std::string out = Capture("python3 -c " + Sh(program) + " " + Sh(path.string()));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Collects what the process writes to standard error (the log) while it lives, and answers
// the text of each log line (what follows "Process[pid:tid] ").
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    path_ = MakeScratchFolder() / "log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~LogCapture() { stop(); fs::remove_all(path_.parent_path()); }

  std::vector<std::string> lines() {
    stop();
    std::vector<std::string> texts;
    std::istringstream in(ReadFile(path_));
    for (std::string line; std::getline(in, line);) {
      size_t mark = line.find("] ");
      if (mark != std::string::npos) texts.push_back(line.substr(mark + 2));
    }
    return texts;
  }
  std::string raw() {
    stop();
    return ReadFile(path_);
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines()) n += l == text;
    return n;
  }

 private:
  void stop() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
    saved_ = -1;
    // Keep what was captured on the test's own stderr as well, for failures.
    std::fputs(ReadFile(path_).c_str(), stderr);
  }
  fs::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A scratch folder with a fixture installer bundle, HOME and a bin folder first on PATH.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeScratchFolder();
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
    env_.push_back(std::make_unique<ScopedEnv>(
        "PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")));
  }
  void TearDown() override {
    controller_.reset();
    env_.clear();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Makes <root>/<folder>/ as an installer bundle named "Example Setup" with the package
  // settings given, and creates the controller from it.
  InstallerWindowController& MakeController(const platform::PlistValue& patchSetup,
                                            const std::string& folder = "Example Setup.app") {
    bundle_ = root_ / folder;
    WritePlist(bundle_ / "Contents" / "Info.plist",
               Dict({{"CFBundleName", S("Example Setup")},
                     {"CFBundleIdentifier", S("com.example.setup")},
                     {"CFBundleExecutable", S("SetupWizard")}}));
    WritePlist(bundle_ / "Contents" / "Resources" / "Example SetupSetting.plist",
               Dict({{"Product Name", S("Example Studio")}, {"PID", S("7")}, {"VID", S("9")}}));
    WritePlist(bundle_ / "Contents" / "Resources" / "PatchSetup.plist", patchSetup);
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    controller_ = InstallerWindowController::initWithWindowNibName(platform::Bundle(bundle_),
                                                                   "InstallerWindow");
    EXPECT_TRUE(controller_);
    return *controller_;
  }

  fs::path Preferences() const { return home_ / "Library" / "Preferences"; }

  fs::path root_, home_, bin_, bundle_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<InstallerWindowController> controller_;
};

}  // namespace hostfix
