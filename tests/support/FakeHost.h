// A host double: records what the wizard asks of the machine. The elevated script is answered
// by the test (success with no output unless told otherwise); the Application Support folder
// is the test's own. Running applications, quit requests and launches go to the real machine
// (the tests' own fake bundles and processes) unless the test turns that off, and are
// recorded either way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Host.h"

namespace testsupport {

class FakeHost : public platform::Host {
 public:
  using ScriptAnswer =
      std::function<platform::ScriptRun(const std::string& source, platform::ScriptError* error)>;
  struct Launch {
    std::filesystem::path bundlePath;
    std::vector<std::string> arguments;
  };

  explicit FakeHost(std::filesystem::path applicationSupport)
      : applicationSupport_(std::move(applicationSupport)) {}

  // How the next elevated scripts are answered (called on the installation's worker thread).
  void answerScripts(ScriptAnswer answer);
  // False: launches and quit requests are only recorded; the machine sees none of them.
  void setPassThrough(bool passThrough);

  // What was asked so far.
  std::vector<std::string> scripts() const;
  std::vector<pid_t> quitRequests() const;
  std::vector<Launch> launches() const;

  platform::ScriptRun runScript(const std::string& source, platform::ScriptError* error) override;
  std::vector<platform::RunningApplication> runningApplications() override;
  bool terminateApplication(const platform::RunningApplication& app) override;
  bool launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments,
                         std::string* errorDescription) override;
  std::filesystem::path localApplicationSupportDirectory() override;

 private:
  const std::filesystem::path applicationSupport_;
  mutable std::mutex mu_;
  ScriptAnswer answer_;
  bool passThrough_ = true;
  std::vector<std::string> scripts_;
  std::vector<pid_t> quitRequests_;
  std::vector<Launch> launches_;
  platform::RealHost real_;
};

}  // namespace testsupport
