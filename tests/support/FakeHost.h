// Host doubles. FakeHost records what the wizard asks of the machine and answers as the test
// says; it touches nothing of the real machine (its Preferences and Application Support
// folders are in the test's scratch). RecordingHost records the same and passes everything
// else through to the real machine, for the few tests that need real launches and quits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Host.h"

namespace testsupport {

struct HostLaunch {
  std::filesystem::path bundlePath;
  std::vector<std::string> arguments;
};

// What a host was asked, shared by both doubles; every method may be called from any thread.
class HostRecord {
 public:
  using ScriptAnswer =
      std::function<platform::ScriptRun(const std::string& source, platform::ScriptError* error)>;

  // How the next elevated scripts are answered (called on the installation's worker thread).
  void answerScripts(ScriptAnswer answer);
  std::vector<std::string> scripts() const;
  std::vector<pid_t> quitRequests() const;
  std::vector<HostLaunch> launches() const;

 protected:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
  std::vector<pid_t> quitRequests_;
  std::vector<HostLaunch> launches_;
  ScriptAnswer scriptAnswer_;
};

class FakeHost : public platform::Host, public HostRecord {
 public:
  using Launch = HostLaunch;

  // The identifier answered until the test says otherwise.
  static constexpr const char* kIdentifier = "RFAKE0000042";

  // <scratch>/Preferences and <scratch>/Application Support are the host's folders.
  explicit FakeHost(const std::filesystem::path& scratch)
      : preferences_(scratch / "Preferences"),
        applicationSupport_(scratch / "Application Support") {}

  // Elevated scripts succeed with no output unless answerScripts() says otherwise, and the
  // process is not root unless this says otherwise.
  void setProcessIsRoot(bool root);
  // The command findAdministratorTool() finds for `name`; none for every other name.
  void addAdministratorTool(const std::string& name, const std::filesystem::path& path);
  // The snapshot runningApplications() answers (empty unless told otherwise).
  void setRunningApplications(std::vector<platform::RunningApplication> apps);
  // An application fullPathForApplication() finds; every other name or path finds none.
  void addApplication(const std::string& nameOrPath, const std::filesystem::path& fullPath);
  // How the next machine identifiers are answered (kIdentifier unless told otherwise).
  void answerMachineIdentifier(std::function<std::string()> answer);

  int machineIdentifierRequests() const;
  std::filesystem::path preferences() const { return preferences_; }
  std::filesystem::path applicationSupport() const { return applicationSupport_; }

  platform::ScriptRun runScript(const std::string& source, platform::ScriptError* error) override;
  bool processIsRoot() override;
  std::optional<std::filesystem::path> findAdministratorTool(
      const std::string& name, const std::filesystem::path& fallbackFolder) override;
  std::vector<platform::RunningApplication> runningApplications() override;
  bool terminateApplication(const platform::RunningApplication& app) override;
  std::optional<std::filesystem::path> fullPathForApplication(
      const std::string& nameOrPath) override;
  bool launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments,
                         std::string* errorDescription) override;
  std::filesystem::path preferencesDirectory() override { return preferences_; }
  std::filesystem::path localApplicationSupportDirectory() override { return applicationSupport_; }
  std::string machineIdentifier() override;

 private:
  const std::filesystem::path preferences_;
  const std::filesystem::path applicationSupport_;
  std::map<std::string, std::filesystem::path> tools_;
  std::function<std::string()> identifierAnswer_;
  bool root_ = false;
  int identifierRequests_ = 0;
  std::vector<platform::RunningApplication> running_;
  std::map<std::string, std::filesystem::path> applications_;
};

// The real machine, recorded: scripts, quit requests, launches and the identifier go to
// RealHost. Only the two folders stay in the test's scratch, so nothing is written to the
// user's Preferences or the machine-wide Application Support; the process can be taken as
// root or not, to exercise both ways of the real script runner; and a test that drives the
// whole window answers the elevated script itself (answerScripts), as no password is typed.
class RecordingHost : public platform::Host, public HostRecord {
 public:
  explicit RecordingHost(const std::filesystem::path& scratch)
      : preferences_(scratch / "Preferences"),
        applicationSupport_(scratch / "Application Support") {}

  void setProcessIsRoot(bool root);
  std::filesystem::path preferences() const { return preferences_; }

  platform::ScriptRun runScript(const std::string& source, platform::ScriptError* error) override;
  bool processIsRoot() override;
  std::optional<std::filesystem::path> findAdministratorTool(
      const std::string& name, const std::filesystem::path& fallbackFolder) override;
  std::vector<platform::RunningApplication> runningApplications() override;
  bool terminateApplication(const platform::RunningApplication& app) override;
  std::optional<std::filesystem::path> fullPathForApplication(
      const std::string& nameOrPath) override;
  bool launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments,
                         std::string* errorDescription) override;
  std::filesystem::path preferencesDirectory() override { return preferences_; }
  std::filesystem::path localApplicationSupportDirectory() override { return applicationSupport_; }
  std::string machineIdentifier() override;

 private:
  const std::filesystem::path preferences_;
  const std::filesystem::path applicationSupport_;
  std::optional<bool> root_;
  platform::RealHost real_;
};

}  // namespace testsupport
